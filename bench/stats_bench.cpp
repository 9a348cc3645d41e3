// The figures of one million profits, and the single-position projection of
// 100,000 overlapping trades (each holds for about half an hour and a new one
// enters every minute, so most are left out), by minute and by second. Each
// beside a plain loop of the work it cannot do without: one pass over the
// profits with the running total, peak and drawdown; for the projection,
// reading the entry minutes, sorting the positions by them and copying the
// kept share of trades.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/stats.hpp"

namespace {

namespace stats = zu225_vavivavu::engine::stats;
using zu225_vavivavu::models::backtest::TradeDetail;

constexpr size_t kProfits = 1'000'000;
constexpr size_t kTrades = 100'000;

const std::vector<double>& profits() {
  static const std::vector<double> p = [] {
    std::mt19937_64 rng(225);
    std::vector<double> out(kProfits);
    for (auto& v : out) v = 5.0 * (static_cast<double>(rng() % 201) - 95.0);
    return out;
  }();
  return p;
}

void BM_StatisticsFromProfits(benchmark::State& state) {
  const auto& p = profits();
  for (auto _ : state) benchmark::DoNotOptimize(stats::calc_statistics_from_profits(p));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_StatisticsFromProfits)->Unit(benchmark::kMillisecond);

void BM_ReferenceRunningDrawdown(benchmark::State& state) {
  const auto& p = profits();
  for (auto _ : state) {
    double total = 0;
    double peak = 0;
    double drawdown = 0;
    for (double v : p) {
      total += v;
      peak = std::max(peak, total);
      drawdown = std::max(drawdown, peak - total);
    }
    benchmark::DoNotOptimize(drawdown);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_ReferenceRunningDrawdown)->Unit(benchmark::kMillisecond);

// "%Y-%m-%d %H:%M" of minute m, with seconds when asked; 1,440 minutes a day
// on calendar-shaped dates, which is all the projection looks at.
std::string label(size_t m, int seconds = -1) {
  const size_t day = m / 1440;
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04zu-%02zu-%02zu %02zu:%02zu", 2018 + day / 336,
                        1 + (day / 28) % 12, 1 + day % 28, (m % 1440) / 60, m % 60);
  if (seconds >= 0) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ":%02d", seconds);
  return buf;
}

int64_t i14(size_t m, int seconds) {
  int64_t key = 0;
  for (char c : label(m, seconds)) {
    if (c >= '0' && c <= '9') key = key * 10 + (c - '0');
  }
  return key;
}

// Full trades, as the trade builder leaves them, in entry order with
// neighbours swapped here and there (the builder's order is close to sorted).
const std::vector<TradeDetail>& trades() {
  static const std::vector<TradeDetail> t = [] {
    std::mt19937_64 rng(34);
    std::vector<TradeDetail> out;
    out.reserve(kTrades);
    for (size_t i = 0; i < kTrades; ++i) {
      const size_t hold = 20 + rng() % 21;
      const int entry_second = static_cast<int>(rng() % 60);
      TradeDetail d;
      d.direction = rng() % 2 ? "long" : "short";
      d.entry_datetime = label(i, entry_second);
      d.exit_datetime = label(i + hold, static_cast<int>(rng() % 60));
      d.entry_bar_datetime = label(i - i % 5);
      d.exit_bar_datetime = label((i + hold) - (i + hold) % 5);
      d.entry_price = 30000 + 5.0 * static_cast<double>(rng() % 100);
      d.exit_price = d.entry_price + 5.0 * (static_cast<double>(rng() % 41) - 20);
      d.profit = (d.exit_price - d.entry_price) * (d.direction == "long" ? 1 : -1);
      d.exit_reason = d.profit > 0 ? "target" : "stop_loss";
      d.range = 35;
      d.bars_held = static_cast<int64_t>(hold / 5);
      d.entry_on_open = rng() % 10 == 0;
      d.entry_fill_kind = "intrabar_break";
      d.source_signal_index = i;
      d.entry_datetime_i14 = i14(i, entry_second);
      out.push_back(std::move(d));
    }
    for (size_t i = 1; i < out.size(); i += 7) std::swap(out[i - 1], out[i]);
    return out;
  }();
  return t;
}

const std::vector<int64_t>& journal_ids() {
  static const std::vector<int64_t> ids = [] {
    std::vector<int64_t> out(kTrades);
    std::iota(out.begin(), out.end(), int64_t{1000});
    return out;
  }();
  return ids;
}

void BM_ProjectionByMinute(benchmark::State& state) {
  const auto& t = trades();
  std::vector<stats::ProjectionDrop> drops;
  size_t kept = 0;
  for (auto _ : state) {
    drops.clear();
    auto out = stats::project_single_position_trades_with_drops(t, drops);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ProjectionByMinute)->Unit(benchmark::kMillisecond);

void BM_ProjectionByMinuteNoDrops(benchmark::State& state) {
  const auto& t = trades();
  for (auto _ : state) benchmark::DoNotOptimize(stats::project_single_position_trades(t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ProjectionByMinuteNoDrops)->Unit(benchmark::kMillisecond);

void BM_ProjectionBySecond(benchmark::State& state) {
  const auto& t = trades();
  const auto& ids = journal_ids();
  size_t kept = 0;
  for (auto _ : state) {
    auto out = stats::project_single_position_trades_journal(t, ids);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ProjectionBySecond)->Unit(benchmark::kMillisecond);

// Entry minutes read, positions sorted by them, one trade in 31 copied
// (about the share the projection keeps of these trades).
void BM_ReferenceSortAndCopy(benchmark::State& state) {
  const auto& t = trades();
  for (auto _ : state) {
    std::vector<std::pair<int64_t, size_t>> keys(t.size());
    for (size_t i = 0; i < t.size(); ++i)
      keys[i] = {stats::parse_datetime_key(t[i].entry_datetime), i};
    std::sort(keys.begin(), keys.end());
    std::vector<TradeDetail> out;
    out.reserve(t.size() / 31 + 1);
    for (size_t i = 0; i < keys.size(); i += 31) out.push_back(t[keys[i].second]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ReferenceSortAndCopy)->Unit(benchmark::kMillisecond);

}  // namespace
