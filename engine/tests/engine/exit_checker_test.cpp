/*
 * Feeds hand-built minute and second bars to an ExitChecker and pins down which exit it reports,
 * at what price, and what it remembers afterwards. A typical test fills TradeExitParams, lets
 * init_params read the time of day and set_computed_stop fix the stop, and then calls
 * check_1m_with_kind, which may hand the minute over to its seconds. The checker carries its best
 * and worst excursion, the trailing flags and the last minute from call to call, so the order of
 * bars matters and unrelated cases get a checker of their own. The later tests use that full check
 * as the yardstick for the cheaper forms, which must give the same answer and leave the same
 * excursions. The last ones cover snapshots, reset and the trace sink.
 */
#include "zu225_vavivavu/engine/exit_checker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::engine::exit_checker;
using zu225_vavivavu::engine::bar_columns::PriceColumns;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::backtest::ExitReason;

// Names for the bare is_long flag, which decides on which side of the entry the target and the
// stop lie.
constexpr bool kLong = true;
constexpr bool kShort = false;

// The tick is the grid to which the fixed stop and the target are rounded, and the step by which a
// broken band is filled beyond its level. The other fields stay at their defaults, so a test
// switches on just the levels it names.
TradeExitParams tick5() {
  TradeExitParams p;
  p.mintick = 5;
  return p;
}

// A minute of 2024-11-05 at hh:mm, Japan time.
ExitCheckBar minute(int hh, int mm, double open, double high, double low, double close) {
  ExitCheckBar bar;
  bar.datetime = "2024-11-05 10:00";  // the label is only carried
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  // The number is the date followed by hhmm, so 10:03 gives 202411051003. The date part is
  // constant: a minute meant to be past midnight, such as 0:10, still carries the same day, and
  // the tests that cross midnight see the clock fall from 2250 to 10.
  bar.datetime_i = 202411050000 + hh * 100 + mm;
  // Counts minutes since midnight, unlike the hhmm form above: 10:01 is 601 here and 1001 there.
  // The largest value, 23:59, is 1439 and fits the 16 bits.
  bar.minute_of_day = static_cast<uint16_t>(hh * 60 + mm);
  return bar;
}

// A 10:01 minute whose four prices are `price`.
ExitCheckBar flat_at(double price) {
  return minute(10, 1, price, price, price, price);
}

// Second ss of 2024-11-05 hh:mm.
Bar1s second(int hh, int mm, int ss, double open, double high, double low, double close) {
  Bar1s bar;
  // The number is the date followed by hhmmss, so 10:01:01 gives 20241105100101. The parts are not
  // range-checked, and a later test passes ss = 60 to get a bar that names no second.
  bar.datetime_i = 20241105000000 + hh * 10000 + mm * 100 + ss;
  bar.open = open;
  bar.high = high;
  bar.low = low;
  bar.close = close;
  return bar;
}

// Taken by value so that a caller's temporary list can be moved into the source. from_bars may
// refuse its input, so a test that wants a refusal calls from_bars itself and handles the empty
// result.
Bars1sSource source_of(std::vector<Bar1s> seconds) {
  auto built = Bars1sSource::from_bars(std::move(seconds));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// A Regular check without 1-second data, band or reverse level.
std::optional<ExitResult> regular(ExitChecker& c, bool is_long, double entry,
                                  const ExitCheckBar& bar, const TradeExitParams& p,
                                  std::optional<double> band = std::nullopt) {
  // The 42 is the caller's index for the trade and comes back unchanged in the result. The null
  // source keeps the decision on the minute bar, even where two levels are touched.
  return c.check_1m_with_kind(bar, {is_long, entry, 42, band}, p, nullptr);
}

// ---------------------------------------------------------------------------
// The stop

TEST(ExitCheckerStop, FixedStopRoundedSignalBarStopNotAndTheTighterWins) {
  // One row per way of combining the fixed stop with the signal bar's. An empty stop means that
  // the checker ends up without one, and its reason is then "stop_loss".
  struct Case {
    bool is_long;
    std::optional<double> stop_loss, offset;
    std::optional<std::pair<double, double>> signal_bar;  // high, low
    std::optional<double> stop;
    const char* reason;
  };
  // A long's signal-bar stop is the low minus the offset, a short's the high plus it. With offset
  // 10 that is 29940 and 30060, against fixed stops of 29900 and 30100. The tighter one is the
  // higher for a long and the lower for a short. In the row without a signal bar the price is the
  // fixed 29900, yet the reason stays "signal_bar_stop", because both settings are present.
  const std::pair<double, double> bar{30050, 29950};
  const Case cases[] = {
      {kLong, 100, 10, bar, 29940, "signal_bar_stop"},
      {kLong, 100, 50, bar, 29900, "signal_bar_stop"},  // equal: the signal bar wins
      {kLong, 100, 80, bar, 29900, "stop_loss"},
      {kShort, 100, 10, bar, 30060, "signal_bar_stop"},
      {kShort, 100, 80, bar, 30100, "stop_loss"},
      {kLong, 100, std::nullopt, bar, 29900, "stop_loss"},
      {kLong, 33, std::nullopt, bar, 29965, "stop_loss"},        // 29967 to the tick
      {kLong, std::nullopt, 7, bar, 29943, "signal_bar_stop"},   // not rounded
      {kLong, 100, 10, std::nullopt, 29900, "signal_bar_stop"},  // no signal bar
      {kLong, std::nullopt, 10, std::nullopt, std::nullopt, "stop_loss"},
      {kShort, std::nullopt, std::nullopt, bar, std::nullopt, "stop_loss"},
  };
  for (const auto& c : cases) {
    TradeExitParams p = tick5();
    p.stop_loss = c.stop_loss;
    p.signal_bar_stop_offset = c.offset;
    ExitChecker checker;
    // A leftover text shows that set_computed_stop writes the reason in each row, including the
    // rows that end without a stop.
    checker.stop_reason = "something";
    checker.set_computed_stop(c.is_long, 30000, p, c.signal_bar);
    EXPECT_EQ(checker.computed_stop, c.stop) << c.is_long << " " << c.stop_loss.value_or(-1);
    EXPECT_EQ(checker.stop_reason, c.reason) << c.is_long << " " << c.stop_loss.value_or(-1);
  }
}

TEST(ExitCheckerStop, GapThroughTheStopFillsAtTheOpenElseAtTheStop) {
  TradeExitParams p = tick5();
  p.stop_loss = 100;
  p.signal_bar_stop_offset = 10;
  ExitChecker c;
  // The signal bar would put the stop at 29905 - 10 = 29895, further from the entry than 30000 -
  // 100 = 29900.
  c.set_computed_stop(kLong, 30000, p, std::pair{30050.0, 29905.0});  // fixed 29900 is tighter
  ASSERT_EQ(c.computed_stop, 29900);
  ASSERT_EQ(c.stop_reason, "stop_loss");
  // The open of 29880 is already beyond the stop at 29900, so the stop price was not on offer in
  // this minute and the fill is the open.
  auto r = regular(c, kLong, 30000, minute(10, 1, 29880, 29890, 29870, 29880), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "stop_loss");
  EXPECT_EQ(r->kind, ExitReason::StopLoss);
  EXPECT_EQ(r->price, 29880);
  EXPECT_FALSE(r->target_reached);
  EXPECT_EQ(c.max_adverse, 120);  // the exit price, not the bar's low

  ExitChecker s;
  s.set_computed_stop(kShort, 30000, p, std::pair{30050.0, 29905.0});  // signal bar 30060
  ASSERT_EQ(s.stop_reason, "signal_bar_stop");
  // The high of 30055 stays 5 short of the stop at 30060, so the first minute passes. The next one
  // opens at 30050, still inside, and trades up to 30070, which fills at the stop itself and not
  // at the open.
  EXPECT_FALSE(regular(s, kShort, 30000, minute(10, 1, 30000, 30055, 29990, 30050), p));
  r = regular(s, kShort, 30000, minute(10, 2, 30050, 30070, 30040, 30065), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "signal_bar_stop");
  EXPECT_EQ(r->kind, ExitReason::SignalBarStop);
  EXPECT_EQ(r->price, 30060);
}

// A stop reports the text the checker holds, which a restored or rewritten
// state may carry; its kind is a stop either way.
TEST(ExitCheckerStop, StopExitKeepsTheHeldTextAndReportsAStopKind) {
  TradeExitParams p = tick5();
  p.stop_loss = 100;
  for (const std::string_view text : {"stop_loss", "signal_bar_stop", "restored"}) {
    ExitChecker c;
    c.set_computed_stop(kLong, 30000, p, std::nullopt);
    // Written after set_computed_stop, since that call sets the text itself. The kind is derived
    // from the held text: just "signal_bar_stop" gives SignalBarStop, and an unknown text such as
    // "restored" counts as a plain stop.
    c.stop_reason = std::string(text);
    const auto r = regular(c, kLong, 30000, minute(10, 1, 29880, 29890, 29870, 29880), p);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->reason, text);
    EXPECT_EQ(r->kind,
              text == "signal_bar_stop" ? ExitReason::SignalBarStop : ExitReason::StopLoss)
        << text;
  }
}

