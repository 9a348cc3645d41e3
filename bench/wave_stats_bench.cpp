// The HL-band wave rows over five years of synthetic 1-minute bars (about
// 1.5 million), beside the band alone, which every walk must compute first.
// The goal: under 200 ms a call at band length 7.
//
// Counter "rows": waves completed; "s_per_bar": time of one call divided by
// the bars.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/models/wave_stats.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace hlband = zu225_vavivavu::engine::hlband;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace wave_stats = zu225_vavivavu::models::wave_stats;

struct Columns {
  std::vector<double> open, high, low;
  std::vector<int64_t> time;
  size_t size() const { return high.size(); }
};

const Columns& five_years() {
  static const Columns columns = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    Columns c;
    for (const auto& bar : synthetic::minute_bars(options)) {
      c.open.push_back(dec::to_f64_or_zero(bar.open));
      c.high.push_back(dec::to_f64_or_zero(bar.high));
      c.low.push_back(dec::to_f64_or_zero(bar.low));
      c.time.push_back(ct::to_unix_seconds(bar.datetime));
    }
    return c;
  }();
  return columns;
}

void per_bar(benchmark::State& state) {
  const double bars = static_cast<double>(five_years().size());
  state.counters["bars"] = bars;
  state.counters["s_per_bar"] = benchmark::Counter(
      bars, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BuildWaveRows(benchmark::State& state) {
  const auto length = static_cast<uint64_t>(state.range(0));
  const Columns& c = five_years();
  size_t rows = 0;
  for (auto _ : state) {
    auto result =
        wave_stats::build_wave_rows({c.open, c.high, c.low, c.time}, length, synthetic::kTickYen);
    rows = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows"] = static_cast<double>(rows);
  per_bar(state);
}
BENCHMARK(BM_BuildWaveRows)->Arg(7)->Arg(1000)->Unit(benchmark::kMillisecond);

// The endpoint's form: a period of the last year and its row limit.
void BM_BuildWaveRowsInPeriod(benchmark::State& state) {
  const Columns& c = five_years();
  const int64_t from = ct::to_unix_seconds(ct::DateTime{{2026, 1, 1}, 0, 0, 0});
  for (auto _ : state) {
    auto result = wave_stats::build_wave_rows_in_period(
        {c.open, c.high, c.low, c.time}, 7, synthetic::kTickYen, {from, std::nullopt, 100'000});
    benchmark::DoNotOptimize(result);
  }
  per_bar(state);
}
BENCHMARK(BM_BuildWaveRowsInPeriod)->Unit(benchmark::kMillisecond);

// The reference: the band the walk starts from.
void BM_HlBandOnly(benchmark::State& state) {
  const auto length = static_cast<uint64_t>(state.range(0));
  const Columns& c = five_years();
  for (auto _ : state) {
    auto band = hlband::calc_hlband(c.high, c.low, length);
    benchmark::DoNotOptimize(band);
  }
  per_bar(state);
}
BENCHMARK(BM_HlBandOnly)->Arg(7)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
