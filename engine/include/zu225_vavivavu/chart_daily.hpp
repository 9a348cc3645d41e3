#pragma once
// Trade dates of daily chart bars. The exchange dates a trading day by the
// business day it ends on: the night session opening on a business day, and
// any holiday-trading session after it, belong to the next business day.
// The daily bar of trade date T runs from the previous business day's night
// open up to T's own night open (16:30 Japan time before 2024-11-05, 17:00
// from then).
//
// Bar times are UTC; labels are Japan time "%Y-%m-%d %H:%M"; trade-date texts
// are "%Y-%m-%d".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::chart_daily {

using models::market_data::OhlcBar;
using platform::civil_time::Date;
using platform::civil_time::DateTime;

/// The trade date of the trading day the UTC instant falls in.
Date trade_date_of(const DateTime& utc);

/// The trade-date text of every bar's time, in order.
std::vector<std::string> trade_dates(std::span<const OhlcBar> bars);

/// The trade-date text of a Japan-time label, or nothing when the label does
/// not read as "%Y-%m-%d %H:%M".
std::optional<std::string> trade_date_str_of_label(std::string_view label);

/// The UTC instant at which the daily bar of `utc`'s trade date ends.
DateTime daily_bar_end(const DateTime& utc);

/// The UTC instant at which the daily bar of trade date `trade_date` ends.
DateTime trading_day_end(Date trade_date);

/// Trims daily bars (as aggregate_bars gives them for timeframe 1440) so that
/// nothing at or after `cutoff` (UTC) shows: later bars are dropped, and a
/// last bar whose day runs past the cut-off is rebuilt from the 1-minute bars
/// before the cut-off, or dropped when they do not make that day's bar. A
/// last bar is left alone when no 1-minute bar of its day lies at or after
/// the cut-off. Both lists in time order. Gives whether `daily` changed.
bool cut_last_daily_bar(std::vector<OhlcBar>& daily, std::span<const OhlcBar> bars_1m,
                        const DateTime& cutoff);

}  // namespace zu225_vavivavu::chart_daily