// ---------------------------------------------------------------------------
// Target and exit band on the 1-minute bar

TEST(ExitCheckerMinute, TargetGapFillsAtTheOpenWithEveryResultField) {
  TradeExitParams p = tick5();
  p.target_profit = 100;
  ExitChecker c;
  ExitCheckBar bar = minute(10, 3, 30120, 30130, 30110, 30125);
  // Replaces the helper's constant label, so that the comparison below shows the result's label to
  // be the bar's own.
  bar.datetime = "2024-11-05 10:03";
  const auto r = regular(c, kLong, 30000, bar, p);
  ASSERT_TRUE(r);
  const ExitResult want{"target", "2024-11-05 10:03", std::nullopt, 30120, 202411051003, 42, true,
                        false,    ExitReason::Target};
  EXPECT_EQ(*r, want);
  // 30120 - 30000 = 120: the exit price is what counts, not the high of 30130, which came after
  // the position was closed.
  EXPECT_EQ(c.max_profit, 120);
  EXPECT_EQ(c.last_1m_time_i, 0);  // an exit bar leaves the last minute alone
}

TEST(ExitCheckerMinute, TargetIsRoundedAndWinsOverTheStopInOneMinute) {
  TradeExitParams p = tick5();
  p.target_profit = 97;  // 30097 to the tick: 30095
  p.stop_loss = 100;
  ExitChecker c;
  c.set_computed_stop(kLong, 30000, p, std::nullopt);
  // The high of 30096 reaches the rounded target 30095 but not the raw 30097, so an unrounded
  // target would miss here. The low of 29890 is through the stop at 29900 as well, and without
  // seconds to order the two the target is taken.
  const auto r = regular(c, kLong, 30000, minute(10, 1, 30000, 30096, 29890, 30000), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "target");
  EXPECT_EQ(r->price, 30095);
  EXPECT_TRUE(r->target_reached);

  ExitChecker s;  // short: the target below
  // 30000 - 97 = 29903 is 5980.6 ticks, which rounds to 5981 and so to 29905. For a short,
  // rounding can bring the target nearer to the entry.
  const auto rs = regular(s, kShort, 30000, minute(10, 1, 30000, 30010, 29900, 29950), p);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->price, 29905);
}

TEST(ExitCheckerMinute, TargetHalfwayBetweenTicksRoundsAwayFromZero) {
  struct Case {
    bool is_long;
    double entry, target_profit, tick, target;
  };
  // Halves go away from zero, not away from the entry: the short's 29997.5 rounds up to 30000,
  // which is the entry itself. The rows with entry 0 bring the target below zero, where "away from
  // zero" and "up" differ: -1.5 ticks becomes -2 and not -1.
  const Case cases[] = {
      {kLong, 30000, 2.5, 5, 30005},   // 6000.5 ticks
      {kShort, 30000, 2.5, 5, 30000},  // 5999.5 ticks
      {kLong, 30000, 2.4, 5, 30000},   // 6000.48 ticks
      {kLong, 30000, 0.25, 0.5, 30000.5},
      {kShort, 0, 7.5, 5, -10},  // -1.5 ticks
      {kShort, 0, 7.4, 5, -5},
  };
  for (const auto& c : cases) {
    TradeExitParams p;
    p.mintick = c.tick;
    p.target_profit = c.target_profit;
    ExitChecker checker;
    // A bar opening exactly at the target exits there; one tick short of it
    // does not.
    const double toward = c.is_long ? -c.tick : c.tick;
    // The same checker serves both calls. The first must not exit, and since neither a stop nor a
    // trailing stop is set, the excursion it leaves behind cannot sway the second.
    EXPECT_FALSE(regular(checker, c.is_long, c.entry, flat_at(c.target + toward), p))
        << c.entry << " " << c.target_profit;
    const auto r = regular(checker, c.is_long, c.entry, flat_at(c.target), p);
    ASSERT_TRUE(r) << c.entry << " " << c.target_profit;
    EXPECT_EQ(r->price, c.target);
  }
}

TEST(ExitCheckerMinute, ExitBandIsStrictAndBreaksOneTickBeyond) {
  const TradeExitParams p = tick5();
  ExitChecker c;
  // The low of 30000 equals the band, and touching it is not a break. The next minute trades down
  // to 29990 and fills at 30000 - 5 = 29995, one tick beyond the band.
  EXPECT_FALSE(regular(c, kLong, 30100, minute(10, 1, 30010, 30020, 30000, 30010), p, 30000));
  auto r = regular(c, kLong, 30100, minute(10, 2, 30010, 30020, 29990, 30000), p, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "hlband_reverse");
  EXPECT_EQ(r->price, 29995);
  EXPECT_FALSE(r->target_reached);

  ExitChecker open_below;
  r = regular(open_below, kLong, 30100, minute(10, 1, 29980, 30020, 29970, 30000), p, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->price, 29980);  // a gap through the band fills at the open

  ExitChecker s;
  EXPECT_FALSE(regular(s, kShort, 29900, minute(10, 1, 29990, 30000, 29980, 29990), p, 30000));
  // The high passes the band by 1, less than a tick, and the fill is still a whole tick beyond it:
  // 30005, above the bar's own high of 30001.
  r = regular(s, kShort, 29900, minute(10, 2, 29990, 30001, 29980, 29990), p, 30000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->price, 30005);
}

// ---------------------------------------------------------------------------
// Time of day

TEST(ExitCheckerTimeOfDay, FiresWhenTheClockCrossesIt) {
  // prev is the last checked minute as hhmm, with 0 for a checker that has seen none. The rows fit
  // one rule. If the clock went forward, the time must lie after prev and not after the current
  // minute. If it went back, midnight was passed, and the time must lie after prev or not after
  // the current minute. So 23:00 fires between 2250 and 0010, but not between 2310 and 0010.
  struct Case {
    const char* tod;
    int32_t prev;
    int hh, mm;
    bool fires;
  };
  const Case cases[] = {
      {"14:55", 1454, 14, 55, true}, {"14:55", 1455, 14, 56, false},
      {"14:55", 1450, 15, 10, true}, {"23:00", 2250, 0, 10, true},  // past midnight
      {"23:00", 2310, 0, 10, false}, {"05:00", 2250, 5, 30, true},  // over midnight
      {"15:00", 0, 17, 0, true},     {"15:00", 0, 14, 59, false},   // a fresh checker
      {"00:00", 0, 9, 0, false},     {"09:00", 1700, 8, 45, false},
  };
  for (const auto& c : cases) {
    TradeExitParams p = tick5();
    p.time_of_day_exit = c.tod;
    ExitChecker checker;
    // The check uses the time held in the checker, not the text in the parameters, so without this
    // call no time-of-day exit would fire.
    checker.init_params(p);
    checker.last_1m_time_i = c.prev;
    const auto r =
        regular(checker, kLong, 30000, minute(c.hh, c.mm, 30010, 30020, 30000, 30015), p);
    ASSERT_EQ(r.has_value(), c.fires) << c.tod << " " << c.prev << " " << c.hh << ":" << c.mm;
    // A time-of-day exit still moves the last minute on, unlike the target exit further up, which
    // leaves it at 0.
    EXPECT_EQ(checker.last_1m_time_i, c.hh * 100 + c.mm);
    if (r) {
      EXPECT_EQ(r->reason, "time_of_day");
      EXPECT_EQ(r->price, 30010);
      EXPECT_FALSE(r->target_reached);
      // 30010 - 30000 = 10 from the open, where the position is closed; the high of 30020 does not
      // count.
      EXPECT_EQ(checker.max_profit, 10);
    }
  }
}

