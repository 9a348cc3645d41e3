/*
 * Converts UTC to JST date and time parts, and sorts a JST time into the day session, the night
 * session or neither, with hours that depend on whether the date has reached the cutoff.
 */
#include "zu225_vavivavu/models/session.hpp"

namespace zu225_vavivavu::models::session {

namespace ct = platform::civil_time;

JstParts to_jst_parts(const DateTime& utc) {
  const DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  return JstParts{jst.date, TimeOfDay{jst.hour, jst.minute, jst.second}};
}

Date cutoff_date() {
  return Date{2024, 11, 5};
}

bool session_version(Date date) {
  return date >= cutoff_date();
}

std::optional<SessionKind> classify_session(Date jst_date, TimeOfDay jst_time) {
  // Decimal HHMM keeps clock order: 15:44 becomes 1544.
  const uint32_t hhmm = jst_time.hour * 100 + jst_time.minute;
  const bool new_hours = session_version(jst_date);
  const uint32_t day_last = new_hours ? 1544 : 1514;
  const uint32_t night_open = new_hours ? 1700 : 1630;
  const uint32_t night_close = new_hours ? 600 : 530;
  if (hhmm >= 845 && hhmm <= day_last) return SessionKind::Day;
  // The night runs over midnight, so one bound is enough: 23:00 meets the first, 02:00 the second.
  // The close is exclusive, unlike day_last.
  if (hhmm >= night_open || hhmm < night_close) return SessionKind::Night;
  return std::nullopt;
}

}  // namespace zu225_vavivavu::models::session
