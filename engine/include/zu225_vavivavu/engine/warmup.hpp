#pragma once
// Warm-up of the indicator conditions: from which bar a condition can be
// judged at all, from which date the whole request can therefore trade, and
// whether a condition lacks data at one bar. Everything reads series already
// computed for each condition; nothing here computes an indicator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::warmup {

using indicators::filter::ComputedIndicator;
using indicators::filter::IndicatorColumns;
using indicators::filter::LackingRule;
using indicators::mtf_filter::MtfFilterCtx;
using models::trading_rules::IndicatorCondition;

/// Bits of a line-usage word.
inline constexpr uint32_t kLine1 = 1;
inline constexpr uint32_t kLine2 = 256;
inline constexpr uint32_t kLine3 = 65'536;

/// The lines of its indicator a condition word compares, or-ed from kLine1,
/// kLine2 and kLine3: the word's by its kind; a word outside the vocabulary
/// by what its text reads as, any shorter than six bytes line 1. A
/// "pb_trend" condition uses line 1.
uint32_t lines_used(std::string_view indicator, std::string_view condition);

enum class EvalStatus : uint8_t {
  /// The condition can first be judged at the index.
  Ready = 0,
  /// It never can within the bars at hand.
  Never = 1,
  /// It compares a line the indicator does not have, so it does not apply.
  NotApplicable = 2,
};

struct EvalIndex {
  EvalStatus status = EvalStatus::Never;
  /// The first judgeable bar when Ready; for Never, where the search gave up
  /// (at least the series length once a value was found, 0 for an empty one).
  size_t index = 0;
  friend bool operator==(const EvalIndex&, const EvalIndex&) = default;
};

/// The first bar at which `condition_text` (the caller picks the buy or the
/// sell word of `condition`) can be judged on `computed`: every line it uses
/// has a value there, a cross word also needs `cross_lookback` + 1 bars
/// behind that, and with `cross_within` the lines must have crossed once.
EvalIndex first_eval_idx_for(const IndicatorCondition& condition, std::string_view condition_text,
                             const ComputedIndicator& computed);

/// True when the condition cannot be judged at `bar` for the given side: a
/// used line has no value there, or, for a cross word, in the
/// `cross_lookback` + 1 bars before it. A "pb_trend" condition, and one that
/// compares a line its indicator does not have, never lack data.
bool lacks_data_at(const IndicatorCondition& condition, const ComputedIndicator& computed,
                   size_t bar, bool buy_side);
bool lacks_data_at(const IndicatorCondition& condition, const IndicatorColumns& columns,
                   size_t bar, bool buy_side);

/// Per pair of `conditions` and `columns` up to the shorter list, the buy
/// side's and then the sell side's rule, resolved from the condition's text
/// once for a run.
std::vector<LackingRule> lacking_rules_of(std::span<const IndicatorCondition> conditions,
                                          std::span<const IndicatorColumns> columns);

/// lacks_data_at() by a resolved rule of the same condition and columns.
bool lacks_data(const LackingRule& rule, const IndicatorColumns& columns, size_t bar);

/// What a request's start is judged for, beside the base conditions' lines
/// and the base bars' times.
struct StartRequest {
  /// The start the request asks for, if any.
  std::optional<std::string_view> requested_start{};
  /// "long" or "short" judges that side's word alone; anything else both.
  std::optional<std::string_view> trade_direction{};
  uint32_t base_timeframe = 0;
  /// 0 when the entry judges the signal bar itself (the indicator entry
  /// signal), 1 otherwise.
  size_t offset = 0;
  /// The higher-timeframe context, if any.
  const MtfFilterCtx* mtf = nullptr;
  /// The request's whole condition list, used only to name positions.
  std::span<const IndicatorCondition> indicator_filters{};
};

/// The date from which a request can trade once every indicator condition can
/// be judged, with the condition that decides it; nothing when no condition
/// applies or when the requested start is already that late.
///
/// `base_conditions` are, in request order, the conditions whose timeframe is
/// absent or the base timeframe, with `base_computed` in step;
/// `base_bar_times` are the base bars' "%Y-%m-%d %H:%M" times.
std::optional<models::backtest::EffectiveStart> effective_start(
    const StartRequest& request, std::span<const IndicatorCondition> base_conditions,
    std::span<const ComputedIndicator> base_computed, std::span<const std::string> base_bar_times);
/// The same start judged on the base conditions' columns.
std::optional<models::backtest::EffectiveStart> effective_start(
    const StartRequest& request, std::span<const IndicatorCondition> base_conditions,
    std::span<const IndicatorColumns> base_columns, std::span<const std::string> base_bar_times);
/// The same start on the base bars' times as the run holds them: labels or
/// packed minutes, a label written only for the bar it names.
std::optional<models::backtest::EffectiveStart> effective_start(
    const StartRequest& request, std::span<const IndicatorCondition> base_conditions,
    std::span<const IndicatorColumns> base_columns, const bar_times::BarTimes& base_bar_times);

}  // namespace zu225_vavivavu::engine::warmup
