// The tick driver's two per-second costs:
// - aggregate_1s_to_1m over 31 days of seconds (about 1.5 million, 09:00 to
//   ~15:00 each day). Goal: under 200 ms.
// - R4PositionEngine::on_tick with an open position whose levels are never
//   touched, over a million ticks, without a reverse level. Goal: under 2 µs
//   a tick.

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace r4 = zu225_vavivavu::r2::live;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::r2::types::R2Direction;

constexpr int64_t kSecondsPerDay = 48'600;  // 09:00:00 to 22:29:59

std::vector<Bar1s> seconds(int64_t count) {
  std::vector<Bar1s> bars(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t day = i / kSecondsPerDay, in_day = i % kSecondsPerDay;
    Bar1s& b = bars[static_cast<size_t>(i)];
    // Days of January then February; the calendar is not consulted.
    const int64_t date = day < 31 ? 20240101 + day : 20240201 + (day - 31) % 28;
    b.datetime_i = date * 1'000'000 + (9 + in_day / 3600) * 10'000 + in_day % 3600 / 60 * 100 +
                   in_day % 60;
    b.open = 38000 + 5.0 * static_cast<double>(i % 7);
    b.close = b.open + 2.5;
    b.high = b.open + 10;
    b.low = b.open - 10;
  }
  return bars;
}

void BM_Aggregate1sTo1m(benchmark::State& state) {
  const std::vector<Bar1s> bars = seconds(31 * kSecondsPerDay);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r4::r4_live_driver::aggregate_1s_to_1m(bars));
  }
  state.counters["seconds"] = static_cast<double>(bars.size());
}
BENCHMARK(BM_Aggregate1sTo1m)->Unit(benchmark::kMillisecond);

void BM_PositionEngineOnTick(benchmark::State& state) {
  sj::StrategySpec spec;
  spec.instrument.tick_size = 5;
  spec.exit.target_profit = {true, 5000};
  spec.exit.stop_loss = {true, 5000};
  spec.exit.trailing = {true, 4000, 500};
  const std::vector<Bar1s> bars = seconds(1'000'000);
  size_t trades = 0;
  for (auto _ : state) {
    r4::r4_position_engine::R4PositionEngine engine(spec);
    engine.on_entry_signal(R2Direction::Long, 38000, bars[0].datetime_i, 0);
    for (const Bar1s& b : bars) engine.on_tick(b, 1);
    benchmark::DoNotOptimize(engine.position);
    trades = engine.trades.size();
  }
  // 0: the position stayed open, so every tick was judged.
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["s_per_tick"] = benchmark::Counter(
      static_cast<double>(bars.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PositionEngineOnTick)->Unit(benchmark::kMillisecond);

}  // namespace
