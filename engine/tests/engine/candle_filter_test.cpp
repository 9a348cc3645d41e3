/*
 * Runs evaluate_candle_filter over three fixed bars and checks the pass or fail it gives. The bar
 * looked at is the given bar minus bars_ago, and its high and low are compared with those of the
 * bar before it. The tests build up in steps: a missing earlier bar, a filter without flags,
 * single and joined flags, then an offset and a price that is no number. In all of them reverse
 * turns the verdict over, except where there is no earlier bar to compare with.
 */
#include "zu225_vavivavu/engine/candle_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using zu225_vavivavu::engine::candle_filter::CandleFilterDef;
using zu225_vavivavu::engine::candle_filter::evaluate_candle_filter;

// Bar 1 is higher than bar 0 at both extremes and closes below its open;
// bar 2 is a doji inside bar 1.
struct Bars {
  std::vector<double> high = {100, 105, 103};
  std::vector<double> low = {90, 95, 96};
  std::vector<double> open = {92, 104, 99};
  std::vector<double> close = {98, 97, 99};
};

// The default argument builds a new Bars for each call, so a test that alters prices passes its
// own copy and leaves the others unaffected.
bool judge(const CandleFilterDef& def, size_t bar, bool is_buy, const Bars& b = Bars{}) {
  return evaluate_candle_filter(def, b.high, b.low, b.open, b.close, bar, is_buy);
}

// With bars_ago 2, bar 2 looks at bar 0 and bar 1 would look before the start. Both pass although
// reverse is set, so this case has to be settled before the verdict is turned over and before the
// unsigned subtraction 1 - 2 can wrap.
TEST(CandleFilter, BarsWithoutABarBeforeThemPassEvenReversed) {
  CandleFilterDef def;
  def.bars_ago = 0;
  def.reverse = true;
  def.bullish = true;
  EXPECT_TRUE(judge(def, 0, true));
  def.bars_ago = 2;
  EXPECT_TRUE(judge(def, 2, true));
  EXPECT_TRUE(judge(def, 1, true));
}

TEST(CandleFilter, NoFlagPassesAndReversedFails) {
  CandleFilterDef def;
  def.bars_ago = 0;
  EXPECT_TRUE(judge(def, 1, true));
  def.reverse = true;
  EXPECT_FALSE(judge(def, 1, true));
}

TEST(CandleFilter, FlagsJoinedAndMirroredForDirectionAwareSells) {
  struct Case {
    const char* name;
    bool CandleFilterDef::*flag;
    size_t bar;
    bool buy_plain;      // buy (or sell without direction_aware)
    bool sell_mirrored;  // sell with direction_aware
  };
  const Case cases[] = {
      {"higher_high", &CandleFilterDef::higher_high, 1, true, false},
      {"lower_high", &CandleFilterDef::lower_high, 1, false, true},
      {"higher_low", &CandleFilterDef::higher_low, 1, true, false},
      {"lower_low", &CandleFilterDef::lower_low, 1, false, true},
      {"bullish", &CandleFilterDef::bullish, 1, false, true},
      {"bearish", &CandleFilterDef::bearish, 1, true, false},
      {"doji", &CandleFilterDef::doji, 2, true, true},
      {"doji (not)", &CandleFilterDef::doji, 1, false, false},
      // bar 2 against bar 1: lower high, higher low.
      {"lower_high at 2", &CandleFilterDef::lower_high, 2, true, false},
  };
  for (const Case& c : cases) {
    CandleFilterDef def;
    def.bars_ago = 0;
    def.*(c.flag) = true;
    EXPECT_EQ(judge(def, c.bar, true), c.buy_plain) << c.name;
    EXPECT_EQ(judge(def, c.bar, false), c.buy_plain) << c.name << " sell, not aware";
    def.direction_aware = true;
    EXPECT_EQ(judge(def, c.bar, false), c.sell_mirrored) << c.name << " sell, aware";
    EXPECT_EQ(judge(def, c.bar, true), c.buy_plain) << c.name << " buy, aware";
    // direction_aware is still set here, so the sell is first mirrored and then turned over. For
    // higher_high at bar 1 the mirrored sell asks for a lower high, 105 is not below 100, and the
    // false becomes true.
    def.reverse = true;
    EXPECT_EQ(judge(def, c.bar, false), !c.sell_mirrored) << c.name << " reversed";
  }
  // All set flags must hold; bullish with doji never can.
  CandleFilterDef both;
  both.bars_ago = 0;
  both.higher_high = true;
  both.bearish = true;
  EXPECT_TRUE(judge(both, 1, true));
  both.bullish = true;
  EXPECT_FALSE(judge(both, 1, true));
  // Bar 2 opens and closes at 99, so it is a doji but not bullish; bar 1 falls from 104 to 97 and
  // is neither.
  CandleFilterDef bull_doji;
  bull_doji.bars_ago = 0;
  bull_doji.bullish = bull_doji.doji = true;
  EXPECT_FALSE(judge(bull_doji, 2, true));
  EXPECT_FALSE(judge(bull_doji, 1, true));
}

TEST(CandleFilter, BarsAgoShiftsTheCheckedBarAndNanComparesFalse) {
  CandleFilterDef def;  // bars_ago 1
  def.higher_high = true;
  EXPECT_TRUE(judge(def, 2, true));   // bar 1 vs bar 0
  EXPECT_TRUE(judge(def, 1, true));   // bar 0 has no bar before it
  Bars gap;
  // The filter looks at bar 1, whose high of 105 becomes NaN. NaN > 100 is false, so the flag
  // fails, and reverse then makes it a pass.
  gap.high[1] = std::nan("");
  EXPECT_FALSE(judge(def, 2, true, gap));
  def.reverse = true;
  EXPECT_TRUE(judge(def, 2, true, gap));
}

}  // namespace
