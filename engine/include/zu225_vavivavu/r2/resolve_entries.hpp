#pragma once
// One minute's entry resolution: each observed signal gets a free unit slot
// with its planned fill, or is dropped with a reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::resolve_entries {

/// What the fills of a minute are derived from, passed unchanged to
/// derive_intrabar_entry_fill.
using FillSettings = checks::entry_derive::FillSettings;

/// Free slots: without a position 0 .. units_per_position - 1, with one the
/// units this minute's exits free, in exit order. Per signal, in order: a
/// repeat of an earlier (parent, direction) is SimultaneousBreakSkip, a side
/// the strategy does not trade TradeDirectionFilter, no free slot
/// ConcurrencyLimit; else the next slot and its fill. The pending entry is
/// left empty. Never fails.
std::expected<types::EntryResolution, errors::R2RuntimeError> resolve_entries(
    const types::UnitStateSnapshot& snapshot, std::span<const types::ObservedSignal> signals,
    const types::ExitResolution& exits, const FillSettings& fill,
    std::optional<types::R2Direction> allowed_direction, uint64_t units_per_position);

}  // namespace zu225_vavivavu::r2::resolve_entries
