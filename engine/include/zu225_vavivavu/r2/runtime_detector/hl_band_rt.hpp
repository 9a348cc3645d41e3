#pragma once
// HL-band breakouts judged at each confirmed parent: a break below the band
// of the previous N parents, then one above it, alternately, the first a
// break below.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::hl_band_rt {

/// The entry price beyond an upper level: the open when it is above the
/// level, else one tick above it rounded to the tick.
double long_price_at(double level, double open, double tick);
/// The entry price beyond a lower level: the open when it is below the
/// level, else one tick below it rounded to the tick.
double short_price_at(double level, double open, double tick);

/// The last `length` parents' (high, low), oldest first.
struct HighLowRing {
  std::deque<std::pair<double, double>> bars;
  uint64_t length = 1;

  bool full() const { return bars.size() >= length; }
  double highest() const;
  double lowest() const;
  void push(double high, double low);
};

class HlBandRtState {
 public:
  /// A length of 0 is 1, a tick of 0 or below is 1.
  HlBandRtState(uint32_t band_length, double tick_size);

  /// The parent's break of the band of the parents before it, if it is the
  /// side looked for; then the parent joins the band.
  std::optional<types::RuntimeSignal> on_parent_close(uint64_t parent_index, double open,
                                                      double high, double low);
  /// (highest high, lowest low) once the band holds its length of parents.
  std::optional<std::pair<double, double>> current_band() const;
  /// True while the next break looked for is one below the band.
  bool seeks_short() const { return seek_short_; }

 private:
  HighLowRing ring_;
  double tick_size_ = 1.0;
  bool seek_short_ = true;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::hl_band_rt
