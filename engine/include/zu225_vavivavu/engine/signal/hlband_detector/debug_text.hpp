#pragma once
// The readable texts of a trade's debug record that both trade builders
// write: the signal bar, the entry line, the exit levels in force and the
// outcome lines. Numbers are written by debug_number() (no decimals, a tie
// going to the even neighbour); bar counts as plain integers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

/// "SigBar #{} {} H{} L{} BP{}": the signal bar, its label ("?" when the
/// index lies beyond `datetimes`), the signal's high, low and trigger price.
std::string debug_signal_bar(const EntrySignal& signal, std::span<const std::string> datetimes);

/// The entry line: "高安値突破 trigger=…" for the signal-bar break,
/// "IR突破 IR_High=…" (IR_Low for a short trade) for the opening-range
/// break, else "HLBand {当足終値|翌足始値|即仕掛け}"; each followed by
/// " → {entry} price={price}".
std::string debug_entry_detail(models::backtest::EntryKind entry_signal,
                               models::backtest::EntryFill entry_execution,
                               const EntrySignal& signal, bool is_long, std::string_view entry,
                               double entry_price);

/// The band line: for the HL-band breakout with `band` (may be null) the
/// band at the signal bar, or "HLBand N/A" where it has no value; for the
/// opening-range break the opening range; nothing otherwise.
std::optional<std::string> debug_band_line(models::backtest::EntryKind entry_signal,
                                           const EntrySignal& signal,
                                           const hlband::HlBandValues* band);
/// The same line from the band's columns (NaN for absent).
std::optional<std::string> debug_band_line(models::backtest::EntryKind entry_signal,
                                           const EntrySignal& signal,
                                           const hlband::HlBandColumns* band);

/// "{reason} → {datetime} price={price}".
std::string debug_exit_detail(std::string_view exit_reason, std::string_view exit_datetime,
                              double exit_price);

struct DebugExitTexts {
  /// The exit settings in force joined with " | ", or "逆シグナルのみ" /
  /// "決済条件なし" when none is set.
  std::string exit_levels;
  /// The outcome lines joined with " | ", the MFE line first.
  std::string exit_trace;
};

/// The trade an exit text tells of: entered on its side at `entry_price` on
/// `signal` (not null), left for `exit_reason` with excursion `mfe` after
/// `bars_held` bars.
struct DebugTradeExit {
  const EntrySignal* signal = nullptr;
  bool is_long = true;
  double entry_price = 0.0;
  std::string_view exit_reason{};
  double mfe = 0.0;
  int64_t bars_held = 0;
};

/// The exit texts of `trade` under the exit settings `params`, a reverse
/// signal ending it with `use_reverse_signal`.
DebugExitTexts debug_exit_texts(const TradeExitParams& params, bool use_reverse_signal,
                                const DebugTradeExit& trade);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
