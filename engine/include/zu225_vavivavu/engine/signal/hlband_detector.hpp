#pragma once
// Entry filters the trade builders share.

#include <set>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using platform::civil_time::Date;

/// Whether an entry falls in a session of one of the exchange's
/// holiday-trading days. Mode "only" (exactly) keeps just those entries; any
/// other mode throws them away. Input that cannot be read never causes a skip.
struct HolidayEntryFilter {
  std::string mode;
  /// A copy of the calendar's holiday-trading days; its closed days play no part.
  std::set<Date> holiday_trading_dates;

  HolidayEntryFilter(std::string_view mode, const tv_rules::HolidayCalendar& calendar);

  /// `entry` is a Japan time "%Y-%m-%d %H:%M", possibly with more behind. A
  /// time before 06:00 belongs to the night session opened the day before, so
  /// it counts for that day. A text too short or without a readable date
  /// gives false in every mode.
  bool should_skip(std::string_view entry) const;
};

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
