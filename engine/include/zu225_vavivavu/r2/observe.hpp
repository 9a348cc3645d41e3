#pragma once
// The detector signals of one parent close as observed signals.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::observe {

/// The signal family of an entry kind (3 IrBreakout, 4 HlBandBreakout,
/// 5 PeakBottomBreakout, 6 CandleBreak, 11 HlBandPullback, 13 IrPullback,
/// 15 PbPullback; any other HlBandBreakout).
types::SignalSource signal_source_of(models::backtest::EntryKind kind);

/// The signals of parent `parent_index`, in input order, each numbered by
/// its position in `signals` (skipped ones counted too).
std::vector<types::ObservedSignal> observe_signals(std::span<const types::RuntimeSignal> signals,
                                                   uint64_t parent_index,
                                                   int64_t observed_datetime_i14,
                                                   models::backtest::EntryKind entry_signal);

}  // namespace zu225_vavivavu::r2::observe
