// Writing a large backtest result: 10,000 trades (one in ten with its debug
// texts and minute bars, one in four split into two units), 200,000 chart
// bars, two indicator lines of 100,000 points each, peaks and bottoms and the
// equity curve. As text into one reused buffer, and as the generic value.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace bt = zu225_vavivavu::models::backtest;

// Must divide kBars evenly with room to spare: trades are laid kBars / kTrades = 20 bars apart,
// and each one reads the bar 7 past its entry. The last trade enters at bar 199,980 and reads bar
// 199,987, still inside the series.
constexpr size_t kTrades = 10'000;
constexpr size_t kBars = 200'000;
constexpr size_t kLinePoints = 100'000;  // per line, two lines

// A bar label for bar i: five-minute bars, 276 a day (08:45 to 15:45 and the
// night), on calendar-shaped dates. The exact calendar does not matter here.
std::string label(size_t i) {
  // Months have 28 days and years 336, so no date is ever invalid. Bar 199,999 falls on day 724
  // with remainder 175, which gives 2020-02-25 23:20.
  const size_t day = i / 276;
  // The modulo wraps past midnight without moving the date: bar 183 of a day is 525 + 915 = 1440,
  // written 00:00 under the same date. Labels are therefore unique but do not rise within a day.
  const size_t minute = (8 * 60 + 45 + (i % 276) * 5) % (24 * 60);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04zu-%02zu-%02zu %02zu:%02zu", 2018 + day / 336,
                1 + (day / 28) % 12, 1 + day % 28, minute / 60, minute % 60);
  return buf;
}

// Five bars from index `at`, each opening 5 above the one before; only the third carries the note,
// so the optional text is both present and absent in the output.
std::vector<bt::DebugBar> debug_bars(size_t at, double price, std::string note) {
  std::vector<bt::DebugBar> bars;
  for (size_t k = 0; k < 5; ++k) {
    bt::DebugBar b;
    b.datetime = label(at + k);
    b.open = price + 5.0 * static_cast<double>(k);
    b.high = b.open + 10;
    b.low = b.open - 5;
    b.close = b.open + 5;
    if (k == 2) b.note = note;
    bars.push_back(std::move(b));
  }
  return bars;
}

