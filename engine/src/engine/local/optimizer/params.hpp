#pragma once
// The parameters a grid may vary: one table that says, for every key a range
// may name, which field of the candidate it writes, how its number is read
// into the request and into the compiled plan, and whether it changes the
// entry signals (which rules out the shared preparation of the run's
// stages).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/local/optimizer/combination.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"

namespace zu225_vavivavu::engine::local::optimizer::params {

enum class Field : uint8_t {
  StopLoss,
  TrailingStart,
  TrailingOffset,
  SignalBarStopOffset,
  TargetProfit,
  TimeExpireBars,
  ExitHlBandLength,
  PbLength,
  HlBandLength,
  CandleBreakValidBars,
  SessionExitDay,
  SessionExitNight,
  UseReverseSignal,
  TimeOfDayExit,
  /// A filter-period key ("filter.N.periodM").
  FilterPeriod,
  /// No key the optimiser knows: the candidate keeps the base's value.
  Unknown,
};

/// The field `name` writes; keys are matched exactly.
Field field_of(std::string_view name);

/// Whether varying the key changes which bars signal an entry.
bool affects_signals(std::string_view name);

/// Writes `value` (none: the parameter is off) into `out`'s field. `name` is
/// read only for a filter period, to find its condition and slot.
void apply(models::backtest::BacktestRequest& out, Field field, std::string_view name,
           const CandidateValue& value);

/// Writes a filter-period pair into `filters` as apply() writes it into a
/// request's filter; a pair of any other key, or off, writes nothing.
void apply_filter_period(models::trading_rules::IndicatorFilterDef& filters, std::string_view name,
                         const CandidateValue& value);

/// Whether the shared path may write `field` into the plan of its shared
/// run: every field that leaves the entry signals alone, and Unknown (which
/// writes nothing).
bool writes_plan(Field field);

/// Writes `value` into `out`'s field exactly as apply() writes it into a
/// request and plan_of() then reads it: apply_to_plan(plan_of(r)) equals
/// plan_of(apply(r)) for every field but a filter period, which needs its
/// key's name.
void apply_to_plan(backtest_v2::RunPlan& out, Field field, const CandidateValue& value);
/// The same for every field; `name` is read only for a filter period.
void apply_to_plan(backtest_v2::RunPlan& out, Field field, std::string_view name,
                   const CandidateValue& value);

/// The fields of `ranges`, in order, so that a grid's combinations are
/// written without reading their keys again.
std::vector<Field> fields_of(std::span<const ParamRange> ranges);

/// `base` with every pair of `combination` written in order, the i-th pair
/// through `fields[i]` (`fields` as long as `combination`).
models::backtest::BacktestRequest with_params(const models::backtest::BacktestRequest& base,
                                              std::span<const ParamPair> combination,
                                              std::span<const Field> fields);

/// `base` with every pair of `combination` written in order, the i-th pair
/// through `fields[i]`: the plan of the request with_params() writes.
backtest_v2::RunPlan with_params(const backtest_v2::RunPlan& base,
                                 std::span<const ParamPair> combination,
                                 std::span<const Field> fields);

}  // namespace zu225_vavivavu::engine::local::optimizer::params
