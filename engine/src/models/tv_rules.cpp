#include "zu225_vavivavu/models/tv_rules.hpp"

#include <algorithm>
#include <cmath>

#include "zu225_vavivavu/models/session.hpp"

namespace zu225_vavivavu::models::tv_rules {

namespace ct = platform::civil_time;

namespace {

// The exchange publishes these per year; they cannot be derived from the
// national holiday rules (it trades on some holidays and not on others).
constexpr Date kHolidayTradingDays[] = {
    // 2022
    {2022, 9, 23},
    {2022, 10, 10},
    {2022, 11, 3},
    {2022, 11, 23},
    // 2023
    {2023, 1, 3},
    {2023, 2, 23},
    {2023, 3, 21},
    {2023, 5, 3},
    {2023, 5, 4},
    {2023, 5, 5},
    {2023, 7, 17},
    {2023, 8, 11},
    {2023, 9, 18},
    {2023, 10, 9},
    {2023, 11, 23},
    // 2024
    {2024, 1, 3},
    {2024, 2, 12},
    {2024, 2, 23},
    {2024, 3, 20},
    {2024, 4, 29},
    {2024, 5, 3},
    {2024, 5, 6},
    {2024, 7, 15},
    {2024, 9, 23},
    {2024, 10, 14},
    // 2025
    {2025, 1, 3},
    {2025, 2, 11},
    {2025, 2, 24},
    {2025, 3, 20},
    {2025, 4, 29},
    {2025, 5, 5},
    {2025, 5, 6},
    {2025, 7, 21},
    {2025, 8, 11},
    {2025, 9, 23},
    {2025, 10, 13},
    {2025, 11, 3},
    {2025, 11, 24},
    // 2026
    {2026, 1, 12},
    {2026, 2, 11},
    {2026, 2, 23},
    {2026, 3, 20},
    {2026, 4, 29},
    {2026, 5, 4},
    {2026, 5, 5},
    {2026, 5, 6},
    {2026, 7, 20},
    {2026, 8, 11},
    {2026, 9, 21},
    {2026, 9, 22},
    {2026, 9, 23},
    {2026, 10, 12},
    {2026, 11, 3},
};

constexpr Date kClosedWeekdays[] = {
    // 2022
    {2022, 1, 3},
    {2022, 1, 10},
    {2022, 2, 11},
    {2022, 2, 23},
    {2022, 3, 21},
    {2022, 4, 29},
    {2022, 5, 3},
    {2022, 5, 4},
    {2022, 5, 5},
    {2022, 7, 18},
    {2022, 8, 11},
    {2022, 9, 19},
    // 2023
    {2023, 1, 2},
    {2023, 1, 9},
    {2023, 11, 3},
    // 2024
    {2024, 1, 1},
    {2024, 1, 2},
    {2024, 1, 8},
    {2024, 8, 12},
    {2024, 9, 16},
    {2024, 11, 4},
    {2024, 12, 31},
    // 2025
    {2025, 1, 1},
    {2025, 1, 2},
    {2025, 1, 13},
    {2025, 9, 15},
    {2025, 12, 31},
    // 2026
    {2026, 1, 1},
    {2026, 1, 2},
    {2026, 11, 23},
    {2026, 12, 31},
};

constexpr uint32_t kMonday = 0;
constexpr uint32_t kSunday = 6;

bool is_weekday(Date date) {
  return ct::weekday(date) <= 4;
}

bool contains(const std::vector<Date>& dates, Date date) {
  return std::find(dates.begin(), dates.end(), date) != dates.end();
}

// The n-th Monday of a month, counting Mondays from the first of the month.
Date nth_monday(int32_t year, uint32_t month, uint32_t n) {
  const Date first{year, month, 1};
  const uint32_t to_monday = (7 + kMonday - ct::weekday(first)) % 7;
  return Date{year, month, 1 + to_monday + 7 * (n - 1)};
}

// The equinox formulas give a day of month as a double; a day that does not
// exist in the month (only ever for years far from any market data) names no
// holiday.
std::optional<Date> equinox(int32_t year, uint32_t month, double day) {
  if (day < 0.0) day = 0.0;
  day = std::trunc(day);
  if (day > 31.0) return std::nullopt;
  return ct::make_date(year, month, static_cast<uint32_t>(day));
}

}  // namespace

bool HolidayCalendar::is_holiday_on(Date date) const {
  return holiday_on.contains(date);
}

bool HolidayCalendar::is_holiday_off(Date date) const {
  return holiday_off.contains(date);
}

HolidayCalendar build_holiday_calendar() {
  HolidayCalendar calendar;
  calendar.holiday_on.insert(std::begin(kHolidayTradingDays), std::end(kHolidayTradingDays));
  calendar.holiday_off.insert(std::begin(kClosedWeekdays), std::end(kClosedWeekdays));
  return calendar;
}

std::vector<Date> japanese_holidays(int32_t year) {
  std::vector<Date> base;
  base.reserve(20);
  for (const auto& [month, day] : {std::pair<uint32_t, uint32_t>{1, 1},
                                   {2, 11},
                                   {4, 29},
                                   {5, 3},
                                   {5, 4},
                                   {5, 5},
                                   {11, 3},
                                   {11, 23}}) {
    base.push_back(Date{year, month, day});
  }
  // The Emperor's birthday moved with the accession in 2019, which had none.
  if (year < 2019) base.push_back(Date{year, 12, 23});
  if (year > 2019) base.push_back(Date{year, 2, 23});
  if (year >= 2016) base.push_back(Date{year, 8, 11});
  base.push_back(nth_monday(year, 1, 2));
  base.push_back(nth_monday(year, 7, 3));
  base.push_back(nth_monday(year, 9, 3));
  base.push_back(nth_monday(year, 10, 2));

  // 64-bit so that years near the ends of int32 do not overflow.
  const int64_t d = static_cast<int64_t>(year) - 1980;
  const int64_t q = d / 4;
  const double dd = static_cast<double>(d);
  const double qq = static_cast<double>(q);
  if (auto spring = equinox(year, 3, 20.8431 + 0.242194 * dd - qq)) base.push_back(*spring);
  if (auto autumn = equinox(year, 9, 0.242194 * dd + 23.2488 - qq)) base.push_back(*autumn);

  // A holiday on a Sunday moves to the next day that is not a holiday yet.
  std::vector<Date> holidays = base;
  for (const Date& date : base) {
    if (ct::weekday(date) != kSunday) continue;
    Date candidate = ct::add_days(date, 1);
    while (contains(holidays, candidate)) candidate = ct::add_days(candidate, 1);
    holidays.push_back(candidate);
  }
  std::sort(holidays.begin(), holidays.end());

  // A weekday squeezed between two holidays is a holiday too.
  std::vector<Date> between;
  for (size_t i = 1; i < holidays.size(); ++i) {
    if (ct::days_between(holidays[i - 1], holidays[i]) != 2) continue;
    const Date middle = ct::add_days(holidays[i - 1], 1);
    if (is_weekday(middle) && !contains(holidays, middle)) between.push_back(middle);
  }
  holidays.insert(holidays.end(), between.begin(), between.end());
  return holidays;
}

bool is_japanese_holiday(Date date) {
  return contains(japanese_holidays(date.year), date);
}

bool is_business_day(Date date) {
  if (!is_weekday(date)) return false;
  if (date.month == 1 && date.day <= 3) return false;
  if (date.month == 12 && date.day == 31) return false;
  return !is_japanese_holiday(date);
}

Date prev_business_day(Date date) {
  Date candidate = ct::add_days(date, -1);
  while (!is_business_day(candidate)) candidate = ct::add_days(candidate, -1);
  return candidate;
}

std::pair<Date, uint32_t> trading_day_start(Date date) {
  const Date start = prev_business_day(date);
  return {start, night_open_for_date(start)};
}

uint32_t night_open_for_date(Date date) {
  return date < session::cutoff_date() ? kNightOpenBeforeCutoff : kNightOpenFromCutoff;
}

namespace {

// Whether the exchange opens on `date` at all: its own closed weekdays and
// holiday-trading days decide, national holidays elsewhere do not.
bool is_open_day(Date date, const HolidayCalendar& calendar) {
  if (calendar.is_holiday_off(date)) return false;
  return is_weekday(date) || calendar.is_holiday_on(date);
}

}  // namespace

bool is_trading_minute(Date date, uint32_t minute, const HolidayCalendar& calendar) {
  if (minute >= kMinutesPerDay) return false;
  if (is_open_day(date, calendar)) {
    if (minute >= kDaySessionFirstMinute && minute <= kDaySessionLastMinute) return true;
    if (minute >= night_open_for_date(date)) return true;
  }
  return minute <= kNightSessionLastMinute && is_open_day(ct::add_days(date, -1), calendar);
}

std::pair<Date, uint32_t> trading_day_start_of(Date date, uint32_t minute) {
  if (is_business_day(date)) {
    const uint32_t open = night_open_for_date(date);
    if (minute >= open) return {date, open};
  }
  const Date start = prev_business_day(date);
  return {start, night_open_for_date(start)};
}

std::vector<uint32_t> build_starts_for_day(Date date, uint32_t timeframe) {
  std::vector<uint32_t> starts;
  if (timeframe == 0) return starts;
  // Absolute minutes since the epoch, so that the grid runs across midnight.
  const int64_t step = timeframe;
  const int64_t day_begin = ct::days_since_epoch(date) * kMinutesPerDay;
  const int64_t day_end = day_begin + kMinutesPerDay;
  const Date anchor_date = prev_business_day(date);
  const int64_t anchor =
      ct::days_since_epoch(anchor_date) * kMinutesPerDay + night_open_for_date(anchor_date);
  const int64_t reanchor = is_business_day(date) ? day_begin + night_open_for_date(date) : day_end;

  starts.reserve(static_cast<size_t>(kMinutesPerDay / timeframe + 2));
  // The anchor lies on an earlier date, so the first grid point of the day is
  // the first one at or after midnight.
  int64_t start = anchor + (day_begin - anchor + step - 1) / step * step;
  for (; start < reanchor; start += step)
    starts.push_back(static_cast<uint32_t>(start - day_begin));
  for (start = reanchor; start < day_end; start += step) {
    starts.push_back(static_cast<uint32_t>(start - day_begin));
  }
  return starts;
}

std::optional<uint32_t> find_bar_start(std::span<const uint32_t> starts, uint32_t minute) {
  const auto after = std::upper_bound(starts.begin(), starts.end(), minute);
  if (after == starts.begin()) return std::nullopt;
  return *(after - 1);
}

}  // namespace zu225_vavivavu::models::tv_rules
