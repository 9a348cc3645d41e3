/*
 * Finds alternating peaks and bottoms from parent highs and lows and signals when a parent breaks
 * the latest one. PbZigZag confirms a peak when a low falls below the ring's lowest, and a bottom
 * when a high rises above its highest. PbRtState copies the levels before it runs detect and
 * appends the parent last. Each side fires once until a new point of its kind re-arms it.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"

#include <limits>

namespace zu225_vavivavu::r2::runtime_detector::pb_rt {

using types::R2Direction;

// A length of 0 is raised to 1.
PbZigZag::PbZigZag(uint32_t length) { ring.length = length == 0 ? 1 : length; }

// Must be followed by append for the same bar, since the search below runs over the bars stored so
// far.
std::optional<std::pair<PbPoint, bool>> PbZigZag::detect(double high, double low) {
  const uint64_t i = highs.size();
  if (i == 0 || !ring.full()) return std::nullopt;
  if (seeking_peak) {
    if (!(low < ring.lowest())) return std::nullopt;
    const uint64_t from = last_bottom ? last_bottom->index + 1 : 0;
    PbPoint p{-std::numeric_limits<double>::infinity(), i - 1};
    for (uint64_t k = from; k < i; ++k) {
      // On equal highs the later bar wins: 10, 12, 12 at indices 3 to 5 gives a peak at index 5.
      if (highs[k] >= p.value) p = {highs[k], k};
    }
    last_peak = p;
    seeking_peak = false;
    return std::pair{p, true};
  }
  if (!(high > ring.highest())) return std::nullopt;
  const uint64_t from = last_peak ? last_peak->index + 1 : 0;
  PbPoint b{std::numeric_limits<double>::infinity(), i - 1};
  for (uint64_t k = from; k < i; ++k) {
    if (lows[k] <= b.value) b = {lows[k], k};
  }
  last_bottom = b;
  seeking_peak = true;
  return std::pair{b, false};
}

void PbZigZag::append(double high, double low) {
  highs.push_back(high);
  lows.push_back(low);
  ring.push(high, low);
}

PbRtState::PbRtState(uint32_t length, double tick_size)
    : zz_(length), tick_size_(tick_size > 0 ? tick_size : 1.0) {}

std::vector<types::RuntimeSignal> PbRtState::on_parent_close(uint64_t parent_index, double open,
                                                             double high, double low) {
  std::vector<types::RuntimeSignal> out;
  if (zz_.highs.empty()) {
    zz_.append(high, low);
    opens_.push_back(open);
    return out;
  }
  // The levels of this parent are the points confirmed before it.
  const std::optional<PbPoint> peak = zz_.last_peak;
  const std::optional<PbPoint> bottom = zz_.last_bottom;
  const bool seeking = zz_.seeking_peak;
  // The result is dropped; a point found here counts from the next parent on.
  zz_.detect(high, low);
  // Compares the state before this parent's detect, so a side is re-armed one parent after its new
  // point is confirmed, just when that point becomes its level.
  if (seeking != prev_seeking_peak_) {
    if (seeking) {
      short_fired_ = false;
    } else {
      long_fired_ = false;
    }
    prev_seeking_peak_ = seeking;
  }
  if (peak && bottom) {
    const bool long_breaks = high > peak->value && !long_fired_;
    const bool short_breaks = low < bottom->value && !short_fired_;
    const bool both = long_breaks && short_breaks;
    auto add = [&](R2Direction d, double price) {
      types::RuntimeSignal s;
      s.bar_index = parent_index;
      s.break_price = price;
      s.bar_high = high;
      s.bar_low = low;
      s.aux_price = price;
      s.direction = d;
      s.has_simultaneous_break = both;
      out.push_back(s);
    };
    if (long_breaks) {
      long_fired_ = true;
      add(R2Direction::Long, hl_band_rt::long_price_at(peak->value, open, tick_size_));
    }
    if (short_breaks) {
      short_fired_ = true;
      add(R2Direction::Short, hl_band_rt::short_price_at(bottom->value, open, tick_size_));
    }
  }
  zz_.append(high, low);
  opens_.push_back(open);
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_rt
