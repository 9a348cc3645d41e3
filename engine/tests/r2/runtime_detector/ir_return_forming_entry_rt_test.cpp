/*
 * Checks entries on the return into a 09:00-09:30 range after price has left it. Each parent
 * boundary hands over the finished parent, which first brings the range into watch and later,
 * after a confirmed breakout, sets a level on the opposite trading side. Ticks then fire when
 * price comes back through that level.
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_return_forming_entry_rt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::ir_return_forming_entry_rt;
using zu225_vavivavu::r2::types::R2Direction;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synth = zu225_vavivavu::testing::synthetic_bars;

constexpr ct::Date kFri{2024, 1, 5};

ct::DateTime utc_of(uint32_t h, uint32_t m) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(ct::DateTime{kFri, h, m, 0}));
}

// The range is 110 to 90 and already confirmed on return, so what the tests see depends only on
// the parents and ticks that follow.
IrReturnFormingEntryRtState with_range(uint64_t confirm_bars) {
  IrReturnFormingEntryRtState s(5, 5, "09:00", "09:30", confirm_bars, 0, 0);
  for (uint32_t m = 0; m <= 30; ++m) {
    s.on_1m_bar(synth::make_bar(ct::DateTime{kFri, 9, m, 0}, 100, m == 10 ? 110 : 105,
                                m == 20 ? 90 : 95, 100));
  }
  s.flush_1m();
  return s;
}

TEST(IrReturnFormingEntryRt, ReturnBelowTheRangeHighAfterABreakout) {
  IrReturnFormingEntryRtState s = with_range(1);
  // Confirmation alone is not enough: the range was flushed beforehand, but a parent opening at
  // 09:25 ends before minute 09:30 and must not see it.
  s.on_parent_boundary(1, IrReturnCompletedParent{0, 105, 95, 100, utc_of(9, 25)}, {});
  EXPECT_FALSE(s.watch().upper) << "the 09:25 parent has no range yet";
  s.on_parent_boundary(2, IrReturnCompletedParent{1, 105, 95, 100, utc_of(9, 30)}, {});
  EXPECT_EQ(s.watch().upper, 110);
  EXPECT_EQ(s.watch().lower, 90);
  EXPECT_FALSE(s.watch().short_level);
  // With a count of one and no minute closes passed, this parent closing at 112, over 110, is
  // enough to set the short level.
  s.on_parent_boundary(3, IrReturnCompletedParent{2, 115, 108, 112, utc_of(9, 35)}, {});
  ASSERT_EQ(s.watch().short_level, 110);
  EXPECT_TRUE(s.on_tick(113, 111, 112, 20240105094005).empty());
  // The low of 109 is under 110 while the third argument, 111, is not, so the entry price is the
  // low. The tick before stopped at 111.
  const FormingEntrySignals got = s.on_tick(111, 109, 111, 20240105094006);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FormingEntrySignal{109, 20240105094006, 3, R2Direction::Short, false}));
}

TEST(IrReturnFormingEntryRt, MinuteClosesConfirmWithinOneParent) {
  IrReturnFormingEntryRtState s = with_range(2);
  s.on_parent_boundary(1, IrReturnCompletedParent{0, 105, 95, 100, utc_of(9, 25)}, {});
  s.on_parent_boundary(2, IrReturnCompletedParent{1, 105, 95, 100, utc_of(9, 30)}, {});
  // Three minute closes lie below 90, so the required two are reached inside a single parent.
  const std::vector<double> closes = {86, 85, 88};
  s.on_parent_boundary(3, IrReturnCompletedParent{2, 95, 84, 88, utc_of(9, 35)}, closes);
  ASSERT_EQ(s.watch().long_level, 90);
  // The third argument, 92, is already back over 90, so it is the entry price rather than the high
  // of 93.
  const FormingEntrySignals got = s.on_tick(93, 89, 92, 20240105094010);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].direction, R2Direction::Long);
  EXPECT_EQ(got[0].entry_price, 92);
}

}  // namespace
