/*
 * Skips or keeps entries by whether their trading day is in the holiday set.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace ct = platform::civil_time;

namespace {
constexpr uint32_t kNightEndMinute = 360;  // 06:00
}  // namespace

HolidayEntryFilter::HolidayEntryFilter(std::string_view mode,
                                       const tv_rules::HolidayCalendar& calendar)
    : mode(mode), holiday_trading_dates(calendar.holiday_on) {}

bool HolidayEntryFilter::should_skip(std::string_view entry) const {
  // A label too short for a date and a time is not skipped, nor is one whose date cannot be read,
  // whatever the mode.
  if (entry.size() < 16) return false;
  const auto date = ct::parse_date(entry.substr(0, 10));
  if (!date) return false;
  Date day = *date;
  // An unreadable time leaves the date as written.
  if (const auto minute = ct::parse_hhmm(entry.substr(11, 5));
      minute && *minute < kNightEndMinute) {
    // Entries before 06:00 belong to the night session of the day before: 05:59 on the 4th is
    // looked up as the 3rd, 06:00 as the 4th.
    day = ct::add_days(day, -1);
  }
  const bool hit = holiday_trading_dates.contains(day);
  // Mode "only" keeps holidays and skips the rest; any other mode skips holidays.
  return mode == "only" ? !hit : hit;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
