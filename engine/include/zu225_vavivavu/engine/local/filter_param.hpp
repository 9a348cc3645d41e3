#pragma once
// Filter-period parameters: an optimisation may vary the periods of the base
// request's indicator filter conditions under the keys filter.N.period1 (the
// short or only period) and filter.N.period2 (the long period), N being the
// condition's position in `indicator_filters`, from 0.
//
// Everything here but validate_filter_param_ranges() is total: a key that does
// not parse, a number beyond the conditions, an indicator without a period to
// optimise or `params` that are no object make the writers do nothing and the
// constraint test pass.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zu225_vavivavu/engine/local/optimizer/combination.hpp"
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::local::filter_param {

using models::backtest::BacktestRequest;
using models::trading_rules::IndicatorCondition;
using models::trading_rules::IndicatorFilterDef;
using optimizer::Combination;
using optimizer::OptimizationRequest;
using optimizer::ParamRange;

/// A period is written as a whole number in this range.
inline constexpr uint64_t kMinPeriod = 1;
inline constexpr uint64_t kMaxPeriod = 500;
/// The most combinations the filter-period ranges of one request may make.
inline constexpr uint64_t kMaxFilterCombinations = 2000;

enum class PeriodSlot : uint8_t {
  /// "period1": the short or only period.
  Period1,
  /// "period2": the long period.
  Period2,
};

struct FilterParamKey {
  /// The condition's position in `indicator_filters.conditions`.
  uint64_t condition = 0;
  PeriodSlot slot = PeriodSlot::Period1;

  friend bool operator==(const FilterParamKey&, const FilterParamKey&) = default;
};

/// Whether `name` begins with "filter." (the test that routes a parameter to
/// the filter periods; the rest of the key may still be malformed).
bool is_filter_param_key(std::string_view name);
/// Whether any range is a filter-period parameter.
bool has_filter_param(std::span<const ParamRange> ranges);

/// "filter." N ".period1" or ".period2": N is ASCII digits without sign and
/// without a leading zero (but "0"), within 64 bits. None for anything else.
std::optional<FilterParamKey> parse_filter_param_key(std::string_view name);

/// Exactly "sma", "ema", "rsi" or "rci".
bool is_optimizable_filter_indicator(std::string_view indicator);

/// Whether the condition (or its sell condition) compares against line 2.
bool condition_uses_line2(const IndicatorCondition& condition);

/// The slot's member of `params` when it is a non-negative whole JSON number
/// written without fraction or exponent; else 25 for period1, 0 for period2.
uint64_t condition_effective_period(const IndicatorCondition& condition, PeriodSlot slot);

/// Rounds `value` half away from zero, limits it to 1..500 and stores it as a
/// whole number under the slot's member of `params`, other members kept. A
/// condition whose `params` is no object is left unchanged.
void set_condition_period(IndicatorCondition& condition, PeriodSlot slot, double value);

/// False when the combination makes a condition that uses its long line have
/// a short period not below a long period above 0. Only the first pair of
/// each condition number and slot counts; a base without indicator filters
/// passes everything.
bool combo_satisfies_filter_constraints(const Combination& combination,
                                        const BacktestRequest& base);

/// The base's filter set with every optimised period raised to the largest
/// value its range can take, so that the history loaded for the look-back
/// covers every candidate. None when the base has no indicator filters.
std::optional<IndicatorFilterDef> max_period_filters(const BacktestRequest& base,
                                                     std::span<const ParamRange> ranges);
/// max_period_filters() of the request's base and ranges.
std::optional<IndicatorFilterDef> lookback_filters_for_optimization(
    const OptimizationRequest& request);

/// The checks of the filter-period ranges against the base; the first failing
/// one gives its Japanese message. Without filter-period ranges it succeeds.
platform::result::Result<void> validate_filter_param_ranges(std::span<const ParamRange> ranges,
                                                            const BacktestRequest& base);

}  // namespace zu225_vavivavu::engine::local::filter_param
