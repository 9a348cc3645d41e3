// The replay-time filters on other timeframes and on the own timeframe's PB
// trend, over 61 days of 1-minute bars with the last month in seconds.
//
// - FilterBuild: building both filters (conditions on 15, 30 and 60 minutes,
//   one of them "pb_trend", and one own-timeframe "pb_trend"), the 1-second
//   events included. Goal: under 300 ms.
// - MtfEvaluate / PbTrendEvaluate: one evaluate_for() per call at moments
//   stepping through the month of seconds. Goal: under 2 us per call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_trend_filter_rt.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace mtf = zu225_vavivavu::r2::runtime_detector::mtf_filter_rt;
namespace pbf = zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synth = zu225_vavivavu::testing::synthetic_bars;

// Input shared by the build and evaluate benchmarks. Both filters receive the same full condition
// list.
struct Data {
  std::vector<mtf::OhlcBar> minutes;
  std::vector<mtf::Bar1s> seconds;
  std::vector<mtf::IndicatorCondition> conditions;
};

// Made once on first use and read-only afterwards, so no benchmark pays for the synthetic bars
// inside its timing loop.
const Data& data() {
  static const Data d = [] {
    Data out;
    synth::Options o;
    o.first = ct::Date{2024, 9, 1};
    o.last = ct::Date{2024, 10, 31};
    out.minutes = synth::minute_bars(o);
    // Year, month, day, hour and minute as one integer, here 2024-10-01 00:00. The fields have
    // fixed widths, so comparing integers compares times: 202409302359 is smaller and gets no
    // seconds, though that minute stays in out.minutes.
    const int64_t month_start = 202410010000;
    for (const mtf::OhlcBar& m : out.minutes) {
      const int64_t minute = mtf::datetime_jst_to_i12(m.datetime);
      if (minute < month_start) continue;
      synth::append_minute_seconds(out.seconds, minute, dec::to_f64_or_zero(m.open),
                                   dec::to_f64_or_zero(m.high), dec::to_f64_or_zero(m.low),
                                   dec::to_f64_or_zero(m.close));
    }
    const auto cond = [](const char* indicator, const char* condition,
                         std::optional<uint32_t> tf) {
      mtf::IndicatorCondition c;
      c.indicator = indicator;
      c.condition = condition;
      c.timeframe = tf;
      c.direction_aware = true;
      return c;
    };
    // The last condition has no timeframe, which makes it the own-timeframe one; the others name
    // 15, 30 and 60 minutes.
    out.conditions = {cond("rsi", "above_value", 15), cond("sma", "cross_up_value", 30),
                      cond("pb_trend", "uptrend_effective", 60),
                      cond("pb_trend", "line4_cross_up_value", std::nullopt)};
    // Addressed by position: index 1 is the "sma" cross, so reordering the list above would move
    // the lookback to another condition.
    out.conditions[1].cross_lookback = 3;
    return out;
  }();
  return d;
}

void FilterBuild(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    // Both filters are built in each iteration, so the reported time is the sum of the two builds.
    auto m = mtf::MtfFilterRtState::try_build_from_conditions_with_logic(d.conditions, d.minutes,
                                                                         5, "and", d.seconds);
    auto p = pbf::PbTrendFilterRtState::try_build_from_conditions_with_logic(
        d.conditions, d.minutes, 5, "and", d.seconds);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(p);
  }
  state.counters["minutes"] = static_cast<double>(d.minutes.size());
  state.counters["seconds"] = static_cast<double>(d.seconds.size());
}
BENCHMARK(FilterBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

// Shared by both filter types, so they are asked about the same moments, sides and prices, and
// their times can be compared.
template <class Filter>
void run_evaluate(benchmark::State& state, const Filter& filter) {
  const Data& d = data();
  size_t i = 0;
  size_t blocked = 0;
  for (auto _ : state) {
    const mtf::Bar1s& s = d.seconds[i];
    // The side follows the parity of the index. The step is odd, so it alternates until the index
    // wraps: 0 gives true, 7919 false, 15838 true.
    const mtf::FilterGateVerdict v = filter.evaluate_for((i & 1) == 0, s.datetime_i, s.close);
    blocked += v.passed ? 0 : 1;
    benchmark::DoNotOptimize(v);
    // Equals (i + 7919) % size, but divides only when the index wraps. With 100000 seconds, 95028
    // would go to 2947. As 7919 is prime, the walk visits every second before repeating unless the
    // size is a multiple of it.
    i = i + 7919 < d.seconds.size() ? i + 7919 : (i + 7919) % d.seconds.size();
  }
  state.counters["blocked_share"] =
      static_cast<double>(blocked) / static_cast<double>(state.iterations());
}

void MtfEvaluate(benchmark::State& state) {
  const Data& d = data();
  // Static because the library may call this function several times while it settles on an
  // iteration count; the filter is then built once.
  static const auto filter = mtf::MtfFilterRtState::try_build_from_conditions_with_logic(
      d.conditions, d.minutes, 5, "and", d.seconds);
  run_evaluate(state, *filter);
}
BENCHMARK(MtfEvaluate);

void PbTrendEvaluate(benchmark::State& state) {
  const Data& d = data();
  static const auto filter = pbf::PbTrendFilterRtState::try_build_from_conditions_with_logic(
      d.conditions, d.minutes, 5, "and", d.seconds);
  run_evaluate(state, *filter);
}
BENCHMARK(PbTrendEvaluate);

}  // namespace