TEST(ExitCheckerTimeOfDay, TakenAtTheOpenOfTheMinuteAfterMidnight) {
  TradeExitParams p = tick5();
  p.time_of_day_exit = "23:00";
  ExitChecker c;
  c.init_params(p);
  ASSERT_EQ(c.time_of_day_exit_hhmm, 2300);
  // Here the last minute is written by a real check and not set by hand. 22:50 is before 23:00, so
  // nothing fires, and the 2250 it leaves behind is what lets the 0:10 minute see that 23:00 has
  // gone by.
  EXPECT_FALSE(regular(c, kLong, 30000, minute(22, 50, 30000, 30010, 29990, 30005), p));
  EXPECT_EQ(c.last_1m_time_i, 2250);
  const auto r = regular(c, kLong, 30000, minute(0, 10, 30020, 30030, 30010, 30025), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "time_of_day");
  EXPECT_EQ(r->price, 30020);
}

TEST(ExitCheckerTimeOfDay, UnreadableTextMeansNone) {
  for (const char* text : {"9", "", "14:5"}) {
    TradeExitParams p = tick5();
    p.time_of_day_exit = text;
    ExitChecker c;
    // A time left from earlier parameters must be cleared when the new text cannot be read; if it
    // stayed, the checker would go on exiting at 12:00.
    c.time_of_day_exit_hhmm = 1200;
    c.init_params(p);
    EXPECT_FALSE(c.time_of_day_exit_hhmm) << text;
  }
  TradeExitParams p = tick5();
  // What follows the minutes is ignored, so this text reads as 1455, while "14:5" above is too
  // short to give a time.
  p.time_of_day_exit = "14:55:30";
  ExitChecker c;
  c.init_params(p);
  EXPECT_EQ(c.time_of_day_exit_hhmm, 1455);
}

// ---------------------------------------------------------------------------
// Trailing stop on 1-minute bars

TradeExitParams trailing_50_30() {
  // Once the best excursion reaches 50, the trailing level lies 30 behind it. For a long from
  // 30000 with a best of 60 the level is 30000 + 60 - 30 = 30030.
  TradeExitParams p = tick5();
  p.trailing_start = 50;
  p.trailing_offset = 30;
  return p;
}

TEST(ExitCheckerTrailing, ThresholdBarCannotExitAndTheNextOpenCan) {
  const TradeExitParams p = trailing_50_30();
  ExitChecker c;
  // The high of 30060 passes the threshold and puts the level at 30030, and the low of 30020 is
  // below that. The bar does not tell whether the low came after the high, so it only marks the
  // trailing stop as pending and keeps the best of 60.
  EXPECT_FALSE(regular(c, kLong, 30000, minute(10, 1, 30030, 30060, 30020, 30030), p));
  EXPECT_TRUE(c.trailing_just_activated);
  EXPECT_FALSE(c.trailing_active);
  EXPECT_EQ(c.max_profit, 60);
  // The pending flag turns into an active trailing stop at the start of this minute. The open of
  // 30025 is already below the level of 30030, so the fill is the open.
  const auto r = regular(c, kLong, 30000, minute(10, 2, 30025, 30030, 30020, 30025), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "trailing");
  EXPECT_EQ(r->price, 30025);
  // A trailing exit counts as target reached although no target is set in these parameters.
  EXPECT_TRUE(r->target_reached);
  EXPECT_TRUE(c.trailing_active);
  EXPECT_FALSE(c.trailing_just_activated);
}

TEST(ExitCheckerTrailing, RetraceInsideTheBarAfterItsHighExitsAtTheLevel) {
  const TradeExitParams p = trailing_50_30();
  ExitChecker c;
  c.trailing_active = true;
  c.max_profit = 60;
  // Opens above the level 30030, makes a new best 30080, retraces to 30040.
  EXPECT_FALSE(regular(c, kLong, 30000, minute(10, 1, 30040, 30080, 30060, 30070), p));
  // With the new best of 80 the level rises to 30050, and the low of 30060 stays above it, so the
  // minute passes.
  EXPECT_EQ(c.max_profit, 80);
  // The minute's own high counts before its low. Against the old best of 80 the level would be
  // 30050, which the low of 30055 does not reach; the high of 30090 lifts it to 30060, and that is
  // hit.
  const auto r = regular(c, kLong, 30000, minute(10, 2, 30070, 30090, 30055, 30060), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "trailing");
  EXPECT_EQ(r->price, 30060);   // 30000 + 90 - 30
  EXPECT_EQ(c.max_profit, 80);  // only the exit price counts on the exit bar

  ExitChecker s;  // short mirror
  s.trailing_active = true;
  s.max_profit = 60;
  // The open of 29950 is below the old level of 29970, so it does not exit. The low of 29930 makes
  // the best 70 and pulls the level down to 29960, and the high of 29980 passes that.
  const auto rs = regular(s, kShort, 30000, minute(10, 1, 29950, 29980, 29930, 29970), p);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->price, 29960);  // 30000 - 70 + 30
}

TEST(ExitCheckerTrailing, SkippingTheOpenTestLeavesTheRetraceTest) {
  const TradeExitParams p = trailing_50_30();
  ExitChecker c;
  c.trailing_active = true;
  c.max_profit = 60;
  ExitCheckInputs skipping{kLong, 30000, 1};
  // The level is 30030 and the open 30025 is below it, so an ordinary check would fill at the
  // open. With the open test left out, the low of 30020 still meets the level and the exit is
  // priced there.
  skipping.skip_trailing_open_test = true;
  const auto r =
      c.check_1m_with_kind(minute(10, 1, 30025, 30030, 30020, 30025), skipping, p, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->price, 30030);  // the level, not the open
}

// ---------------------------------------------------------------------------
// Kinds

TEST(ExitCheckerKinds, EntryParentTestsOnlyTargetAndStopAtTheExtremes) {
  TradeExitParams p = trailing_50_30();
  p.time_of_day_exit = "10:00";
  p.stop_loss = 100;
  p.target_profit = 200;
  ExitChecker c;
  c.init_params(p);
  c.set_computed_stop(kLong, 30000, p, std::nullopt);
  // The pending flag and the 930 below are markers. An entry-parent check must leave both as they
  // are, whereas a regular one would activate the trailing stop and move the last minute on.
  c.trailing_just_activated = true;
  c.last_1m_time_i = 930;
  const auto check = [&](const ExitCheckBar& bar, std::optional<double> band) {
    return c.check_1m_with_kind(
        bar, {kLong, 30000, 3, band, std::nullopt, ExitCheckKind::EntryParent}, p, nullptr);
  };
  // Opens through the stop and breaks the band, past the time of day: only
  // the extremes count, and the stop is not touched at the low.
  EXPECT_FALSE(check(minute(10, 5, 29890, 30060, 29950, 30000), 29990.0));
  EXPECT_TRUE(c.trailing_just_activated);
  EXPECT_FALSE(c.trailing_active);
  EXPECT_EQ(c.last_1m_time_i, 930);
  // The excursions do follow the bar: 60 from the high of 30060 and 50 from the low of 29950. The
  // open of 29890, which would make the adverse side 110, is left out.
  EXPECT_EQ(c.max_profit, 60);
  EXPECT_EQ(c.max_adverse, 50);
  auto r = check(minute(10, 6, 30000, 30010, 29895, 29900), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "stop_loss");
  EXPECT_EQ(r->price, 29900);  // at the stop, not at a gapped open
  // The copy carries the stop and the excursions over. Both levels are passed in this bar, and the
  // target wins at 30200 although the bar opens at 30300, since this kind does not price by the
  // open.
  ExitChecker t = c;
  r = t.check_1m_with_kind(
      minute(10, 7, 30300, 30300, 29800, 30000),
      {kLong, 30000, 3, std::nullopt, std::nullopt, ExitCheckKind::EntryParent}, p, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "target");
  EXPECT_EQ(r->price, 30200);
}

