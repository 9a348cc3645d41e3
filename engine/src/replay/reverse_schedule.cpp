/*
 * Finds, for a signal, the next later signal of the opposite direction, which can serve as its
 * reversal. build_reverse_schedule precomputes one optional entry per signal;
 * effective_reverse_entry reads that table first and falls back to scanning the same signals. Both
 * take list order as time order, and both yield no entries when the schedule is off.
 */
#include "zu225_vavivavu/replay/reverse_schedule.hpp"

namespace zu225_vavivavu::replay::reverse_schedule {

namespace {

ReverseScheduleEntry entry_of(const EntrySignal& s) {
  return ReverseScheduleEntry{s.signal_bar_index, s.trigger_price, s.direction};
}

}  // namespace

ReverseSchedule build_reverse_schedule(std::span<const EntrySignal> signals, bool enabled,
                                       EntryFill entry_execution_code) {
  ReverseSchedule schedule;
  schedule.enabled = enabled;
  schedule.entry_execution_code = entry_execution_code;
  schedule.entries.resize(signals.size());
  if (schedule.is_off()) return schedule;
  // Walking backwards, the latest signal of each direction seen so far is
  // the next one after i: one pass instead of a scan per signal.
  std::optional<size_t> next_long;
  std::optional<size_t> next_short;
  for (size_t i = signals.size(); i-- > 0;) {
    const std::optional<size_t>& other =
        signals[i].direction == SignalDirection::Long ? next_short : next_long;
    // For Long, Long, Short at positions 0, 1, 2, position 2 stays empty and positions 1 and 0
    // both get the signal at 2.
    if (other) schedule.entries[i] = entry_of(signals[*other]);
    (signals[i].direction == SignalDirection::Long ? next_long : next_short) = i;
  }
  return schedule;
}

std::optional<ReverseScheduleEntry> effective_reverse_entry(std::span<const EntrySignal> signals,
                                                            const ReverseSchedule& schedule,
                                                            uint64_t signal_index,
                                                            uint64_t bar_index,
                                                            SignalDirection position) {
  if (schedule.is_off()) return std::nullopt;
  if (signal_index < schedule.entries.size()) {
    const std::optional<ReverseScheduleEntry>& e = schedule.entries[signal_index];
    // The table ignores the current bar, so an entry at or before bar_index is passed over for the
    // scan below: with opposite signals on bars 5 and 9 and bar_index 6, the result is bar 9.
    if (e && e->direction != position && e->bar_index > bar_index) return e;
  }
  if (signal_index >= signals.size()) return std::nullopt;
  for (uint64_t j = signal_index + 1; j < signals.size(); ++j) {
    if (signals[j].direction != position && signals[j].signal_bar_index > bar_index) {
      return entry_of(signals[j]);
    }
  }
  return std::nullopt;
}

}  // namespace zu225_vavivavu::replay::reverse_schedule
