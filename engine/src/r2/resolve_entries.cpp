/*
 * Assigns a bar's observed signals to position units, in the order given. Each signal passes a
 * duplicate check, a direction filter and a capacity check; the first one it fails decides its
 * drop reason, and a survivor takes the next slot and gets a derived fill. Slots come from a new
 * position or from the units that resolve_exits has just emptied, so exits must be resolved first.
 */
#include "zu225_vavivavu/r2/resolve_entries.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace zu225_vavivavu::r2::resolve_entries {

using types::EntryDropReason;

std::expected<types::EntryResolution, errors::R2RuntimeError> resolve_entries(
    const types::UnitStateSnapshot& snapshot, std::span<const types::ObservedSignal> signals,
    const types::ExitResolution& exits, const FillSettings& fill,
    std::optional<types::R2Direction> allowed_direction, uint64_t units_per_position) {
  types::EntryResolution out;
  const bool creates_new = !snapshot.position_direction.has_value();
  // Slots are taken in order; a cursor over them serves as the queue.
  std::vector<uint64_t> slots;
  // With no position, slots number from 0. Since a signal uses at most one, signals.size() caps
  // the list: 2 units and 3 signals give slots 0 and 1.
  if (creates_new) {
    for (uint64_t i = 0; i < units_per_position && i < signals.size(); ++i) slots.push_back(i);
  } else {
    // An open position offers only units exiting now; without exits, signals reaching the capacity
    // check drop as ConcurrencyLimit.
    slots = exits.exiting_unit_indices;
  }
  size_t next_slot = 0;
  std::vector<std::pair<uint64_t, types::R2Direction>> seen;
  for (const types::ObservedSignal& s : signals) {
    const std::pair key{s.signal_parent_index, s.signal.direction};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      out.dropped.emplace_back(s, EntryDropReason::SimultaneousBreakSkip);
      continue;
    }
    // Recorded before the later checks, so a repeat of a filtered signal still counts as a
    // duplicate.
    seen.push_back(key);
    if (allowed_direction && *allowed_direction != s.signal.direction) {
      out.dropped.emplace_back(s, EntryDropReason::TradeDirectionFilter);
      continue;
    }
    if (next_slot >= slots.size()) {
      out.dropped.emplace_back(s, EntryDropReason::ConcurrencyLimit);
      continue;
    }
    const uint64_t slot = slots[next_slot++];
    const checks::entry_derive::EntryFill f =
        checks::entry_derive::derive_intrabar_entry_fill(s.signal, fill, true);
    types::EntryAllocation a;
    a.source_signal_index = s.source_signal_index;
    a.signal = s.signal;
    a.signal_parent_index = s.signal_parent_index;
    a.observed_datetime_i14 = s.observed_datetime_i14;
    a.signal_kind = s.signal_kind;
    a.intent_entry_datetime_i14_1s = f.entry_datetime_i14_1s;
    a.entry_fill_kind = f.fill_kind;
    a.target_unit_index = slot;
    a.intent_entry_price = f.price;
    a.intent_entry_datetime_i14 = f.entry_datetime_i14;
    a.creates_new_position = creates_new;
    a.entry_on_open = f.entry_on_open;
    out.allocations.push_back(std::move(a));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::resolve_entries
