#pragma once
// Peaks and bottoms confirmed at the second that breaks the window of the
// last N completed parents, instead of at a parent's close.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_tick_rt {

enum class TickPbKind : uint8_t { Peak, Bottom };

struct TickPbPoint {
  /// Position of the point's parent among the parents pushed, from 0.
  uint64_t point_index = 0;
  /// That parent's time as pushed.
  int64_t point_time = 0;
  double value = 0.0;
  int64_t tick_time = 0;
  /// The window's lowest low (a peak) or highest high (a bottom) the tick broke.
  double broken_level = 0.0;
  TickPbKind kind = TickPbKind::Peak;

  friend bool operator==(const TickPbPoint&, const TickPbPoint&) = default;
};

class PbTickRtState {
 public:
  /// A length of 0 is 1.
  explicit PbTickRtState(uint32_t length);

  /// One completed parent.
  void on_parent_close(double high, double low, int64_t time);
  /// The point this second confirms, if any; at most one per parent.
  std::optional<TickPbPoint> on_tick(uint64_t parent_index, double high, double low,
                                     int64_t tick_time);

  bool seeking_peak() const { return seeking_peak_; }

 private:
  hl_band_rt::HighLowRing ring_;
  std::vector<double> highs_;
  std::vector<double> lows_;
  std::vector<int64_t> times_;
  /// The window's extremes, kept as parents come so a tick reads them.
  double ring_high_ = 0.0;
  double ring_low_ = 0.0;
  std::optional<uint64_t> last_peak_;
  std::optional<uint64_t> last_bottom_;
  std::optional<uint64_t> tick_parent_;
  bool seeking_peak_ = true;
  bool confirmed_in_parent_ = false;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_tick_rt
