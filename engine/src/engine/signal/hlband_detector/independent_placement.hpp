#pragma once
// Where the entry of one record lies: its bar, minute, price and second.
// Internal to the engine.

#include <cstdint>
#include <optional>
#include <utility>

#include "independent_common.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

// The entry minute is held as a number: writing its label, copying it and
// reading it back were most of the placement's cost.
struct PlacedEntry {
  uint64_t entry_bar = 0;
  /// Where the entry lies on the 1-minute bars; none when it is off them.
  std::optional<StandaloneTime> minute;
  double price = 0.0;
  std::optional<ShortText> second_text;
  std::optional<int64_t> second_i14;
  bool from_journal = false;
};

// The side a trade on `sig` takes: against the signal for execution 6.
inline bool trade_is_long(const IndependentTradeInputs& in, const EntrySignal& sig) {
  const bool sig_long = is_long_dir(sig.direction);
  return in.entry_execution == EntryFill::SignalBarBreakOpposite ? !sig_long : sig_long;
}

// The time placed entry `e` stands at, taken out of it: its minute, or its
// bar's label where it lies off the 1-minute bars.
inline StandaloneTime take_entry_time(PlacedEntry& e) {
  return e.minute ? std::move(*e.minute) : StandaloneTime{TradeTime::bar_label(e.entry_bar), {}};
}

// Places the entry of record `i` (signal `sig`, journal row `journal` or
// null): a journal row or timed entry at its minute, a signal-bar break, a
// fill at a close or an open, an opening-range break, or else the first
// minute of the signal bar that breaks its level, refined on 1-second bars.
// Into `e`, which must be new; false, with the stage in `rejected`, when
// the entry is turned away.
bool place_entry(const IndependentTradeInputs& in, size_t i, const EntrySignal& sig,
                 const JournalEntrySignal* journal, EntryDiagnostics* diag, PlacedEntry& e,
                 RejectStage& rejected);

// The last 1-minute bar at or before `minute`; none before the first. Mostly
// the entry bar's own minutes hold the answer: those are searched before the
// whole year.
std::optional<size_t> entry_minute_index(const IntrabarData& ib, uint64_t entry_bar,
                                         int64_t minute);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
