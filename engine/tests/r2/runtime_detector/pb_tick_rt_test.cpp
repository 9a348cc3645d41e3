/*
 * Checks that a tick confirms a peak by breaking the lowest low of the last two closed parents,
 * and a bottom by breaking their highest high, in turn.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_tick_rt.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::pb_tick_rt;

TEST(PbTickRt, PointsConfirmedByTheSecondThatBreaksTheWindow) {
  PbTickRtState s(2);
  s.on_parent_close(100, 90, 1000);
  EXPECT_FALSE(s.on_tick(1, 120, 50, 1001)) << "window not full";
  s.on_parent_close(105, 95, 1005);
  EXPECT_FALSE(s.on_tick(2, 104, 90, 1006)) << "the lowest low touched, not broken";
  const auto peak = s.on_tick(2, 104, 89, 1007);
  ASSERT_TRUE(peak);
  // The level recorded is the broken low, min(90, 95) = 90, not the tick's 89.
  EXPECT_EQ(*peak, (TickPbPoint{1, 1005, 105, 1007, 90, TickPbKind::Peak}));
  EXPECT_FALSE(s.on_tick(2, 200, 10, 1008)) << "one point per parent";

  s.on_parent_close(104, 88, 1010);
  s.on_parent_close(103, 88, 1015);
  EXPECT_FALSE(s.on_tick(4, 104, 80, 1016)) << "seeking a bottom now";
  // 104.5 passes the window's highest high, max(104, 103) = 104.
  const auto bottom = s.on_tick(4, 104.5, 87, 1017);
  ASSERT_TRUE(bottom);
  // Equal lows: the later parent.
  EXPECT_EQ(*bottom, (TickPbPoint{3, 1015, 88, 1017, 104, TickPbKind::Bottom}));
  EXPECT_TRUE(s.seeking_peak());
}

}  // namespace
