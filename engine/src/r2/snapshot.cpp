/*
 * Copies the runtime state into a flat record, with the position's shared values repeated on each
 * unit so that a unit can be read alone. Nothing is changed in the source state.
 */
#include "zu225_vavivavu/r2/snapshot.hpp"

namespace zu225_vavivavu::r2::snapshot {

types::UnitStateSnapshot snapshot_unit_state(const runtime::state::RuntimeState& state) {
  types::UnitStateSnapshot s;
  s.pending_entry = state.pending_entry;
  s.last_minute_close_i14 = state.last_minute_close_i14;
  // Without a position the pending entry and last minute are still reported, while the unit lists
  // stay empty.
  if (!state.active_position) return s;
  const runtime::position::ActivePosition& p = *state.active_position;
  s.units.reserve(p.units.size());
  s.pending_session_exits.reserve(p.units.size());
  s.skipped_session_exit_is.reserve(p.units.size());
  s.session_exit_judged_i14s.reserve(p.units.size());
  // One push to each list per unit keeps the four lists parallel by index. Closed units are
  // included too, so num_units counts them as well.
  for (const runtime::position::UnitState& u : p.units) {
    types::R2UnitSnapshot unit;
    unit.entry_price = p.entry_price;
    unit.entry_datetime_i14 = p.entry_datetime_i14;
    unit.entry_bar_index = p.entry_bar_index;
    unit.unit_index = u.unit_index;
    unit.bars_since_entry = p.bars_since_entry;
    unit.is_open = u.is_open();
    unit.direction = p.direction;
    s.units.push_back(unit);
    s.pending_session_exits.push_back(u.pending_session_exit);
    s.skipped_session_exit_is.push_back(u.skipped_session_exit_i);
    s.session_exit_judged_i14s.push_back(u.session_exit_judged_i14);
  }
  s.entry_price = p.entry_price;
  s.entry_datetime_i14 = p.entry_datetime_i14;
  s.entry_bar_index = p.entry_bar_index;
  s.num_units = p.units.size();
  s.bars_since_entry = p.bars_since_entry;
  s.position_direction = p.direction;
  return s;
}

}  // namespace zu225_vavivavu::r2::snapshot
