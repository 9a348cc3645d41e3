/*
 * Drives one state with ticks and checks which breaks of the peak and bottom give entry signals,
 * and at what price. Nothing fires until the state is armed and holds both levels, and
 * begin_parent makes each side ready again.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_forming_entry_rt.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::pb_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;

TEST(PbFormingEntryRt, BreaksOfThePeakAndBottomOncePerParent) {
  PbFormingEntryRtState s;
  s.common.tick_size = 5;
  s.peak = 100;
  s.bottom = 90;
  EXPECT_TRUE(s.on_tick(120, 80, 95, 1).empty()) << "not armed";
  s.armed = true;
  s.bottom.reset();
  EXPECT_TRUE(s.on_tick(120, 80, 95, 1).empty()) << "one level missing";
  s.bottom = 90;

  s.common.begin_parent(3);
  EXPECT_TRUE(s.on_tick(100, 90, 95, 2).empty()) << "touching is not breaking";
  const FormingEntrySignals both = s.on_tick(103, 89, 95, 3);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].direction, R2Direction::Long);
  EXPECT_EQ(both[0].entry_price, 103);  // the high caps level + tick
  EXPECT_EQ(both[1].direction, R2Direction::Short);
  EXPECT_EQ(both[1].entry_price, 89);
  EXPECT_TRUE(both[0].has_simultaneous_break);
  EXPECT_TRUE(both[1].has_simultaneous_break);
  EXPECT_EQ(both[1].parent_index, 3u);
  // Both sides have fired in parent 3, so even a wider break stays silent until begin_parent.
  EXPECT_TRUE(s.on_tick(130, 70, 95, 4).empty());

  s.common.begin_parent(4);
  const FormingEntrySignals gap = s.on_tick(112, 101, 110, 5);
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0].entry_price, 110);  // opened above the peak
  EXPECT_FALSE(gap[0].has_simultaneous_break);
  // The long signal of this parent does not use up the short side.
  const FormingEntrySignals down = s.on_tick(95, 80, 92, 6);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].entry_price, 85);  // bottom - tick, above the low
}

}  // namespace
