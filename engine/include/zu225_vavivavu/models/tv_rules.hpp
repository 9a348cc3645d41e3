#pragma once
// The exchange calendar of Nikkei 225 mini futures: Japanese national
// holidays by rule, the exchange's holiday-trading and closed days, business
// days, trading minutes and the grid of parent-bar starts of a date.
//
// A trading day starts at the night open of the previous business day and
// runs through midnight, the day session and any holiday-trading day until
// the night open of the next business day. Parent bars of every timeframe are
// laid on a grid anchored at that start.
//
// All minutes are Japan time, minute of day = hour * 60 + minute (0..1439).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::tv_rules {

using platform::civil_time::Date;

inline constexpr uint32_t kNightOpenBeforeCutoff = 990;   // 16:30
inline constexpr uint32_t kNightOpenFromCutoff = 1020;    // 17:00
inline constexpr uint32_t kDaySessionFirstMinute = 525;   // 08:45
inline constexpr uint32_t kDaySessionLastMinute = 945;    // 15:45
inline constexpr uint32_t kNightSessionLastMinute = 360;  // 06:00, next morning
inline constexpr uint32_t kMinutesPerDay = 1440;

/// The exchange's own exceptions to the weekday rule, 2022 to 2026. Outside
/// those years both sets are empty. Built by build_holiday_calendar() only.
struct HolidayCalendar {
  /// Japanese holidays (and 1 to 3 January) on which the exchange trades.
  std::set<Date> holiday_on;
  /// Weekdays on which the exchange is closed.
  std::set<Date> holiday_off;

  bool is_holiday_on(Date date) const;
  bool is_holiday_off(Date date) const;
};

HolidayCalendar build_holiday_calendar();

/// The national holidays of `year`: the sorted list of fixed, Monday,
/// equinox and substitute holidays, followed by the in-between holidays.
/// Meant for membership tests; it is not one sorted list.
std::vector<Date> japanese_holidays(int32_t year);
bool is_japanese_holiday(Date date);

/// Monday to Friday, no national holiday, not 1 to 3 January, not
/// 31 December. The exchange calendar plays no part.
bool is_business_day(Date date);
/// The nearest business day strictly before `date`.
Date prev_business_day(Date date);
/// The trading day of `date` starts on the previous business day, at that
/// day's night open: (that date, 990 or 1020 by that date).
std::pair<Date, uint32_t> trading_day_start(Date date);

/// 990 (16:30) before 2024-11-05, 1020 (17:00) from then on.
uint32_t night_open_for_date(Date date);

/// Whether the exchange trades in minute `minute` of `date`. A date is open
/// when it is not a closed weekday and is either Monday to Friday or a
/// holiday-trading day; the early morning up to 06:00 belongs to the night
/// session opened the day before.
bool is_trading_minute(Date date, uint32_t minute, const HolidayCalendar& calendar);

/// The start of the trading day that minute `minute` of `date` belongs to.
std::pair<Date, uint32_t> trading_day_start_of(Date date, uint32_t minute);

/// Ascending minutes of `date` at which a `timeframe`-minute parent bar
/// starts: the grid anchored at the night open of the previous business day,
/// then, on a business day, a fresh grid from its own night open. The last
/// slot before the re-anchor may be short. Starts may lie outside the
/// sessions. Timeframe 0 gives no starts.
std::vector<uint32_t> build_starts_for_day(Date date, uint32_t timeframe);

/// The latest start at or before `minute` in the ascending `starts`, or
/// nothing when every start is later.
std::optional<uint32_t> find_bar_start(std::span<const uint32_t> starts, uint32_t minute);

}  // namespace zu225_vavivavu::models::tv_rules
