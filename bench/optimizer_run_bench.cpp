// The grid optimisation run: a 10 × 10 stop/target grid over five years of
// 1-minute bars (about 1.5 million, with their ready columns), the HL band
// breakout (band 20) on timeframe 1, no intrabar data.
//
// - "shared/threads:N": the run's shared path, pool limited to N threads.
// - "full/threads:N": the same grid forced onto the full path (one more
//   range, hl_band_length 20 to 20, which names a signal-side key): one whole
//   backtest per combination.
// - "shared_filtered/threads:1", "full_filtered/threads:1": the same pair
//   with an own-timeframe indicator filter (price above its SMA 50) judging
//   every entry.
// - "shared_intrabar/threads:1", "full_intrabar/threads:1": the pair as the
//   request's default runs it, each minute looked into (at timeframe 1 the
//   minute itself).
// - "plain_loop/threads:N": the floor beside them: the band once, then the
//   100 stop/target combinations of the same strategy written as one loop
//   each (the loop of backtest_run_bench), spread over N threads.
//
// - "year_seconds/threads:N", "year_minutes/threads:N": a year of synthetic
//   1-minute bars (2024, the walk begun again each month) at timeframe 1 with
//   intrabar precision, the same 10 × 10 grid once over the year's 1-second
//   bars (about 17 million, mapped as the program maps de225d_1s.bin) and once
//   with the 1-minute bars alone: their ratio is what the seconds cost a grid
//   (goal: within 3 times).
// - "year_seconds_wfo", "year_minutes_wfo": a walk-forward over the same
//   year, three months trained and one tested, nine folds, over the seconds and
//   without them (goal: the grid's ratio).
//
// - "shared_eval": one evaluation of the shared path alone, on data prepared
//   once: the exit walk and the statistics of one stop/target setting.
// - "shared_prepare": the shared data alone, made once per grid before the
//   evaluations are spread over the threads.
//
// Counters: "evals" (evaluations per second), "bar_combos" (bars ×
// evaluations per second, the figure the goal names), "allocs_per_eval"
// (heap allocations per evaluation, counted by the replaced global operator
// new, the preparation included) and "allocs_per_more_eval" (the allocations
// one more evaluation adds: the 100-item run against a one-item run with the
// same preparation; goal: none per bar or per trade). Goals: shared at
// least 5 times full; 8 threads at least 5 times 1 on 8 cores; at least 1e9
// bar-combinations per second on 8 threads. Each run writes its "[OPT]"
// line and, on the full path, one "[PERF-CALC]" line per backtest to
// stderr: run with 2>/dev/null.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/engine/local/wfo.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/ri1v.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

// Every allocation of the process is counted. The deletes stay out of line:
// inlined, g++ pairs their free() with the new at the call site and warns.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace ri1v = zu225_vavivavu::ri1v;
namespace wfo = zu225_vavivavu::engine::local::wfo;
namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr uint64_t kBand = 20;
constexpr int kEvaluations = 100;

const std::vector<OhlcBar>& five_years() {
  static const std::vector<OhlcBar> bars =
      synthetic::minute_bars({{2019, 1, 1}, {2023, 12, 31}, 1, 22'000});
  return bars;
}

const bt::PrecomputedColumns& ready_columns() {
  static const bt::OwnedColumns lists = [] {
    const bt::RunColumns c = bt::make_run_columns(five_years(), 1, true, nullptr);
    bt::OwnedColumns out;
    out.highs.assign(c.highs.begin(), c.highs.end());
    out.lows.assign(c.lows.begin(), c.lows.end());
    out.opens.assign(c.opens.begin(), c.opens.end());
    out.closes.assign(c.closes.begin(), c.closes.end());
    out.volumes.assign(c.volumes.begin(), c.volumes.end());
    out.datetimes.assign(c.datetimes.begin(), c.datetimes.end());
    out.minutes.assign(c.minutes.begin(), c.minutes.end());
    return out;
  }();
  static const bt::PrecomputedColumns columns = lists.view();
  return columns;
}

const BacktestRequest& base() {
  static const BacktestRequest request = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":1,"intrabar_precision":false})");
  return request;
}

const BacktestRequest& filtered_base() {
  static const BacktestRequest request = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":1,"intrabar_precision":false,)"
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":50},)"
      R"("condition":"above"}],"logic":"and"}})");
  return request;
}

// The request's default: each minute looked into, which at timeframe 1 is
// the minute itself, as the program runs it on its 1-minute bars.
const BacktestRequest& intrabar_base() {
  static const BacktestRequest request = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":1})");
  return request;
}

