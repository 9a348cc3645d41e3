#pragma once
// The PB-trend events of a run's conditions timed to the second, for its
// filter and its higher timeframes. Internal to the engine.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// One entry per condition: for a "pb_trend" condition with minute-timed
/// events in `minute_events` (same order), its events stepped on `parents`
/// (the strategy's bars) and `bars_1m` to the second; absent for the others,
/// and for all when an input is missing or the 1-second source holds no bar
/// in the parents' span.
PbEvents1s build_pb_events_1s_for_filter(
    std::span<const IndicatorCondition> conditions,
    std::span<const std::optional<std::vector<PbTrendEvent>>> minute_events,
    std::optional<std::span<const OhlcBar>> parents,
    std::optional<std::span<const OhlcBar>> bars_1m, const Bars1sSource* source_1s);

/// Per timeframe entry of a higher-timeframe context, in order, one entry
/// per value provider: the second-timed events of a "pb_trend" condition
/// whose provider holds events. Parent bars come from the daily bars (a day
/// or more), else the cache, else `bars_1m` aggregated; events of a day or
/// more are stepped on `all_bars_1m` when given.
std::vector<TimeframeEvents1s> build_mtf_filter_events_1s(
    std::span<const MtfTimeframeData> timeframes, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s);

}  // namespace zu225_vavivavu::engine::backtest_v2
