/*
 * Checks how a completed parent candle arms up to two break slots and how ticks of the forming
 * parent turn them into entries. on_parent_boundary takes the candle just completed: it ages the
 * slots, drops spent ones and arms new ones. on_tick then takes a high, a low and an opening price
 * and returns the entries they reach. The order matters, because a tick is judged against the
 * slots the last boundary left.
 */
#include "zu225_vavivavu/r2/runtime_detector/candle_break_forming_entry_rt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::candle_break_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;
using Side = CandleBreakSlot::Side;

constexpr CandleBreakCompletedParent kBearish{105, 110, 90, 95};
constexpr CandleBreakCompletedParent kBullish{95, 110, 90, 105};
constexpr CandleBreakCompletedParent kDoji{100, 110, 90, 100};

TEST(CandleBreakFormingEntryRt, ModeOneArmsBySideOfTheCandle) {
  struct Case {
    CandleBreakCompletedParent candle;
    bool include_doji;
    bool reverse;
    bool slot1;
    bool slot2;
  };
  // A bearish candle arms slot 1 above its high and a bullish one slot 2 below its low; reverse
  // swaps the two. A doji has no side to swap, so with include_doji both slots arm whatever
  // reverse says.
  const std::vector<Case> cases = {
      {kBearish, false, false, true, false}, {kBullish, false, false, false, true},
      {kBearish, false, true, false, true},  {kBullish, false, true, true, false},
      {kDoji, false, false, false, false},   {kDoji, true, false, true, true},
      {kDoji, true, true, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    CandleBreakFormingEntryRtState s(5, 1, cases[i].include_doji, cases[i].reverse);
    s.on_parent_boundary(1, cases[i].candle);
    EXPECT_EQ(s.slot1().side.has_value(), cases[i].slot1) << i;
    EXPECT_EQ(s.slot2().side.has_value(), cases[i].slot2) << i;
    if (cases[i].slot1) {
      EXPECT_EQ(s.slot1(), (CandleBreakSlot{110, 90, 1, Side::Up})) << i;
    }
    if (cases[i].slot2) {
      EXPECT_EQ(s.slot2(), (CandleBreakSlot{90, 110, 1, Side::Down})) << i;
    }
  }
}

TEST(CandleBreakFormingEntryRt, ArmedSlotExpiresAfterItsValidBars) {
  auto s = CandleBreakFormingEntryRtState::new_with_valid_bars(5, 1, false, false, 3, false);
  s.on_parent_boundary(1, kBearish);
  ASSERT_TRUE(s.slot1().side);
  s.on_parent_boundary(2, kBullish);
  EXPECT_EQ(s.slot1().remaining, 2u);
  s.on_parent_boundary(3, kBullish);
  EXPECT_EQ(s.slot1().remaining, 1u);
  // The break would fill at 110 + 5 = 115, but the tick's high is 111, which caps the price.
  const FormingEntrySignals in_time = s.on_tick(111, 100, 108, 1);
  ASSERT_EQ(in_time.size(), 1u);
  EXPECT_EQ(in_time[0].entry_price, 111);
  // Fired: gone at the next boundary even with validity left; the
  // untouched slot 2 of the last bullish candle stays.
  s.on_parent_boundary(4, std::nullopt);
  EXPECT_FALSE(s.slot1().side);
  EXPECT_TRUE(s.slot2().side);

  auto idle = CandleBreakFormingEntryRtState::new_with_valid_bars(5, 1, false, false, 3, false);
  idle.on_parent_boundary(1, kBearish);
  idle.on_parent_boundary(2, std::nullopt);
  idle.on_parent_boundary(3, std::nullopt);
  EXPECT_TRUE(idle.slot1().side);
  // Armed with 3 bars at the first boundary, the slot counts 2, then 1, and is gone at the fourth,
  // so even a high of 200 finds nothing to break.
  idle.on_parent_boundary(4, std::nullopt);
  EXPECT_FALSE(idle.slot1().side);
  EXPECT_TRUE(idle.on_tick(200, 100, 150, 1).empty());
}

TEST(CandleBreakFormingEntryRt, AnchorUpdateKeepsTheLowerAnchor) {
  auto s = CandleBreakFormingEntryRtState::new_with_valid_bars(5, 1, false, false, 5, true);
  s.on_parent_boundary(1, kBearish);
  s.on_parent_boundary(2, CandleBreakCompletedParent{104, 108, 95, 100});  // low above 90
  // The low of 95 leaves the older anchor of 90 in place, so the new candle does not re-arm the
  // slot, which still ages from 5 to 4.
  EXPECT_EQ(s.slot1().level, 110);
  EXPECT_EQ(s.slot1().remaining, 4u);
  s.on_parent_boundary(3, CandleBreakCompletedParent{104, 108, 85, 100});  // low below 90
  EXPECT_EQ(s.slot1(), (CandleBreakSlot{108, 85, 5, Side::Up}));

  // With anchor update off, the newest bearish candle replaces the slot although its low is the
  // higher one.
  auto plain = CandleBreakFormingEntryRtState::new_with_valid_bars(5, 1, false, false, 5, false);
  plain.on_parent_boundary(1, kBearish);
  plain.on_parent_boundary(2, CandleBreakCompletedParent{104, 108, 95, 100});
  EXPECT_EQ(plain.slot1().level, 108);
}

TEST(CandleBreakFormingEntryRt, ModeTwoWithReverseFadesTheBreak) {
  CandleBreakFormingEntryRtState s(5, 2, false, true);
  s.on_parent_boundary(1, kBullish);
  const FormingEntrySignals fall = s.on_tick(100, 88, 92, 1);
  ASSERT_EQ(fall.size(), 1u);
  EXPECT_EQ(fall[0].direction, R2Direction::Long);
  EXPECT_EQ(fall[0].entry_price, 88);  // the low caps L - tick
  // The long taken on the low side did not use up the slot at the high, so a later tick of the
  // same parent can still fire it.
  const FormingEntrySignals rise = s.on_tick(120, 100, 112, 2);
  ASSERT_EQ(rise.size(), 1u);
  EXPECT_EQ(rise[0].direction, R2Direction::Short);
  EXPECT_EQ(rise[0].entry_price, 112);  // opened above H

  CandleBreakFormingEntryRtState plain(5, 2, false, false);
  plain.on_parent_boundary(1, kBearish);
  // One tick spans both levels: the long fills at 110 + 5 and the short at 90 - 5, long first,
  // each marked as simultaneous.
  const FormingEntrySignals both = plain.on_tick(120, 80, 100, 1);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].direction, R2Direction::Long);
  EXPECT_EQ(both[0].entry_price, 115);
  EXPECT_EQ(both[1].entry_price, 85);
  EXPECT_TRUE(both[0].has_simultaneous_break);
  EXPECT_TRUE(both[1].has_simultaneous_break);

  plain.on_parent_boundary(2, kDoji);  // a doji arms nothing without include doji
  EXPECT_FALSE(plain.slot1().side);
  EXPECT_FALSE(plain.slot2().side);
}

}  // namespace
