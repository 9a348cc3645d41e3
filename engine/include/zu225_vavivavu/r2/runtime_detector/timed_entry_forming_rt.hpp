#pragma once
// An entry at a set time of day: the first second at or after it on each
// calendar date enters at that second's open.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"

namespace zu225_vavivavu::r2::runtime_detector::timed_entry_forming_rt {

using forming_entry::FormingEntrySignal;
using forming_entry::FormingEntrySignals;

/// "HH:MM" (characters after the fifth ignored) as hours * 100 + minutes;
/// none unless both pairs are digits, hours at most 23, minutes at most 59.
std::optional<uint16_t> parse_hhmm_u16(std::string_view text);

struct TimedEntryFormingRtState {
  /// Hours * 100 + minutes.
  uint16_t time_hhmm = 0;
  /// Set: long; clear: short.
  bool long_side = true;
  bool disabled = false;
  /// Written by the driver at each boundary.
  uint64_t parent_index = 0;
  /// YYYYMMDD of the dates that already entered.
  std::set<int64_t> fired_dates;

  TimedEntryFormingRtState(uint16_t hhmm, bool long_side_, bool disabled_)
      : time_hhmm(hhmm), long_side(long_side_), disabled(disabled_) {}

  /// One entry timed to the second's minute (seconds 00), or nothing.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time);
};

}  // namespace zu225_vavivavu::r2::runtime_detector::timed_entry_forming_rt
