#pragma once
// Peaks and bottoms of a bar series, confirmed by breaks of the HL band: the
// indicators read them as well as the PB signals.

#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/models/hlband.hpp"

namespace zu225_vavivavu::models::peaks_bottoms {

using hlband::HlBandValues;
using indicators::IndicatorSeries;

/// One confirmed swing high (peak) or swing low (bottom).
struct PbPoint {
  /// The bar of the extreme.
  uint64_t index = 0;
  /// That bar's high for a peak, its low for a bottom.
  double price = 0.0;
  /// The bar whose band break confirmed the point; always after `index`.
  uint64_t confirmed_at = 0;
  bool is_bottom = false;

  friend bool operator==(const PbPoint&, const PbPoint&) = default;
};

/// Every per-bar member has the highs' length.
struct PbResult {
  /// In confirmation order; peaks and bottoms alternate, a peak first.
  std::vector<PbPoint> points;
  /// Latest peak and bottom price confirmed at or before bar i.
  IndicatorSeries last_peak;
  IndicatorSeries last_bottom;
  /// As of the end of bar i: true while the latest point is a bottom or there
  /// is none yet (waiting for a peak), false after a peak.
  std::vector<bool> wave_up;
  /// The three above as they stood before bar i was examined: element i is
  /// element i - 1 above; at bar 0 no levels and the wave up.
  IndicatorSeries last_peak_before;
  IndicatorSeries last_bottom_before;
  std::vector<bool> wave_up_before;
};

PbResult detect_peaks_bottoms(std::span<const double> highs, std::span<const double> lows,
                              const HlBandValues& band);

}  // namespace zu225_vavivavu::models::peaks_bottoms
