#pragma once
// What the full run draws beside its stages. Internal to the engine.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// A Japan-time text lies in the request's date window: from `start_date`
/// and up to the whole day of `end_date`, compared as text.
bool in_date_window(std::string_view datetime, const BacktestRequest& request);

/// The two IR lines of the IR entry kinds, high first, over the bars in the
/// date window.
std::vector<IndicatorLine> ir_chart_lines(const BacktestRequest& request,
                                          std::span<const OhlcBar> source_1m,
                                          std::span<const std::string> datetimes);

}  // namespace zu225_vavivavu::engine::backtest_v2
