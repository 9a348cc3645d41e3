#pragma once
// Carries one minute's exit and entry decisions out on the runner's state:
// the only place where the replay position changes. Every fill adds one
// entry to the decision journal; no event is emitted here.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/event.hpp"
#include "zu225_vavivavu/runtime/position.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::r2::apply {

/// A freshly entered unit: the document's exit parameters, its checker
/// state from the entry and the signal bar (high, low), no exit and no
/// session-exit state.
runtime::position::UnitState build_entry_unit_state(
    const models::strategy_json::StrategySpec& spec, types::R2Direction direction,
    uint64_t unit_index, double entry_price, int64_t entry_datetime_i14,
    std::optional<std::pair<double, double>> signal_bar);

/// Exits first (each sets its unit's exit and journals an exit fill), then
/// the checker states of the units still open, then the position is dropped
/// once no unit is open, then the entries (a new position, a re-entered unit
/// replaced in place, or a unit appended; entries after the one that opened
/// the position join it; each journals an entry fill), and
/// last the pending next-open entry is stored (an absent one empties the
/// slot). A failure stops at once: what was done before it stays, the
/// pending slot keeps its old content.
std::expected<void, errors::R2RuntimeError> apply_resolutions(
    runtime::state::RuntimeState& state, runtime::event::StateTransition& transition,
    types::ExitResolution exits, types::EntryResolution entries, uint32_t strategy_revision,
    int64_t bar_index);

/// Only reports which half of the application it lacks: the exits when
/// there are any, else the entries when there are any; else success.
std::expected<void, errors::R2RuntimeError> apply_resolutions_minimal(
    const types::ExitResolution& exits, const types::EntryResolution& entries);

}  // namespace zu225_vavivavu::r2::apply
