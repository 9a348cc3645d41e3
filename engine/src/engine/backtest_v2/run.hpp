#pragma once
// What the full run draws beside its stages. Internal to the engine.

#include <string_view>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// A Japan-time text lies in the request's date window: from `start_date`
/// and up to the whole day of `end_date`, compared as text.
bool in_date_window(std::string_view datetime, const BacktestRequest& request);

}  // namespace zu225_vavivavu::engine::backtest_v2
