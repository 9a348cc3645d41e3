#pragma once
// Every signal's entry on its own: where it would fill, at what price and
// how, with none of the selection of the trade builders (no filters, no
// gate, no single position). A trade journal is compared with these
// candidates. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::CandidateEntry;

/// One candidate per signal whose entry can be placed, in signal order, each
/// with its id "sig{entry_signal}-exec{entry_execution}-{position}" (the
/// signal's position in `signals`, skipped signals counted). The entry
/// follows the execution code: 2 the signal bar's close, 3 the next bar's
/// open (none past the next opposite signal), 5 the signal bar's open (none
/// for a bar broken both ways), 4 and 6 a later bar trading through the
/// signal bar (6 taking the opposite side), any other the first 1-minute bar
/// of the signal bar that trades through the trigger price (for the
/// opening-range entry, `entry_signal` 3, the first minute past the IR end
/// breaking the range). Only `mintick` of `params` is read. `ir_end` is
/// "HH:MM"; absent or under 5 characters it is 09:30. `intrabar` may be
/// null.
///
/// The price columns and `datetimes` must have equal lengths and hold every
/// signal's bar; a breach stops the process.
std::vector<CandidateEntry> build_candidate_entries_from_signals(
    std::span<const EntrySignal> signals, std::span<const double> highs,
    std::span<const double> lows, std::span<const double> opens, std::span<const double> closes,
    std::span<const std::string> datetimes, const TradeExitParams& params,
    const IntrabarData* intrabar, uint8_t entry_signal, uint8_t entry_execution,
    uint64_t entry_expiry, std::optional<std::string_view> ir_end);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
