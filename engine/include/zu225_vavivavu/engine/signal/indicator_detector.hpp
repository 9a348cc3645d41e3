#pragma once
// Entry signals made by the strategy's indicator conditions: a bar signals
// one side when the conditions hold for it and not for the other.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::signal::indicator_detector {

using filter_groups::FilterGroupsCtx;
using indicators::filter::ComputedIndicator;
using indicators::filter::IndicatorColumns;
using indicators::mtf_filter::MtfFilterCtx;
using models::trading_rules::IndicatorCondition;

// Each function takes the conditions' lines as the record or as the columns
// of the same lines, and judges both alike.

/// (long, short) at bar `idx`: the conditions combined with `logic` for each
/// side. With `trade_direction` exactly "long" the long side alone is
/// judged, exactly "short" the short side alone; otherwise a side signals
/// only when the other does not hold. `idx` must lie inside the columns.
std::pair<bool, bool> detect_indicator_signal_at(std::span<const IndicatorCondition> conditions,
                                                 std::string_view logic,
                                                 std::span<const ComputedIndicator> computed,
                                                 std::span<const double> closes,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows, size_t idx,
                                                 std::optional<std::string_view> trade_direction);
std::pair<bool, bool> detect_indicator_signal_at(std::span<const IndicatorCondition> conditions,
                                                 std::string_view logic,
                                                 std::span<const IndicatorColumns> columns,
                                                 std::span<const double> closes,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows, size_t idx,
                                                 std::optional<std::string_view> trade_direction);

/// One signal per signalling bar, in bar order, over the bars of `closes`,
/// triggering at the bar's close. `highs` and `lows` must be at least as
/// long as `closes`; a shorter column stops the process.
std::vector<EntrySignal> detect_indicator_signals(std::span<const IndicatorCondition> conditions,
                                                  std::string_view logic,
                                                  std::span<const ComputedIndicator> computed,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::string_view> trade_direction);
std::vector<EntrySignal> detect_indicator_signals(std::span<const IndicatorCondition> conditions,
                                                  std::string_view logic,
                                                  std::span<const IndicatorColumns> columns,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::string_view> trade_direction);

/// detect_indicator_signals() with the filter groups as the signal: a side
/// holds at a bar when the groups pass on the cards' signal results, the
/// higher-timeframe cards judged by `mtf` (may be null, failing them) at the
/// bar's minute number in `minutes` and its close. `minutes` must then be at
/// least as long as `closes`.
std::vector<EntrySignal> detect_indicator_signals_grouped(
    std::span<const IndicatorCondition> conditions, const FilterGroupsCtx& groups,
    std::span<const ComputedIndicator> computed, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows, const MtfFilterCtx* mtf,
    std::span<const int64_t> minutes, std::optional<std::string_view> trade_direction);
std::vector<EntrySignal> detect_indicator_signals_grouped(
    std::span<const IndicatorCondition> conditions, const FilterGroupsCtx& groups,
    std::span<const IndicatorColumns> columns, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows, const MtfFilterCtx* mtf,
    std::span<const int64_t> minutes, std::optional<std::string_view> trade_direction);

}  // namespace zu225_vavivavu::engine::signal::indicator_detector
