/*
 * Feeds 1-minute bars, parent boundaries and ticks to one state object and checks which breakout
 * signals come out of each tick. Bars build the 09:00-09:30 range. Once that range is confirmed, a
 * parent boundary arms its high and low, and ticks are measured against the armed levels. The
 * order matters: a boundary passed before confirmation returns false and leaves nothing for a tick
 * to break. The signals of a tick carry the index of the parent armed last.
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_forming_entry_rt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::ir_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synth = zu225_vavivavu::testing::synthetic_bars;

// Parent boundaries are passed in UTC while bars are made from Japan times. 02:00 on Friday in
// Japan becomes 17:00 on Thursday.
ct::DateTime utc_of(ct::Date d, uint32_t h, uint32_t m) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(ct::DateTime{d, h, m, 0}));
}

// The window 09:00-09:30 of `d` with a high of 110 and a low of 90.
void feed_range(IrFormingEntryRtState& s, ct::Date d) {
  // The loop includes minute 30 because the end minute belongs to the window.
  for (uint32_t m = 0; m <= 30; ++m) {
    const int64_t high = m == 10 ? 110 : 105;
    const int64_t low = m == 20 ? 90 : 95;
    s.on_1m_bar(synth::make_bar(ct::DateTime{d, 9, m, 0}, 100, high, low, 100));
  }
}

constexpr ct::Date kThu{2024, 1, 4};
constexpr ct::Date kFri{2024, 1, 5};

// Armed at the night parent 02:00 of Friday with Thursday's range.
IrFormingEntryRtState armed_at_night() {
  IrFormingEntryRtState s(5, 5, "09:00", "09:30");
  feed_range(s, kThu);
  // Without this bar Thursday's range would still be running and the boundary below would arm
  // nothing.
  s.on_1m_bar(synth::flat_bar(ct::DateTime{kFri, 1, 59, 0}, 100));  // a later date confirms
  EXPECT_TRUE(s.on_parent_boundary(10, utc_of(kFri, 2, 0), std::nullopt));
  EXPECT_EQ(s.armed_high(), 110);
  EXPECT_EQ(s.armed_low(), 90);
  return s;
}

TEST(IrFormingEntryRt, TicksInsideTheWindowOrAtTheLevelReportNothing) {
  IrFormingEntryRtState s = armed_at_night();
  // 09:20 and 09:30 lie in the window, 05:30 is the end of this night session, and a tick at
  // exactly 110 and 90 has not gone beyond either level.
  EXPECT_TRUE(s.on_tick(120, 80, 100, 20240105092000).empty());
  EXPECT_TRUE(s.on_tick(120, 80, 100, 20240105093000).empty());
  EXPECT_TRUE(s.on_tick(120, 80, 100, 20240105053000).empty());
  EXPECT_TRUE(s.on_tick(110, 90, 100, 20240105020010).empty());

  // The expected prices fit this rule: the third argument is taken if it is itself beyond the
  // level (112 over 110), otherwise the tick's extreme (85 below, as 95 is not under 90).
  const FormingEntrySignals gap = s.on_tick(113, 108, 112, 20240105020020);
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0], (FormingEntrySignal{112, 20240105020020, 10, R2Direction::Long, false}));
  EXPECT_TRUE(s.on_tick(130, 100, 120, 20240105020030).empty()) << "once per parent";
  // The long side has fired, yet the short side is still open, up to the last second before 05:30.
  const FormingEntrySignals down = s.on_tick(100, 85, 95, 20240105052959);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], (FormingEntrySignal{85, 20240105052959, 10, R2Direction::Short, false}));
}

TEST(IrFormingEntryRt, BothSidesInOneTickLongFirst) {
  IrFormingEntryRtState s = armed_at_night();
  const FormingEntrySignals both = s.on_tick(111, 89, 100, 20240105020100);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], (FormingEntrySignal{111, 20240105020100, 10, R2Direction::Long, true}));
  EXPECT_EQ(both[1], (FormingEntrySignal{89, 20240105020100, 10, R2Direction::Short, true}));
}

TEST(IrFormingEntryRt, ASideBrokenAtAParentCloseWaitsForPriceBackInside) {
  IrFormingEntryRtState s = armed_at_night();
  // The finished parent's high of 112 is over 110, so the long side starts parent 11 closed
  // although 115 exceeds the level.
  ASSERT_TRUE(s.on_parent_boundary(
      11, utc_of(kFri, 2, 5), IrCompletedParent{10, 105, 112, 95, utc_of(kFri, 2, 0)}));
  const FormingEntrySignals got = s.on_tick(115, 85, 100, 20240105020600);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].direction, R2Direction::Short);
  EXPECT_EQ(got[0].parent_index, 11u);
  // A parent inside the range re-arms the long side.
  ASSERT_TRUE(s.on_parent_boundary(
      12, utc_of(kFri, 2, 10), IrCompletedParent{11, 100, 105, 95, utc_of(kFri, 2, 5)}));
  EXPECT_EQ(s.on_tick(115, 100, 100, 20240105021000).size(), 1u);
}

TEST(IrFormingEntryRt, TheDaysRangeIsArmedOnceConfirmed) {
  IrFormingEntryRtState s(5, 5, "09:00", "09:30");
  feed_range(s, kFri);
  // Neither finished parent reaches minute 09:30, so the range stays unconfirmed and even a tick
  // of 200 and 10 is silent.
  EXPECT_FALSE(s.on_parent_boundary(
      3, utc_of(kFri, 9, 25), IrCompletedParent{2, 100, 105, 95, utc_of(kFri, 9, 20)}));
  EXPECT_FALSE(s.on_parent_boundary(
      4, utc_of(kFri, 9, 30), IrCompletedParent{3, 100, 105, 95, utc_of(kFri, 9, 25)}));
  EXPECT_TRUE(s.on_tick(200, 10, 100, 20240105093100).empty());
  // Flushing confirms the range without a later bar, so the same boundary now succeeds.
  s.flush_1m();
  EXPECT_TRUE(s.on_parent_boundary(4, utc_of(kFri, 9, 30), std::nullopt));
  EXPECT_EQ(s.armed_high(), 110);
  EXPECT_EQ(s.on_tick(111, 100, 105, 20240105093100).size(), 1u);
  // A morning parent after the night session and before the window's end has no range.
  EXPECT_FALSE(s.on_parent_boundary(5, utc_of(kFri, 9, 20), std::nullopt));
}

}  // namespace
