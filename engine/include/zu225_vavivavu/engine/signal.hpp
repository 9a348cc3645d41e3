#pragma once
// The record every entry-signal detector returns, and the trigger price the
// break detectors share.

#include <cstdint>

namespace zu225_vavivavu::engine::signal {

/// One byte, as the trade builders store it.
enum class SignalDirection : uint8_t {
  Long = 0,   // buy, upside break
  Short = 1,  // sell, downside break
};

/// One detected entry signal. Detectors return them in the order found: bar
/// order, and within one bar the order each detector states.
struct EntrySignal {
  /// Index of the signal bar in the bar arrays the detector was given.
  uint64_t signal_bar_index = 0;
  /// The price at which the entry triggers (for the break detectors see
  /// trigger_price()).
  double trigger_price = 0.0;
  /// The signal bar's high and low; the opening-range detector stores the
  /// opening range of the bar's day here instead.
  double signal_bar_high = 0.0;
  double signal_bar_low = 0.0;
  /// The level that was broken: band value, opening-range high or low, peak
  /// or bottom.
  double break_level = 0.0;
  SignalDirection direction = SignalDirection::Long;
  /// The opposite side was broken on the same bar too; trade building may
  /// drop such bars.
  bool simultaneous_break = false;

  friend bool operator==(const EntrySignal&, const EntrySignal&) = default;
};

/// round(price / tick) * tick, halves away from zero. Requires a finite
/// tick > 0, as every validated request's `mintick` is.
double round_to_tick(double price, double tick);

/// The entry price of a break of `level` on a bar that opened at `open`: a
/// gap beyond the level fills at the open itself (unrounded, even off the
/// tick grid); otherwise one tick beyond the level, rounded to the tick. An
/// open exactly at the level is not a gap.
double trigger_price(SignalDirection direction, double level, double open, double tick);

}  // namespace zu225_vavivavu::engine::signal
