#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../backtest_v2/trade_stage.hpp"
#include "params.hpp"
#include "plans.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

using Clock = std::chrono::steady_clock;
using models::backtest::BacktestResult;

constexpr int kMaxThreads = 8;

bool is_set(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

unsigned __int128 whole_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// The pattern dimensions of a run: how many cases each kind contributes (1
// for a kind not used) and whether its index is recorded.
struct Dimensions {
  size_t time_filters = 1;
  size_t entries = 1;
  size_t weekdays = 1;
  size_t timed = 1;
  bool use_time_filters = false;
  bool use_entries = false;
  bool use_weekdays = false;
  bool use_timed = false;

  size_t per_combination() const { return time_filters * entries * weekdays * timed; }

  // The pattern case of the r-th item of a combination, the timed entry
  // varying fastest.
  PatternCase case_at(size_t r) const {
    PatternCase p;
    if (use_timed) p.timed_pattern = r % timed;
    r /= timed;
    if (use_weekdays) p.weekday_pattern = r % weekdays;
    r /= weekdays;
    if (use_entries) p.entry_pattern = r % entries;
    r /= entries;
    if (use_time_filters) p.time_filter_pattern = r;
    return p;
  }
};

// The engine's filter of a time-filter pattern; no ranges exclude nothing.
backtest_v2::EntryTimeFilter to_entry_time_filter(const TimeFilterPatternReq& pattern) {
  if (pattern.filters.empty()) return backtest_v2::EntryTimeFilter{"exclude", {}};
  return backtest_v2::EntryTimeFilter::from_request(pattern.mode, pattern.filters);
}

// Runs `evaluate(i)` for every i below `count` on a pool of `threads`. When
// the pool cannot be started the items run on the caller's thread: the result
// is the same, only slower.
template <class F>
void run_items(size_t count, int threads, const F& evaluate) {
  if (count == 0) return;
  std::optional<tbb::task_arena> arena;
  try {
    arena.emplace(threads);
    arena->initialize();
  } catch (const std::exception&) {
    arena.reset();
  }
  if (!arena) {
    for (size_t i = 0; i < count; ++i) evaluate(i);
    return;
  }
  arena->execute([&] {
    // One item is a whole backtest: hand them out one at a time.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) evaluate(i);
                      });
  });
}

/// The pattern dimensions a run crosses every combination with.
Dimensions dimensions_of(const OptimizationRequest& request,
                         std::span<const std::vector<uint8_t>> weekday_sets,
                         std::span<const std::string> timed_times) {
  Dimensions dims;
  if (request.time_filter_patterns) {
    dims.use_time_filters = true;
    dims.time_filters = request.time_filter_patterns->size();
  }
  if (request.entry_patterns) {
    dims.use_entries = true;
    dims.entries = request.entry_patterns->size();
  }
  if (!weekday_sets.empty()) {
    dims.use_weekdays = true;
    dims.weekdays = weekday_sets.size();
  }
  if (!timed_times.empty()) {
    dims.use_timed = true;
    dims.timed = timed_times.size();
  }
  return dims;
}

/// Whether the runs on shared data give the plain backtest's figures: after
/// the "technical_filtered" marking pass they screen the signals that may
/// reverse a unit of a split position, which a backtest does not.
bool shared_runs_reproduce_backtests(const BacktestRequest& base) {
  const backtest_v2::RunPlan plan = backtest_v2::plan_of(base);
  return !(plan.units >= 2 &&
           plan.reverse_signal_mode == backtest_v2::ReverseSignalMode::TechnicalFiltered);
}

/// Why the items cannot share one preparation of the signals, or nothing
/// when they can: something the run varies changes the signals, or the
/// shared runs would not give what a backtest of each item gives.
std::optional<std::string_view> full_path_reason(const OptimizationRequest& request,
                                                 std::span<const std::vector<uint8_t>> weekday_sets,
                                                 std::span<const std::string> timed_times) {
  if (request.entry_patterns || !weekday_sets.empty() || !timed_times.empty() ||
      std::any_of(request.param_ranges.begin(), request.param_ranges.end(),
                  [](const ParamRange& r) { return params::affects_signals(r.name); })) {
    return "signal-affecting params";
  }
  if (!shared_runs_reproduce_backtests(request.base_params)) {
    return "split positions under technical_filtered";
  }
  return std::nullopt;
}

