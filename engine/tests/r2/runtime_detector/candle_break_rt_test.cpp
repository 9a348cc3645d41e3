/*
 * Checks a detector that judges breaks only when a parent closes, by comparing that parent with
 * the one before it. The first on_parent_close has nothing to compare with and merely stores the
 * candle; the second reports signals at the stored high plus a tick or low minus a tick, then
 * becomes the stored candle itself. Mode, reverse and the doji setting decide which sides count
 * and which direction they give.
 */
#include "zu225_vavivavu/r2/runtime_detector/candle_break_rt.hpp"

#include <gtest/gtest.h>

#include "detector_cases.hpp"

namespace {

using namespace detector_cases;
using zu225_vavivavu::r2::runtime_detector::candle_break_rt::CandleBreakRtState;

// The previous parents: bullish, bearish and doji, each H 110 L 90.
constexpr Parent kBull{0, 95, 110, 90, 105};
constexpr Parent kBear{0, 105, 110, 90, 95};
constexpr Parent kDoji{0, 100, 110, 90, 100};
// The parents that follow: above only, below only, both, below with a gap.
constexpr Parent kUp{1, 100, 115, 95, 112};
constexpr Parent kDown{1, 100, 105, 85, 88};
constexpr Parent kBoth{1, 100, 115, 85, 100};
constexpr Parent kGapDown{1, 80, 84, 78, 82};

TEST(CandleBreakRt, SignalsPerModeAndCandle) {
  struct Case {
    const char* name;
    uint8_t mode;
    bool reverse;
    bool doji;
    Parent prev;
    Parent next;
    std::vector<Seen> expected;
  };
  // With H 110, L 90 and a tick of 5, breaks are priced at 115 and 85, or at the open after a gap,
  // as in 80 for the parent that opens below 85. Only the sides in play count as simultaneous: the
  // reversed bearish case in mode 1 crosses both levels, yet its single short is not flagged.
  const std::vector<Case> cases = {
      {"mode 1 bullish: a break up reports nothing", 1, false, false, kBull, kUp, {}},
      {"mode 1 bullish: a break down shorts", 1, false, false, kBull, kDown, {{1, S, 85, false}}},
      {"mode 1 bullish reversed: a break up longs", 1, true, false, kBull, kUp, {{1, L, 115, false}}},
      {"mode 1 bearish: a break up longs", 1, false, false, kBear, kUp, {{1, L, 115, false}}},
      {"mode 1 bearish reversed: a break down shorts", 1, true, false, kBear, kBoth,
       {{1, S, 85, false}}},
      {"mode 1 doji without dojis", 1, false, false, kDoji, kBoth, {}},
      {"mode 1 doji arms both sides", 1, true, true, kDoji, kBoth,
       {{1, L, 115, true}, {1, S, 85, true}}},
      {"mode 2 both sides", 2, false, false, kBull, kBoth, {{1, L, 115, true}, {1, S, 85, true}}},
      {"mode 2 reversed, the low only: a long one tick below it", 2, true, false, kBull, kDown,
       {{1, L, 85, false}}},
      {"mode 2 reversed, a gap below the low: a long at the open", 2, true, false, kBull, kGapDown,
       {{1, L, 80, false}}},
      {"mode 2 reversed, both sides", 2, true, false, kBear, kBoth,
       {{1, L, 85, true}, {1, S, 115, true}}},
      {"mode 2 doji without dojis", 2, false, false, kDoji, kBoth, {}},
      {"mode 3 reports nothing", 3, false, true, kBull, kBoth, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandleBreakRtState s;
    s.tick_size = 5;
    s.mode = c.mode;
    s.reverse = c.reverse;
    s.include_doji = c.doji;
    // The fields are set before the first close, so both parents are judged under the same
    // settings. No signal can come from this call because there is no earlier candle to break.
    EXPECT_TRUE(s.on_parent_close(0, c.prev.open, c.prev.high, c.prev.low, c.prev.close).empty());
    std::vector<Seen> got;
    for (const auto& sig : s.on_parent_close(1, c.next.open, c.next.high, c.next.low, c.next.close)) {
      EXPECT_EQ(sig.bar_high, c.next.high);
      EXPECT_EQ(sig.bar_low, c.next.low);
      got.push_back(seen(sig));
    }
    EXPECT_EQ(got, c.expected);
    // The state must roll forward even when nothing was reported, or the next parent would be
    // measured against a stale candle.
    EXPECT_EQ(s.prev_close, c.next.close);
  }
}

}  // namespace
