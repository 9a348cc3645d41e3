/*
 * Decides whether a past candle meets all the conditions switched on in a filter, optionally
 * mirrored for sells and finally inverted.
 */
#include "zu225_vavivavu/engine/candle_filter.hpp"

namespace zu225_vavivavu::engine::candle_filter {

bool evaluate_candle_filter(const CandleFilterDef& def, std::span<const double> highs,
                            std::span<const double> lows, std::span<const double> opens,
                            std::span<const double> closes, size_t bar_index, bool is_buy) {
  // The candle needs a predecessor at i - 1. With bar_index 3 and bars_ago 3, i would be 0, so the
  // filter passes, even when `reverse` is set.
  if (bar_index <= def.bars_ago) return true;
  const size_t i = bar_index - static_cast<size_t>(def.bars_ago);
  // A sell borrowing a buy condition swaps higher and lower of the same
  // extreme and bullish with bearish.
  const bool mirrored = def.direction_aware && !is_buy;
  const auto rises = [i, mirrored](std::span<const double> s) {
    // Strict both ways: equal values neither rise nor fall.
    return mirrored ? s[i - 1] > s[i] : s[i] > s[i - 1];
  };
  const auto falls = [i, mirrored](std::span<const double> s) {
    return mirrored ? s[i] > s[i - 1] : s[i - 1] > s[i];
  };
  const bool up_bar = mirrored ? opens[i] > closes[i] : closes[i] > opens[i];
  const bool down_bar = mirrored ? closes[i] > opens[i] : opens[i] > closes[i];
  // Unset conditions count as met, so a filter with none holds, and `reverse` makes it fail.
  const bool held = (!def.higher_high || rises(highs)) && (!def.lower_high || falls(highs)) &&
                    (!def.higher_low || rises(lows)) && (!def.lower_low || falls(lows)) &&
                    (!def.bullish || up_bar) && (!def.bearish || down_bar) &&
                    (!def.doji || opens[i] == closes[i]);
  return def.reverse ? !held : held;
}

}  // namespace zu225_vavivavu::engine::candle_filter
