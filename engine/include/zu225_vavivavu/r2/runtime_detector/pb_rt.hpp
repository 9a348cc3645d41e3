#pragma once
// Peaks and bottoms confirmed parent by parent (a zig-zag over the last N
// parents), and the breakouts of the last peak and bottom.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_rt {

/// A confirmed peak or bottom and the parent it lies on.
struct PbPoint {
  double value = 0.0;
  uint64_t index = 0;

  friend bool operator==(const PbPoint&, const PbPoint&) = default;
};

/// The zig-zag shared by the peak/bottom detectors. While seeking a peak, a
/// parent whose low is below the lowest low of the previous N confirms the
/// highest high since the last bottom as the peak (the later parent on a
/// tie); while seeking a bottom, a parent whose high is above their highest
/// high confirms the lowest low since the last peak.
struct PbZigZag {
  std::optional<PbPoint> last_peak{};
  std::optional<PbPoint> last_bottom{};
  hl_band_rt::HighLowRing ring{};
  std::vector<double> highs{};
  std::vector<double> lows{};
  bool seeking_peak = true;

  /// A length of 0 is 1.
  explicit PbZigZag(uint32_t length);
  /// The point the parent confirms, if any (true for a peak); the parent is
  /// not yet added.
  std::optional<std::pair<PbPoint, bool>> detect(double high, double low);
  /// Adds the parent to the history and the ring.
  void append(double high, double low);
};

class PbRtState {
 public:
  /// A length of 0 is 1, a tick of 0 or below is 1.
  PbRtState(uint32_t length, double tick_size);

  /// Breaks of the peak and bottom confirmed before this parent, each side
  /// once until a new point of the other kind re-arms it; both at once give
  /// two signals, the long first.
  std::vector<types::RuntimeSignal> on_parent_close(uint64_t parent_index, double open,
                                                    double high, double low);

  const std::optional<PbPoint>& last_peak() const { return zz_.last_peak; }
  const std::optional<PbPoint>& last_bottom() const { return zz_.last_bottom; }

 private:
  PbZigZag zz_;
  std::vector<double> opens_;
  double tick_size_ = 1.0;
  bool prev_seeking_peak_ = true;
  bool long_fired_ = false;
  bool short_fired_ = false;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_rt
