#pragma once
// The higher-timeframe context's own helpers. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The PB period of a "pb_trend" condition: its `period1` when that is a
/// non-negative whole number, else 3.
uint64_t pb_trend_period(const IndicatorCondition& condition);

namespace detail {

/// build_mtf_filter_ctx() and build_filter_groups_ctx() of the plan's
/// conditions, cards, timeframe and entry kind.
std::optional<MtfFilterCtx> build_mtf_filter_ctx(
    const RunPlan& plan, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache);
std::optional<FilterGroupsCtx> build_filter_groups_ctx(const RunPlan& plan, const MtfFilterCtx* mtf,
                                                       size_t candle_filter_count);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
