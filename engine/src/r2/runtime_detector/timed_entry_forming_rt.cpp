/*
 * Fires one entry signal per date, on the first tick at or after a set time of day. Times are
 * compared as hour times 100 plus minute, the form that parse_hhmm_u16 produces, and the dates
 * already fired are kept in a set.
 */
#include "zu225_vavivavu/r2/runtime_detector/timed_entry_forming_rt.hpp"

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::timed_entry_forming_rt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads "09:05" as 905 and rejects "9:05" and "24:00". Text after the fifth character is ignored.
std::optional<uint16_t> parse_hhmm_u16(std::string_view t) {
  if (t.size() < 5 || t[2] != ':') return std::nullopt;
  if (!is_digit(t[0]) || !is_digit(t[1]) || !is_digit(t[3]) || !is_digit(t[4])) {
    return std::nullopt;
  }
  const int hours = (t[0] - '0') * 10 + (t[1] - '0');
  const int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return static_cast<uint16_t>(hours * 100 + minutes);
}

FormingEntrySignals TimedEntryFormingRtState::on_tick(double /*high*/, double /*low*/,
                                                      double open, int64_t tick_time) {
  FormingEntrySignals out;
  if (disabled) return out;
  const int64_t date = platform::packed_time::date_of_i14(tick_time);
  const int64_t hhmm = platform::packed_time::hhmm_of_i14(tick_time);
  // A late start still fires: with 905 set, a first tick at 907 gives the signal then.
  if (hhmm < time_hhmm) return out;
  // Dates come in order in a run, so the check is nearly always the last one.
  if (!fired_dates.empty() && *fired_dates.rbegin() == date) return out;
  // Catches a date that comes back out of order, since insert reports whether it was new.
  if (!fired_dates.insert(date).second) return out;
  out.push({open,
            platform::packed_time::i14_of_minute(platform::packed_time::minute_of_i14(tick_time)),
            parent_index, long_side ? types::R2Direction::Long : types::R2Direction::Short, false});
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::timed_entry_forming_rt
