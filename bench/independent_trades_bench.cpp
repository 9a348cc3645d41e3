// Independent trade building over a year of 5-minute parent bars with their
// 1-minute bars (synthetic, 2024-01-04 to 2024-12-27) and 2,000 signals,
// alternating sides, entered inside the signal bar on its 1-minute bars;
// every trade has a target, a stop, the session exits and the reverse
// signal. No diagnostics, no debug records: the optimiser's call.
//
// - Without a 1-second source. Goal: one run under 10 ms on one core.
// - With a 1-second source holding 60 seconds for every minute the trades
//   live in (from the signal bar to 30 minutes past the exit found without
//   seconds), each second path touching its minute's high and low, so entry
//   refinement, entry-minute checks and the checker's two-level minutes all
//   read seconds.
// - Eight threads on the same shared inputs, against one thread: goal at
//   least six times the throughput ("runs_per_s" with real time).
// - "OwnMinutes": the trader's default run in small: a year of 1-minute bars
//   as their own parents, a signal every 33 minutes alternating sides, a
//   300 yen target, a 100 yen stop and the reverse signal, no session
//   exits, the compact records the endpoint builds; most trades end at the
//   reverse signal. Read beside "plain_loop_1m_5y" of the endpoint bench.
//
// The machine may be shared: compare CPU time per run beside the wall time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace ib = zu225_vavivavu::engine::intrabar;
using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;

constexpr size_t kSignals = 2'000;

struct Fixture {
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  IntrabarData intrabar;
  ib::SessionBoundaries sessions;
  std::vector<EntrySignal> signals;
  TradeExitParams params;
  b1s::Bars1sSource seconds;
  size_t second_count = 0;
  size_t trades = 0;
  // 1-minute bars from the entries to the exits, over all trades (without seconds).
  size_t minutes_held = 0;
};

IndependentTradeInputs inputs_of(const Fixture& f, const b1s::Bars1sSource* source) {
  IndependentTradeInputs in;
  in.signals = f.signals;
  in.highs = f.highs;
  in.lows = f.lows;
  in.opens = f.opens;
  in.closes = f.closes;
  in.datetimes = f.datetimes;
  in.exit_params = &f.params;
  in.intrabar = &f.intrabar;
  in.entry_signal = EntryKind::HlbandBreakout;
  in.entry_execution = EntryFill::Intrabar;
  in.use_reverse_signal = true;
  in.mintick = 5;
  in.sessions = &f.sessions;
  in.bars_1s = source;
  return in;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    synthetic::Options options;
    options.first = {2024, 1, 4};
    options.last = {2024, 12, 27};
    const auto minutes = synthetic::minute_bars(options);
    const auto parents = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    out.intrabar = IntrabarData::build(parents, minutes);
    out.sessions = ib::SessionBoundaries::from_1m_bars(minutes);
    for (const auto& p : parents) {
      out.highs.push_back(dec::to_f64_or_zero(p.high));
      out.lows.push_back(dec::to_f64_or_zero(p.low));
      out.opens.push_back(dec::to_f64_or_zero(p.open));
      out.closes.push_back(dec::to_f64_or_zero(p.close));
      const auto label =
          ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(p.datetime)));
      out.datetimes.emplace_back(label.view());
    }
    const size_t n = parents.size();
    for (size_t i = 0; i < kSignals; ++i) {
      EntrySignal s;
      s.signal_bar_index = (i * (n - 1)) / kSignals;
      s.direction = i % 2 == 0 ? SignalDirection::Long : SignalDirection::Short;
      const size_t b = static_cast<size_t>(s.signal_bar_index);
      s.break_level = out.opens[b];
      s.trigger_price = s.break_level + (i % 2 == 0 ? 5 : -5);
      s.signal_bar_high = out.highs[b];
      s.signal_bar_low = out.lows[b];
      out.signals.push_back(s);
    }
    out.params.mintick = 5;
    out.params.target_profit = 100;
    out.params.stop_loss = 60;
    out.params.session_exit_day = true;
    out.params.session_exit_night = true;

    // Seconds for the minutes the trades live in.
    const IndependentTradeInputs plain = inputs_of(out, nullptr);
    const auto trades = build_v2_independent_trades_inner(plain, nullptr);
    out.trades = trades.size();
    std::set<size_t> wanted;
    const auto& mi = out.intrabar.datetime_i;
    for (const auto& t : trades) {
      const size_t sb = static_cast<size_t>(out.signals[*t.source_signal_index].signal_bar_index);
      const size_t from = out.intrabar.bar_ranges[sb].first;
      const int64_t exit_i = ib::datetime_to_i64(t.exit_datetime);
      size_t to = static_cast<size_t>(std::upper_bound(mi.begin(), mi.end(), exit_i) - mi.begin());
      const int64_t entry_i = ib::datetime_to_i64(t.entry_datetime);
      const size_t entry_k =
          static_cast<size_t>(std::upper_bound(mi.begin(), mi.end(), entry_i) - mi.begin());
      out.minutes_held += to - std::min(to, entry_k) + 1;
      to = std::min(mi.size(), to + 30);
      for (size_t k = from; k < to; ++k) wanted.insert(k);
    }
    std::vector<b1s::Bar1s> seconds;
    seconds.reserve(wanted.size() * 60);
    const IntrabarData& d = out.intrabar;
    for (const size_t k : wanted)
      synthetic::append_minute_seconds(seconds, mi[k], d.opens[k], d.highs[k], d.lows[k],
                                       d.closes[k]);
    out.second_count = seconds.size();
    out.seconds = std::move(*b1s::Bars1sSource::from_bars(std::move(seconds)));
    return out;
  }();
  return f;
}