TEST(ExitCheckerKinds, EntryMinuteWithoutSecondsIsNotCheckedOnTheMinute) {
  TradeExitParams p = tick5();
  p.target_profit = 10;
  ExitChecker c;
  // The range of 29000 to 30100 covers the target at 30010, but it may include prices from before
  // the entry, so without seconds the minute gives no exit and adds nothing to the excursions.
  // Only the last minute moves on, which the next time-of-day test needs.
  const auto r = c.check_1m_with_kind(
      minute(10, 0, 30000, 30100, 29000, 30050),
      {kLong, 30000, 0, std::nullopt, std::nullopt, ExitCheckKind::EntryMinute, 3}, p, nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(c.last_1m_time_i, 1000);
  EXPECT_EQ(c.max_profit, 0);
}

// ---------------------------------------------------------------------------
// 1-second resolution

TEST(ExitCheckerSeconds, TwoLevelsInOneMinuteAreOrderedBySeconds) {
  TradeExitParams p = tick5();
  p.target_profit = 100;
  p.stop_loss = 100;
  // The target is 30100 and the stop 29900, and the minute touches both. The minute alone answers
  // "target"; read second by second, the low of 29895 comes before the high of 30150 and the stop
  // is the answer.
  const Bars1sSource source = source_of({
      second(10, 1, 0, 30000, 30050, 29990, 30000),
      second(10, 1, 1, 30000, 30000, 29895, 29950),  // the stop comes first
      second(10, 1, 2, 29950, 30150, 29950, 30100),
  });
  const ExitCheckBar bar = minute(10, 1, 30000, 30150, 29895, 30100);

  ExitChecker without;
  without.set_computed_stop(kLong, 30000, p, std::nullopt);
  const auto coarse = regular(without, kLong, 30000, bar, p);
  ASSERT_TRUE(coarse);
  EXPECT_EQ(coarse->reason, "target");

  ExitChecker c;
  c.set_computed_stop(kLong, 30000, p, std::nullopt);
  const auto r = c.check_1m_with_kind(bar, {kLong, 30000, 7}, p, &source);
  ASSERT_TRUE(r);
  const ExitResult want{
      "stop_loss", "2024-11-05 10:01:01", std::nullopt, 29900, 20241105100101, 7, false,
      true,        ExitReason::StopLoss};
  EXPECT_EQ(*r, want);
  // An exit decided on seconds records its minute, unlike the target exit decided on the minute
  // bar, which leaves the last minute alone.
  EXPECT_EQ(c.last_1m_time_i, 1001);
  EXPECT_EQ(c.max_profit, 50);  // the first second's high
}

TEST(ExitCheckerSeconds, OneLevelOrAMinuteWithoutSecondsStaysOnTheMinute) {
  TradeExitParams p = tick5();
  p.target_profit = 100;
  p.stop_loss = 100;
  // This second falls through the stop at 29900 and never reaches the target, so an answer of
  // "target" for 10:01 shows that the seconds were not consulted.
  const Bars1sSource source = source_of({second(10, 1, 0, 30000, 30000, 29800, 29800)});
  ExitChecker c;
  c.set_computed_stop(kLong, 30000, p, std::nullopt);
  // Only the target touched: decided on the minute although seconds exist.
  auto r = c.check_1m_with_kind(minute(10, 1, 30000, 30100, 29990, 30050), {kLong, 30000, 0}, p,
                                &source);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->from_1s);
  EXPECT_EQ(r->reason, "target");
  // Both touched in a minute without seconds: the target, on the minute.
  ExitChecker d;
  d.set_computed_stop(kLong, 30000, p, std::nullopt);
  r = d.check_1m_with_kind(minute(10, 2, 30000, 30100, 29890, 30050), {kLong, 30000, 0}, p,
                           &source);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->from_1s);
  EXPECT_EQ(r->reason, "target");
}

TEST(ExitCheckerSeconds, TrailingThresholdSecondOnlyActivatesThenTheNextSecondExits) {
  const TradeExitParams p = trailing_50_30();
  const std::vector<Bar1s> seconds = {
      second(10, 1, 0, 30020, 30050, 30010, 30040),
      second(10, 1, 1, 30030, 30030, 30020, 30025),
  };
  ExitChecker direct;
  // The first second alone reaches a profit of exactly 50, which is enough to arm the trailing
  // stop. As on minutes, the bar that reaches the threshold cannot exit itself.
  const auto first =
      direct.check_exit_with_1s(std::span(seconds).first(1), 0, {kLong, 30000, 0}, p);
  EXPECT_FALSE(first);
  EXPECT_TRUE(direct.trailing_just_activated);
  EXPECT_EQ(direct.max_profit, 50);

  const Bars1sSource source = source_of(seconds);
  ExitChecker c;
  // The best of 50 puts the level at 30020, which the second bar's low just touches. No target or
  // stop is set, so reaching the trailing threshold is by itself enough to send the minute to its
  // seconds; decided on the minute, it would have armed the stop and nothing more.
  const auto r = c.check_1m_with_kind(minute(10, 1, 30020, 30050, 30010, 30025), {kLong, 30000, 9},
                                      p, &source);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "trailing");
  EXPECT_EQ(r->price, 30020);
  EXPECT_TRUE(r->target_reached);
  EXPECT_TRUE(r->from_1s);
  EXPECT_EQ(r->datetime_i, 20241105100101);
  EXPECT_EQ(r->datetime, "2024-11-05 10:01:01");
}

TEST(ExitCheckerSeconds, EntryMinuteLooksOnlyAfterTheEntrySecond) {
  TradeExitParams p = tick5();
  p.target_profit = 100;
  p.stop_loss = 50;
  const Bars1sSource source = source_of({
      second(10, 0, 10, 30000, 30000, 29900, 29950),  // the entry second hits the stop
      second(10, 0, 11, 29990, 30000, 29980, 30000),
      second(10, 0, 12, 30000, 30120, 30000, 30100),
  });
  const ExitCheckBar bar = minute(10, 0, 30000, 30120, 29900, 30100);
  // entry_second is a position in the minute's list of seconds, not a clock value: 0 stands for
  // 10:00:10 here, and the walk begins at the bar after it.
  const auto check = [&](ExitChecker& c, size_t entry_second) {
    return c.check_1m_with_kind(
        bar,
        {kLong, 30000, 0, std::nullopt, std::nullopt, ExitCheckKind::EntryMinute, entry_second}, p,
        &source);
  };
  ExitChecker c;
  c.set_computed_stop(kLong, 30000, p, std::nullopt);
  auto r = check(c, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "target");
  EXPECT_EQ(r->datetime_i, 20241105100012);
  EXPECT_EQ(c.last_1m_time_i, 1000);
  // The last second, one past the end and the largest possible index all leave nothing to look at.
  // Adding one to SIZE_MAX wraps round to 0, and a walk from there would find the stop in the
  // first second, so an exit for that value would betray the wrap.
  for (const size_t last : {size_t{2}, size_t{3}, SIZE_MAX}) {
    ExitChecker d;
    d.set_computed_stop(kLong, 30000, p, std::nullopt);
    EXPECT_FALSE(check(d, last)) << last;
    EXPECT_EQ(d.last_1m_time_i, 1000);
    EXPECT_EQ(d.max_profit, 0);
  }
}

