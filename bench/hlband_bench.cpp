// The HL band and the peaks and bottoms over five years of synthetic 1-minute
// bars (about 1.5 million), beside the plain method of scanning every window
// afresh. The band's time a bar should not depend on its length.
//
// - "BM_BreakoutFromBars/N": the HL band detector of the breakout run,
//   working the band of length N out as it tests the bars (detect_from_bars),
//   beside "BM_BreakoutOverColumns/N", the band's columns made first and the
//   detector run over them, and "BM_ReadThreeColumns", the least any
//   detector must do: read the highs, lows and opens once.
//
// Counter "s_per_bar": time of one call divided by the bars. In the run on
// several threads the Time column is the wall time per call of all threads
// together (throughput), and there is no per-bar counter.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <algorithm>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace hlband = zu225_vavivavu::engine::hlband;
namespace pb_detector = zu225_vavivavu::engine::signal::pb_detector;
using zu225_vavivavu::engine::signal::hlband_detector::HlBandDetector;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// Results come from memory used before rather than from fresh pages (a page
// fault per 4 KiB would cost more than the band itself).
const bool g_reuse_memory = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc admits
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

struct Columns {
  std::vector<double> high, low, open;
  size_t size() const { return high.size(); }
};

const Columns& five_years() {
  static const Columns columns = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    Columns c;
    for (const auto& bar : synthetic::minute_bars(options)) {
      c.high.push_back(dec::to_f64_or_zero(bar.high));
      c.low.push_back(dec::to_f64_or_zero(bar.low));
      c.open.push_back(dec::to_f64_or_zero(bar.open));
    }
    return c;
  }();
  return columns;
}

template <class Call>
void run(benchmark::State& state, Call call) {
  const double bars = static_cast<double>(five_years().size());
  for (auto _ : state) {
    auto result = call();
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    { [[maybe_unused]] auto drop = std::move(result); }  // freeing is not the band's work
    state.ResumeTiming();
  }
  if (state.threads() > 1) return;
  state.counters["bars"] = bars;
  state.counters["s_per_bar"] = benchmark::Counter(
      bars, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HlBand(benchmark::State& state) {
  const auto length = static_cast<uint64_t>(state.range(0));
  const Columns& c = five_years();
  run(state, [&] { return hlband::calc_hlband(c.high, c.low, length); });
}
BENCHMARK(BM_HlBand)->Arg(7)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
// The optimiser's use: one band per parameter combination on several threads.
BENCHMARK(BM_HlBand)->Arg(20)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: every window scanned afresh, the same result written.
void BM_HlBandRescan(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  const Columns& c = five_years();
  run(state, [&] {
    const size_t n = c.size();
    hlband::HlBandValues band{hlband::IndicatorSeries(n), hlband::IndicatorSeries(n)};
    for (size_t i = length - 1; i < n; ++i) {
      double upper = c.high[i + 1 - length];
      double lower = c.low[i + 1 - length];
      for (size_t j = i + 2 - length; j <= i; ++j) {
        upper = std::max(upper, c.high[j]);
        lower = std::min(lower, c.low[j]);
      }
      band.upper[i] = upper;
      band.lower[i] = lower;
    }
    return band;
  });
}
BENCHMARK(BM_HlBandRescan)->Arg(7)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The least any band must do: write both series, present at every bar, in
// bar order.
void BM_WriteTwoSeries(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&] {
    hlband::HlBandValues band;
    band.upper.reserve(c.size());
    band.lower.reserve(c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      band.upper.push_back(c.high[i]);
      band.lower.push_back(c.low[i]);
    }
    return band;
  });
}
BENCHMARK(BM_WriteTwoSeries)->Unit(benchmark::kMillisecond);

// The default PB length, band made before the clock runs.
void BM_DetectPeaksBottoms(benchmark::State& state) {
  const Columns& c = five_years();
  const hlband::HlBandValues band = hlband::calc_hlband(c.high, c.low, 7);
  run(state, [&] { return pb_detector::detect_peaks_bottoms(c.high, c.low, band); });
  state.counters["points"] =
      static_cast<double>(pb_detector::detect_peaks_bottoms(c.high, c.low, band).points.size());
}
BENCHMARK(BM_DetectPeaksBottoms)->Unit(benchmark::kMillisecond);

void BM_BreakoutFromBars(benchmark::State& state) {
  const auto length = static_cast<uint64_t>(state.range(0));
  const Columns& c = five_years();
  run(state, [&] {
    HlBandDetector detector{5.0, true};
    return detector.detect_from_bars(c.high, c.low, c.open, length);
  });
  HlBandDetector detector{5.0, true};
  state.counters["signals"] =
      static_cast<double>(detector.detect_from_bars(c.high, c.low, c.open, length).size());
}
BENCHMARK(BM_BreakoutFromBars)->Arg(7)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_BreakoutOverColumns(benchmark::State& state) {
  const auto length = static_cast<uint64_t>(state.range(0));
  const Columns& c = five_years();
  run(state, [&] {
    const hlband::HlBandColumns band = hlband::calc_hlband_columns(c.high, c.low, length);
    HlBandDetector detector{5.0, true};
    return detector.detect_columns(c.high, c.low, c.open, band);
  });
}
BENCHMARK(BM_BreakoutOverColumns)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_ReadThreeColumns(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&] {
    double sum = 0;
    for (size_t i = 0; i < c.size(); ++i) sum += c.high[i] + c.low[i] + c.open[i];
    return sum;
  });
}
BENCHMARK(BM_ReadThreeColumns)->Unit(benchmark::kMillisecond);

}  // namespace
