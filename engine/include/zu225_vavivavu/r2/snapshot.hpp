#pragma once
// The runner's units and position reduced to what one minute's exit and
// entry resolution read.

#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::r2::snapshot {

/// The pending next-open entry, one unit snapshot per unit (each carrying
/// the position's entry and side), the units' session-exit state and the
/// position's values; without a position the lists are empty and the side
/// is none. The recent-seconds ring is left empty for the caller to fill.
types::UnitStateSnapshot snapshot_unit_state(const runtime::state::RuntimeState& state);

}  // namespace zu225_vavivavu::r2::snapshot
