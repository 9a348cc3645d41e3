// run_r4_replay_dry over 31 synthetic days of 1-second bars (09:00 to 15:14
// each day), HL band 20 on 5-minute parents with warm-up minutes, without
// and with an RSI filter. Goal: under 3 s on one core.

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace json = zu225_vavivavu::platform::json;
namespace core = zu225_vavivavu::r2::live::r4_replay_core;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;

// Builds the same series on each call, since the seed and the first price are fixed. Each minute
// opens at the close of the one before, across day changes too, so the walk has no gaps.
std::vector<Bar1s> seconds() {
  std::vector<Bar1s> out;
  double price = 38000;
  uint64_t seed = 12345;
  for (uint32_t day = 1; day <= 31; ++day) {
    for (int64_t m = 0; m < 375; ++m) {
      // The minute is packed as yyyymmddHHMM in decimal. For day 3 and m = 374 this gives 20240103
      // * 10000 + 15 * 100 + 14 = 202401031514, the last minute of that day.
      const int64_t minute_i = (int64_t{20240100} + day) * 10000 + (9 + m / 60) * 100 + m % 60;
      // A random walk of whole ticks, so that bands are broken now and then.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift drops the low bits, which are the least random ones of such a generator. The
      // remainder 0 to 10 becomes -5 to 5, so a minute closes at most 25 points from its open, on
      // a multiple of 5 as tick_size in document() asks.
      const double step = static_cast<double>((seed >> 33) % 11) - 5.0;
      const double open = price, close = price + 5 * step;
      // The high and low lie 10 points outside the body, so even a minute with step 0 has a range
      // of 20.
      synthetic::append_minute_seconds(out, minute_i, open, std::max(open, close) + 10,
                                       std::min(open, close) - 10, close);
      price = close;
    }
  }
  return out;
}

sj::StrategySpec document(bool rsi) {
  sj::StrategySpec s;
  s.strategy_id = "bench";
  s.timeframe_minutes = 5;
  s.instrument.symbol = "DE225D_MINI";
  s.instrument.tick_size = 5;
  s.instrument.lot_size = 1;
  s.session.timezone = "Asia/Tokyo";
  s.session.calendar = "tv_rules_de225d";
  s.entry.signal = sj::SignalKind::HlbandBreakout;
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(20)}});
  s.entry.use_reverse_signal = true;
  s.exit.target_profit = {true, 100};
  s.exit.stop_loss = {true, 60};
  if (rsi) {
    sj::IndicatorCondition c;
    c.indicator = "rsi";
    c.params = json::Value(json::Object{{"period1", json::Value(14)}});
    c.condition = sj::IndicatorConditionKind::AboveValue;
    c.threshold = 50;
    c.direction_aware = true;
    // The filters are optional and start out empty, so they must be created before the arrow below
    // may reach into them. Without RSI they stay absent, not present with an empty list.
    s.filters.emplace();
    s.filters->indicator_filters = sj::IndicatorFilters{sj::FilterLogic::And, {c}};
  }
  return s;
}

// Argument 0 runs without the RSI filter, 1 with it. The spec, the seconds and the warm-up are
// built before the loop and are not timed. The warm-up ends on 2023-12-29, before the first second
// of January 2024.
void BM_R4ReplayDry(benchmark::State& state) {
  const bool rsi = state.range(0) != 0;
  const sj::StrategySpec spec = document(rsi);
  const std::vector<Bar1s> bars = seconds();
  synthetic::Options warm;
  warm.first = Date{2023, 12, 20};
  warm.last = Date{2023, 12, 29};
  const auto warmup = synthetic::minute_bars(warm);
  size_t trades = 0, signals = 0;
  for (auto _ : state) {
    auto out = core::run_r4_replay_dry(spec, bars, warmup, {}, "bench");
    // After SkipWithError the function has to leave the loop itself, and the result holds no value
    // to read below.
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    trades = out->trades.size();
    signals = out->accepted_signals.size() + out->rejected_signals.size();
  }
  // Each warm-up minute counts as four ticks here and in the rate below, so both change with the
  // length of the warm-up as well as with the seconds.
  state.counters["ticks"] = static_cast<double>(bars.size() + warmup.size() * 4);
  state.counters["ticks_per_s"] = benchmark::Counter(
      static_cast<double>(bars.size() + warmup.size() * 4), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["trades"] = static_cast<double>(trades);

  state.counters["signals"] = static_cast<double>(signals);
}
BENCHMARK(BM_R4ReplayDry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