enum class Base { Plain, Filtered, Intrabar };

const BacktestRequest& base_of(Base b) {
  switch (b) {
    case Base::Filtered:
      return filtered_base();
    case Base::Intrabar:
      return intrabar_base();
    case Base::Plain:
      break;
  }
  return base();
}

opt::OptimizationRequest grid(bool force_full, bool one_item = false, Base b = Base::Plain) {
  opt::OptimizationRequest r;
  r.base_params = base_of(b);
  r.param_ranges = {{"stop_loss", 50, one_item ? 50.0 : 500.0, 50, false},
                    {"target_profit", 100, one_item ? 100.0 : 1000.0, 100, false}};
  if (force_full) r.param_ranges.push_back({"hl_band_length", 20, 20, 1, false});
  return r;
}

void set_rates(benchmark::State& state, int64_t evaluations) {
  const double done = static_cast<double>(evaluations);
  state.counters["evals"] = benchmark::Counter(done, benchmark::Counter::kIsRate);
  state.counters["bar_combos"] = benchmark::Counter(done * static_cast<double>(five_years().size()),
                                                    benchmark::Counter::kIsRate);
}

void run(benchmark::State& state, bool force_full, Base b = Base::Plain) {
  const opt::OptimizationRequest request = grid(force_full, false, b);
  bt::BacktestRunContext context{five_years(), request.base_params};
  context.precomputed = ready_columns();
  if (b == Base::Intrabar) context.bars_1m = std::span<const OhlcBar>(five_years());
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<size_t>(state.range(0)));
  int64_t evaluations = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    const opt::OptimizationResult r = opt::run_optimization(request, context);
    if (r.all_entries.size() != kEvaluations) state.SkipWithError("evaluation count");
    if (r.execution_mode != (force_full ? "full" : "shared")) state.SkipWithError("path");
    evaluations += static_cast<int64_t>(r.all_entries.size());
    state.counters["best_pnl"] = r.results.empty() ? 0 : r.results[0].total_pnl;
    benchmark::DoNotOptimize(r);
  }
  set_rates(state, evaluations);
  const uint64_t allocations = g_allocations.load() - allocations_before;
  state.counters["allocs_per_eval"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(evaluations, 1));

  // Outside the timing: what one more item adds to a run.
  const int64_t runs = evaluations / kEvaluations;
  const uint64_t one_before = g_allocations.load();
  benchmark::DoNotOptimize(opt::run_optimization(grid(force_full, true, b), context));
  const double one_item = static_cast<double>(g_allocations.load() - one_before);
  if (runs > 0) {
    const double per_run = static_cast<double>(allocations) / static_cast<double>(runs);
    state.counters["allocs_per_more_eval"] = (per_run - one_item) / (kEvaluations - 1);
  }
}

