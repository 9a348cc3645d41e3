// The live engine's exit watcher of one second: evaluate_exit_hit on an open
// long position over 31 days of synthetic 1-second bars (about 1.6 million)
// whose target and stop are never reached. Goal: under 2 s for the feed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "zu225_vavivavu/r2/live/candidate.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace cand = zu225_vavivavu::r2::live::candidate;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::decimal::to_f64_or_zero;
using zu225_vavivavu::runtime::position::ActivePosition;
using zu225_vavivavu::runtime::position::TradeExitParamsSnapshot;
using zu225_vavivavu::runtime::position::UnitState;

// Built once, on the first call, which the benchmark makes before its timed loop; later calls
// return the same vector.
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

void BM_EvaluateExitHitMonthOfSeconds(benchmark::State& state) {
  const std::vector<Bar1s>& seconds = month_of_seconds();
  TradeExitParamsSnapshot p = TradeExitParamsSnapshot::minimal_for_test(5);
  // Distances of 1,000,000 against an entry of 38000 keep both levels out of reach, so the
  // position stays open for the whole feed.
  p.target_profit = 1'000'000;
  p.stop_loss = 1'000'000;
  std::optional<ActivePosition> pos = ActivePosition{};
  pos->trade_id = "r2-live-trade-20241101084500-0";
  pos->entry_price = 38000;
  pos->entry_datetime_i14 = 20241101084500;
  pos->entry_datetime_i14_1s = 20241101084500;
  UnitState u;
  u.params = p;
  // The checker starts from the same entry price, parameters and entry time as the position; keep
  // them equal when changing one.
  u.checker = zu225_vavivavu::runtime::position::init_checker_snapshot_for_entry(
      true, 38000, p, std::nullopt, 20241101084500);
  // The unit is copied in, so it must be complete by now. The loop works on front() and relies on
  // this one unit being there.
  pos->units.push_back(u);
  const cand::HitStamp stamp{"run-trade-x", "bench", 1};
  for (auto _ : state) {
    size_t hits = 0;
    for (const Bar1s& s : seconds) {
      auto [hit, snap] = cand::evaluate_exit_hit(pos, s, stamp);
      if (hit) ++hits;
      // The returned snapshot goes back into the unit, so that the next second continues from it.
      // Without this, each second would be judged from the state at entry.
      if (snap) pos->units.front().checker = std::move(*snap);
    }
    // A single hit means that the feed reached a level and the benchmark no longer measures the
    // open position, so it aborts.
    if (hits != 0) std::abort();
    // Makes the checker's final state count as used, so the compiler cannot drop the work that led
    // to it.
    benchmark::DoNotOptimize(pos->units.front().checker.mfe);
  }
  state.counters["seconds"] = static_cast<double>(seconds.size());
}
BENCHMARK(BM_EvaluateExitHitMonthOfSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
