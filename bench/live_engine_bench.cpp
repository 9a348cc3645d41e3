// The live engine's two per-second calls, on_second_arrival and then
// evaluate_exit_on_second_arrival, over 1.6 million seconds: the first half
// flat with a pending candidate whose trigger is never reached, the second
// half with an open position whose levels are never touched. Goal: under
// 3 s for the 1.6 million seconds.

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/r2/live/engine.hpp"
#include "zu225_vavivavu/r2/live/paper.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace live = zu225_vavivavu::r2::live;
using zu225_vavivavu::r2::types::R2Direction;

constexpr int64_t kSeconds = 1'600'000;

int64_t second_time(int64_t i) {
  // Whole days of 09:00:00 to 15:59:59 are enough for the checker; the
  // calendar is not consulted per second.
  const int64_t day = i / 25200, in_day = i % 25200;
  return (20240105 + day % 20) * 1000000 + (9 + in_day / 3600) * 10000 + in_day % 3600 / 60 * 100 +
         in_day % 60;
}

void BM_LiveEngineSeconds(benchmark::State& state) {
  sj::StrategySpec spec;
  spec.strategy_id = "strat";
  spec.instrument.tick_size = 5;
  spec.exit.target_profit = {true, 5000};
  spec.exit.stop_loss = {true, 5000};
  live::candidate::PendingEntryCandidate far;
  far.trigger_price = 99000;
  far.signal_kind = "intrabar_break";
  far.signal_id = "sig";
  far.fill_enabled = true;

  std::vector<live::engine::Bar1s> bars(static_cast<size_t>(kSeconds));
  for (int64_t i = 0; i < kSeconds; ++i) {
    auto& b = bars[static_cast<size_t>(i)];
    b.datetime_i = second_time(i);
    b.open = b.close = 38000 + static_cast<double>(i % 7);
    b.high = b.open + 5;
    b.low = b.open - 5;
  }

  // The position: a fill of the paper broker, applied as in a run.
  live::engine::R2LiveEngine opened = live::engine::R2LiveEngine::new_with_strategy_and_emitter(
      spec, std::make_unique<live::paper::PaperBroker>());
  live::candidate::PendingEntryCandidate now = far;
  now.trigger_price = 38000;
  opened.on_parent_close(20240105085900, 1, now);
  opened.on_second_arrival(bars[0]);
  opened.apply_filled_orders(opened.emitter());
  const auto position = opened.active_position;

  for (auto _ : state) {
    live::engine::R2LiveEngine engine = live::engine::R2LiveEngine::new_with_strategy(spec);
    engine.on_parent_close(20240105085900, 1, far);
    const size_t half = bars.size() / 2;
    for (size_t i = 0; i < bars.size(); ++i) {
      if (i == half) engine.set_active_position(position);
      benchmark::DoNotOptimize(engine.on_second_arrival(bars[i]));
      benchmark::DoNotOptimize(engine.evaluate_exit_on_second_arrival(bars[i]));
    }
    benchmark::DoNotOptimize(engine.active_position);
  }
}
BENCHMARK(BM_LiveEngineSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
