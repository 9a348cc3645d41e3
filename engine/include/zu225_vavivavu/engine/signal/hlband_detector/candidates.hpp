#pragma once
// Every signal's entry on its own: where it would fill, at what price and
// how, and the trade it would make, with none of the selection of the trade
// builders (no filters, no gate, no single position). A trade journal is
// compared with these candidates. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::CandidateEntry;
using models::backtest::TradeDetail;

/// What a signal's entry is placed on: the bars, the tick of `params` (which
/// must not be null), the 1-minute bars (may be null) and the entry's codes.
struct CandidateInputs {
  bar_columns::PriceColumns prices{};
  std::span<const std::string> datetimes{};
  const TradeExitParams* params = nullptr;
  const IntrabarData* intrabar = nullptr;
  models::backtest::EntryKind entry_signal = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill entry_execution = models::backtest::EntryFill::Intrabar;
  uint64_t entry_expiry = 5;
  std::optional<std::string_view> ir_end{};
};

/// What the exit resolution of a candidate's trade reads besides the entry:
/// `sessions` and `exit_band` may be null.
struct CandidateExits {
  const SessionBoundaries* sessions = nullptr;
  const HlBandValues* exit_band = nullptr;
  bool reverse_level_from_prev_bar = false;
  bool use_reverse_signal = false;
};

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
/// "HH:MM"; absent or under 5 characters it is 09:30.
///
/// The price columns and `datetimes` must have equal lengths and hold every
/// signal's bar; a breach stops the process.
std::vector<CandidateEntry> build_candidate_entries_from_signals(
    std::span<const EntrySignal> signals, const CandidateInputs& inputs);

/// One trade per signal whose entry can be placed, in signal order, the
/// entry placed exactly as build_candidate_entries_from_signals() places it
/// and the exit resolved by resolve_trade_exit(); trades may overlap. The
/// next opposite signal bounds a trade only with `use_reverse_signal` (and
/// never under execution 6), else it runs to the exit rules or the data end.
/// No figures of a split position, no debug record.
///
/// Requires what build_candidate_entries_from_signals() requires.
std::vector<TradeDetail> build_independent_trades_from_signals(std::span<const EntrySignal> signals,
                                                               const CandidateInputs& inputs,
                                                               const CandidateExits& exits);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
