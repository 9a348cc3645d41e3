#pragma once
// Japan-time parts of a UTC bar time and the session a Japan time falls in.
// The exchange moved its session hours on 2024-11-05; the date alone decides
// which hours apply.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::session {

using platform::civil_time::Date;
using platform::civil_time::DateTime;

/// A Japan time of day. Bar times carry whole seconds, so there is no
/// fraction to keep.
struct TimeOfDay {
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  friend constexpr auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

/// A UTC instant seen in Japan time.
struct JstParts {
  Date date;
  TimeOfDay time;
  friend constexpr auto operator<=>(const JstParts&, const JstParts&) = default;
};

enum class SessionKind { Day, Night };

/// The UTC date-time plus 32,400 seconds, split into date and time of day.
JstParts to_jst_parts(const DateTime& utc);

/// 2024-11-05: from this date on the day session closes at 15:45 and the
/// night session runs 17:00 to 06:00 (before it 15:15 and 16:30 to 05:30).
Date cutoff_date();

/// True when `date` follows the session hours in force from the cut-over.
bool session_version(Date date);

/// The session of a Japan date and time (seconds ignored), or nothing for
/// the breaks between sessions. A time after midnight is judged by its own
/// date, so the early-morning end of a night session keeps that date's hours.
std::optional<SessionKind> classify_session(Date jst_date, TimeOfDay jst_time);

}  // namespace zu225_vavivavu::models::session
