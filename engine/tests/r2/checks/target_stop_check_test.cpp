/*
 * Checks when a bar closes a unit at its target or its stop, and at what price. A level is the
 * entry price plus or minus a distance, and the bar kind decides whether the open may be used or
 * the bar gives no exit at all. check_stop prefers a level from the snapshot to the distance. The
 * bars share the minute that kT names, so time plays no part in the differences between cases.
 */
#include "zu225_vavivavu/r2/checks/target_stop_check.hpp"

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

TEST(CheckTarget, GapOnlyOnRegularBarsNeverInTheEntryMinute) {
  const OhlcBar gap = bar(38060, 38070, 38040, 38065);
  // The target is 38000 + 50. A regular bar that opens at 38060 is already past it, so the exit
  // takes the better open.
  const auto regular = target_stop_check::check_target(
      {R2Direction::Long, 38000, R2BarKind::Regular, 2, kT}, 50, gap, true);
  ASSERT_TRUE(regular);
  EXPECT_EQ(regular->exit_reason, "target");
  EXPECT_EQ(regular->intent_exit_price, 38060.0);
  EXPECT_TRUE(regular->exit_on_open);
  EXPECT_EQ(regular->unit_index, 2u);
  EXPECT_EQ(regular->intent_exit_datetime_i14, kT);
  EXPECT_FALSE(regular->from_1s);
  EXPECT_EQ(regular->exit_fill_kind, std::nullopt);
  EXPECT_EQ(regular->target_reached, std::nullopt);

  // The same bar as the entry's parent gives the level, not the open; as the entry minute it gives
  // no exit, though its high of 38070 is past 38050.
  const auto parent = target_stop_check::check_target(
      {R2Direction::Long, 38000, R2BarKind::EntryParent, 2, kT}, 50, gap, true);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->intent_exit_price, 38050.0);
  EXPECT_FALSE(parent->exit_on_open);
  EXPECT_FALSE(target_stop_check::check_target(
      {R2Direction::Long, 38000, R2BarKind::EntryMinute, 2, kT}, 50, gap, true));
  EXPECT_FALSE(target_stop_check::check_target(
      {R2Direction::Long, 38000, R2BarKind::Regular, 2, kT}, std::nullopt, gap, true));
  // Touching is enough: a high of 38050 meets the target, and for the short a low of 37950 does.
  const auto exact =
      target_stop_check::check_target({R2Direction::Long, 38000, R2BarKind::Regular, 0, kT}, 50,
                                      bar(38000, 38050, 37990, 38010), true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->intent_exit_price, 38050.0);
  const auto short_side =
      target_stop_check::check_target({R2Direction::Short, 38000, R2BarKind::Regular, 0, kT}, 50,
                                      bar(38000, 38010, 37950, 37960), true);
  ASSERT_TRUE(short_side);
  EXPECT_EQ(short_side->intent_exit_price, 37950.0);
}

TEST(CheckStop, SnapshotLevelFirstThenTheDistance) {
  ExitCheckerSnapshot snap = ExitCheckerSnapshot::fresh();
  snap.stop_price = 37950;
  // The distance alone would put the stop at 37970, which the low of 37940 also reaches; the exit
  // at 37950 shows that the snapshot's level wins.
  const auto with_snapshot =
      target_stop_check::check_stop({R2Direction::Long, 38000, R2BarKind::Regular, 0, kT}, 30, snap,
                                    bar(38000, 38010, 37940, 37960), true);
  ASSERT_TRUE(with_snapshot);
  EXPECT_EQ(with_snapshot->intent_exit_price, 37950.0);
  EXPECT_EQ(with_snapshot->exit_reason, "stop_loss");

  ExitCheckerSnapshot none = ExitCheckerSnapshot::fresh();
  // The reason comes from the snapshot even when the level is computed as 38000 + 30. The case
  // above leaves it unset and gets stop_loss.
  none.stop_reason = "signal_bar_stop";
  const auto from_distance =
      target_stop_check::check_stop({R2Direction::Short, 38000, R2BarKind::Regular, 1, kT}, 30,
                                    none, bar(37990, 38030, 37980, 38020), true);
  ASSERT_TRUE(from_distance);
  EXPECT_EQ(from_distance->intent_exit_price, 38030.0);
  EXPECT_FALSE(from_distance->exit_on_open);
  EXPECT_EQ(from_distance->exit_reason, "signal_bar_stop");

  // The open of 38040 is beyond 38030, so the short exits there, 10 worse than its stop.
  const auto gap =
      target_stop_check::check_stop({R2Direction::Short, 38000, R2BarKind::Regular, 1, kT}, 30,
                                    none, bar(38040, 38050, 38035, 38045), true);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->intent_exit_price, 38040.0);
  EXPECT_TRUE(gap->exit_on_open);
  // With neither a snapshot price nor a distance there is no level, and so no exit.
  EXPECT_FALSE(target_stop_check::check_stop({R2Direction::Short, 38000, R2BarKind::Regular, 1, kT},
                                             std::nullopt, none, bar(38040, 38050, 38035, 38045),
                                             true));
  EXPECT_FALSE(
      target_stop_check::check_stop({R2Direction::Short, 38000, R2BarKind::EntryMinute, 1, kT}, 30,
                                    none, bar(38040, 38050, 38035, 38045), true));
}

}  // namespace
