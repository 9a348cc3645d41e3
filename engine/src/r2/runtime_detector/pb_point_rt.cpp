/*
 * Reports the peak or bottom that a parent's close confirms, with the confirming parent's index
 * beside the point's own.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_point_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_point_rt {

std::optional<PbPointHit> PbPointRtState::on_parent_close(uint64_t parent_index, double high,
                                                          double low) {
  // Judged against earlier parents only, so the append must come after.
  const auto point = zz_.detect(high, low);
  zz_.append(high, low);
  if (!point) return std::nullopt;
  return PbPointHit{point->first.index, point->first.value, parent_index,
                    point->second ? PbPointKind::Peak : PbPointKind::Bottom};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_point_rt
