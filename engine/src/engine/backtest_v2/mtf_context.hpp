#pragma once
// The higher-timeframe context's own helpers. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// One entry per timeframe named by a condition other than the request's
/// own, ascending: its bars are the daily bars (a day or more, when given),
/// else the cached bars of that timeframe, else `bars_1m` aggregated; a
/// timeframe without bars is left out. None without indicator conditions,
/// without 1-minute bars, without a condition on another timeframe, or when
/// no timeframe had bars. PB-trend events of a day or more are timed against
/// `all_bars_1m` when given, else against `bars_1m`.
std::optional<MtfFilterCtx> build_mtf_filter_ctx(
    const BacktestRequest& request, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache);

/// The request's filter cards over its indicator conditions and
/// `candle_filter_count` candle filters; none without `filter_groups`. For
/// the indicator entry signal (4), which judges its conditions itself, the
/// cards keep only their candle members and read no higher timeframe.
std::optional<FilterGroupsCtx> build_filter_groups_ctx(const BacktestRequest& request,
                                                       const MtfFilterCtx* mtf,
                                                       size_t candle_filter_count);

/// The cards as one line: "[G1 AND] label → OK / label → NG ‖ [G2 OR] ...".
/// A member's label loses its first word ("①EMA(20) 価格 > 短期線" shows
/// "価格 > 短期線"); a member without a result counts as OK, one without a
/// label shows no text.
std::string format_filter_groups_debug(const FilterGroupsCtx& groups,
                                       const std::vector<bool>& results,
                                       std::span<const std::string> labels);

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
