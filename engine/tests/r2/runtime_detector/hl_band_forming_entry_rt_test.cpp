#include "zu225_vavivavu/r2/runtime_detector/hl_band_forming_entry_rt.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::hl_band_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;

TEST(HlBandFormingEntryRt, ArmsTheBandOnceFull) {
  HlBandFormingEntryRtState s(2, 1.0);
  EXPECT_FALSE(s.on_parent_boundary(0, 100, std::nullopt));
  EXPECT_FALSE(s.on_parent_boundary(1, 100, HlBandCompletedParent{0, 95, 100, 90}));
  EXPECT_FALSE(s.long_trigger);
  ASSERT_TRUE(s.on_parent_boundary(2, 100, HlBandCompletedParent{1, 96, 104.2, 92}));
  EXPECT_EQ(s.band_high, 104.2);
  EXPECT_EQ(s.band_low, 90);
  EXPECT_EQ(s.long_trigger, 105);  // 105.2 rounded to the tick
  EXPECT_EQ(s.short_trigger, 89);
  EXPECT_EQ(s.common.parent_index, 2u);

  // An open beyond the band is the trigger; the completed parent broke the
  // band low at its close.
  ASSERT_TRUE(s.on_parent_boundary(3, 88.4, HlBandCompletedParent{2, 100, 101, 85}));
  EXPECT_EQ(s.band_low, 85);
  EXPECT_EQ(s.short_trigger, 84);
  ASSERT_TRUE(s.last_signal);
  EXPECT_EQ(s.last_signal->direction, R2Direction::Short);
  ASSERT_TRUE(s.on_parent_boundary(4, 80.6, HlBandCompletedParent{3, 88, 90, 86}));
  EXPECT_EQ(s.short_trigger, 81);  // the open, rounded
  EXPECT_FALSE(s.last_signal);
}

TEST(HlBandFormingEntryRt, ArmsOnlyTheSideTheBandSeeksNext) {
  HlBandFormingEntryRtState s(2, 1.0);
  s.on_parent_boundary(0, 100, std::nullopt);
  s.on_parent_boundary(1, 100, HlBandCompletedParent{0, 100, 100, 100});
  EXPECT_FALSE(s.armed_side);
  // The first break looked for is one below the band; a parent closing
  // above it leaves that so.
  s.on_parent_boundary(2, 100, HlBandCompletedParent{1, 100, 100, 100});
  EXPECT_EQ(s.armed_side, R2Direction::Short);
  s.on_parent_boundary(3, 100, HlBandCompletedParent{2, 100, 110, 100});
  EXPECT_FALSE(s.last_signal);
  EXPECT_EQ(s.armed_side, R2Direction::Short);
  // A parent breaking both sides signals the side sought and turns it.
  s.on_parent_boundary(4, 100, HlBandCompletedParent{3, 100, 120, 90});
  ASSERT_TRUE(s.last_signal);
  EXPECT_EQ(s.last_signal->direction, R2Direction::Short);
  EXPECT_EQ(s.armed_side, R2Direction::Long);
  s.on_parent_boundary(5, 100, HlBandCompletedParent{4, 100, 121, 95});
  ASSERT_TRUE(s.last_signal);
  EXPECT_EQ(s.last_signal->direction, R2Direction::Long);
  EXPECT_EQ(s.armed_side, R2Direction::Short);
}

}  // namespace
