/*
 * Finds breakouts of a rolling high/low band, one parent bar per call. push_parent_bar compares
 * the bar with the band as it stood before that bar was added, and seek_short makes the directions
 * alternate: a short signal is followed by the search for a long one and the other way round. Bars
 * must come in time order, since the deques drop the oldest entry first.
 */
#include "zu225_vavivavu/replay/hlband_replay.hpp"

#include <algorithm>

#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::replay::hlband_replay {

using platform::decimal::to_f64_or_zero;
using runtime::replay_values::R2Direction;

HlBandReplayDetector HlBandReplayDetector::make(uint64_t length, double tick_size) {
  HlBandReplayDetector d;
  d.length = length;
  d.tick_size = tick_size;
  return d;
}

std::optional<HlBandReplaySignal> HlBandReplayDetector::push_parent_bar(const OhlcBar& bar,
                                                                       uint64_t parent_index) {
  const double high = to_f64_or_zero(bar.high);
  const double low = to_f64_or_zero(bar.low);
  const double open = to_f64_or_zero(bar.open);

  prev_upper = upper;
  prev_lower = lower;
  highs.push_back(high);
  lows.push_back(low);
  if (highs.size() > length) {
    highs.pop_front();
    lows.pop_front();
  }
  // With length 3 the third bar gives the first band and the fourth is the first that can signal;
  // a length of 0 never gives a band.
  if (highs.size() == length && length > 0) {
    upper = *std::max_element(highs.begin(), highs.end());
    lower = *std::min_element(lows.begin(), lows.end());
  } else {
    upper.reset();
    lower.reset();
  }
  if (!prev_upper || !prev_lower) return std::nullopt;

  HlBandReplaySignal s;
  s.bar_index = parent_index;
  s.bar_high = high;
  s.bar_low = low;
  s.aux_price = 0.0;
  if (seek_short) {
    if (!(low < *prev_lower)) return std::nullopt;
    // A bar that opens beyond the band takes its open as the price: with a lower band of 100 and a
    // tick of 5, an open of 98 gives 98 and an open of 102 gives 95, before rounding.
    const double price = open < *prev_lower ? open : *prev_lower - tick_size;
    s.break_price = engine::signal::round_to_tick(price, tick_size);
    s.direction = R2Direction::Short;
    s.has_simultaneous_break = high > *prev_upper;
    seek_short = false;
  } else {
    if (!(high > *prev_upper)) return std::nullopt;
    const double price = open > *prev_upper ? open : *prev_upper + tick_size;
    s.break_price = engine::signal::round_to_tick(price, tick_size);
    s.direction = R2Direction::Long;
    s.has_simultaneous_break = low < *prev_lower;
    seek_short = true;
  }
  return s;
}

}  // namespace zu225_vavivavu::replay::hlband_replay
