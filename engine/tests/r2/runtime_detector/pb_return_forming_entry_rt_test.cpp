#include "zu225_vavivavu/r2/runtime_detector/pb_return_forming_entry_rt.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::pb_return_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;

TEST(PbReturnFormingEntryRt, ReturnBelowTheLastPeak) {
  PbReturnFormingEntryRtState s(1, 1, 5, 5, 0);
  s.on_parent_boundary(0, std::nullopt, {});
  s.on_parent_boundary(1, PbReturnCompletedParent{0, 95, 100, 90, 95}, {});
  s.on_parent_boundary(2, PbReturnCompletedParent{1, 95, 105, 95, 100}, {});
  EXPECT_FALSE(s.watch().upper);
  // The low below the last parent's confirms the peak of 105.
  s.on_parent_boundary(3, PbReturnCompletedParent{2, 100, 102, 85, 90}, {});
  EXPECT_EQ(s.watch().upper, 105);
  EXPECT_FALSE(s.watch().lower);
  // A close above the peak confirms the breakout; the high confirms the bottom of 85.
  s.on_parent_boundary(4, PbReturnCompletedParent{3, 101, 108, 100, 107}, {});
  EXPECT_EQ(s.watch().lower, 85);
  ASSERT_EQ(s.watch().short_level, 100);
  EXPECT_TRUE(s.on_tick(106, 101, 105, 1).empty());
  const FormingEntrySignals got = s.on_tick(104, 99, 103, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FormingEntrySignal{99, 2, 4, R2Direction::Short, false}));
}

}  // namespace
