// A whole one-shot replay road over 31 days of synthetic 1-second bars
// (about 1.6 million): every second through the live realtime driver and the
// broker drain, HL-band breakouts of a band of 3 on 5-minute parents with a
// 25-yen target and stop, so that the position opens and closes many times a
// day. Goal: under 5 s for the month ("seconds_per_s" is the seconds handed
// through per wall second), with the peak of resident memory above what the
// process held before the run ("peak_extra_mb", the seconds themselves
// excluded).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/memory.hpp"
#include "zu225_vavivavu/r2/replay_player.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rd = zu225_vavivavu::r2::realtime_driver;
namespace sj = zu225_vavivavu::models::strategy_json;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::decimal::to_f64_or_zero;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::live::engine::R2LiveEngine;
using zu225_vavivavu::r2::live::paper::PaperBroker;
using zu225_vavivavu::r2::replay_player::ReplayPlayer;
using zu225_vavivavu::r2::runtime_detector::state::DetectorConfig;
using zu225_vavivavu::r2::runtime_detector::state::R3RuntimeState;

// Built on the first call and kept for the life of the process, so later calls return the same
// vector. Both end dates count: 1 November to 1 December makes the 31 days.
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

// Writing 5 to clear_refs makes Linux lower the peak mark (VmHWM) to the current resident size.
// Without it the mark would still show the height reached while the bars were built or in an
// earlier iteration.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // fputs may only fill the stdio buffer, so a refused write can first show at fclose. fclose
  // stands first in the condition so that the file is closed even when fputs failed.
  return std::fclose(f) == 0 && ok;
}

// Gives nullopt when the status file cannot be opened or has no VmHWM line. The kernel reports kB,
// so a line with 2048 kB becomes 2,097,152 bytes.
std::optional<uint64_t> peak_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<uint64_t> out;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) out = kb * 1024;
  }
  std::fclose(f);
  return out;
}

// Each iteration builds its own runner, engine, driver and broker, so no position or event carries
// over into the next one. That set-up is inside the timed part.
void BM_LiveReplayMonthOfSeconds(benchmark::State& state) {
  // Fetched before the loop, which keeps the building of the bars out of the time and their memory
  // inside the baseline.
  const std::vector<Bar1s>& seconds = month_of_seconds();
  // Stays at -1 when no iteration yields a usable reading, which tells that case from a true 0.
  double peak_extra = -1;
  size_t entries = 0, exits = 0;
  for (auto _ : state) {
    // The mark is reset before the baseline is read, so both start from about the same resident
    // size.
    const bool reset = reset_peak();
    const auto before = kovalin::platform::memory::resident_bytes();
    sj::StrategySpec spec;
    spec.strategy_id = "bench";
    spec.timeframe_minutes = 5;
    spec.instrument.tick_size = 5;
    spec.exit.target_profit = {true, 25};
    spec.exit.stop_loss = {true, 25};
    auto runner = zu225_vavivavu::r2::runner::R2Runner::from_strategy(spec, Date{2024, 11, 1});
    if (!runner) std::abort();
    SharedVecEventSink sink;
    R2LiveEngine engine = R2LiveEngine::new_with_strategy(spec);
    engine.set_run_id("bench");
    // The engine owns this copy while the local sink is read after the run, which relies on both
    // sharing one event list.
    engine.set_event_sink(std::make_unique<SharedVecEventSink>(sink));
    rd::live_bridge::LiveRealtimeDriver driver(rd::RealtimeDriver(5, std::move(*runner)),
                                               std::move(engine));
    DetectorConfig config;
    config.band_length = 3;
    config.timeframe = 5;
    config.entry_signal = zu225_vavivavu::models::backtest::EntryKind::HlbandBreakout;
    driver.detector_set = R3RuntimeState::from_config_with_mintick(config, 5);
    driver.strategy_id = "bench";
    driver.run_id = "bench";
    PaperBroker broker;
    for (const Bar1s& s : seconds) {
      if (!driver.on_second_close(s)) std::abort();
      ReplayPlayer::drain_broker(driver, broker);
    }
    if (!driver.flush()) std::abort();
    // Takes up whatever the flush left for the broker before the events are counted.
    ReplayPlayer::drain_broker(driver, broker);
    // Overwritten each time, so the counters show the last iteration, not a sum; the peak is the
    // largest of all iterations.
    entries = sink.events()->entry_filled.size();
    exits = sink.events()->exit_filled.size();
    const auto peak = peak_bytes();
    // The last test keeps the unsigned subtraction from wrapping. A baseline of 300 MiB and a peak
    // of 420 MiB give 120.
    if (reset && before && peak && *peak >= *before) {
      peak_extra = std::max(peak_extra, static_cast<double>(*peak - *before) / (1024.0 * 1024.0));
    }
  }
  state.counters["seconds"] = static_cast<double>(seconds.size());
  // The library multiplies by the iterations and divides by the measured time: 3 runs of 1.6
  // million seconds in 12 s give 400,000.
  state.counters["seconds_per_s"] = benchmark::Counter(
      static_cast<double>(seconds.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["exits"] = static_cast<double>(exits);
  state.counters["peak_extra_mb"] = peak_extra;
}
BENCHMARK(BM_LiveReplayMonthOfSeconds)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