TEST(ExitCheckerSeconds, OrderWithinOneSecond) {
  TradeExitParams p = tick5();
  p.target_profit = 100;
  // Calls the second-by-second walk directly from index 0, so the choice between minute and
  // seconds plays no part and each block sees just the order of the tests within a second.
  const auto walk = [&](ExitChecker& c, bool is_long, std::vector<Bar1s> s,
                        std::optional<double> band, std::optional<double> reverse) {
    return c.check_exit_with_1s(s, 0, {is_long, 30000, 0, band, reverse}, p);
  };
  {  // target and stop in one second: the target
    ExitChecker c;
    c.computed_stop = 29900;
    const auto r =
        walk(c, kLong, {second(10, 1, 0, 30000, 30100, 29900, 30000)}, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "target");
    EXPECT_EQ(r->price, 30100);
  }
  {  // stop and reverse level in one second: the stop
    ExitChecker c;
    c.computed_stop = 29900;
    c.stop_reason = "signal_bar_stop";
    // The low of 29890 passes the reverse level at 29950 as well as the stop at 29900. The reverse
    // level is nearer to the open, yet the stop is reported, so the order is one of rank and not
    // of distance.
    const auto r =
        walk(c, kLong, {second(10, 1, 0, 30000, 30010, 29890, 29900)}, std::nullopt, 29950.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "signal_bar_stop");
    EXPECT_EQ(r->price, 29900);
  }
  {  // reverse level alone: at the level, or at an open beyond it
    ExitChecker c;
    auto r = walk(c, kLong, {second(10, 1, 0, 30000, 30010, 29940, 29950)}, std::nullopt, 29950.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "reverse_signal");
    EXPECT_EQ(r->price, 29950);
    EXPECT_FALSE(r->target_reached);
    // For a short the reverse level works upwards. The open of 30060 is already past 30050, so the
    // fill is the open. Using the checker again does no harm, since no trailing stop is set.
    r = walk(c, kShort, {second(10, 1, 0, 30060, 30070, 30040, 30050)}, std::nullopt, 30050.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->price, 30060);
  }
  {  // a second opening above the target exits at its open
    ExitChecker c;
    const auto r = walk(c, kLong,
                        {second(10, 1, 0, 30000, 30050, 30000, 30050),
                         second(10, 1, 1, 30130, 30140, 30120, 30130)},
                        std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->price, 30130);
    // 30130 - 30000 = 130 from the exit price; the second's high of 30140 is not counted.
    EXPECT_EQ(c.max_profit, 130);
  }
  {  // short band 30000: the high past it breaks one tick beyond, an open past it at the open
    ExitChecker c;
    auto r = walk(c, kShort, {second(10, 1, 0, 30000, 30010, 29990, 30000)}, 30000.0, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "hlband_reverse");
    EXPECT_EQ(r->price, 30005);
    r = walk(c, kShort, {second(10, 1, 0, 30010, 30010, 29990, 30000)}, 30000.0, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->price, 30010);
  }
}

TEST(ExitCheckerSeconds, StartAtTheEndChangesNothing) {
  TradeExitParams p = trailing_50_30();
  const std::vector<Bar1s> s = {second(10, 1, 0, 30000, 30100, 29000, 30000)};
  ExitChecker c;
  c.trailing_just_activated = true;
  c.max_profit = 5;
  // One start equals the number of seconds and the other lies well past it. Neither may read the
  // bar, touch the excursions or turn the pending trailing flag into an active one.
  for (const size_t start : {size_t{1}, size_t{7}}) {
    EXPECT_FALSE(c.check_exit_with_1s(s, start, {kLong, 30000, 0}, p));
    EXPECT_EQ(c.max_profit, 5);
    EXPECT_EQ(c.max_adverse, 0);
    EXPECT_TRUE(c.trailing_just_activated);
  }
}

