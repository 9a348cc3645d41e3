/*
 * Checks when a trailing stop closes a long position. The bar and the stop at 38020 stay the same
 * through all four calls, and its low of 38010 reaches the stop each time. What changes is the
 * snapshot's active flag, a switch in the call and the kind of bar, so an empty answer comes from
 * one of those and not from the price.
 */
#include "zu225_vavivavu/r2/checks/trailing_check.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::checks;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::types::ExitCheckerSnapshot;
using zu225_vavivavu::r2::types::R2BarKind;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::r2::types::R2ExitEvent;
using OhlcBar = zu225_vavivavu::models::market_data::OhlcBar;

constexpr int64_t kT = 20260901100500;

OhlcBar bar(int64_t o, int64_t h, int64_t l, int64_t c) {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, o, h, l, c);
}

TEST(CheckTrailing, OnlyAnActiveStopOnRegularBars) {
  ExitCheckerSnapshot snap = ExitCheckerSnapshot::fresh();
  snap.stop_price = 38020;
  const OhlcBar b = bar(38040, 38050, 38010, 38030);
  EXPECT_FALSE(trailing_check::check_trailing(R2Direction::Long, snap, b, R2BarKind::Regular, false, 0, kT));
  // The calls that follow rely on this flag, so the two refusals at the end are not due to an
  // inactive stop.
  snap.trailing_active = true;
  const auto trail = trailing_check::check_trailing(R2Direction::Long, snap, b, R2BarKind::Regular, false, 0, kT);
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->exit_reason, "trailing");
  // The open of 38040 is above the stop, so the exit is at the stop price.
  EXPECT_EQ(trail->intent_exit_price, 38020.0);
  EXPECT_FALSE(trailing_check::check_trailing(R2Direction::Long, snap, b, R2BarKind::Regular, true, 0, kT));
  EXPECT_FALSE(trailing_check::check_trailing(R2Direction::Long, snap, b, R2BarKind::EntryParent, false, 0, kT));

}

}  // namespace
