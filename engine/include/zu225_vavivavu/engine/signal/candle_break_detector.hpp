#pragma once
// Candle-break signals: a candle arms a level at its own high or low, chosen
// by its colour and the settings, and a later bar trading through an armed
// level signals. The one-bar form tests each candle on the next bar only; the
// multi-bar form keeps a level armed for a number of bars.
//
// The settings: `mode` 1 lets the candle's colour pick the side, any other
// mode arms both sides on every candle; `include_doji` lets a candle with open
// equal to close arm (else it arms nothing); `reverse` swaps the sides;
// `tick_size` is the positive price tick. The four price columns must have
// the same length; a shorter one stops the process.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/signal.hpp"

namespace zu225_vavivavu::engine::signal::candle_break_detector {

/// What armed the levels a trace row shows.
struct CandleBreakCandle {
  enum class Kind : uint8_t {
    /// Bar 0: no candle before it.
    None,
    Bullish,
    Bearish,
    /// Open equal to close, or prices with no order between them.
    Doji,
    /// The multi-bar form: the levels held by the two sides.
    Anchored,
  };
  Kind kind = Kind::None;
  /// Only for Anchored: bars each side stays armed, 0 when it is not armed.
  uint64_t long_bars_left = 0;
  uint64_t short_bars_left = 0;

  friend bool operator==(const CandleBreakCandle&, const CandleBreakCandle&) = default;
};

/// One row of the bar-trace view.
struct CandleBreakBarTrace {
  /// The levels a long or a short signal would break on this bar; absent
  /// while the side is not armed.
  std::optional<double> long_level;
  std::optional<double> short_level;
  CandleBreakCandle candle;
  /// Long before Short.
  std::vector<SignalDirection> signals;
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;

  friend bool operator==(const CandleBreakBarTrace&, const CandleBreakBarTrace&) = default;
};

/// What the detector reads besides the price columns.
struct CandleBreakSettings {
  uint8_t mode = 1;
  bool include_doji = false;
  bool reverse = false;
  double tick_size = 0.0;
  /// Bars a level stays armed: 2 or more in mode 1 selects the multi-bar
  /// form.
  uint64_t valid_bars = 1;
  bool preserve_structure = false;
};

/// The signals of the bars in `prices`, in bar order.
///
/// Mode 1 with `valid_bars` of 2 or more uses the multi-bar form, every other
/// setting the one-bar form (which then ignores `valid_bars` and
/// `preserve_structure`).
///
/// The one-bar form: bar i breaks the high or the low of candle i - 1
/// (strictly), a long signal before a short one, each flagged simultaneous
/// when the other side broke too. In mode 1 a bullish candle arms a short on
/// its low and a bearish one a long on its high (reversed: a long on a
/// bullish high, a short on a bearish low), a doji both; other modes arm a
/// long on the high and a short on the low (reversed: a long on the low, a
/// short on the high). A long fills on the high side of the candle (its open
/// beyond the high, else one tick above it) and a short on the low side,
/// except that mode 2 reversed prices each signal on the side it broke.
///
/// The multi-bar form: each side holds one level: a bearish candle
/// (reversed: bullish) anchors the long side on its high, a bullish one
/// (reversed: bearish) the short side on its low, a doji both; a level
/// anchored on bar j is tested on bars j + 1 to j + `valid_bars` and disarmed
/// by its break. A new candle re-anchors a side, unless `preserve_structure`
/// and the side's anchor lies beyond the new candle (an anchor low below the
/// new low for the long side, an anchor high above the new high for the
/// short side).
///
/// When `trace` is given, one row per bar is appended; the signals are the
/// same either way.
std::vector<EntrySignal> detect_candle_break_signals(
    const bar_columns::PriceColumns& prices, const CandleBreakSettings& settings,
    std::vector<CandleBreakBarTrace>* trace = nullptr);

}  // namespace zu225_vavivavu::engine::signal::candle_break_detector
