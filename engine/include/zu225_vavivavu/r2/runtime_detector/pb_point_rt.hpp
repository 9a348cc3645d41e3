#pragma once
// The peak/bottom zig-zag alone: which point each confirmed parent
// confirms, without breakout signals.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_point_rt {

enum class PbPointKind : uint8_t { None = 0, Peak = 1, Bottom = 2 };

struct PbPointHit {
  uint64_t point_index = 0;
  double value = 0.0;
  /// The parent whose close confirmed the point.
  uint64_t confirming_index = 0;
  PbPointKind kind = PbPointKind::None;

  friend bool operator==(const PbPointHit&, const PbPointHit&) = default;
};

class PbPointRtState {
 public:
  /// A length of 0 is 1.
  explicit PbPointRtState(uint32_t length) : zz_(length) {}

  /// The point this parent confirms, if any.
  std::optional<PbPointHit> on_parent_close(uint64_t parent_index, double high, double low);

 private:
  pb_rt::PbZigZag zz_;
};

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_point_rt
