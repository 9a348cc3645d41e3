#pragma once
// The full path's candidates as run plans. The base request is compiled once
// for each entry pattern (a pattern's entry kind moves defaults of the whole
// plan), and every other pattern once into the one plan field it writes; a
// candidate is then a copy of its entry pattern's plan with its pattern
// fields and its values written in, and no request is made for it.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "params.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"

namespace zu225_vavivavu::engine::local::optimizer::plans {

/// The compiled patterns of one optimisation.
struct PatternPlans {
  /// The base's plan with the aligned start, then one per entry pattern.
  std::vector<backtest_v2::RunPlan> entries{};
  /// Per time-filter pattern of the request, the plan's filter.
  std::vector<std::optional<signal::hlband_detector::EntryTimeFilter>> time_filters{};
  /// Per de-duplicated weekday set, the plan's weekday filter.
  std::vector<backtest_v2::SharedList<std::vector<uint8_t>>> weekdays{};
  /// Per de-duplicated timed time, the plan's entry time.
  std::vector<std::optional<backtest_v2::Hhmm>> timed{};
};

/// Compiles the base of `request` and its patterns (`weekday_sets` and
/// `timed_times` de-duplicated as the run crosses them) with the aligned
/// start written over the base.
PatternPlans pattern_plans(const OptimizationRequest& request,
                           std::span<const std::vector<uint8_t>> weekday_sets,
                           std::span<const std::string> timed_times,
                           const std::optional<std::string>& aligned_start);

/// The plan of the candidate that apply_params() and apply_pattern_case()
/// write for `combination` (its fields resolved in `fields`) and `pattern`:
/// equal to plan_of() of that request.
backtest_v2::RunPlan candidate_plan(const PatternPlans& plans, const PatternCase& pattern,
                                    std::span<const ParamPair> combination,
                                    std::span<const params::Field> fields);

}  // namespace zu225_vavivavu::engine::local::optimizer::plans
