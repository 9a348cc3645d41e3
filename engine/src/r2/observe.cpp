/*
 * Picks out the runtime signals that belong to one parent bar and labels them with the source
 * derived from the strategy's entry kind.
 */
#include "zu225_vavivavu/r2/observe.hpp"

namespace zu225_vavivavu::r2::observe {

using models::backtest::EntryKind;
using types::SignalSource;

SignalSource signal_source_of(EntryKind kind) {
  switch (kind) {
    case EntryKind::IrBreakout:
      return SignalSource::IrBreakout;
    case EntryKind::HlbandCloseBreak:
      return SignalSource::PeakBottomBreakout;
    case EntryKind::CandleBreak:
      return SignalSource::CandleBreak;
    case EntryKind::HlbandPullback:
      return SignalSource::HlBandPullback;
    case EntryKind::IrPullback:
      return SignalSource::IrPullback;
    case EntryKind::SignalBarPullback:
      return SignalSource::PbPullback;
    // Entry kinds not named above are reported as a band breakout.
    default:
      return SignalSource::HlBandBreakout;
  }
}

std::vector<types::ObservedSignal> observe_signals(std::span<const types::RuntimeSignal> signals,
                                                   uint64_t parent_index,
                                                   int64_t observed_datetime_i14,
                                                   EntryKind entry_signal) {
  std::vector<types::ObservedSignal> out;
  const SignalSource kind = signal_source_of(entry_signal);
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].bar_index != parent_index) continue;
    // The index recorded is the position in the whole input, not among the matches, so it still
    // identifies the signal after the selection. If entries 3 and 7 match, they are reported as 3
    // and 7.
    out.push_back({i, signals[i], parent_index, observed_datetime_i14, kind});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::observe
