#pragma once
// For each entry signal of a run, the next later signal of the other
// direction: where a reverse-signal exit of a position opened from it lies.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::replay::reverse_schedule {

using engine::signal::EntrySignal;
using engine::signal::SignalDirection;
using models::backtest::EntryFill;

/// The signal a reverse exit points to.
struct ReverseScheduleEntry {
  uint64_t bar_index = 0;
  double break_price = 0.0;
  SignalDirection direction = SignalDirection::Long;

  friend bool operator==(const ReverseScheduleEntry&, const ReverseScheduleEntry&) = default;
};

struct ReverseSchedule {
  /// One per signal, in signal order.
  std::vector<std::optional<ReverseScheduleEntry>> entries{};
  bool enabled = false;
  EntryFill entry_execution_code = EntryFill::Intrabar;

  /// Off when switched off or when entries fill on the signal bar's
  /// opposite break.
  bool is_off() const {
    return !enabled || entry_execution_code == EntryFill::SignalBarBreakOpposite;
  }

  friend bool operator==(const ReverseSchedule&, const ReverseSchedule&) = default;
};

/// Entry i is the first later signal whose direction differs from signal
/// i's; every entry is absent when the schedule is off.
ReverseSchedule build_reverse_schedule(std::span<const EntrySignal> signals, bool enabled,
                                       EntryFill entry_execution_code);

/// The reverse entry of a position of direction `position` opened from
/// signal `signal_index` and now at parent bar `bar_index`: the scheduled
/// entry when it opposes the position and lies after the bar, else the first
/// later signal that does; none when the schedule is off.
std::optional<ReverseScheduleEntry> effective_reverse_entry(std::span<const EntrySignal> signals,
                                                            const ReverseSchedule& schedule,
                                                            uint64_t signal_index,
                                                            uint64_t bar_index,
                                                            SignalDirection position);

}  // namespace zu225_vavivavu::replay::reverse_schedule
