/*
 * Checks the exit of a long position on a reverse signal against a single bar that opens at 38040
 * and falls to 38010. Moving the level from below the open to above it turns an exit at the level
 * into one at the open.
 */
#include "zu225_vavivavu/r2/checks/reverse_check.hpp"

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

TEST(CheckReverse, AtTheLevelOrTheGappedOpen) {
  const OhlcBar b = bar(38040, 38050, 38010, 38030);
  const auto rev = reverse_check::check_reverse(R2Direction::Long, true, 38020, b, R2BarKind::Regular, 0, kT);
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->exit_reason, "reverse_signal");
  // The low of 38010 reaches 38020 while the open is still above it, so the level itself is the
  // price.
  EXPECT_EQ(rev->intent_exit_price, 38020.0);
  EXPECT_FALSE(rev->exit_on_open);
  const auto rev_gap = reverse_check::check_reverse(R2Direction::Long, true, 38045, b, R2BarKind::Regular, 0, kT);
  ASSERT_TRUE(rev_gap);
  // The open of 38040 is already below 38045, so the level could not be had and the open is used.
  EXPECT_EQ(rev_gap->intent_exit_price, 38040.0);
  EXPECT_TRUE(rev_gap->exit_on_open);
  // The level is reached as before, but with the flag off there is no exit.
  EXPECT_FALSE(reverse_check::check_reverse(R2Direction::Long, false, 38020, b, R2BarKind::Regular, 0, kT));

}

}  // namespace
