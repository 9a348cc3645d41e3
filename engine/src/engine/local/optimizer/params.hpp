#pragma once
// The parameters a grid may vary: one table that says, for every key a range
// may name, which field of the candidate it writes, how its number is read,
// and whether it changes the entry signals (which rules out the shared
// preparation of the run's stages).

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

/// Whether `field` has a place in the run plan that apply_to_plan() writes:
/// every field that leaves the entry signals alone, and Unknown (which
/// writes nothing).
bool writes_plan(Field field);

/// Writes `value` into `out`'s field exactly as apply() writes it into a
/// request and plan_of() then reads it: for a field of writes_plan(),
/// apply_to_plan(plan_of(r)) equals plan_of(apply(r)). Requires
/// writes_plan(field).
void apply_to_plan(backtest_v2::RunPlan& out, Field field, const CandidateValue& value);

/// The fields of `ranges`, in order, so that a grid's combinations are
/// written without reading their keys again.
std::vector<Field> fields_of(std::span<const ParamRange> ranges);

/// `base` with every pair of `combination` written in order, the i-th pair
/// through `fields[i]` (`fields` as long as `combination`).
models::backtest::BacktestRequest with_params(const models::backtest::BacktestRequest& base,
                                              std::span<const ParamPair> combination,
                                              std::span<const Field> fields);

/// `base` with every pair of `combination` written in order, the i-th pair
/// through `fields[i]`; every field must be one of writes_plan().
backtest_v2::RunPlan with_params(const backtest_v2::RunPlan& base,
                                 std::span<const ParamPair> combination,
                                 std::span<const Field> fields);

}  // namespace zu225_vavivavu::engine::local::optimizer::params
