/*
 * Builds a candidate's request in two layers: grid values are written onto a copy of the base, and
 * a pattern case then overwrites chosen fields in place. Where both layers touch a field, the one
 * applied last wins, so the pattern belongs after the grid values.
 */
#include "params.hpp"

#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

using models::backtest::entry_kind_of;
using models::backtest::EntryKind;

}  // namespace

BacktestRequest apply_params(const BacktestRequest& base, std::span<const ParamPair> combination) {
  BacktestRequest out = base;
  for (const auto& pair : combination) {
    params::apply(out, params::field_of(pair.name()), pair.name(), pair.value);
  }
  return out;
}

// Each pattern index is optional and bounds-checked; one that is absent or out of range leaves its
// fields as they were.
void apply_pattern_case(BacktestRequest& candidate, const OptimizationRequest& request,
                        std::span<const std::vector<uint8_t>> weekday_sets,
                        std::span<const std::string> timed_times,
                        const std::optional<std::string>& aligned_start,
                        const PatternCase& pattern) {
  if (aligned_start) candidate.start_date = *aligned_start;

  if (pattern.time_filter_pattern && request.time_filter_patterns &&
      *pattern.time_filter_pattern < request.time_filter_patterns->size()) {
    const auto& p = (*request.time_filter_patterns)[*pattern.time_filter_pattern];
    // A pattern with no filters means trading without a time filter, so the base's filter is
    // removed, not kept.
    if (p.filters.empty()) {
      candidate.entry_time_filter_mode.reset();
      candidate.entry_time_filters.reset();
    } else {
      candidate.entry_time_filter_mode = p.mode;
      candidate.entry_time_filters = p.filters;
    }
  }

  if (pattern.entry_pattern && request.entry_patterns &&
      *pattern.entry_pattern < request.entry_patterns->size()) {
    const auto& p = (*request.entry_patterns)[*pattern.entry_pattern];
    candidate.entry_signal = p.entry_signal;
    candidate.ir_start = p.ir_start;
    candidate.ir_end = p.ir_end;
    // The IR pullback runs with its fixed confirmation, whatever the base set.
    if (entry_kind_of(p.entry_signal) == EntryKind::IrPullback) {
      // Written after the signal is set, so these values also replace any that the grid put there.
      candidate.pullback_confirm_bars = 3;
      candidate.pullback_offset = 0.0;
    }
  }

  if (pattern.weekday_pattern && *pattern.weekday_pattern < weekday_sets.size()) {
    // Indexes the weekday_sets argument, not the request's list. A set of six or more days
    // resolves to no filter, which clears the base's.
    candidate.entry_weekday_filter = resolve_weekday_filter(weekday_sets[*pattern.weekday_pattern]);
  }

  if (pattern.timed_pattern && *pattern.timed_pattern < timed_times.size()) {
    candidate.timed_entry_time = timed_times[*pattern.timed_pattern];
  }
}

}  // namespace zu225_vavivavu::engine::local::optimizer
