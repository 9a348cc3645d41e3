// The earlier replay engine's per-second and per-minute work, over a month
// of synthetic 1-second bars (2024-11):
// - BarBuilder::push of every second (goal: under 100 ns a second);
// - evaluate_exit_for_minute for one open unit, each minute with its own
//   seconds (goal: under 10 us a minute).

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/replay/bar_builder.hpp"
#include "zu225_vavivavu/replay/exit_eval.hpp"
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rp = zu225_vavivavu::replay;
namespace rt = zu225_vavivavu::runtime;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14;

// Built on the first call and kept for the life of the process, so spans taken into the vector
// stay valid.
const std::vector<Bar1s>& month_of_seconds() {
  static const std::vector<Bar1s> seconds = [] {
    synthetic::Options o;
    o.first = {2024, 11, 1};
    o.last = {2024, 11, 30};
    std::vector<Bar1s> out;
    for (const auto& b : synthetic::second_bars(o)) {
      Bar1s s;
      s.datetime_i = utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
      s.open = dec::to_f64_or_zero(b.open);
      s.high = dec::to_f64_or_zero(b.high);
      s.low = dec::to_f64_or_zero(b.low);
      s.close = dec::to_f64_or_zero(b.close);
      out.push_back(s);
    }
    return out;
  }();
  return seconds;
}

void BM_BarBuilderPush(benchmark::State& state) {
  const std::vector<Bar1s>& seconds = month_of_seconds();
  for (auto _ : state) {
    // A fresh builder each pass starts the month with no bar left from the end of the pass before,
    // where time would jump backwards.
    rp::bar_builder::BarBuilder builder;
    for (const Bar1s& s : seconds) {
      auto r = builder.push(s);
      benchmark::DoNotOptimize(r);
    }
  }
  // Items are seconds of market data, so the goal of 100 ns each reads as more than 10 million
  // items per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seconds.size()));
}
BENCHMARK(BM_BarBuilderPush)->Unit(benchmark::kMillisecond);

// The month's minutes with the range of their seconds.
struct Minute {
  zu225_vavivavu::models::market_data::OhlcBar bar;
  size_t first = 0;
  size_t count = 0;
};

const std::vector<Minute>& month_of_minutes() {
  static const std::vector<Minute> minutes = [] {
    const std::vector<Bar1s>& seconds = month_of_seconds();
    std::vector<Minute> out;
    rp::bar_builder::BarBuilder builder;
    size_t first = 0;
    for (size_t i = 0; i < seconds.size(); ++i) {
      auto closed = builder.push(seconds[i]);
      // Both layers of the result must hold a value before **closed is read. Otherwise first stays
      // put and the second joins the running minute.
      if (closed && *closed) {
        // The second whose push hands back a bar belongs to the next minute, so the range stops
        // before it: with first 0 and a bar returned at i 60, count is 60 and first moves to 60.
        // The minute still open when the loop ends gets no entry.
        out.push_back(Minute{**closed, first, i - first});
        first = i;
      }
    }
    return out;
  }();
  return minutes;
}

void BM_EvaluateExitForMinute(benchmark::State& state) {
  const std::vector<Bar1s>& seconds = month_of_seconds();
  const std::vector<Minute>& minutes = month_of_minutes();
  rt::state::RuntimeState rs = rt::state::RuntimeState::make({}, 20);
  rs.strategy.intrabar_precision = true;
  rs.strategy.instrument.tick_size = 5;
  // Levels the walk never reaches, so the unit stays open all month.
  rs.strategy.exit.target_profit = {true, 1e6};
  rs.strategy.exit.stop_loss = {true, 1e6};
  rt::position::ActivePosition pos;
  pos.entry_price = 38000;
  pos.entry_datetime_i14 = 20241031100000;
  rt::position::UnitState unit;
  unit.params = rp::snapshot_bridge::trade_exit_params_snapshot_for_unit(rs.strategy, 0);
  unit.checker = rt::position::init_checker_snapshot_for_entry(true, 38000, unit.params,
                                                               std::nullopt, pos.entry_datetime_i14);
  // The unit is copied here, so its params and checker must be set before this line, and pos must
  // have its unit before it is copied into rs.
  pos.units.push_back(unit);
  rs.active_position = pos;
  size_t m = 0;
  for (auto _ : state) {
    const Minute& minute = minutes[m];
    // m / 5 gives five minutes in a row one index: minutes 0 to 4 get 0, 5 to 9 get 1. The span
    // views the seconds without copying them.
    auto r = rp::exit_eval::evaluate_exit_for_minute(
        rs, minute.bar, m / 5, std::span<const Bar1s>(seconds).subspan(minute.first, minute.count),
        std::nullopt);
    benchmark::DoNotOptimize(r);
    if (++m == minutes.size()) m = 0;
  }
  // rs is not reset between iterations, so one look at the end is enough. After an exit the
  // remaining iterations would time minutes without an open position.
  if (!rs.active_position) state.SkipWithError("the unit exited");
}
BENCHMARK(BM_EvaluateExitForMinute)->Unit(benchmark::kMicrosecond);

}  // namespace
