#pragma once
// Grid optimisation of backtest parameters: the grid of parameter
// combinations, the pattern sets it is crossed with, the counts a run plans,
// how a combination and a pattern case become a candidate request, the
// ranking of evaluated candidates, the warm-up start shared by all of them,
// the request check and the run itself. The request and result records are in
// optimizer/records.hpp.
//
// Every function here is total; only run_optimization() starts threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/local/optimizer/combination.hpp"
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

/// The most values one range walks. A range that would give more (a tiny step
/// over a wide span) is cut there, for the grid as for its counts, so that a
/// request too large to run is counted rather than walked; the request checks
/// refuse grids of more than a million combinations.
inline constexpr uint64_t kMaxRangeValues = 1'000'001;

/// The candidate values of one range: off first with `include_off`, then
/// `from`, `from` + `step`, ... by repeated addition while not above `to` +
/// `step` × 0.01 and while the value still increases. For "target_profit" a
/// value within half a step (at least 1e-9) of 0 is left out. When nothing at
/// all results, the single value `from`.
std::vector<CandidateValue> range_values(const ParamRange& range);

/// The grid in order, the first range varying slowest; with a filter-period
/// range only the combinations that keep the base's period constraint. The
/// combinations refer to `ranges`, which must outlive them.
std::vector<Combination> generate_combinations(std::span<const ParamRange> ranges,
                                               const BacktestRequest& base);

/// The size of the unfiltered grid, without building it; saturates at the
/// largest u64.
uint64_t count_combinations(std::span<const ParamRange> ranges);

/// How many pattern cases each combination runs under: the product of the
/// time-filter and entry list lengths (0 for a present empty list) and of the
/// de-duplicated weekday sets and times (at least 1 when the list is present);
/// an absent list counts 1. Saturates at the largest u64.
uint64_t pattern_multiplier(const OptimizationRequest& request);

/// The backtests a run performs: the (filtered, with filter-period ranges)
/// grid size times the pattern multiplier. Saturates at the largest u64.
uint64_t count_total_evaluations(const OptimizationRequest& request);

/// Each set's days without values above 5, sorted and without repeats; empty
/// sets and sets already kept are dropped. First-seen order.
std::vector<std::vector<uint8_t>> dedup_weekday_patterns(
    std::span<const WeekdayPatternReq> patterns);
/// Each time trimmed of white space (Unicode); empty times and times already
/// kept are dropped. First-seen order.
std::vector<std::string> dedup_timed_patterns(std::span<const TimedPatternReq> patterns);

/// The request's `entry_weekday_filter` for a day set: none (no weekday
/// filter) for six or more days, else the set.
std::optional<std::vector<uint8_t>> resolve_weekday_filter(const std::vector<uint8_t>& days);

/// Name to value, off as 0.0; of a repeated name the later pair wins.
std::map<std::string, double> combo_to_param_map(const Combination& combination);
/// The names whose value is off, in combination order.
std::vector<std::string> extract_off_params(const Combination& combination);

/// A copy of `base` with the combination's values written in, pair by pair;
/// a key it does not know is ignored. The copy shares the base's trade-journal
/// entries.
BacktestRequest apply_params(const BacktestRequest& base, std::span<const ParamPair> combination);

/// The pattern case of one evaluation: at most one index per pattern kind.
/// The time-filter and entry indexes point into the request's lists, the
/// weekday and timed ones into the de-duplicated sets.
struct PatternCase {
  std::optional<size_t> time_filter_pattern{};
  std::optional<size_t> entry_pattern{};
  std::optional<size_t> weekday_pattern{};
  std::optional<size_t> timed_pattern{};

  friend bool operator==(const PatternCase&, const PatternCase&) = default;
};

/// Writes the aligned warm-up start (when there is one) and the pattern case
/// over a candidate made by apply_params(), in that order: aligned start,
/// time filter, entry, weekday, timed. A kind without an index, or with an
/// index outside its list, leaves its fields as they are.
void apply_pattern_case(BacktestRequest& candidate, const OptimizationRequest& request,
                        std::span<const std::vector<uint8_t>> weekday_sets,
                        std::span<const std::string> timed_times,
                        const std::optional<std::string>& aligned_start,
                        const PatternCase& pattern);

// ---------------------------------------------------------------------------
// Ranking

using models::backtest::TradeStatistics;

