#pragma once
// The earlier, single-pass backtest: one stop-and-reverse pass of the HL band
// break detector over the parent bars, a date window on the trades, their
// figures, the equity curve and the chart bars. Kept for callers that want
// that simple model; every backtest of the application runs through
// backtest_v2.

#include <span>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::engine::backtest {

using models::backtest::BacktestRequest;
using models::backtest::BacktestResult;
using models::market_data::OhlcBar;

/// Reads the request's `timeframe_minutes`, `hl_band_length`, `mintick`,
/// `target_profit`, `start_date` and `end_date`. `bars` are aggregated to
/// the timeframe unless `bars_are_parent`, in which case they are used as
/// they are. A trade or chart bar is kept when its Japan-time text is not
/// before `start_date` and not after the end date's last minute ("{} 99:99").
/// Everything the later run adds (projection, lines, diagnostics, warm-up)
/// stays empty. Never fails.
BacktestResult run_backtest(std::span<const OhlcBar> bars, const BacktestRequest& request,
                            bool bars_are_parent);

}  // namespace zu225_vavivavu::engine::backtest
