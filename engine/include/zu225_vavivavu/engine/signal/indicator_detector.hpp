#pragma once
// Entry signals made by the strategy's indicator conditions: a bar signals
// one side when the conditions hold for it and not for the other.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::signal::indicator_detector {

using filter_groups::FilterGroupsCtx;
using indicators::filter::IndicatorColumns;
using indicators::mtf_filter::MtfFilterCtx;
using models::trading_rules::IndicatorCondition;

/// What the detector reads besides the bars and the conditions' lines.
struct IndicatorSignalSettings {
  /// One per line, in the lines' order.
  std::span<const IndicatorCondition> conditions{};
  /// How the conditions combine when no groups are given: exactly "or" lets
  /// one suffice, anything else needs all.
  std::string_view logic{};
  /// When given, the filter groups are the signal instead of `logic`: a side
  /// holds at a bar when the groups pass on the cards' signal results, the
  /// higher-timeframe cards judged by `mtf` (may be null, failing them) at
  /// the bar's minute number in `minutes` and its close.
  const FilterGroupsCtx* groups = nullptr;
  const MtfFilterCtx* mtf = nullptr;
  /// With groups and `mtf`, at least as long as the closes.
  std::span<const int64_t> minutes{};
  /// Exactly "long" judges the long side alone, exactly "short" the short
  /// side alone; otherwise a side signals only when the other does not hold.
  std::optional<std::string_view> trade_direction{};
  /// The conditions as the run compiled them, one per condition; shorter
  /// than `conditions` (none given) and the detector compiles them itself.
  std::span<const models::indicator_condition::CompiledCondition> compiled{};
};

/// One signal per signalling side of a bar, in bar order (a Long before a
/// Short), over the bars of `prices.closes`, triggering at the bar's close.
/// Only the highs, lows and closes are read; the highs and lows must be at
/// least as long as the closes, and a shorter column stops the process.
std::vector<EntrySignal> detect_indicator_signals(const bar_columns::PriceColumns& prices,
                                                  std::span<const IndicatorColumns> lines,
                                                  const IndicatorSignalSettings& settings);

}  // namespace zu225_vavivavu::engine::signal::indicator_detector
