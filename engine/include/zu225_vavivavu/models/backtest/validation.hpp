#pragma once
// The checks a backtest request passes before any run uses it. The backtest,
// bar-trace, optimisation and walk-forward paths call
// validate_backtest_params() first and answer the user with its message;
// once the bars of the period are chosen they call
// check_us_holiday_coverage(), which needs those bars.
//
// Each check is a pure function: it gives success or the Japanese message of
// the first rule that fails, ready to show, and changes nothing. Only the
// first fault is reported; the user fixes it and sends the request again.
//
// The filter-card check these build on is check_filter_groups()
// (models/backtest/filter_groups.hpp).

#include <optional>
#include <string_view>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::backtest {

/// The whole request, rule by rule in a fixed order; the first failing rule
/// gives the message. The US-holiday coverage is not part of it.
platform::result::Result<void> validate_backtest_params(const BacktestRequest& request);

/// An opening-range window "HH:MM" to "HH:MM" (Japan time). An unset start is
/// "09:00", an unset end "09:30". `label` names the window in the message
/// ("IR", "IR フィルター", ...). Refuses a text that is not a time, a start
/// after the end, and a window that reaches into no trading hours.
platform::result::Result<void> validate_ir_window(std::optional<std::string_view> start,
                                                  std::optional<std::string_view> end,
                                                  std::string_view label);

/// The signal bar itself (`bars_ago` 0) may be judged by a candle condition
/// only for the indicator signal (entry code 4).
platform::result::Result<void> validate_candle_bars_ago(const BacktestRequest& request);

/// Whether the US-holiday filter, when the request uses one, covers the
/// tested period: the Japan dates of the first and last bar (UTC times),
/// narrowed by `start_date` and `end_date` where those read as "%Y-%m-%d".
/// Daily bars and a missing bar time pass.
platform::result::Result<void> check_us_holiday_coverage(
    const BacktestRequest& request, const std::optional<platform::civil_time::DateTime>& first_bar,
    const std::optional<platform::civil_time::DateTime>& last_bar);

}  // namespace zu225_vavivavu::models::backtest
