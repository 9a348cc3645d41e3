#pragma once
// HL band break signals, the "HH:MM" reader the detectors and entry filters
// share, and the older stop-and-reverse simulation over the same bands.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using hlband::HlBandColumns;
using hlband::HlBandValues;
using models::backtest::TradeDetail;

/// Minutes after midnight of "H:M": exactly one colon, each side an unsigned
/// decimal of at most 65,535 with one optional leading "+". No range check
/// ("25:99" is 1599); the sum wraps to 16 bits. Nothing for any other text.
std::optional<uint16_t> parse_hhmm(std::string_view text);

/// One row of the bar-trace view.
struct HlBandBarTrace {
  /// The band the bar was tested against, that of the bar before; absent on
  /// bar 0 and while the band warms up.
  std::optional<double> upper;
  std::optional<double> lower;
  /// At most one direction.
  std::vector<SignalDirection> signals;
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;
  /// The detector's state when the bar began.
  bool awaiting_short = true;

  friend bool operator==(const HlBandBarTrace&, const HlBandBarTrace&) = default;
};

/// Breaks of the band of the bars before, alternating sides: while
/// `awaiting_short` only a low below the lower band signals (a Short), else
/// only a high above the upper band (a Long). Build it with `awaiting_short`
/// true, so a run's first signal is a Short; the state carries over to the
/// next call.
struct HlBandDetector {
  /// The price tick, positive.
  double tick_size = 0.0;
  bool awaiting_short = true;

  /// At most one signal per bar, in bar order. Bar j is tested against the
  /// band at j - 1; a missing band value gives nothing and keeps the state.
  /// `lows` and `opens` must be at least as long as `highs`, the bands at
  /// least one shorter; a shorter column stops the process. When `trace` is
  /// given, one row per bar is appended; the signals are the same either way.
  std::vector<EntrySignal> detect_inner(std::span<const double> highs, std::span<const double> lows,
                                        std::span<const double> opens, const HlBandValues& bands,
                                        std::vector<HlBandBarTrace>* trace);

  std::vector<EntrySignal> detect(std::span<const double> highs, std::span<const double> lows,
                                  std::span<const double> opens, const HlBandValues& bands);

  std::vector<EntrySignal> detect_with_trace(std::span<const double> highs,
                                             std::span<const double> lows,
                                             std::span<const double> opens,
                                             const HlBandValues& bands,
                                             std::vector<HlBandBarTrace>& trace);

  /// The signals of `detect`, read from the band's columns (NaN for absent).
  std::vector<EntrySignal> detect_columns(std::span<const double> highs,
                                          std::span<const double> lows,
                                          std::span<const double> opens, const HlBandColumns& bands);

  /// The signals of `detect_columns` over calc_hlband_columns(highs, lows,
  /// length), each bar tested as its band is worked out: the band is never
  /// stored, so the bars are read once and nothing per bar is written.
  std::vector<EntrySignal> detect_from_bars(std::span<const double> highs,
                                            std::span<const double> lows,
                                            std::span<const double> opens, uint64_t length);
};

/// One reversal of BreakDetector::run(); a position flag is true for long
/// (or not yet positioned).
struct ReversalRow {
  uint64_t bar_index = 0;
  bool upside_break = false;
  bool downside_break = false;
  bool long_before = true;
  bool long_after = true;

  friend bool operator==(const ReversalRow&, const ReversalRow&) = default;
};

struct BreakRunResult {
  /// The trades closed by a reversal, in bar order.
  std::vector<TradeDetail> trades;
  std::vector<ReversalRow> reversals;
};

/// A stop-and-reverse simulation over level breaks: the HL band alternation
/// of HlBandDetector, each break closing the open position of the other side
/// at the trigger price and opening its own there. The state carries over to
/// the next call, which must be given the same bars (they may have grown).
struct BreakDetector {
  double tick_size = 0.0;
  /// The excursion at which a closed trade counts as having reached its target.
  double target_profit = 0.0;
  /// True while long or not yet positioned: the next reversal is downside.
  bool is_long = true;
  /// The open long: price -1 and index -1 while none is open.
  double long_entry_price = -1.0;
  int64_t long_entry_index = -1;
  double long_entry_bar_low = 0.0;
  /// The open short, likewise.
  double short_entry_price = -1.0;
  int64_t short_entry_index = -1;
  double short_entry_bar_high = 0.0;
  /// Highest high since the long entry and lowest low since the short entry,
  /// the entry bar included.
  double highest_high = 0.0;
  int64_t highest_high_index = -1;
  double lowest_low = 0.0;
  int64_t lowest_low_index = -1;

  /// Bar j reverses on a break of `upper`/`lower` at j - 1 when both are
  /// present. A closed trade's exit reason is "target" when its best
  /// excursion reached `target_profit`, booking the target distance (or the
  /// gap beyond it at a later bar's open) while `exit_price` stays the
  /// reversal price; else "reverse_signal", booking the reversal price's
  /// difference. `lows`, `opens` and `datetimes` must be at least as long as
  /// `highs`, the levels at least one shorter; a shorter column stops the
  /// process.
  BreakRunResult run(std::span<const double> highs, std::span<const double> lows,
                     std::span<const double> opens, std::span<const std::optional<double>> upper,
                     std::span<const std::optional<double>> lower,
                     std::span<const std::string> datetimes);
};

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
