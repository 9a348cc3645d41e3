#include "plans.hpp"

namespace zu225_vavivavu::engine::local::optimizer::plans {

namespace {

using backtest_v2::plan_of;
using backtest_v2::RunPlan;

// The plan of the base with one pattern case written as the full path
// writes it: what each pattern makes of the plan is read off it, so that the
// writing of a pattern stays apply_pattern_case()'s and its reading
// plan_of()'s.
RunPlan plan_with(const OptimizationRequest& request,
                  std::span<const std::vector<uint8_t>> weekday_sets,
                  std::span<const std::string> timed_times,
                  const std::optional<std::string>& aligned_start, const PatternCase& pattern) {
  BacktestRequest candidate = request.base_params;
  apply_pattern_case(candidate, request, weekday_sets, timed_times, aligned_start, pattern);
  return plan_of(candidate);
}

template <class T>
bool holds(const std::vector<T>& list, const std::optional<size_t>& index) {
  return index && *index < list.size();
}

}  // namespace

PatternPlans pattern_plans(const OptimizationRequest& request,
                           std::span<const std::vector<uint8_t>> weekday_sets,
                           std::span<const std::string> timed_times,
                           const std::optional<std::string>& aligned_start) {
  const auto plan = [&](const PatternCase& pattern) {
    return plan_with(request, weekday_sets, timed_times, aligned_start, pattern);
  };
  PatternPlans out;
  out.entries.push_back(plan({}));
  if (request.entry_patterns) {
    for (size_t i = 0; i < request.entry_patterns->size(); ++i) {
      out.entries.push_back(plan({.entry_pattern = i}));
    }
  }
  if (request.time_filter_patterns) {
    for (size_t i = 0; i < request.time_filter_patterns->size(); ++i) {
      out.time_filters.push_back(plan({.time_filter_pattern = i}).entry_time_filter);
    }
  }
  for (size_t i = 0; i < weekday_sets.size(); ++i) {
    out.weekdays.push_back(plan({.weekday_pattern = i}).entry_weekday_filter);
  }
  for (size_t i = 0; i < timed_times.size(); ++i) {
    out.timed.push_back(plan({.timed_pattern = i}).timed_entry_time);
  }
  return out;
}

RunPlan candidate_plan(const PatternPlans& plans, const PatternCase& pattern,
                       std::span<const ParamPair> combination,
                       std::span<const params::Field> fields) {
  // The entry pattern first: the values written after it see its entry kind,
  // as plan_of() reads a request whose values and pattern are both written.
  RunPlan out = plans.entries[pattern.entry_pattern && *pattern.entry_pattern + 1 <
                                                           plans.entries.size()
                                  ? *pattern.entry_pattern + 1
                                  : 0];
  if (holds(plans.time_filters, pattern.time_filter_pattern)) {
    out.entry_time_filter = plans.time_filters[*pattern.time_filter_pattern];
  }
  if (holds(plans.weekdays, pattern.weekday_pattern)) {
    out.entry_weekday_filter = plans.weekdays[*pattern.weekday_pattern];
  }
  if (holds(plans.timed, pattern.timed_pattern)) {
    out.timed_entry_time = plans.timed[*pattern.timed_pattern];
  }
  for (size_t i = 0; i < combination.size(); ++i) {
    params::apply_to_plan(out, fields[i], combination[i].name(), combination[i].value);
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::local::optimizer::plans
