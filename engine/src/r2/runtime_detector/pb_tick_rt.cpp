/*
 * Confirms peaks and bottoms on ticks, using the highs and lows of closed parents. A tick below
 * the cached ring low confirms a peak, one above the ring high a bottom, and the search then turns
 * to the other kind. The point itself is a closed parent, not the one the tick belongs to.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_tick_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_tick_rt {

PbTickRtState::PbTickRtState(uint32_t length) { ring_.length = length == 0 ? 1 : length; }

void PbTickRtState::on_parent_close(double high, double low, int64_t time) {
  highs_.push_back(high);
  lows_.push_back(low);
  times_.push_back(time);
  ring_.push(high, low);
  ring_high_ = ring_.highest();
  ring_low_ = ring_.lowest();
}

std::optional<TickPbPoint> PbTickRtState::on_tick(uint64_t parent_index, double high, double low,
                                                  int64_t tick_time) {
  // At most one point is confirmed per parent; a new parent index lifts the block.
  if (tick_parent_ != parent_index) {
    tick_parent_ = parent_index;
    confirmed_in_parent_ = false;
  }
  if (confirmed_in_parent_ || !ring_.full()) return std::nullopt;
  const uint64_t n = highs_.size();
  if (seeking_peak_) {
    if (!(low < ring_low_)) return std::nullopt;
    uint64_t best = last_bottom_ ? *last_bottom_ + 1 : 0;
    // No parent has closed since the last bottom, as when it sits at index 4 of 5, so there is
    // nothing to choose from.
    if (best >= n) return std::nullopt;
    for (uint64_t k = best; k < n; ++k) {
      if (highs_[k] >= highs_[best]) best = k;
    }
    last_peak_ = best;
    seeking_peak_ = false;
    confirmed_in_parent_ = true;
    return TickPbPoint{best, times_[best], highs_[best], tick_time, ring_low_, TickPbKind::Peak};
  }
  if (!(high > ring_high_)) return std::nullopt;
  uint64_t best = last_peak_ ? *last_peak_ + 1 : 0;
  if (best >= n) return std::nullopt;
  for (uint64_t k = best; k < n; ++k) {
    if (lows_[k] <= lows_[best]) best = k;
  }
  last_bottom_ = best;
  seeking_peak_ = true;
  confirmed_in_parent_ = true;
  return TickPbPoint{best, times_[best], lows_[best], tick_time, ring_high_, TickPbKind::Bottom};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_tick_rt
