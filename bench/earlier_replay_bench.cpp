// The earlier replay engine's per-second and per-minute work, over a month
// of synthetic 1-second bars (2024-11):
// - BarBuilder::push of every second (goal: under 100 ns a second);
// - evaluate_exit_for_minute for one open unit, each minute with its own
//   seconds (goal: under 10 us a minute);
// - ReplayRunner over 10 and 30 days of those seconds, intrabar precision on
//   and off: seconds replayed per second, and the heap the run leaves in use
//   and the growth of the peak resident size (the engine's buffers are
//   bounded; what grows is the commands and logs it collects per fill).

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/replay/bar_builder.hpp"
#include "zu225_vavivavu/replay/exit_eval.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/replay/runner.hpp"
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
    rp::bar_builder::BarBuilder builder;
    for (const Bar1s& s : seconds) {
      auto r = builder.push(s);
      benchmark::DoNotOptimize(r);
    }
  }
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
      if (closed && *closed) {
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
  pos.units.push_back(unit);
  rs.active_position = pos;
  size_t m = 0;
  for (auto _ : state) {
    const Minute& minute = minutes[m];
    auto r = rp::exit_eval::evaluate_exit_for_minute(
        rs, minute.bar, m / 5, std::span<const Bar1s>(seconds).subspan(minute.first, minute.count),
        std::nullopt);
    benchmark::DoNotOptimize(r);
    if (++m == minutes.size()) m = 0;
  }
  if (!rs.active_position) state.SkipWithError("the unit exited");
}
BENCHMARK(BM_EvaluateExitForMinute)->Unit(benchmark::kMicrosecond);

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReplayRunner(benchmark::State& state) {
  const bool intrabar = state.range(0) != 0;
  const int64_t days = state.range(1);
  const std::vector<Bar1s>& month = month_of_seconds();
  // The seconds up to the end of day `days` of the month.
  const int64_t last = 20241100000000 + (days + 1) * 1'000'000;
  std::vector<Bar1s> seconds;
  for (const Bar1s& s : month) {
    if (s.datetime_i >= last) break;
    seconds.push_back(s);
  }
  zu225_vavivavu::models::strategy_json::StrategySpec spec;
  spec.strategy_id = "bench";
  spec.timeframe_minutes = 5;
  spec.intrabar_precision = intrabar;
  spec.instrument.tick_size = 5;
  zu225_vavivavu::platform::json::Object params;
  params.emplace("hl_band_length", 20);
  spec.entry.params = zu225_vavivavu::platform::json::Value(std::move(params));
  spec.exit.target_profit = {true, 100};
  spec.exit.stop_loss = {true, 60};
  uint64_t fills = 0;
  double heap_kb = 0;
  long rss_growth_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto source = zu225_vavivavu::engine::bars_1s::Bars1sSource::from_bars(seconds);
    if (!source) {
      state.SkipWithError("seconds do not form a source");
      return;
    }
    const size_t heap_before = mallinfo2().uordblks;
    const long rss_before = peak_rss_kb();
    state.ResumeTiming();
    rp::runner::ReplayRunner runner = rp::runner::ReplayRunner::make(
        spec, std::move(*source), rp::prebuilt::V2PrebuiltData::empty());
    auto report = runner.run();
    state.PauseTiming();
    if (!report) {
      state.SkipWithError(rp::runner::display_text(report.error()).c_str());
      return;
    }
    fills = report->total_entries + report->total_exits;
    heap_kb = static_cast<double>(mallinfo2().uordblks - heap_before) / 1024.0;
    rss_growth_kb = peak_rss_kb() - rss_before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seconds.size()));
  state.counters["fills"] = static_cast<double>(fills);
  state.counters["heap_kb"] = heap_kb;
  state.counters["peak_rss_growth_kb"] = static_cast<double>(rss_growth_kb);
}
BENCHMARK(BM_ReplayRunner)
    ->ArgsProduct({{0, 1}, {10, 30}})
    ->ArgNames({"intrabar", "days"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
