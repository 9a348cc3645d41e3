/*
 * Checks when an exit and a following entry under the same parent bar are accepted as a pair. The
 * first predicate compares reason, prices, times and fill kind; the second accepts equal prices,
 * or an opposite entry after a signal-bar stop within the same minute. Both helpers use parent 1
 * and opposite directions, so each case changes just what it names.
 */
#include "zu225_vavivavu/r2/checks/same_parent_reentry_check.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace zu225_vavivavu::r2::checks::same_parent_reentry_check;
using zu225_vavivavu::r2::types::R2Direction;

ReentryExitView exit_view(std::string reason, double price, int64_t t) {
  return {std::move(reason), price, t, 1, R2Direction::Long};
}
ReentryEntryView entry_view(double price, int64_t t, std::optional<std::string> kind = "intrabar_break") {
  return {price, t, 1, std::move(kind), R2Direction::Short};
}

TEST(SameParentReentry, ResolvedInTheSameMinute) {
  const int64_t t = 20260901093015;
  EXPECT_TRUE(is_same_minute_resolved_reentry(exit_view("target", 38000, t), entry_view(38005, t)));
  // The reason sets the side: after a target at 38000 an entry at 38005 passes and 37995 does not,
  // while after a stop loss 37995 passes.
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("target", 38000, t), entry_view(37995, t)));
  EXPECT_TRUE(is_same_minute_resolved_reentry(exit_view("stop_loss", 38000, t), entry_view(37995, t)));
  EXPECT_TRUE(is_same_minute_resolved_reentry(exit_view("stop_loss", 38000, t), entry_view(38000, t)));
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("signal_bar_stop", 38000, t), entry_view(37995, t)));
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("stop_loss", 38000, t), entry_view(37995, t, "gap_open")));
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("stop_loss", 38000, t), entry_view(37995, t, std::nullopt)));
  // A price that is not a number is refused.
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("stop_loss", NAN, t), entry_view(37995, t)));
  // One second apart is already too far, even though both times lie within 09:30.
  EXPECT_FALSE(is_same_minute_resolved_reentry(exit_view("stop_loss", 38000, t), entry_view(37995, t + 1)));
}

TEST(SameParentReentry, RescueRules) {
  // Equal prices, same parent, other times: rule 1.
  EXPECT_TRUE(rescue_passes(exit_view("target", 38000, 20260901093015), entry_view(38000, 20260901100000)));
  // The signal-bar stop in the same minute.
  const auto sbs = exit_view("signal_bar_stop", 38000, 20260901093015);
  // Here the seconds may differ, 15 against 59, as long as the minute is the same; 09:31:00 below
  // is one second later and fails.
  EXPECT_TRUE(rescue_passes(sbs, entry_view(37995, 20260901093059)));
  EXPECT_FALSE(rescue_passes(sbs, entry_view(38005, 20260901093059)));
  EXPECT_FALSE(rescue_passes(sbs, entry_view(37995, 20260901093100)));
  ReentryEntryView same_side = entry_view(37995, 20260901093059);
  same_side.direction = R2Direction::Long;
  EXPECT_FALSE(rescue_passes(sbs, same_side));
}

}  // namespace