void run(benchmark::State& state, bool with_seconds) {
  const Fixture& f = fixture();
  const IndependentTradeInputs in = inputs_of(f, with_seconds ? &f.seconds : nullptr);
  size_t trades = 0;
  for (auto _ : state) {
    auto out = build_v2_independent_trades_inner(in, nullptr);
    trades = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["runs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["trades"] = benchmark::Counter(static_cast<double>(trades), each);
  state.counters["parents"] = benchmark::Counter(static_cast<double>(f.highs.size()), each);
  state.counters["minutes"] =
      benchmark::Counter(static_cast<double>(f.intrabar.datetime_i.size()), each);
  state.counters["minutes_held"] = benchmark::Counter(static_cast<double>(f.minutes_held), each);
  state.counters["seconds"] =
      benchmark::Counter(static_cast<double>(with_seconds ? f.second_count : 0), each);
}

void BM_IndependentTradesWithout1s(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_IndependentTradesWithout1s)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// A year of minutes as their own parents, with signals every 33 minutes.
struct OwnMinutes {
  std::vector<double> highs, lows, opens, closes;
  std::vector<int64_t> minutes;
  std::vector<std::string> datetimes;
  IntrabarData intrabar;
  std::vector<EntrySignal> signals;
  TradeExitParams params;
};

const OwnMinutes& own_minutes() {
  static const OwnMinutes f = [] {
    OwnMinutes out;
    synthetic::Options options;
    options.first = {2024, 1, 4};
    options.last = {2024, 12, 27};
    for (const auto& m : synthetic::minute_bars(options)) {
      out.highs.push_back(dec::to_f64_or_zero(m.high));
      out.lows.push_back(dec::to_f64_or_zero(m.low));
      out.opens.push_back(dec::to_f64_or_zero(m.open));
      out.closes.push_back(dec::to_f64_or_zero(m.close));
      const auto label =
          ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(m.datetime)));
      out.datetimes.emplace_back(label.view());
      out.minutes.push_back(ib::datetime_to_i64(label.view()));
    }
    out.intrabar = *IntrabarData::of_own_minutes(out.highs, out.lows, out.opens, out.closes,
                                                 out.minutes);
    for (size_t b = 20, i = 0; b < out.highs.size(); b += 33, ++i) {
      EntrySignal s;
      s.signal_bar_index = b;
      s.direction = i % 2 == 0 ? SignalDirection::Long : SignalDirection::Short;
      s.break_level = out.opens[b];
      s.trigger_price = s.break_level + (i % 2 == 0 ? 5 : -5);
      s.signal_bar_high = out.highs[b];
      s.signal_bar_low = out.lows[b];
      out.signals.push_back(s);
    }
    out.params.mintick = 5;
    out.params.target_profit = 300;
    out.params.stop_loss = 100;
    return out;
  }();
  return f;
}

void BM_IndependentTradesOwnMinutes(benchmark::State& state) {
  const OwnMinutes& f = own_minutes();
  IndependentTradeInputs in;
  in.signals = f.signals;
  in.highs = f.highs;
  in.lows = f.lows;
  in.opens = f.opens;
  in.closes = f.closes;
  in.datetimes = f.datetimes;
  in.bar_minutes = f.minutes;
  in.bar_minutes_ascending = true;
  in.bar_minutes_give_labels = true;
  in.exit_params = &f.params;
  in.intrabar = &f.intrabar;
  in.entry_signal = EntryKind::HlbandBreakout;
  in.entry_execution = EntryFill::Intrabar;
  in.use_reverse_signal = true;
  in.mintick = 5;
  size_t trades = 0;
  size_t reverse_exits = 0;
  for (auto _ : state) {
    auto out = build_v2_independent_compact_trades(in, nullptr);
    trades = out.trades.size();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    reverse_exits = static_cast<size_t>(
        std::count_if(out.trades.begin(), out.trades.end(), [](const IntrabarTrade& t) {
          return t.exit_reason == zu225_vavivavu::models::backtest::ExitReason::ReverseSignal;
        }));
    state.ResumeTiming();
  }
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["reverse_exits"] = static_cast<double>(reverse_exits);
  state.counters["minutes"] = static_cast<double>(f.minutes.size());
}
BENCHMARK(BM_IndependentTradesOwnMinutes)->Unit(benchmark::kMillisecond);

void BM_IndependentTradesWith1s(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_IndependentTradesWith1s)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
