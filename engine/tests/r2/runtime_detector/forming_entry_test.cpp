/*
 * Checks the shared fill price rules and ReturnWatch, which waits for price to close beyond a
 * level and then trades its return. begin_parent sets the levels of the forming parent, on_tick
 * looks for the return, and on_completed counts closes beyond a level until the watch is armed.
 * Arming shows up as a short_level or long_level only at the next begin_parent, so the calls have
 * to follow that cycle.
 */
#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::forming_entry;
using Kind = ReturnWatch::SideState::Kind;

// The arguments are level, open, high or low, and tick. An open already beyond the level fills at
// that open; otherwise the fill is one tick beyond the level, capped by what the tick reached: 100
// + 5 = 105 becomes 103 when the high is 103. An open exactly on the level does not count as
// beyond it.
TEST(FormingEntry, FillPrices) {
  EXPECT_EQ(long_fill(100, 101, 103, 5), 101);
  EXPECT_EQ(long_fill(100, 100, 103, 5), 103);
  EXPECT_EQ(long_fill(100, 99, 107, 5), 105);
  EXPECT_EQ(short_fill(100, 99, 97, 5), 99);
  EXPECT_EQ(short_fill(100, 100, 97, 5), 97);
  EXPECT_EQ(short_fill(100, 101, 90, 5), 95);
}

TEST(FormingEntry, ConfirmationCountsConsecutiveMinuteCloses) {
  ReturnWatch w(5, 3, 0, 0);
  w.begin_parent(1, 100, 80);
  // The count runs 1, 2, then 99 resets it, then 1, 2 again. It survives the parent boundary, so a
  // single further close above 100 makes the required 3.
  const std::vector<double> broken_run = {101, 102, 99, 101, 102};
  w.on_completed(1, 103, 95, 102, broken_run);
  EXPECT_EQ(w.upside, ReturnWatch::SideState::counting(2, 100));
  w.begin_parent(2, 100, 80);
  const std::vector<double> one_more = {101};
  w.on_completed(2, 102, 99, 101, one_more);
  EXPECT_EQ(w.upside.kind, Kind::Armed);
  w.begin_parent(3, 100, 80);
  EXPECT_EQ(w.short_level, 100);
  EXPECT_FALSE(w.long_level);

  // Without minute closes the parent's close counts once.
  ReturnWatch single(5, 1, 0, 0);
  single.begin_parent(1, 100, 80);
  single.on_completed(1, 90, 78, 79, {});
  EXPECT_EQ(single.downside.kind, Kind::Armed);
}

TEST(FormingEntry, WatchesGoIdleWhenTheirLevelNoLongerFits) {
  struct Case {
    std::optional<double> upper, lower;
    uint64_t completed_index;
    bool upside_kept;
  };
  const std::vector<Case> cases = {
      {100, 80, 2, true},     {102, 80, 2, true},           // within half a tick
      {103, 80, 2, false},    {std::nullopt, 80, 2, false},  // moved, or gone
      {100, 100.5, 2, false},                                // the lower level crossed it
      {100, 80, 7, false},                                   // the reset parent
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ReturnWatch w(5, 1, 0, 7);
    w.begin_parent(1, 100, 80);
    w.on_completed(1, 103, 95, 102, {});
    ASSERT_EQ(w.upside.kind, Kind::Armed) << i;
    w.begin_parent(2, 100, 80);
    // The watch was armed at 100, so with a tick of 5 an upper level of 102 is within 2.5 and 103
    // is not.
    w.upper = cases[i].upper;
    w.lower = cases[i].lower;
    // The close of 100 is not above the upper level in any of these cases, so the watch cannot arm
    // afresh and hide that it went idle.
    w.on_completed(cases[i].completed_index, 101, 100, 100, {});
    EXPECT_EQ(w.upside.kind != Kind::Idle, cases[i].upside_kept) << i;
  }
}

TEST(FormingEntry, ReturnFiresAtTheTickBackThroughTheLevel) {
  // The third argument moves the trigger inside the level: an upper level of 100 gives a short
  // level of 98.
  ReturnWatch w(5, 1, 2, 0);
  w.begin_parent(1, 100, 80);
  w.on_completed(1, 103, 95, 102, {});
  w.begin_parent(2, 100, 80);
  ASSERT_EQ(w.short_level, 98);

  // The running low went below the level earlier in the parent, but this
  // tick's open and low are back above it: nothing, still armed.
  w.running_low = 97;
  EXPECT_TRUE(w.on_tick(101, 99, 100, 1).empty());
  EXPECT_EQ(w.short_level, 98);
  EXPECT_FALSE(w.common.short_fired);

  const FormingEntrySignals down = w.on_tick(100, 96, 99, 2);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].direction, R2Direction::Short);
  EXPECT_EQ(down[0].entry_price, 96);  // the low caps level - tick
  EXPECT_EQ(down[0].parent_index, 2u);
  EXPECT_TRUE(w.on_tick(100, 90, 95, 3).empty()) << "once per parent";

  // The return has happened: the watch ends at the boundary.
  w.on_completed(2, 101, 96, 97, {});
  EXPECT_EQ(w.upside.kind, Kind::Idle);
}

TEST(FormingEntry, BothReturnsInOneTickShortFirst) {
  ReturnWatch w(5, 1, 0, 0);
  w.begin_parent(1, 100, 80);
  w.on_completed(1, 103, 79, 102, std::vector<double>{101, 79});
  // 101 confirms the upside; 79 then confirms the downside.
  ASSERT_EQ(w.upside.kind, Kind::Armed);
  ASSERT_EQ(w.downside.kind, Kind::Armed);
  w.begin_parent(2, 100, 80);
  // The open of 99 is already below 100 and above 80, so both returns fill at the open instead of
  // one tick past their levels.
  const FormingEntrySignals both = w.on_tick(101, 99, 99, 1);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].direction, R2Direction::Short);
  EXPECT_EQ(both[0].entry_price, 99);
  EXPECT_EQ(both[1].direction, R2Direction::Long);
  EXPECT_EQ(both[1].entry_price, 99);
  EXPECT_TRUE(both[0].has_simultaneous_break);
  EXPECT_TRUE(both[1].has_simultaneous_break);
}

}  // namespace
