#pragma once
// Opening-range (IR) windows of a chart and the 1-minute bars their levels
// need. An IR line at the first visible bar shows the range of the latest
// window already met, which may lie days back; the chart hands the indicator
// computation a slice of 1-minute bars reaching back just far enough that
// every window's range is known from the first visible bar on.
//
// Times of day are Japan time (UTC + 32,400 s) as minutes of day; bar times
// are UTC.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::chart_ir_range {

using models::market_data::OhlcBar;
using models::trading_rules::IndicatorCondition;
using platform::civil_time::Date;
using platform::civil_time::DateTime;

/// (start, end), each meant as "HH:MM" Japan time; not checked until used.
using IrWindow = std::pair<std::string, std::string>;

/// A half-open range [lo, hi) of indexes into the 1-minute bars.
struct BarRange {
  size_t lo = 0;
  size_t hi = 0;
  friend constexpr bool operator==(const BarRange&, const BarRange&) = default;
};

/// The window of every condition whose indicator is "ir" in any case, in
/// condition order, repeats kept: `ir_start` and `ir_end` when they are JSON
/// strings, else "09:00" and "09:30".
std::vector<IrWindow> ir_windows_of(std::span<const IndicatorCondition> conditions);

/// The slice of `bars` (time order) that the windows need for a chart
/// showing `first_visible` to `last_visible` (bar times, UTC): from the first
/// bar of the earliest Japan date before the first visible date that is the
/// latest to meet some window, through the last bar at or before
/// `last_visible`. Windows that do not read, are reversed or are never met
/// leave the start at the first visible date. Nothing when no bar lies at or
/// before `last_visible` or the slice is empty.
std::optional<BarRange> ir_slice_range(std::span<const OhlcBar> bars, const DateTime& first_visible,
                                       const DateTime& last_visible,
                                       std::span<const IrWindow> windows);

/// Whether some bar of `day_bars` (one Japan date, time order) starts in
/// minutes `start` to `end`, both included. A reversed window is never met.
bool day_has_minute_in(std::span<const OhlcBar> day_bars, uint32_t start, uint32_t end);

/// Japan minute of day (hour * 60 + minute) of a UTC time.
uint32_t minute_of_day(const DateTime& utc);
/// Japan date of a UTC time.
Date date_of(const DateTime& utc);
/// The UTC time of 00:00 Japan time on the Japan date of `utc`; `utc` itself
/// when that instant lies beyond the dates a DateTime holds.
DateTime jst_midnight(const DateTime& utc);

/// An entry of ir_fetch_lower_bound() that adds no time of its own.
struct PassOver {
  friend constexpr bool operator==(const PassOver&, const PassOver&) = default;
};
/// An entry of ir_fetch_lower_bound() that leaves no lower bound at all.
struct EndSearch {
  friend constexpr bool operator==(const EndSearch&, const EndSearch&) = default;
};
using FetchEntry = std::variant<DateTime, PassOver, EndSearch>;

/// Japan midnight (as UTC) of the earliest of `start` and the entries'
/// times, or nothing as soon as an entry ends the search.
std::optional<DateTime> ir_fetch_lower_bound(const DateTime& start,
                                             std::span<const FetchEntry> entries);

}  // namespace zu225_vavivavu::chart_ir_range
