/*
 * Signals breaks of the previous parent's high or low once the current parent has closed. Each
 * call compares the new bar with the four stored prices, then stores its own for the next call, so
 * calls must come in bar order and the first one returns nothing.
 */
#include "zu225_vavivavu/r2/runtime_detector/candle_break_rt.hpp"

#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::candle_break_rt {

using types::R2Direction;

std::vector<types::RuntimeSignal> CandleBreakRtState::on_parent_close(uint64_t parent_index,
                                                                      double open, double high,
                                                                      double low, double close) {
  std::vector<types::RuntimeSignal> out;
  if (prev_open && prev_high && prev_low && prev_close) {
    const double O = *prev_open, H = *prev_high, L = *prev_low, C = *prev_close;
    // Strict comparison: a bar that only equals the old high or low breaks nothing.
    const bool up = high > H;
    const bool down = low < L;
    const bool bullish = C > O;
    const bool bearish = O > C;
    const bool doji = C == O;
    const double h_side = hl_band_rt::long_price_at(H, open, tick_size);
    const double l_side = hl_band_rt::short_price_at(L, open, tick_size);
    auto add = [&](R2Direction d, double price, bool both) {
      types::RuntimeSignal s;
      s.bar_index = parent_index;
      s.break_price = price;
      s.bar_high = high;
      s.bar_low = low;
      s.direction = d;
      s.has_simultaneous_break = both;
      out.push_back(s);
    };
    // Mode 1 lets the previous bar's colour pick one side. After a bullish bar of 95 to 110, a bar
    // reaching 94 and 112 gives just a short, or just a long when reversed, and the simultaneous
    // flag stays false. A counted doji allows both sides and ignores reverse.
    if (mode == 1) {
      if (bullish) {
        if (!reverse && down) add(R2Direction::Short, l_side, false);
        if (reverse && up) add(R2Direction::Long, h_side, false);
      } else if (bearish) {
        if (!reverse && up) add(R2Direction::Long, h_side, false);
        if (reverse && down) add(R2Direction::Short, l_side, false);
      } else if (doji && include_doji) {
        const bool both = up && down;
        if (up) add(R2Direction::Long, h_side, both);
        if (down) add(R2Direction::Short, l_side, both);
      }
    } else if (mode == 2 && (!doji || include_doji)) {
      const bool both = up && down;
      if (!reverse) {
        if (up) add(R2Direction::Long, h_side, both);
        if (down) add(R2Direction::Short, l_side, both);
      } else {
        // Reversing swaps the direction but keeps the price of the side that broke.
        if (down) add(R2Direction::Long, l_side, both);
        if (up) add(R2Direction::Short, h_side, both);
      }
    }
  }
  prev_open = open;
  prev_high = high;
  prev_low = low;
  prev_close = close;
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::candle_break_rt