/// The entries whose item was evaluated, in item order.
std::vector<EvalEntry> evaluated_entries(std::vector<EvalEntry>& entries,
                                         std::span<const uint8_t> evaluated) {
  std::vector<EvalEntry> candidates;
  candidates.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (evaluated[i]) candidates.push_back(entries[i]);
  }
  entries.clear();
  return candidates;
}

/// Under the composite metric each candidate's sort value is its score
/// among all of them.
void apply_composite_scores(const OptimizationRequest& request,
                            std::vector<EvalEntry>& candidates) {
  if (request.sort_metric != SortMetric::Composite) return;
  std::vector<TradeStatistics> stats;
  stats.reserve(candidates.size());
  for (const EvalEntry& e : candidates) stats.push_back(e.stats);
  const std::vector<double> scores =
      compute_composite_scores(stats, request.composite_weights.value_or(CompositeWeights{}));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i].sort_value = scores[i];
}

}  // namespace

OptimizationResult run_optimization(const OptimizationRequest& request,
                                    const BacktestRunContext& given,
                                    std::atomic<uint64_t>* completed,
                                    const std::atomic<bool>* cancel) {
  return detail::run_optimization_counted(request, given, completed, cancel, {});
}

OptimizationResult detail::run_optimization_counted(const OptimizationRequest& request,
                                                    const BacktestRunContext& given,
                                                    std::atomic<uint64_t>* completed,
                                                    const std::atomic<bool>* cancel,
                                                    const CountedHook& counted) {
  std::vector<std::string> labels;
  const BacktestRunContext context = backtest_v2::with_written_labels(given, labels);
  const Clock::time_point started = Clock::now();
  const std::vector<Combination> combinations =
      generate_combinations(request.param_ranges, request.base_params);
  const std::vector<params::Field> fields = params::fields_of(request.param_ranges);
  const size_t n = combinations.size();
  const int threads = std::clamp(tbb::info::default_concurrency(), 1, kMaxThreads);

  const std::vector<std::vector<uint8_t>> weekday_sets =
      request.weekday_patterns ? dedup_weekday_patterns(*request.weekday_patterns)
                               : std::vector<std::vector<uint8_t>>{};
  const std::vector<std::string> timed_times = request.timed_patterns
                                                   ? dedup_timed_patterns(*request.timed_patterns)
                                                   : std::vector<std::string>{};
  const Dimensions dims = dimensions_of(request, weekday_sets, timed_times);

  const std::optional<std::string> aligned_start =
      aligned_start_for_candidates(request, context, cancel);

  OptimizationResult out;
  if (!weekday_sets.empty()) out.weekday_patterns = weekday_sets;
  if (!timed_times.empty()) out.timed_patterns = timed_times;

  const size_t per_combination = dims.per_combination();
  const size_t item_count = n * per_combination;
  std::vector<EvalEntry> entries(item_count);
  // One flag per item, written by the item's own thread only.
  std::vector<uint8_t> evaluated(item_count, 0);

  const auto finish_entry = [&](size_t item, const PatternCase& pattern,
                                const TradeStatistics& stats) {
    if (completed) {
      const uint64_t count = completed->fetch_add(1, std::memory_order_relaxed) + 1;
      if (counted) counted(count);
    }
    EvalEntry& e = entries[item];
    e.pattern = pattern;
    e.stats = stats;
    e.combination_index = item / per_combination;
    e.sort_value = sort_value_for(request.sort_metric, stats);
    evaluated[item] = 1;
  };

  const auto set_elapsed = [&] {
    out.elapsed_ms = whole_ms(Clock::now() - started);
    out.elapsed_eval_ms =
        out.elapsed_ms > out.elapsed_prepare_ms ? out.elapsed_ms - out.elapsed_prepare_ms : 0;
  };
  const auto cancelled_form = [&] {
    out.cancelled = true;
    out.total_combinations = n;
    set_elapsed();
    return out;
  };

  const std::optional<std::string_view> full_because =
      full_path_reason(request, weekday_sets, timed_times);
  if (!full_because) {
    // The preparation is most of a short run's time: not for a run already
    // cancelled.
    if (is_set(cancel)) {
      out.execution_mode = "shared";
      out.elapsed_prepare_ms = whole_ms(Clock::now() - started);
      return cancelled_form();
    }
    const backtest_v2::SharedBacktestData shared = backtest_v2::prepare_shared_data(context);
    out.execution_mode = "shared";
    out.elapsed_prepare_ms = whole_ms(Clock::now() - started);
    std::vector<backtest_v2::EntryTimeFilter> time_filters;
    if (request.time_filter_patterns) {
      for (const TimeFilterPatternReq& p : *request.time_filter_patterns) {
        time_filters.push_back(to_entry_time_filter(p));
      }
    }
    std::fputs(("[OPT] shared path: prepare=" + std::to_string(uint64_t(out.elapsed_prepare_ms)) +
                "ms, combos=" + std::to_string(n) +
                " patterns=" + std::to_string(dims.time_filters) + "\n")
                   .c_str(),
               stderr);
    // The base is compiled once; each item writes its values into a copy of
    // its plan.
    const backtest_v2::detail::SharedRuns runs =
        backtest_v2::detail::shared_runs(shared, request.base_params, context.source_1s);
    // Each worker builds every item it runs in the same storage.
    tbb::enumerable_thread_specific<backtest_v2::detail::SharedRunBuffers> buffers;
    // A few items a task, their trades built side by side so that one pass
    // over the bars serves them all, while every thread still has a few
    // tasks to take; each item is recorded as it would be alone.
    const size_t workers = std::min<size_t>(
        static_cast<size_t>(std::max(threads, 1)),
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const size_t together =
        std::clamp<size_t>(item_count / (4 * std::max<size_t>(workers, 1)), 1, 8);
    run_items((item_count + together - 1) / together, threads, [&](size_t task) {
      if (is_set(cancel)) return;
      const size_t first = task * together;
      const size_t last = std::min(item_count, first + together);
      std::vector<backtest_v2::detail::PlanRun> plans;
      std::vector<PatternCase> patterns;
      for (size_t item = first; item < last; ++item) {
        const PatternCase& pattern =
            patterns.emplace_back(dims.case_at(item % per_combination));
        plans.push_back(
            {params::with_params(runs.plan, combinations[item / per_combination], fields),
             pattern.time_filter_pattern ? &time_filters[*pattern.time_filter_pattern]
                                         : nullptr});
      }
      // Only the ranking figures: no result and no trade detail per item.
      std::vector<TradeStatistics> figures;
      backtest_v2::detail::statistics_with_plans(shared, runs, plans, buffers.local(), figures);
      for (size_t k = 0; k < figures.size(); ++k) {
        if (is_set(cancel)) return;
        finish_entry(first + k, patterns[k], figures[k]);
      }
    });
  } else {
    out.execution_mode = "full";
    out.elapsed_prepare_ms = 0;
    std::fputs(("[OPT] full path (" + std::string(*full_because) +
                "), combos=" + std::to_string(n) + " tf=" +
                std::to_string(dims.time_filters) + " entry=" + std::to_string(dims.entries) +
                " weekday=" + std::to_string(dims.weekdays) +
                " timed=" + std::to_string(dims.timed) + "\n")
                   .c_str(),
               stderr);
    // Each item runs its own plan over the base's context: the runs read the
    // base request only where no candidate differs from it for the ranking
    // figures (the journal's entries, the chart and the debug texts).
    const plans::PatternPlans pattern_plans =
        plans::pattern_plans(request, weekday_sets, timed_times, aligned_start);
    const BacktestRunContext base_context{
        .bars = context.bars,
        .request = request.base_params,
        .bars_1m = context.bars_1m,
        .session_rows = context.session_rows,
        .precomputed = context.precomputed,
        .daily_bars = context.daily_bars,
        .all_bars_1m = context.all_bars_1m,
        .timeframe_cache = context.timeframe_cache,
        .source_1s = context.source_1s,
        .bars_at_timeframe = context.bars_at_timeframe,
    };
    run_items(item_count, threads, [&](size_t item) {
      if (is_set(cancel)) return;
      const PatternCase pattern = dims.case_at(item % per_combination);
      const backtest_v2::RunPlan plan = plans::candidate_plan(
          pattern_plans, pattern, combinations[item / per_combination], fields);
      const BacktestResult result = backtest_v2::run_with_plan(base_context, plan, false);
      finish_entry(item, pattern, result.stats_all);
    });
  }

  std::vector<EvalEntry> candidates = evaluated_entries(entries, evaluated);

  if (is_set(cancel)) return cancelled_form();

  apply_composite_scores(request, candidates);
  rank_candidates(candidates);
  fill_ranked_rows(out, candidates, combinations, request.top_n);
  out.total_combinations = saturating_mul(n, per_combination);
  out.aligned_start = aligned_start;
  set_elapsed();
  return out;
}

}  // namespace zu225_vavivavu::engine::local::optimizer
