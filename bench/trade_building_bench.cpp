// Single-position trade building over a year of synthetic 5-minute bars
// (about 57,000) with 2,000 signals of alternating direction, a target, a
// stop and the reverse option on, debug off: the call the optimiser makes
// once per parameter combination. Goal: under 2 ms on one core.
//
// - "no_minutes": the parent bars alone (every bar judged by the bar-level
//   test).
// - "with_minutes": the same run with the year's 1-minute bars under the
//   parents, each walked bar examined minute by minute.
// - "plain_loop": the floor beside them: one pass over the same bars that
//   tests a target and a stop around a running entry price, with a new entry
//   at every signal bar, and reads each bar's minute number.
//
// Counter "trades": trades made per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace hd = zu225_vavivavu::engine::signal::hlband_detector;
namespace intrabar = zu225_vavivavu::engine::intrabar;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;

constexpr size_t kSignals = 2'000;

struct Year {
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  intrabar::IntrabarData intrabar;
  std::vector<EntrySignal> signals;
  hd::TradeExitParams params;

  hd::SinglePositionInputs inputs(bool with_minutes) const {
    hd::SinglePositionInputs in;
    in.signals = signals;
    in.highs = highs;
    in.lows = lows;
    in.opens = opens;
    in.closes = closes;
    in.datetimes = datetimes;
    in.exit_params = &params;
    in.intrabar = with_minutes ? &intrabar : nullptr;
    in.use_reverse_signal = true;
    return in;
  }
};

const Year& year() {
  static const Year y = [] {
    synthetic::Options options;
    options.first = {2024, 1, 1};
    options.last = {2024, 12, 31};
    const auto minutes = synthetic::minute_bars(options);
    const auto parents = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    Year out;
    for (const auto& bar : parents) {
      out.opens.push_back(dec::to_f64_or_zero(bar.open));
      out.highs.push_back(dec::to_f64_or_zero(bar.high));
      out.lows.push_back(dec::to_f64_or_zero(bar.low));
      out.closes.push_back(dec::to_f64_or_zero(bar.close));
      const int64_t jst = ct::to_unix_seconds(bar.datetime) + 9 * 3600;
      out.datetimes.push_back(ct::format_date_time_minute(ct::from_unix_seconds(jst)));
    }
    out.intrabar = intrabar::IntrabarData::build(parents, minutes);
    // Evenly spaced breaks of the bar's own range, alternating sides.
    const size_t step = out.closes.size() / kSignals;
    for (size_t k = 0; k < kSignals; ++k) {
      const size_t bar = 1 + k * step;
      EntrySignal s;
      s.signal_bar_index = bar;
      s.direction = k % 2 == 0 ? SignalDirection::Long : SignalDirection::Short;
      s.break_level = out.opens[bar];
      s.trigger_price = s.direction == SignalDirection::Long ? out.opens[bar] + 5 : out.opens[bar] - 5;
      s.signal_bar_high = out.highs[bar];
      s.signal_bar_low = out.lows[bar];
      out.signals.push_back(s);
    }
    out.params.mintick = 5;
    out.params.target_profit = 300;
    out.params.stop_loss = 150;
    return out;
  }();
  return y;
}

void run_builder(benchmark::State& state, bool with_minutes) {
  const Year& y = year();
  const hd::SinglePositionInputs in = y.inputs(with_minutes);
  size_t trades = 0;
  for (auto _ : state) {
    auto built = hd::build_trades_from_signals_grouped(in);
    trades = built.trades.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["bars"] = static_cast<double>(y.closes.size());
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_build_trades_no_minutes(benchmark::State& state) { run_builder(state, false); }
void BM_build_trades_with_minutes(benchmark::State& state) { run_builder(state, true); }

void BM_plain_loop(benchmark::State& state) {
  const Year& y = year();
  for (auto _ : state) {
    size_t exits = 0;
    int64_t minutes = 0;
    size_t next = 0;
    double entry = 0.0;
    bool open = false;
    bool is_long = true;
    for (size_t b = 0; b < y.closes.size(); ++b) {
      minutes += intrabar::datetime_to_i64(y.datetimes[b]);
      if (next < y.signals.size() && y.signals[next].signal_bar_index == b) {
        entry = y.signals[next].trigger_price;
        is_long = y.signals[next].direction == SignalDirection::Long;
        open = true;
        ++next;
        continue;
      }
      if (!open) continue;
      const double target = is_long ? entry + 300 : entry - 300;
      const double stop = is_long ? entry - 150 : entry + 150;
      if (is_long ? (y.highs[b] >= target || y.lows[b] <= stop)
                  : (y.lows[b] <= target || y.highs[b] >= stop)) {
        ++exits;
        open = false;
      }
    }
    benchmark::DoNotOptimize(exits);
    benchmark::DoNotOptimize(minutes);
  }
}

BENCHMARK(BM_build_trades_no_minutes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_build_trades_with_minutes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_loop)->Unit(benchmark::kMicrosecond);

}  // namespace
