#pragma once
// Peaks and bottoms of a bar series, confirmed by breaks of the HL band, and
// the PB break entry signals: a break above the last known peak or below the
// last known bottom.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/peaks_bottoms.hpp"

namespace zu225_vavivavu::engine::signal::pb_detector {

using hlband::HlBandValues;
using indicators::IndicatorSeries;

using models::peaks_bottoms::detect_peaks_bottoms;
using models::peaks_bottoms::PbPoint;
using models::peaks_bottoms::PbResult;

/// One row of the bar-trace view.
struct PbBarTrace {
  /// The levels and wave in force for the bar (the `_before` members).
  std::optional<double> last_peak;
  std::optional<double> last_bottom;
  /// Directions signalled on this bar, Long before Short.
  std::vector<SignalDirection> signals;
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;
  bool wave_up = true;
  /// A buy had already been emitted for the peak in force when the bar began.
  bool long_done = false;
  /// A sell had already been emitted for the bottom in force when the bar began.
  bool short_done = false;

  friend bool operator==(const PbBarTrace&, const PbBarTrace&) = default;
};

/// A peak is confirmed when a bar's low falls below the band of the bars
/// before it, a bottom when a bar's high rises above it (strictly); the point
/// is the extreme bar since the previous point, the latest among equals. `band`
/// is calc_hlband of the same highs and lows. Bars beyond the shortest of the
/// columns and the band change nothing.
/// PB break signals in bar order, a buy before a sell on one bar: each peak
/// level yields at most one buy and each bottom level at most one sell, and
/// none before both a peak and a bottom are known. `pb` is
/// detect_peaks_bottoms of these bars; `tick_size` is positive. When `trace`
/// is given, one row per bar is appended to it; the signals are the same
/// either way. Bars beyond the shortest column are not examined.
std::vector<EntrySignal> detect_pb_signals_inner(std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 std::span<const double> opens, const PbResult& pb,
                                                 double tick_size, std::vector<PbBarTrace>* trace);

std::vector<EntrySignal> detect_pb_signals(std::span<const double> highs,
                                           std::span<const double> lows,
                                           std::span<const double> opens, const PbResult& pb,
                                           double tick_size);

std::vector<EntrySignal> detect_pb_signals_with_trace(std::span<const double> highs,
                                                      std::span<const double> lows,
                                                      std::span<const double> opens,
                                                      const PbResult& pb, double tick_size,
                                                      std::vector<PbBarTrace>& trace);

}  // namespace zu225_vavivavu::engine::signal::pb_detector
