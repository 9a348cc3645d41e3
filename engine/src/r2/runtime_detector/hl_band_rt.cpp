/*
 * Keeps the highs and lows of the latest parent bars and reports when a closed parent breaks the
 * band they form. Each parent is judged against the bars before it and pushed only afterwards, so
 * a bar does not widen the band it is tested on. The side sought flips only with a signal, so long
 * and short signals alternate.
 */
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"

#include <algorithm>
#include <limits>

#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::hl_band_rt {

using types::R2Direction;

// An open already beyond the level is the price as it stands, unrounded. With level 100 and tick
// 5, open 110 gives 110, while open 100 gives 105.
double long_price_at(double level, double open, double tick) {
  return open > level ? open : ir_rt::round_to_tick(level + tick, tick);
}

double short_price_at(double level, double open, double tick) {
  return open < level ? open : ir_rt::round_to_tick(level - tick, tick);
}

double HighLowRing::highest() const {
  // An empty ring would return minus infinity, so both callers here ask full() first.
  double h = -std::numeric_limits<double>::infinity();
  for (const auto& b : bars) h = std::max(h, b.first);
  return h;
}

double HighLowRing::lowest() const {
  double l = std::numeric_limits<double>::infinity();
  for (const auto& b : bars) l = std::min(l, b.second);
  return l;
}

void HighLowRing::push(double high, double low) {
  bars.emplace_back(high, low);
  while (bars.size() > length) bars.pop_front();
}

HlBandRtState::HlBandRtState(uint32_t band_length, double tick_size)
    : tick_size_(tick_size > 0 ? tick_size : 1.0) {
  // With a length of 0, push() would drop each bar as soon as it was added.
  ring_.length = band_length == 0 ? 1 : band_length;
}

std::optional<types::RuntimeSignal> HlBandRtState::on_parent_close(uint64_t parent_index,
                                                                   double open, double high,
                                                                   double low) {
  std::optional<types::RuntimeSignal> out;
  if (ring_.full()) {
    const double band_high = ring_.highest();
    const double band_low = ring_.lowest();
    types::RuntimeSignal s;
    s.bar_index = parent_index;
    s.bar_high = high;
    s.bar_low = low;
    if (seek_short_ && low < band_low) {
      s.break_price = short_price_at(band_low, open, tick_size_);
      s.direction = R2Direction::Short;
      // The bar also passed the other edge; that is only flagged, not signalled.
      s.has_simultaneous_break = high > band_high;
      seek_short_ = false;
      out = s;
    } else if (!seek_short_ && high > band_high) {
      s.break_price = long_price_at(band_high, open, tick_size_);
      s.direction = R2Direction::Long;
      s.has_simultaneous_break = band_low > low;
      seek_short_ = true;
      out = s;
    }
  }
  ring_.push(high, low);
  return out;
}

std::optional<std::pair<double, double>> HlBandRtState::current_band() const {
  if (!ring_.full()) return std::nullopt;
  return std::pair{ring_.highest(), ring_.lowest()};
}

}  // namespace zu225_vavivavu::r2::runtime_detector::hl_band_rt
