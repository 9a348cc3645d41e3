#pragma once
// The peaks and bottoms a chart shows, found as the PB entry signals find
// them, each with the bar that confirmed it and, where 1-second bars exist,
// the second at which price broke the HL band and so revealed it.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/data_guards.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

using zu225_vavivavu::models::backtest::ChartDataRequest;
using zu225_vavivavu::models::backtest::ReplayPbPointJson;

/// The confirmed points of the chart `request` asks for, in detection order.
/// The points are sought in their own range of bars: from the chart's start
/// date, less the look-back days of the entry signal, to the end of its end
/// date; the start and end come from `from` and `to` when sent, else from
/// the first and last of `window_labels`. `daily_cut`: the chart cut its last
/// daily bar at `to_instant`, and the search series is cut the same way.
/// `bars_1s` may be null. Never fails: a range that cannot be read gives no
/// points.
std::vector<ReplayPbPointJson> compute_chart_peaks_bottoms(
    const ChartDataRequest& request, std::span<const std::string> window_labels,
    const DataSnapshot& snapshot, const Bars1sSource* bars_1s, bool daily_cut,
    const std::optional<zu225_vavivavu::platform::civil_time::DateTime>& to_instant);

}  // namespace kovalin::server