/// One evaluated candidate: what ranking and its result row read, not the
/// whole backtest result.
struct EvalEntry {
  PatternCase pattern{};
  /// The `stats_all` of the candidate's backtest.
  TradeStatistics stats{};
  /// Position of the combination in the grid.
  uint64_t combination_index = 0;
  /// What the ranking orders by, larger first; may be NaN.
  double sort_value = 0;
};

/// The sort value of a metric: the statistic itself, the drawdown negated;
/// 0 for "Composite", whose scores need every candidate.
double sort_value_for(SortMetric metric, const TradeStatistics& stats);

/// One score from 0 to 100 per candidate, same order: the weighted mean of
/// the five statistics, each scaled over all candidates to 0 .. 1 (0.5 when
/// all are equal; the drawdown reversed). An infinite profit factor counts as
/// the best (1), the finite ones are scaled among themselves. All weights 0
/// give every score 0.
std::vector<double> compute_composite_scores(std::span<const TradeStatistics> stats,
                                             const CompositeWeights& weights);

/// Stable sort: sort value, then `total_pnl`, both larger first with NaN
/// after every number, then combination index, smaller first.
void rank_candidates(std::vector<EvalEntry>& candidates);

/// The rows of ranked candidates: `all_entries` for every one, `results` for
/// the first `top_n`, ranked from 1. The combination indexes must point into
/// `combinations`.
void fill_ranked_rows(OptimizationResult& out, std::span<const EvalEntry> ranked,
                      std::span<const Combination> combinations, uint64_t top_n);

// ---------------------------------------------------------------------------
// Aligned warm-up start and the run

using backtest_v2::BacktestRunContext;

/// The latest warm-up start over every distinct variant of each indicator
/// filter condition the grid can produce, each probed alone on the context's
/// bars with the context request's `start_date`. None without indicator
/// filters, when no probe needs a later start, or when `cancel` is seen set.
std::optional<std::string> aligned_start_for_candidates(const OptimizationRequest& request,
                                                        const BacktestRunContext& context,
                                                        const std::atomic<bool>* cancel);

/// Backtests every combination under every pattern case on a pool of
/// min(default concurrency, 8) threads, by one shared preparation when only
/// exit-side parameters and time-filter patterns vary, else by a whole
/// backtest each, and ranks them. `completed` (when given) counts finished
/// evaluations; `cancel` (when given) is read before each evaluation and
/// after all of them, and a run that sees it set returns the cancelled form.
/// The context's request carries the strategy and period the shared data and
/// warm-up probes read: callers put `request.base_params` (or a fold's
/// training request) there. Everything the context names must stay alive and
/// unchanged during the call. Writes one "[OPT]" line to stderr.
OptimizationResult run_optimization(const OptimizationRequest& request,
                                    const BacktestRunContext& context,
                                    std::atomic<uint64_t>* completed = nullptr,
                                    const std::atomic<bool>* cancel = nullptr);

namespace detail {

/// Called on the evaluating thread right after an evaluation is counted,
/// with the count so far.
using CountedHook = std::function<void(uint64_t)>;

/// run_optimization() calling `counted` (when set; requires `completed`)
/// after each evaluation it counts: a test cancels at an exact evaluation
/// with it, where a thread of its own would race the workers.
OptimizationResult run_optimization_counted(const OptimizationRequest& request,
                                            const BacktestRunContext& context,
                                            std::atomic<uint64_t>* completed,
                                            const std::atomic<bool>* cancel,
                                            const CountedHook& counted);

}  // namespace detail

// ---------------------------------------------------------------------------
// Request check

/// The most evaluations a request may plan.
inline constexpr uint64_t kMaxEvaluations = 1'000'000;
/// The tighter bound of a request that varies filter periods: each of its
/// evaluations runs the whole backtest.
inline constexpr uint64_t kMaxFilterPeriodEvaluations = 200'000;

/// The checks an optimisation request passes before it runs, in a fixed
/// order; the first failing one gives its Japanese message. Pure.
platform::result::Result<void> validate_optimization_request(const OptimizationRequest& request);

/// Refuses a range whose step does not move it from `from` towards a larger
/// `to`, whatever its name.
platform::result::Result<void> check_range_steps(std::span<const ParamRange> ranges);
/// Refuses a planned `total` above `limit` with the message naming both.
platform::result::Result<void> check_evaluation_limit(uint64_t total, uint64_t limit);

}  // namespace zu225_vavivavu::engine::local::optimizer
