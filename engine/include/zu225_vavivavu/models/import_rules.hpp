#pragma once
// Rules of the automatic CSV import that need no files or database: when a
// scheduled pass is due, when the next one is planned and which file names in
// the watched folder are picked up. Times here are Japan time without a zone.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::import_rules {

using platform::civil_time::DateTime;

/// (hour 0..23, minute 0..59).
using HourMinute = std::pair<uint32_t, uint32_t>;

/// What the due decision looks at; an absent time is one not in use.
struct ImportSchedule {
  std::optional<HourMinute> time1;
  std::optional<HourMinute> time2;
  bool on_startup = false;
};

enum class DueTrigger { Startup, Daily };

/// "H:M": each part trimmed of white space, decimal digits optionally led by
/// one "+"; nothing for anything else or a time outside 00:00..23:59.
std::optional<HourMinute> parse_hhmm(std::string_view text);

/// The first two pieces of a comma-separated list that parse_hhmm accepts.
std::pair<std::optional<HourMinute>, std::optional<HourMinute>> parse_times(std::string_view text);

/// The earliest of the given times strictly after `now`'s time of day today,
/// else tomorrow; nothing without a valid time.
std::optional<DateTime> next_run_at(const DateTime& now, const std::optional<HourMinute>& t1,
                                    const std::optional<HourMinute>& t2);

/// Startup while the start-up pass has not been started and the schedule asks
/// for it; else Daily when the latest slot (today's or yesterday's) not later
/// than `now` lies after the last full pass (or after `started_at` when none
/// is stored); else nothing.
std::optional<DueTrigger> due_now(const DateTime& now, const ImportSchedule& schedule,
                                  const std::optional<DateTime>& last_run,
                                  const DateTime& started_at, bool startup_done);

/// A ".csv" name (extension in any letter case) whose stem begins with
/// `prefix`, letter case kept; an empty prefix takes every CSV name.
bool matches_watch_name(std::string_view file_name, std::string_view prefix);

}  // namespace zu225_vavivavu::models::import_rules
