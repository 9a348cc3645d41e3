#pragma once
// The chart data of one timeframe: a window of bars with its warm-up, the
// lines of the filter conditions, the HL band and the opening range, the
// higher-timeframe lines, PB-trend backgrounds, peaks and bottoms, and the
// paging flags with which the front end loads older and newer bars.
//
// Only reads: one snapshot of the market data and the shared 1-second
// source, no database, no file, no log. Runs on the worker thread that
// serves the request.

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/data_guards.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"

namespace kovalin::server {

using zu225_vavivavu::models::backtest::ChartDataRequest;
using zu225_vavivavu::models::backtest::ChartDataResponse;

/// The most bars one answer shows.
inline constexpr uint64_t kChartMaxLimit = 5'000;

/// The answer to `request` over `snapshot`; `bars_1s` may be null. Never
/// fails: what cannot be read or found gives fewer bars, lines or points.
ChartDataResponse build_chart_data(const ChartDataRequest& request, const DataSnapshot& snapshot,
                                   const Bars1sSource* bars_1s);

/// POST /api/chart/data: the body as ChartDataRequest; 503 from the
/// data-ready guard; otherwise 200 with the ChartDataResponse.
Response chart_data_handler(const LocalAppState& state, const Request& request);

/// The route above, in group B (it counts as user activity).
void add_chart_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server
