// The minute-confirmation driver over 31 days of synthetic 1-second bars
// (about 1.6 million): every second through the bar builder, every closed
// minute through the driver with an idle runner (no signals, no position).
// Goal: under 1 s for the whole feed, the seconds kept never beyond about
// two parents' minutes (counter max_seconds_minutes, timeframe 5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "zu225_vavivavu/r2/realtime_driver.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rd = zu225_vavivavu::r2::realtime_driver;
namespace sj = zu225_vavivavu::models::strategy_json;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::decimal::to_f64_or_zero;

const std::vector<Bar1s>& month_of_seconds() {
  static const std::vector<Bar1s> seconds = [] {
    synthetic::Options o;
    o.first = Date{2024, 11, 1};
    o.last = Date{2024, 12, 1};
    std::vector<Bar1s> out;
    for (const auto& b : synthetic::second_bars(o)) {
      Bar1s s;
      s.datetime_i = zu225_vavivavu::r2::runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst(
          b.datetime);
      s.open = to_f64_or_zero(b.open);
      s.high = to_f64_or_zero(b.high);
      s.low = to_f64_or_zero(b.low);
      s.close = to_f64_or_zero(b.close);
      out.push_back(s);
    }
    return out;
  }();
  return seconds;
}

void BM_RealtimeDriverMonthOfSeconds(benchmark::State& state) {
  const std::vector<Bar1s>& seconds = month_of_seconds();
  size_t most = 0;
  for (auto _ : state) {
    sj::StrategySpec spec;
    spec.strategy_id = "bench";
    spec.timeframe_minutes = 5;
    spec.instrument.tick_size = 5;
    auto runner = zu225_vavivavu::r2::runner::R2Runner::from_strategy(spec, Date{2024, 11, 1});
    if (!runner) std::abort();
    rd::RealtimeDriver driver(5, std::move(*runner));
    for (const Bar1s& s : seconds) {
      auto closed = driver.bar_builder().push(s);
      if (!closed) std::abort();
      if (!*closed) continue;
      auto step = driver.process_minute_confirmed(std::move(**closed));
      if (!step) std::abort();
      most = std::max(most, driver.seconds_by_minute().size());
    }
    auto end = driver.flush();
    if (!end) std::abort();
    benchmark::DoNotOptimize(driver.bars_1m().size());
  }
  state.counters["seconds"] = static_cast<double>(seconds.size());
  state.counters["max_seconds_minutes"] = static_cast<double>(most);
}
BENCHMARK(BM_RealtimeDriverMonthOfSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
