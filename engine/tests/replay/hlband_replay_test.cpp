#include "zu225_vavivavu/replay/hlband_replay.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::replay::hlband_replay;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::types::R2Direction;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

OhlcBar bar(int64_t open, int64_t high, int64_t low) {
  return synthetic::make_bar(DateTime{{2024, 11, 6}, 0, 0, 0}, open, high, low, open);
}

// A detector of length 2 whose band is 38000 to 38200.
HlBandReplayDetector banded() {
  HlBandReplayDetector d = HlBandReplayDetector::make(2, 5);
  EXPECT_FALSE(d.push_parent_bar(bar(38100, 38200, 38050), 0));
  EXPECT_FALSE(d.push_parent_bar(bar(38100, 38150, 38000), 1));
  EXPECT_EQ(d.upper, 38200.0);
  EXPECT_EQ(d.lower, 38000.0);
  return d;
}

TEST(HlBandReplayDetector, FirstTestAtBarNPlusOneAgainstTheBarsBefore) {
  HlBandReplayDetector d = HlBandReplayDetector::make(3, 5);
  EXPECT_FALSE(d.push_parent_bar(bar(100, 110, 90), 0));
  EXPECT_FALSE(d.push_parent_bar(bar(100, 120, 95), 1));
  EXPECT_FALSE(d.push_parent_bar(bar(100, 115, 92), 2));
  EXPECT_FALSE(d.prev_lower);
  // Bar 4 is tested on bars 1 to 3 (low 90): 91 is no break.
  EXPECT_FALSE(d.push_parent_bar(bar(100, 105, 91), 3));
  EXPECT_EQ(d.prev_lower, 90.0);
  // Bar 5 on bars 2 to 4 (low 91): 90 breaks it.
  const auto s = d.push_parent_bar(bar(100, 105, 90), 4);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direction, R2Direction::Short);
  EXPECT_EQ(s->bar_index, 4u);
  EXPECT_EQ(s->break_price, 85.0);
}

TEST(HlBandReplayDetector, SeeksAShortFirstThenAlternates) {
  HlBandReplayDetector d = banded();
  // A break above is ignored while a short is sought.
  EXPECT_FALSE(d.push_parent_bar(bar(38100, 38300, 38100), 2));
  EXPECT_TRUE(d.seek_short);
  // Band now 38000..38300 (bars 1 and 2): break below.
  const auto s = d.push_parent_bar(bar(38050, 38100, 37990), 3);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direction, R2Direction::Short);
  EXPECT_FALSE(d.seek_short);
  // Band of bars 2 and 3: 37990..38300; above it by the upper plus a tick.
  const auto l = d.push_parent_bar(bar(38200, 38310, 38150), 4);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->direction, R2Direction::Long);
  EXPECT_EQ(l->break_price, 38305.0);
  EXPECT_FALSE(l->has_simultaneous_break);
  EXPECT_TRUE(d.seek_short);
  // Band of bars 3 and 4: 37990..38310; another break above gives nothing.
  EXPECT_FALSE(d.push_parent_bar(bar(38320, 38400, 38320), 5));
}

TEST(HlBandReplayDetector, LongOpenedAboveTheBandFillsAtTheOpen) {
  HlBandReplayDetector d = banded();
  ASSERT_TRUE(d.push_parent_bar(bar(38050, 38100, 37990), 2));  // the short first
  // Band of bars 1 and 2: 37990..38150.
  const auto l = d.push_parent_bar(bar(38160, 38170, 37980), 3);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->direction, R2Direction::Long);
  EXPECT_EQ(l->break_price, 38160.0);
  EXPECT_TRUE(l->has_simultaneous_break);
}

TEST(HlBandReplayDetector, ShortPriceOpenAndSimultaneousBreak) {
  struct Case {
    int64_t open, high, low;
    std::optional<double> price;
    bool simultaneous;
  };
  const Case cases[] = {
      {38100, 38150, 37950, 37995.0, false},  // one tick below the band
      {37980, 38150, 37950, 37980.0, false},  // opened below it: the open
      {38100, 38250, 37950, 37995.0, true},   // broke the upper too
      {38100, 38150, 38000, std::nullopt, false},  // a low at the band is no break
      {37982, 38150, 37950, 37980.0, false},  // an open off the grid is rounded
      {37983, 38150, 37950, 37985.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    HlBandReplayDetector d = banded();
    const auto s = d.push_parent_bar(bar(c.open, c.high, c.low), 2);
    ASSERT_EQ(s.has_value(), c.price.has_value());
    if (!s) continue;
    EXPECT_EQ(s->break_price, *c.price);
    EXPECT_EQ(s->has_simultaneous_break, c.simultaneous);
    EXPECT_EQ(s->bar_high, static_cast<double>(c.high));
    EXPECT_EQ(s->bar_low, static_cast<double>(c.low));
    EXPECT_EQ(s->aux_price, 0.0);
  }
}

TEST(HlBandReplayDetector, HalfTicksRoundAwayFromZero) {
  HlBandReplayDetector d = HlBandReplayDetector::make(1, 5);
  OhlcBar first = bar(100, 110, 100);
  EXPECT_FALSE(d.push_parent_bar(first, 0));
  OhlcBar gap = bar(0, 105, 90);
  gap.open = *zu225_vavivavu::platform::decimal::from_double(97.5);
  const auto s = d.push_parent_bar(gap, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->break_price, 100.0);
}

}  // namespace
