#pragma once
// One candle condition on the run's own bars: how the bar `bars_ago` before
// the judged one compares with the bar before it.

#include <cstddef>
#include <span>

#include "zu225_vavivavu/models/backtest/sub_records.hpp"

namespace zu225_vavivavu::engine::candle_filter {

using models::backtest::CandleFilterDef;

/// Whether the condition holds at `bar_index`: every set flag's check on bar
/// i = bar_index - bars_ago (against bar i - 1), mirrored for a sell when
/// direction-aware, and inverted with `reverse`. True, never inverted, when
/// bar i has no bar before it. The columns have equal length and bar_index
/// lies inside them.
bool evaluate_candle_filter(const CandleFilterDef& def, std::span<const double> highs,
                            std::span<const double> lows, std::span<const double> opens,
                            std::span<const double> closes, size_t bar_index, bool is_buy);

}  // namespace zu225_vavivavu::engine::candle_filter