// A replay hands the checker the bars it decoded, neighbours' seconds and
// all: read in place, they decide exactly as a source built of them, and a
// second's text comes from its time (these bars carry none).
TEST(ExitCheckerSeconds, DecodedSecondsDecideAsASourceBuiltOfThem) {
  TradeExitParams levels = tick5();
  levels.target_profit = 100;
  levels.stop_loss = 100;
  TradeExitParams short_levels = levels;
  // Puts the short's stop at 30050, the same price as the reverse level in its row, so a single
  // high touches both and the order between them decides.
  short_levels.stop_loss = 50;
  const ExitCheckBar both = minute(10, 1, 30000, 30150, 29895, 30100);
  const std::vector<Bar1s> around = {
      second(10, 0, 59, 30000, 30200, 30000, 30000),  // a target the minute must not see
      second(10, 1, 0, 30000, 30050, 29990, 30000),
      second(10, 1, 1, 30000, 30000, 29895, 29950),
      second(10, 2, 0, 30000, 30000, 29000, 29000),
  };
  std::vector<Bar1s> with_a_bad_second = around;
  // The bad bar belongs to 10:02 and not to the minute under test, but it still rules out the
  // whole list, so the decision falls back to the minute bar and becomes "target".
  with_a_bad_second.push_back(second(10, 2, 60, 30000, 30000, 30000, 30000));
  struct Case {
    const char* name;
    bool is_long;
    TradeExitParams params;
    ExitCheckKind kind;
    ExitCheckBar bar;
    std::vector<Bar1s> seconds;
    std::optional<size_t> entry_second;
    std::optional<double> reverse_level;
    const char* reason;
    bool from_1s;
    const char* datetime;
  };
  const Case cases[] = {
      {"the stop's second among its neighbours", kLong, levels, ExitCheckKind::Regular, both,
       around, std::nullopt, std::nullopt, "stop_loss", true, "2024-11-05 10:01:01"},
      {"a bar that names no second leaves the minute", kLong, levels, ExitCheckKind::Regular, both,
       with_a_bad_second, std::nullopt, std::nullopt, "target", false, "2024-11-05 10:00"},
      {"no second of the minute", kLong, levels, ExitCheckKind::Regular, both,
       {second(10, 2, 0, 30000, 30000, 29000, 29000)}, std::nullopt, std::nullopt, "target", false,
       "2024-11-05 10:00"},
      {"trailing", kLong, trailing_50_30(), ExitCheckKind::Regular,
       minute(10, 1, 30020, 30050, 30010, 30025),
       {second(10, 1, 0, 30020, 30050, 30010, 30040), second(10, 1, 1, 30030, 30030, 30020, 30025)},
       std::nullopt, std::nullopt, "trailing", true, "2024-11-05 10:01:01"},
      {"the entry minute after the entry second", kLong, levels, ExitCheckKind::EntryMinute,
       minute(10, 0, 30000, 30120, 29900, 30100),
       {second(9, 59, 59, 30000, 30000, 29000, 29000), second(10, 0, 10, 30000, 30000, 29900, 29950),
        second(10, 0, 11, 29990, 30000, 29980, 30000),
        second(10, 0, 12, 30000, 30120, 30000, 30100)},
       size_t{0}, std::nullopt, "target", true, "2024-11-05 10:00:12"},
      {"a short's stop before its reverse level", kShort, short_levels, ExitCheckKind::Regular,
       minute(10, 1, 30000, 30060, 29950, 30040), {second(10, 1, 0, 30000, 30055, 30000, 30040)},
       std::nullopt, 30050.0, "stop_loss", true, "2024-11-05 10:01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Bars1sSource::from_bars(c.seconds);
    // When from_bars refuses the list, the check gets a null source and decides on the minute. The
    // in-place reading has to arrive at the same result from the same list.
    const Bars1sSource* source = built ? &*built : nullptr;
    // seconds is generic because the two calls pass different types: a pointer to a source, or the
    // view of the decoded bars. The stop is set inside, so both checkers start from the same
    // state.
    const auto check = [&](ExitChecker& checker, const auto& seconds) {
      checker.set_computed_stop(c.is_long, 30000, c.params, std::nullopt);
      return checker.check_1m_with_kind(
          c.bar, {c.is_long, 30000, 3, std::nullopt, c.reverse_level, c.kind, c.entry_second},
          c.params, seconds);
    };
    ExitChecker by_source;
    const auto want = check(by_source, source);
    ExitChecker in_place;
    // Picks the seconds of the bar's own minute out of a longer list. In the first row 10:00:59
    // trades at 30200, beyond the target, and would give the wrong exit if it were let in.
    const auto got =
        check(in_place, zu225_vavivavu::engine::bars_1s::decoded_minute_seconds(
                            c.seconds, c.bar.datetime_i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reason, c.reason);
    EXPECT_EQ(got->from_1s, c.from_1s);
    EXPECT_EQ(got->datetime, c.datetime);
    EXPECT_EQ(got, want);
    // Equal results are not enough: the excursions, flags and last minute must match too, or the
    // two ways would drift apart on later bars.
    EXPECT_EQ(in_place.capture_snapshot(), by_source.capture_snapshot());
  }
}

// ---------------------------------------------------------------------------
// The quiet-minute path

// Whatever the minute, the quiet path either declines and changes nothing,
// or agrees with the full check: no exit, and the same state after it.
TEST(ExitCheckerQuietMinute, DeclinesOrAgreesWithTheFullCheck) {
  TradeExitParams p = tick5();
  p.target_profit = 300;
  p.stop_loss = 100;
  p.time_of_day_exit = "14:55";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // last_minute is the hhmm checked before this bar, and quiet says whether the short path is
  // expected to take it. Touching a target or stop is enough to decline, while the band must be
  // passed: 29950 against a low of 29950 is still quiet. The open is tested by itself, as in the
  // row that opens at 30400 above a high of 30250. A NaN price compares false with every level and
  // so touches none.
  struct Case {
    const char* name;
    bool is_long;
    ExitCheckBar bar;
    std::optional<double> band;
    int32_t last_minute;
    bool quiet;
  };
  // Entry 30000: a long's target 30300 and stop 29900, a short's 29700 and
  // 30100.
  const Case cases[] = {
      {"inside every level", kLong, minute(10, 1, 30000, 30290, 29910, 30100), {}, 1000, true},
      {"short inside", kShort, minute(10, 1, 30000, 30090, 29710, 30000), {}, 1000, true},
      {"high touches the target",
       kLong,
       minute(10, 1, 30000, 30300, 29950, 30100),
       {},
       1000,
       false},
      {"low touches a short's target",
       kShort,
       minute(10, 1, 30000, 30050, 29700, 29800),
       {},
       1000,
       false},
      {"open beyond the target", kLong, minute(10, 1, 30400, 30250, 30200, 30200), {}, 1000, false},
      {"low touches the stop", kLong, minute(10, 1, 30000, 30050, 29900, 29950), {}, 1000, false},
      {"high touches a short's stop",
       kShort,
       minute(10, 1, 30000, 30100, 29950, 30000),
       {},
       1000,
       false},
      {"open beyond the stop", kLong, minute(10, 1, 29800, 29950, 29920, 29930), {}, 1000, false},
      {"band above the low", kLong, minute(10, 1, 30000, 30050, 29950, 30000), 29960, 1000, false},
      {"band at the low", kLong, minute(10, 1, 30000, 30050, 29950, 30000), 29950, 1000, true},
      {"band below a short's high", kShort, minute(10, 1, 30000, 30050, 29950, 30000), 30040, 1000,
       false},
      {"open past a short's band", kShort, minute(10, 1, 30060, 30050, 29950, 30000), 30055, 1000,
       false},
      {"time of day reached", kLong, minute(14, 55, 30000, 30050, 29950, 30000), {}, 1454, false},
      {"time of day passed before",
       kLong,
       minute(14, 56, 30000, 30050, 29950, 30000),
       {},
       1455,
       true},
      {"time of day after midnight",
       kLong,
       minute(0, 1, 30000, 30050, 29950, 30000),
       {},
       1454,
       false},
      {"no number for the high", kLong, minute(10, 1, 30000, nan, 29950, 30000), {}, 1000, true},
  };
  for (const Case& c : cases) {
    ExitChecker quiet;
    quiet.init_params(p);
    quiet.set_computed_stop(c.is_long, 30000, p, std::nullopt);
    quiet.last_1m_time_i = c.last_minute;
    // Excursions other than 0 make a loss of held values visible, both when the minute is declined
    // and when a NaN price brings nothing to compare.
    quiet.max_profit = 20;
    quiet.max_adverse = 10;
    // Copied before the call under test, because following a quiet minute changes the checker.
    ExitChecker full = quiet;
    const ExitCheckerSnapshot before = quiet.capture_snapshot();
    // The target is worked out by the caller through target_of and handed in, rather than read
    // from the parameters on each minute.
    const bool taken = quiet.follow_quiet_minute(
        c.is_long, 30000, c.bar, ExitChecker::target_of(c.is_long, 30000, p), c.band);
    EXPECT_EQ(taken, c.quiet) << c.name;
    if (!taken) {
      EXPECT_EQ(quiet.capture_snapshot(), before) << c.name;
      continue;
    }
    EXPECT_FALSE(regular(full, c.is_long, 30000, c.bar, p, c.band)) << c.name;
    EXPECT_EQ(quiet.capture_snapshot(), full.capture_snapshot()) << c.name;
  }
}

// The stretch form stops at the first minute the one-minute form declines,
// with the same excursions.
TEST(ExitCheckerQuietMinute, StretchStopsWhereOneMinuteAtATimeWould) {
  TradeExitParams p = tick5();
  p.target_profit = 300;
  p.stop_loss = 100;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // from is the first minute to follow and stops_at the index of the first one not followed, which
  // equals the length when all are quiet and from itself when there is nothing to do.
  struct Case {
    const char* name;
    bool is_long;
    std::vector<double> opens, highs, lows;
    size_t from;
    size_t stops_at;
    // A level the stretch also ends at, when crossed strictly.
    std::optional<ExitChecker::StretchBreak> crossing{};
  };
  const ExitChecker::StretchBreak above_30200{30200, true};
  const ExitChecker::StretchBreak below_29950{29950, false};
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest double above 30200. It has to count as crossed while 30200 itself does not, so
  // the comparison is strict and has no tolerance.
  const double hair_above = std::nextafter(30200.0, inf);
  const Case cases[] = {
      {"all quiet",
       kLong,
       {30000, 30010, 30020},
       {30100, 30250, 30200},
       {29950, 29920, 29990},
       0,
       3},
      {"target on the third",
       kLong,
       {30000, 30010, 30020},
       {30100, 30250, 30300},
       {29950, 29920, 29990},
       0,
       2},
      {"stop at an open",
       kLong,
       {30000, 29900, 30020},
       {30100, 30000, 30300},
       {29950, 29900, 29990},
       0,
       1},
      {"from the middle",
       kLong,
       {30000, 30010, 30020},
       {30400, 30250, 30200},
       {29950, 29920, 29990},
       1,
       3},
      {"short's stop at a high", kShort, {30000, 30010}, {30050, 30100}, {29950, 29990}, 0, 1},
      {"short's target at a low", kShort, {30000, 30010}, {30050, 30090}, {29950, 29700}, 0, 1},
      {"no number", kShort, {30000, nan}, {nan, 30090}, {29950, nan}, 0, 2},
      {"nothing to follow", kLong, {30000}, {30100}, {29950}, 1, 1},
      {"crossed at a high",
       kLong,
       {30000, 30010, 30020},
       {30100, 30205, 30100},
       {29950, 29960, 29990},
       0,
       1,
       above_30200},
      {"touched, not crossed",
       kLong,
       {30000, 30010, 30020},
       {30200, 30200, 30100},
       {29950, 29960, 29990},
       0,
       3,
       above_30200},
      {"crossed at an open",
       kLong,
       {30000, 30250, 30020},
       {30050, 30250, 30100},
       {29960, 30240, 29990},
       0,
       1,
       above_30200},
      {"crossed below at a low",
       kShort,
       {30000, 30010, 30020},
       {30050, 30050, 30100},
       {29960, 29960, 29945},
       0,
       2,
       below_29950},
      {"crossed below at an open with no low",
       kLong,
       {30000, 29940},
       {30050, 30050},
       {29960, nan},
       0,
       1,
       below_29950},
      {"the target on the crossing's minute",
       kLong,
       {30000, 30010},
       {30100, 30300},
       {29950, 29960},
       0,
       1,
       above_30200},
      {"a hair above", kLong, {30000, 30010}, {30200, hair_above}, {29950, 29960}, 0, 1,
       above_30200},
      {"above minus infinity at once",
       kLong,
       {30000, 30010},
       {30100, 30100},
       {29950, 29960},
       0,
       0,
       ExitChecker::StretchBreak{-inf, true}},
      {"above infinity never",
       kShort,
       {30000, 30010},
       {30050, 30050},
       {29950, 29960},
       0,
       2,
       ExitChecker::StretchBreak{inf, true}},
      {"below minus infinity never",
       kLong,
       {30000, 30010},
       {30100, 30100},
       {29950, 29960},
       0,
       2,
       ExitChecker::StretchBreak{-inf, false}},
      {"no number, never crossed",
       kLong,
       {nan, 30010},
       {nan, 30100},
       {nan, 29990},
       0,
       2,
       below_29950},
  };
  for (const Case& c : cases) {
    ExitChecker stretch;
    stretch.set_computed_stop(c.is_long, 30000, p, std::nullopt);
    stretch.max_profit = 5;
    stretch.max_adverse = 5;
    ExitChecker single = stretch;
    const std::optional<double> target = ExitChecker::target_of(c.is_long, 30000, p);
    const size_t to = c.opens.size();
    // The columns go in as highs, lows, opens, which differs from the order in the table; swapping
    // them would still compile. The closes are left empty, as nothing here reads them.
    EXPECT_EQ(stretch.follow_quiet_minutes(c.is_long, 30000, {c.highs, c.lows, c.opens, {}}, c.from,
                                           to, target, c.crossing),
              c.stops_at)
        << c.name;
    // The reference walk. The crossing is tested before the minute is followed, so the minute that
    // crosses adds nothing to the excursions: in "crossed at a high" the best stays at 100 and
    // does not become 205.
    size_t k = c.from;
    while (k < to) {
      // The same 10:01 stamp on every minute does no harm, since these parameters have no time of
      // day. The stretch form is given no times at all, which is why only the excursions are
      // compared below and not whole snapshots.
      ExitCheckBar bar = flat_at(0);
      bar.open = c.opens[k];
      bar.high = c.highs[k];
      bar.low = c.lows[k];
      if (c.crossing) {
        const double level = c.crossing->level;
        const bool crossed = c.crossing->upward ? (bar.open > level || bar.high > level)
                                                : (bar.open < level || bar.low < level);
        if (crossed) break;
      }
      if (!single.follow_quiet_minute(c.is_long, 30000, bar, target, std::nullopt)) break;
      ++k;
    }
    EXPECT_EQ(k, c.stops_at) << c.name;
    EXPECT_EQ(stretch.max_profit, single.max_profit) << c.name;
    EXPECT_EQ(stretch.max_adverse, single.max_adverse) << c.name;
  }
  // A time-of-day exit, or a trailing stop about to act, is left to the
  // one-minute checks.
  TradeExitParams timed = p;
  timed.time_of_day_exit = "14:55";
  ExitChecker with_time;
  with_time.init_params(timed);
  const std::vector<double> flat = {30000};
  const PriceColumns flat_prices{flat, flat, flat, {}};
  // The single minute at 30000 touches nothing, so a result of 0 comes from the time-of-day
  // setting alone; likewise from the pending flag in the call after it.
  EXPECT_EQ(with_time.follow_quiet_minutes(kLong, 30000, flat_prices, 0, 1, std::nullopt), 0u);
  ExitChecker pending;
  pending.trailing_just_activated = true;
  EXPECT_EQ(pending.follow_quiet_minutes(kLong, 30000, flat_prices, 0, 1, std::nullopt), 0u);
}

TEST(ExitCheckerQuietMinute, PendingTrailingIsLeftToTheFullCheck) {
  ExitChecker c;
  c.trailing_just_activated = true;
  const ExitCheckerSnapshot before = c.capture_snapshot();
  // The bar sits at the entry with no target, stop or band, so the pending flag is the sole reason
  // to decline. Turning that flag into an active trailing stop is the full check's work.
  EXPECT_FALSE(c.follow_quiet_minute(kLong, 30000, flat_at(30000), std::nullopt, std::nullopt));
  EXPECT_EQ(c.capture_snapshot(), before);
}

// Every minute whose prices lie at, between and beyond the levels (NaN
// among them), for both sides, each kind of stop and excursions held
// before: the cheap form decides as the full check does.
TEST(ExitCheckerPlainMinute, DecidesEveryMinuteAsTheFullCheck) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Setting {
    const char* name;
    std::optional<double> target;
    std::optional<double> stop;
    std::optional<double> signal_bar_offset;
  };
  const Setting settings[] = {
      {"target and stop", 300, 100, std::nullopt},
      {"signal-bar stop", 300, std::nullopt, 20},
      {"fixed stop beside a signal-bar stop", 300, 100, 20},
      {"stop only", std::nullopt, 100, std::nullopt},
      {"target only", 300, std::nullopt, std::nullopt},
      {"no level", std::nullopt, std::nullopt, std::nullopt},
  };
  // Entry 30000, signal bar 30050 / 29950: levels at 29700, 29900, 29930,
  // 30070, 30100 and 30300, and prices at, around and beyond each.
  const double prices[] = {29600, 29700, 29705, 29900, 29930, 29935, 30000,
                           30065, 30070, 30100, 30295, 30300, 30400, nan};
  const double excursions[] = {0, 20, nan};
  size_t exits = 0;
  size_t checked = 0;
  for (const Setting& setting : settings) {
    TradeExitParams p = tick5();
    p.target_profit = setting.target;
    p.stop_loss = setting.stop;
    p.signal_bar_stop_offset = setting.signal_bar_offset;
    for (const bool is_long : {kLong, kShort}) {
      const std::optional<double> target = ExitChecker::target_of(is_long, 30000, p);
      for (const double open : prices) {
        for (const double high : prices) {
          for (const double low : prices) {
            for (const double held : excursions) {
              ExitChecker plain;
              // The signal bar is handed over in every setting but matters only where an offset is
              // set: with 20 it gives 29930 for a long and 30070 for a short.
              plain.set_computed_stop(is_long, 30000, p, std::pair{30050.0, 29950.0});
              plain.max_profit = held;
              plain.max_adverse = held;
              ExitChecker full = plain;
              const ExitCheckBar bar = minute(10, 1, open, high, low, 30000);
              const auto cheap = plain.plain_minute_exit(is_long, 30000, open, high, low, target);
              const std::optional<ExitResult> expected = regular(full, is_long, 30000, bar, p);
              // NaN is unequal to itself, so a plain comparison would fail where both forms hold
              // NaN as they should.
              const auto same = [](double a, double b) {
                return (std::isnan(a) && std::isnan(b)) || a == b;
              };
              const std::string what = std::string(setting.name) + (is_long ? " long " : " short ") +
                                       std::to_string(open) + "/" + std::to_string(high) + "/" +
                                       std::to_string(low) + " held " + std::to_string(held);
              ++checked;
              // Stops the test at the first disagreement, so that expected is known to hold a
              // value when it is read below.
              ASSERT_EQ(cheap.has_value(), expected.has_value()) << what;
              if (cheap) {
                ++exits;
                EXPECT_EQ(cheap->kind, expected->kind) << what;
                EXPECT_EQ(cheap->price, expected->price) << what;
              }
              EXPECT_TRUE(same(plain.max_profit, full.max_profit)) << what;
              EXPECT_TRUE(same(plain.max_adverse, full.max_adverse)) << what;
            }
          }
        }
      }
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(exits, checked / 4);
  EXPECT_LT(exits, checked);
}

// ---------------------------------------------------------------------------
// State

TEST(ExitCheckerState, SnapshotRoundTripAndTheLastMinutesRange) {
  TradeExitParams p = tick5();
  p.time_of_day_exit = "14:55";
  ExitChecker c;
  c.init_params(p);
  c.computed_stop = 29940;
  c.stop_reason = "signal_bar_stop";
  c.max_profit = 60;
  c.max_adverse = 15;
  c.trailing_just_activated = true;
  const ExitCheckerSnapshot at_start = c.capture_snapshot();
  EXPECT_EQ(at_start.last_1m_time_i, std::nullopt);  // 0 is saved as none
  EXPECT_EQ(at_start.stop_price, 29940);
  EXPECT_EQ(at_start.stop_reason, "signal_bar_stop");
  EXPECT_EQ(at_start.mfe, 60);
  EXPECT_EQ(at_start.mae, 15);
  EXPECT_FALSE(at_start.trailing_active);
  EXPECT_TRUE(at_start.trailing_pending);

  c.last_1m_time_i = 1032;
  const ExitCheckerSnapshot snap = c.capture_snapshot();
  EXPECT_EQ(snap.last_1m_time_i, 1032);
  const auto back = ExitChecker::restore_from_snapshot(snap, p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->capture_snapshot(), snap);
  EXPECT_EQ(back->time_of_day_exit_hhmm, 1455);
  // The sink is not part of the saved state, so a restored checker reports nothing until it is
  // given one.
  EXPECT_EQ(back->trace, nullptr);
  // The way back for the rule above: none in the snapshot becomes 0 in the checker again.
  EXPECT_EQ(ExitChecker::restore_from_snapshot(at_start, p)->last_1m_time_i, 0);

  ExitCheckerSnapshot wide = snap;
  // The snapshot's field is wider than the checker's 32 bits. This value is one above the largest
  // that fits, and the one further down is one below the smallest; both must come back as an error
  // and not wrap round to another minute. The largest value itself is accepted.
  wide.last_1m_time_i = 2147483648;
  auto r = ExitChecker::restore_from_snapshot(wide, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ExitCheckerSnapshot.last_1m_time_i out of i32 range: 2147483648");
  wide.last_1m_time_i = -2147483649;
  r = ExitChecker::restore_from_snapshot(wide, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ExitCheckerSnapshot.last_1m_time_i out of i32 range: -2147483649");
  wide.last_1m_time_i = 2147483647;
  r = ExitChecker::restore_from_snapshot(wide, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_1m_time_i, 2147483647);
}

TEST(ExitCheckerState, FreshSnapshotRestoresANewChecker) {
  const auto c = ExitChecker::restore_from_snapshot(ExitCheckerSnapshot::fresh(), tick5());
  ASSERT_TRUE(c);
  // The fresh snapshot and the default checker describe the starting state in two places, and this
  // holds them together: a new default in one needs the same change in the other.
  EXPECT_EQ(c->capture_snapshot(), ExitChecker().capture_snapshot());
}

TEST(ExitCheckerState, ResetKeepsTimeOfDayLastMinuteAndTrace) {
  struct NoSink : ExitTraceSink {
    void exit_decided(const ExitDecidedEvent&) override {}
    void trailing_became_active(const TrailingActiveEvent&) override {}
    void trailing_threshold_reached(const TrailingThresholdEvent&) override {}
  } sink;
  // The checker keeps only the pointer, so the sink has to outlive it, which the order of the two
  // declarations ensures.
  ExitChecker c(&sink);
  // Each field gets a value other than its default, so one that reset forgets, or clears by
  // mistake, shows up below.
  c.computed_stop = 29900;
  c.stop_reason = "signal_bar_stop";
  c.time_of_day_exit_hhmm = 1455;
  c.max_profit = 10;
  c.max_adverse = 20;
  c.last_1m_time_i = 1001;
  c.trailing_active = true;
  c.trailing_just_activated = true;
  c.reset();
  EXPECT_EQ(c.computed_stop, std::nullopt);
  EXPECT_EQ(c.stop_reason, "stop_loss");
  EXPECT_EQ(c.max_profit, 0);
  EXPECT_EQ(c.max_adverse, 0);
  EXPECT_FALSE(c.trailing_active);
  EXPECT_FALSE(c.trailing_just_activated);
  EXPECT_EQ(c.time_of_day_exit_hhmm, 1455);
  // The last minute has to survive a reset. Back at 0, a 14:55 exit already gone by would seem to
  // be crossed again at 15:10, as it does for a fresh checker.
  EXPECT_EQ(c.last_1m_time_i, 1001);
  EXPECT_EQ(c.trace, &sink);
}

// ---------------------------------------------------------------------------
// Trace

struct RecordingSink : ExitTraceSink {
  std::vector<std::string> lines;
  void exit_decided(const ExitDecidedEvent& e) override {
    lines.push_back(std::string(e.message) + " " + std::string(e.source) + " " +
                    std::string(e.reason) + " " + std::string(e.side) + " " +
                    std::to_string(static_cast<int>(e.exit_price)) + " max " +
                    std::to_string(static_cast<int>(e.max_profit)));
  }
  void trailing_became_active(const TrailingActiveEvent& e) override {
    lines.push_back(std::string(e.message) + " " + std::to_string(static_cast<int>(e.max_profit)));
  }
  void trailing_threshold_reached(const TrailingThresholdEvent& e) override {
    lines.push_back(std::string(e.message) + " " + std::to_string(static_cast<int>(e.threshold)) +
                    " " + std::to_string(static_cast<int>(e.next_max_profit)));
  }
};

TEST(ExitCheckerTrace, ReportsDecisionsOnMinutesOnly) {
  const TradeExitParams p = trailing_50_30();
  RecordingSink sink;
  ExitChecker c(&sink);
  EXPECT_FALSE(regular(c, kLong, 30000, minute(10, 1, 30030, 30060, 30020, 30030), p));
  EXPECT_TRUE(regular(c, kLong, 30000, minute(10, 2, 30025, 30030, 30020, 30025), p));
  // The order is part of what is checked: the first minute reaches the threshold, and the second
  // reports the activation before the exit that follows from it.
  const std::vector<std::string> want = {
      "RT trailing threshold reached 50 60",
      "RT trailing became active 60",
      "RT exit decided gap_open trailing long 30025 max 60",
  };
  EXPECT_EQ(sink.lines, want);

  TradeExitParams tod = tick5();
  tod.time_of_day_exit = "10:00";
  tod.target_profit = 10;
  RecordingSink more;
  ExitChecker t(&more);
  t.init_params(tod);
  // The open of 29990 is both the target and the first price at 10:00, the exit time. The time of
  // day is tested first, so that is the reason reported.
  EXPECT_TRUE(regular(t, kShort, 30000, minute(10, 0, 29990, 30000, 29980, 29990), tod));
  // Without init_params this checker holds no time of day, although the parameters name 10:00. The
  // 10:01 minute therefore passes its open and exits at the target within the bar.
  ExitChecker i(&more);
  EXPECT_TRUE(regular(i, kShort, 30000, minute(10, 1, 29995, 30000, 29980, 29990), tod));
  // Decided on seconds: nothing is reported.
  const Bars1sSource source = source_of({second(10, 1, 0, 29995, 30000, 29980, 29990)});
  ExitChecker s(&more);
  // The stop at 30000 is touched by the high as the target is by the low. Two touched levels send
  // the minute to its seconds, and an exit decided there adds no line to the sink.
  s.computed_stop = 30000;
  EXPECT_TRUE(s.check_1m_with_kind(minute(10, 1, 29995, 30000, 29980, 29990), {kShort, 30000, 0},
                                   tod, &source));
  const std::vector<std::string> more_want = {
      "RT exit decided time_boundary time_of_day short 29990 max 10",
      "RT exit decided intrabar target short 29990 max 10",
  };
  EXPECT_EQ(more.lines, more_want);
}

}  // namespace
