#pragma once
// The request's entry codes by name. `entry_signal`, `entry_execution` and
// `entry_method` travel as bare numbers in the records that are read or
// written (their wire form); everything below the reader holds these kinds.
//
// Every u8 converts: a code without a name keeps its number, and compares
// unequal to every name, as the bare number did.

#include <cstdint>

namespace zu225_vavivavu::models::backtest {

/// The entry kind, `entry_signal`. Codes without a name (0, 8, 9, 10, 12,
/// 14, 18 and above) detect as the HL-band breakout does.
enum class EntryKind : uint8_t {
  HlbandBreakout = 1,
  SignalBarBreak = 2,
  IrBreakout = 3,
  IndicatorSignal = 4,
  HlbandCloseBreak = 5,
  CandleBreak = 6,
  TimedEntry = 7,
  HlbandPullback = 11,
  IrPullback = 13,
  SignalBarPullback = 15,
  PbTrendTurn = 16,
  /// Entries taken from trade-journal candidates: a verification run.
  JournalEntries = 17,
};

/// How an entry fills, `entry_execution` (and `entry_method` when
/// `entry_signal` is unset).
enum class EntryFill : uint8_t {
  /// Inside the bar, when the price reaches the entry level.
  Intrabar = 1,
  /// At the signal bar's close.
  Close = 2,
  /// At the next bar's open.
  NextOpen = 3,
  /// On a break of the signal bar, in the signal's direction.
  SignalBarBreak = 4,
  /// At the open of the current bar.
  CurrentOpen = 5,
  /// On a break of the signal bar, against the signal's direction.
  SignalBarBreakOpposite = 6,
};

/// The name of a code; a code without one converts all the same.
constexpr EntryKind entry_kind_of(uint8_t code) { return static_cast<EntryKind>(code); }
constexpr EntryFill entry_fill_of(uint8_t code) {
  return static_cast<EntryFill>(code);
}
constexpr uint8_t code_of(EntryKind kind) { return static_cast<uint8_t>(kind); }
constexpr uint8_t code_of(EntryFill execution) { return static_cast<uint8_t>(execution); }

/// The entries that trade the opening range (3 and 13): they read the
/// request's `ir_start` and `ir_end`.
constexpr bool trades_opening_range(EntryKind kind) {
  return kind == EntryKind::IrBreakout || kind == EntryKind::IrPullback;
}

/// The pullback entries (11, 13 and 15): they read the pullback settings.
constexpr bool is_pullback(EntryKind kind) {
  return kind == EntryKind::HlbandPullback || kind == EntryKind::IrPullback ||
         kind == EntryKind::SignalBarPullback;
}

}  // namespace zu225_vavivavu::models::backtest
