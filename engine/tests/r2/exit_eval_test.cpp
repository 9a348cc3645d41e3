/*
 * Drives the exit checker over a single minute bar, once on the bar alone and once with its sixty
 * seconds, and shows that the two can end in different exits. The helpers build the minute, its
 * seconds and the exit parameters; a snapshot made at entry carries the checker's state into each
 * call, and the result returns a new snapshot with an optional exit. The remaining tests cover a
 * snapshot the checker refuses and the conversion of a bar to Japan time.
 */
#include "zu225_vavivavu/r2/exit_eval.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::exit_eval;
using zu225_vavivavu::platform::civil_time::DateTime;

// 10:05 Japan time on 2026-09-01: O 38000 H 38060 L 37960 C 38010.
OhlcBar the_minute() {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, 38000, 38060, 37960, 38010);
}

// s is added straight to the digits of the time, without any carry, so it must stay within 0 to
// 59. The text and the number have to name the same second; the stored size leaves out the
// terminating NUL that snprintf writes.
Bar1s second(uint32_t s, double o, double h, double l, double c) {
  Bar1s b;
  const int64_t t = 20260901100500 + s;
  b.datetime_i = t;
  const int n = std::snprintf(b.datetime.chars.data(), b.datetime.chars.size(),
                              "2026-09-01 10:05:%02u", s);
  b.datetime.size = static_cast<uint8_t>(n);
  b.open = o;
  b.high = h;
  b.low = l;
  b.close = c;
  return b;
}

// For a long entry at 38000 these distances put the target at 38050 and the stop at 37970, both
// inside the minute's range of 37960 to 38060.
TradeExitParamsSnapshot params() {
  TradeExitParamsSnapshot p = TradeExitParamsSnapshot::minimal_for_test(5);
  p.target_profit = 50;
  p.stop_loss = 30;
  return p;
}

TEST(RunExitCheckerForBar, MinuteAloneOrItsSeconds) {
  const TradeExitParamsSnapshot p = params();
  const ExitCheckerSnapshot entry =
      init_checker_snapshot_for_entry(true, 38000, p, std::nullopt, 20260901093015);
  ASSERT_EQ(entry.stop_price, 37970.0);

  // Both levels lie within the bar, and the bar alone cannot tell which was touched first. Without
  // seconds the result is the target, stamped with the start of the minute.
  const auto coarse = run_exit_checker_for_bar(
      entry, p, the_minute(),
      {.is_long = true, .entry_price = 38000, .bar_index = 7, .unit_index = 1});
  ASSERT_TRUE(coarse);
  ASSERT_TRUE(coarse->exit);
  EXPECT_EQ(coarse->exit->exit_reason, "target");
  EXPECT_EQ(coarse->exit->intent_exit_price, 38050.0);
  EXPECT_EQ(coarse->exit->intent_exit_datetime_i14, 20260901100500);
  EXPECT_FALSE(coarse->exit->from_1s);
  EXPECT_EQ(coarse->exit->unit_index, 1u);
  EXPECT_EQ(coarse->exit->exit_fill_kind, std::nullopt);
  // An exit on the minute's extremes leaves the checker's minute as it was.
  EXPECT_EQ(coarse->snapshot.last_1m_time_i, 930);

  // The seconds touch neither level until a low of 37960 at 10:05:37.
  std::vector<Bar1s> seconds;
  for (uint32_t s = 0; s < 60; ++s) {
    if (s == 37) {
      seconds.push_back(second(s, 38000, 38000, 37960, 37990));
    } else {
      seconds.push_back(second(s, 38000, 38010, 37990, 38000));
    }
  }
  // Now the order of events is known: no second reaches 38050, and second 37 falls through 37970.
  // The exit is the stop at 10:05:37, and the snapshot moves on to minute 1005.
  const auto fine = run_exit_checker_for_bar(
      entry, p, the_minute(),
      {.is_long = true, .entry_price = 38000, .seconds = seconds, .bar_index = 7, .unit_index = 1});
  ASSERT_TRUE(fine);
  ASSERT_TRUE(fine->exit);
  EXPECT_EQ(fine->exit->exit_reason, "stop_loss");
  EXPECT_EQ(fine->exit->intent_exit_price, 37970.0);
  EXPECT_EQ(fine->exit->intent_exit_datetime_i14, 20260901100537);
  EXPECT_TRUE(fine->exit->from_1s);
  EXPECT_EQ(fine->snapshot.last_1m_time_i, 1005);
}

TEST(RunExitCheckerForBar, ABrokenSnapshotIsAnInvariantViolation) {
  ExitCheckerSnapshot broken = ExitCheckerSnapshot::fresh();
  // 2^40 is no hhmm time, so the snapshot cannot be restored. The failure has to arrive as an
  // error value with this exact text. The cast comes before the shift because an int may be too
  // narrow for it.
  broken.last_1m_time_i = int64_t{1} << 40;
  const auto r = run_exit_checker_for_bar(
      broken, params(), the_minute(),
      {.is_long = true, .entry_price = 38000, .bar_index = 0, .unit_index = 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(zu225_vavivavu::r2::errors::display_text(r.error()),
            "r2 internal invariant violated: ExitChecker::restore_from_snapshot (= "
            "ExitCheckerSnapshot は in-process 生成で常に valid)");
}

// Bars store UTC and the converted bar is in Japan time: 00:05 becomes 09:05, minute 9 * 60 + 5 =
// 545 of the day, with a twelve-digit number that has no seconds.
TEST(OhlcBarToV2Bar1m, JapanTimeText) {
  OhlcBar b = the_minute();
  b.datetime = DateTime{{2026, 9, 1}, 0, 5, 0};
  const V2Bar1m m = ohlc_bar_to_v2_bar1m(b);
  EXPECT_EQ(m.datetime.view(), "2026-09-01 09:05");
  EXPECT_EQ(m.minute_of_day, 545);
  EXPECT_EQ(m.datetime_i, 202609010905);
  EXPECT_EQ(m.open, 38000.0);
  EXPECT_EQ(m.high, 38060.0);
  EXPECT_TRUE(build_bars_1s_source({second(1, 1, 1, 1, 1)}));
}

}  // namespace