void shared(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(shared)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void full(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(full)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void shared_filtered(benchmark::State& state) {
  run(state, false, Base::Filtered);
}
BENCHMARK(shared_filtered)->ArgName("threads")->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void full_filtered(benchmark::State& state) {
  run(state, true, Base::Filtered);
}
BENCHMARK(full_filtered)->ArgName("threads")->Arg(1)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void shared_intrabar(benchmark::State& state) {
  run(state, false, Base::Intrabar);
}
BENCHMARK(shared_intrabar)->ArgName("threads")->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void full_intrabar(benchmark::State& state) {
  run(state, true, Base::Intrabar);
}
BENCHMARK(full_intrabar)->ArgName("threads")->Arg(1)->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// A year of 1-minute bars and the 1-second bars under them, made a month
// at a time so that the seconds are never all held as bar records: each
// month's seconds go straight into the file image, which is then read as
// the program reads its mapped file.
struct YearOfSeconds {
  std::vector<OhlcBar> minutes;
  b1s::Bars1sSource seconds;
};

void put_u64(std::vector<unsigned char>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

const YearOfSeconds& year_of_seconds() {
  static const YearOfSeconds year = [] {
    YearOfSeconds out;
    std::vector<unsigned char> image(ri1v::kHeaderSize);
    std::copy(ri1v::kMagic.begin(), ri1v::kMagic.end(), image.begin());
    image[ri1v::kVersionOffset] = static_cast<unsigned char>(ri1v::kVersion1);
    uint64_t count = 0;
    for (unsigned month = 1; month <= 12; ++month) {
      const ct::Date first{2024, month, 1};
      const ct::Date last = ct::add_days(month == 12 ? ct::Date{2025, 1, 1}
                                                     : ct::Date{2024, month + 1, 1},
                                         -1);
      const synthetic::Options options{first, last, month, 38'000};
      const std::vector<OhlcBar> minutes = synthetic::minute_bars(options);
      out.minutes.insert(out.minutes.end(), minutes.begin(), minutes.end());
      const std::vector<OhlcBar> seconds = synthetic::second_bars(options);
      const size_t at = image.size();
      image.resize(at + ri1v::kRecordSizeV1 * seconds.size());
      for (size_t i = 0; i < seconds.size(); ++i) {
        const OhlcBar& b = seconds[i];
        const size_t r = at + ri1v::kRecordSizeV1 * i;
        put_u64(image, r, static_cast<uint64_t>(ct::to_unix_seconds(b.datetime)));
        put_u64(image, r + 8, std::bit_cast<uint64_t>(dec::to_f64_or_zero(b.open)));
        put_u64(image, r + 16, std::bit_cast<uint64_t>(dec::to_f64_or_zero(b.high)));
        put_u64(image, r + 24, std::bit_cast<uint64_t>(dec::to_f64_or_zero(b.low)));
        put_u64(image, r + 32, std::bit_cast<uint64_t>(dec::to_f64_or_zero(b.close)));
      }
      count += seconds.size();
    }
    put_u64(image, ri1v::kCountOffset, count);
    auto source = b1s::Bars1sSource::validate_and_build(b1s::DataSource::from_bytes(std::move(image)));
    if (!source) std::abort();
    out.seconds = std::move(*source);
    return out;
  }();
  return year;
}

opt::OptimizationRequest year_grid() {
  opt::OptimizationRequest r;
  r.base_params = intrabar_base();
  r.param_ranges = {{"stop_loss", 50, 500.0, 50, false}, {"target_profit", 100, 1000.0, 100, false}};
  return r;
}

bt::BacktestRunContext year_context(const BacktestRequest& request, bool with_seconds) {
  const YearOfSeconds& year = year_of_seconds();
  bt::BacktestRunContext context{year.minutes, request};
  context.bars_1m = std::span<const OhlcBar>(year.minutes);
  if (with_seconds) context.source_1s = &year.seconds;
  return context;
}

void year_grid_run(benchmark::State& state, bool with_seconds) {
  const opt::OptimizationRequest request = year_grid();
  const bt::BacktestRunContext context = year_context(request.base_params, with_seconds);
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<size_t>(state.range(0)));
  int64_t evaluations = 0;
  for (auto _ : state) {
    const opt::OptimizationResult r = opt::run_optimization(request, context);
    if (r.all_entries.size() != kEvaluations) state.SkipWithError("evaluation count");
    if (r.execution_mode != "shared") state.SkipWithError("path");
    evaluations += static_cast<int64_t>(r.all_entries.size());
    state.counters["best_pnl"] = r.results.empty() ? 0 : r.results[0].total_pnl;
    benchmark::DoNotOptimize(r);
  }
  state.counters["evals"] = benchmark::Counter(static_cast<double>(evaluations),
                                               benchmark::Counter::kIsRate);
  state.counters["seconds"] = static_cast<double>(with_seconds ? year_of_seconds().seconds.count : 0);
}

void year_seconds(benchmark::State& state) {
  year_grid_run(state, true);
}
BENCHMARK(year_seconds)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void year_minutes(benchmark::State& state) {
  year_grid_run(state, false);
}
BENCHMARK(year_minutes)->ArgName("threads")->Arg(1)->Arg(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

void year_wfo_run(benchmark::State& state, bool with_seconds) {
  wfo::WfoRequest request;
  request.base_params = intrabar_base();
  request.base_params.start_date = "2024-01-01";
  request.base_params.end_date = "2024-12-31";
  request.param_ranges = year_grid().param_ranges;
  request.optimize_months = 3;
  request.test_months = 1;
  request.folds = 9;
  const bt::BacktestRunContext context = year_context(request.base_params, with_seconds);
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  size_t folds = 0;
  for (auto _ : state) {
    const auto r = wfo::run_wfo(request, context);
    if (!r) {
      state.SkipWithError("walk-forward");
      break;
    }
    folds = r->folds.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["folds"] = static_cast<double>(folds);
}

void year_seconds_wfo(benchmark::State& state) {
  year_wfo_run(state, true);
}
BENCHMARK(year_seconds_wfo)->UseRealTime()->Unit(benchmark::kMillisecond);

void year_minutes_wfo(benchmark::State& state) {
  year_wfo_run(state, false);
}
BENCHMARK(year_minutes_wfo)->UseRealTime()->Unit(benchmark::kMillisecond);

void shared_eval(benchmark::State& state) {
  // The record views the context's columns: both live as long as it.
  static const opt::OptimizationRequest request = grid(false);
  static const bt::BacktestRunContext context = [] {
    bt::BacktestRunContext c{five_years(), request.base_params};
    c.precomputed = ready_columns();
    return c;
  }();
  static const bt::SharedBacktestData data = bt::prepare_shared_data(context);
  BacktestRequest candidate = base();
  int64_t evaluations = 0;
  size_t trades = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    candidate.stop_loss = 50.0 * static_cast<double>(evaluations % 10 + 1);
    candidate.target_profit = 100.0 * static_cast<double>(evaluations / 10 % 10 + 1);
    const bt::BacktestResult r = bt::run_with_shared_data(data, candidate);
    trades = r.trades.size();
    ++evaluations;
    benchmark::DoNotOptimize(r);
  }
  set_rates(state, evaluations);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["allocs_per_eval"] =
      static_cast<double>(g_allocations.load() - allocations_before) /
      static_cast<double>(std::max<int64_t>(evaluations, 1));
}
BENCHMARK(shared_eval)->UseRealTime()->Unit(benchmark::kMillisecond);

// The shared path's serial part alone: the data every evaluation shares,
// prepared once per optimisation run before the evaluations are spread.
void shared_prepare(benchmark::State& state) {
  static const opt::OptimizationRequest request = grid(false);
  bt::BacktestRunContext context{five_years(), request.base_params};
  context.precomputed = ready_columns();
  for (auto _ : state) {
    const bt::SharedBacktestData data = bt::prepare_shared_data(context);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(shared_prepare)->UseRealTime()->Unit(benchmark::kMillisecond);

// Breakouts of the band at the bar before, sides alternating, filled at the
// trigger; one position at a time leaving at its stop (checked first), its
// target or the next signal, which reverses it.
double plain_loop(const zu225_vavivavu::engine::hlband::HlBandValues& band,
                  std::span<const double> highs, std::span<const double> lows,
                  std::span<const double> opens, double stop_distance, double target_distance) {
  constexpr double tick = 5.0;
  double pnl = 0;
  bool awaiting_short = true;
  bool open = false;
  bool is_long = false;
  double entry = 0;
  for (size_t j = 1; j < highs.size(); ++j) {
    const auto& upper = band.upper[j - 1];
    const auto& lower = band.lower[j - 1];
    const bool signal = upper && lower && (awaiting_short ? lows[j] < *lower : highs[j] > *upper);
    if (signal) {
      const bool long_signal = !awaiting_short;
      const double trigger =
          long_signal ? std::max(opens[j], *upper + tick) : std::min(opens[j], *lower - tick);
      if (open) pnl += is_long ? trigger - entry : entry - trigger;
      is_long = long_signal;
      entry = trigger;
      open = true;
      awaiting_short = !awaiting_short;
      continue;
    }
    if (!open) continue;
    const double stop = is_long ? entry - stop_distance : entry + stop_distance;
    const double target = is_long ? entry + target_distance : entry - target_distance;
    if (is_long ? lows[j] <= stop : highs[j] >= stop) {
      pnl -= stop_distance;
      open = false;
    } else if (is_long ? highs[j] >= target : lows[j] <= target) {
      pnl += target_distance;
      open = false;
    }
  }
  return pnl;
}

void plain_loop(benchmark::State& state) {
  const bt::PrecomputedColumns& c = ready_columns();
  const int threads = static_cast<int>(state.range(0));
  tbb::task_arena arena(threads);
  int64_t evaluations = 0;
  for (auto _ : state) {
    const auto band = zu225_vavivavu::engine::hlband::calc_hlband(c.highs, c.lows, kBand);
    std::vector<double> pnl(kEvaluations);
    arena.execute([&] {
      tbb::parallel_for(0, kEvaluations, [&](int i) {
        pnl[static_cast<size_t>(i)] =
            plain_loop(band, c.highs, c.lows, c.opens, 50.0 * (i / 10 + 1), 100.0 * (i % 10 + 1));
      });
    });
    evaluations += kEvaluations;
    benchmark::DoNotOptimize(pnl.data());
  }
  set_rates(state, evaluations);
}
BENCHMARK(plain_loop)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