// Built once, on the first call, and then shared read-only by all the benchmarks here. Each
// fetches it before its timed loop, so the construction is never measured.
const bt::BacktestResult& big_result() {
  static const bt::BacktestResult result = [] {
    // A fixed seed gives the same data on every run. Bars and oscillator points draw from this one
    // sequence, so an added or reordered draw changes every later value.
    std::mt19937_64 rng(225);
    bt::BacktestResult r;
    r.params.hl_band_length = 20;
    r.params.target_profit = 300;
    r.params.stop_loss = 150;
    r.params.mintick = 5;
    r.params.timeframe_minutes = 5;
    r.params.start_date = "2018-01-01";
    r.params.end_date = "2025-12-30";

    std::vector<double> closes(kBars);
    double price = 22'000;
    r.bars.reserve(kBars);
    for (size_t i = 0; i < kBars; ++i) {
      bt::OhlcBarJson b;
      b.datetime_jst = label(i);
      b.open = price;
      // A step of -20 to +20 in fives: a draw of 2 gives 5 * (2 - 4) = -10. The cast comes before
      // the subtraction because the draw is unsigned and would wrap below zero.
      price += 5.0 * (static_cast<double>(rng() % 9) - 4.0);
      b.close = price;
      b.high = std::max(b.open, b.close) + 5.0 * static_cast<double>(rng() % 4);
      b.low = std::min(b.open, b.close) - 5.0 * static_cast<double>(rng() % 4);
      closes[i] = price;
      r.bars.push_back(std::move(b));
    }

    bt::IndicatorLine sma;
    sma.id = "sma_20";
    sma.name = "SMA(20)";
    sma.color = "#4CAF50";
    bt::IndicatorLine rsi;
    rsi.id = "rsi_14";
    rsi.name = "RSI(14)";
    rsi.color = "#FF9800";
    rsi.pane = "oscillator";
    double sum = 0;
    for (size_t i = 0; i < kBars; ++i) {
      sum += closes[i];
      // From here `sum` covers just the last 20 closes, i - 19 to i.
      if (i >= 20) sum -= closes[i - 20];
      // Only the last kLinePoints bars get points, from i = 100,000 on. The skip has to follow the
      // sum's update, so that the window is already full at the first point.
      if (i + kLinePoints < kBars) continue;
      sma.data.push_back({bt::PackedMinute::of(r.bars[i].datetime_jst), sum / 20, std::nullopt});
      // Oscillator values carry every digit a double has.
      rsi.data.push_back({bt::PackedMinute::of(r.bars[i].datetime_jst),
                          100.0 * static_cast<double>(rng() % 1'000'003) / 1'000'003.0,
                          std::nullopt});
    }
    r.indicator_lines = {std::move(sma), std::move(rsi)};

    for (size_t i = 0; i < kBars; i += 50) {
      r.peaks_bottoms.push_back(
          {r.bars[i].datetime_jst, r.bars[i].high, i % 100 ? "bottom" : "peak"});
    }

    r.trades.reserve(kTrades);
    for (size_t i = 0; i < kTrades; ++i) {
      const size_t at = i * (kBars / kTrades);
      bt::TradeDetail t;
      t.direction = i % 2 ? "short" : "long";
      t.entry_datetime = label(at);
      t.exit_datetime = label(at + 7);
      t.entry_bar_datetime = t.entry_datetime;
      t.exit_bar_datetime = label(at + 6);
      t.entry_price = r.bars[at].open;
      t.exit_price = r.bars[at + 7].close;
      // A short gains when the price falls: in at 22,000 and out at 21,950 gives -50 * -1 = 50.
      t.profit = (t.exit_price - t.entry_price) * (i % 2 ? -1.0 : 1.0);
      t.range = 35;
      t.mfe = std::max(t.profit, 0.0) + 10;
      t.mae = std::max(-t.profit, 0.0) + 5;
      t.target_reached = t.profit >= 300;
      t.exit_reason = t.profit > 0 ? "target" : "stop_loss";
      t.bars_held = 7;
      t.entry_on_open = false;
      t.entry_fill_kind = "intrabar";
      t.source_signal_index = i * 3;
      // A distinct rising number per trade, not derived from entry_datetime.
      t.entry_datetime_i14 = 20250304090500 + static_cast<int64_t>(i);
      // Multiples of ten are even, so all 1,000 trades with debug data are long.
      if (i % 10 == 0) {
        bt::TradeDebugInfo d;
        d.signal_bar = "signal " + t.entry_bar_datetime.str() + " H=" + std::to_string(t.entry_price);
        d.entry_detail = "HLバンド上抜けでエントリー";
        d.exit_levels = "TP=" + std::to_string(t.entry_price + 300) +
                        " SL=" + std::to_string(t.entry_price - 150);
        d.exit_detail = "利確";
        d.entry_1m_bars = debug_bars(at, t.entry_price, bt::entry_note());
        // Reads exit_reason, so it must run after that field is set.
        d.exit_1m_bars = debug_bars(at + 7, t.exit_price, bt::exit_note(t.exit_reason));
        t.debug = std::move(d);
      }
      // These 2,500 trades are all long as well, which is why the second unit's price and profit
      // both rise by 5; for a short the profit would have to fall.
      if (i % 4 == 0) {
        t.unit_results = std::vector<bt::UnitExitResult>{
            {0, t.exit_price, t.exit_datetime, t.exit_reason, t.profit},
            {1, t.exit_price + 5, label(at + 8), "trailing", t.profit + 5}};
      }
      r.trades.push_back(std::move(t));
    }
    // The summaries read the finished trades, so they come after the loop. The 2 passed to
    // unit_statistics matches unit indexes 0 and 1 above.
    r.stats_all = bt::trade_statistics(r.trades);
    r.stats_long = bt::trade_statistics(r.trades, "long");
    r.stats_short = bt::trade_statistics(r.trades, "short");
    r.equity_curve = bt::equity_curve(r.trades);
    r.unit_stats = bt::unit_statistics(r.trades, 2);
    return r;
  }();
  return result;
}

void BM_ResultToText(benchmark::State& state) {
  const auto& result = big_result();
  // Grown once beforehand, so that every timed write finds the buffer ready.
  std::string body;
  json::append_text(body, result);
  for (auto _ : state) {
    // Empties the text but keeps the capacity, so the timed write need not allocate for growth.
    body.clear();
    json::append_text(body, result);
    benchmark::DoNotOptimize(body.data());
  }
  // The body still holds the last write here, so its size is that of one iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["json_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ResultToText)->Unit(benchmark::kMillisecond);

// A fresh buffer each time, as a response body would be.
void BM_ResultToFreshText(benchmark::State& state) {
  const auto& result = big_result();
  size_t size = 0;
  for (auto _ : state) {
    // Allocation, growth and the release at the end of the scope all fall inside the timing,
    // unlike in BM_ResultToText.
    std::string body = json::to_text(result);
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ResultToFreshText)->Unit(benchmark::kMillisecond);

// Bytes counted are those of the equivalent text, so that the rates compare.
void BM_ResultToValue(benchmark::State& state) {
  const auto& result = big_result();
  // Written once outside the loop, for its length only.
  const size_t size = json::to_text(result).size();
  for (auto _ : state) {
    json::Value v = json::to_value(result);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ResultToValue)->Unit(benchmark::kMillisecond);

void BM_TradeStatistics(benchmark::State& state) {
  const auto& trades = big_result().trades;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bt::trade_statistics(trades));
    benchmark::DoNotOptimize(bt::trade_statistics(trades, "long"));
    benchmark::DoNotOptimize(bt::equity_curve(trades));
  }
  // Counts each trade once per iteration, though three calls go over the list; the rate is for the
  // three together.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trades.size()));
}
BENCHMARK(BM_TradeStatistics)->Unit(benchmark::kMicrosecond);

}  // namespace
