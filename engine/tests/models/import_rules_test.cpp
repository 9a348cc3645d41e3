/*
 * Checks the rules that decide when a bar import is due and how new 1-minute bars join stored
 * ones. The first tests cover times of day, schedule slots and file names. The next group learns
 * normal gaps and session breaks from past times, then judges jumps, settled bars and the overlap
 * between a file and the loaded tail. The last group splices the tail of a timeframe series and
 * compares the result with aggregate_bars run over the same minutes, so its expected values are
 * computed rather than written out.
 */
#include "zu225_vavivavu/models/import_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::models::import_rules {
namespace {

using platform::civil_time::Date;

// Fills in the fields as given, with no time zone attached. The tail tests pass the result through
// jst or unix_seconds_from_jst where it stands for Japan time.
DateTime dt(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s = 0) {
  return {Date{y, mo, d}, h, mi, s};
}

TEST(ParseHhmm, AcceptsOneOrTwoDigitsBlanksAndPlus) {
  EXPECT_EQ(parse_hhmm("9:5"), HourMinute(9, 5));
  EXPECT_EQ(parse_hhmm("+9:05"), HourMinute(9, 5));
  EXPECT_EQ(parse_hhmm(" 07 : 30 "), HourMinute(7, 30));
  // The blanks allowed around a number include the tab and the ideographic space U+3000.
  EXPECT_EQ(parse_hhmm("\u3000"
                       "23\t:\u300059"),
            HourMinute(23, 59));
  EXPECT_EQ(parse_hhmm("00:00"), HourMinute(0, 0));
  // The number of digits is not the limit, the value is: "0009" reads as 9.
  EXPECT_EQ(parse_hhmm("0009:+0"), HourMinute(9, 0));
}

TEST(ParseHhmm, RefusesEverythingElse) {
  // 4294967296 is 2^32 and would become hour 0 if it wrapped in 32 bits, so it has to be refused
  // and not reduced. A blank inside a number and full-width digits are refused as well.
  for (std::string bad : {"24:00", "12:60", "12", "12:30:00", ":30", "-1:30", "12:", "", "++1:00",
                          "1 2:00", "4294967296:00", "a:00", "12:3a", "１２:００"}) {
    EXPECT_EQ(parse_hhmm(bad), std::nullopt) << bad;
  }
}

TEST(ParseTimes, TakesTheFirstTwoValidPieces) {
  // Pieces that do not parse, blank ones included, are skipped without using up a place; 21:00 is
  // a third valid time and is dropped.
  auto [a, b] = parse_times("x, 08:00, ,20:00,21:00");
  EXPECT_EQ(a, HourMinute(8, 0));
  EXPECT_EQ(b, HourMinute(20, 0));
  auto [c, d] = parse_times("bad,,9:15");
  EXPECT_EQ(c, HourMinute(9, 15));
  EXPECT_EQ(d, std::nullopt);
  auto [e, f] = parse_times("");
  EXPECT_EQ(e, std::nullopt);
  EXPECT_EQ(f, std::nullopt);
}

TEST(DueNow, DailySlotFiresFromItsMinuteUntilAPassRecordsALaterRun) {
  const ImportSchedule s{HourMinute(15, 30), std::nullopt, false};
  const DateTime started = dt(2024, 3, 1, 8, 0);
  const DateTime last = dt(2024, 3, 4, 15, 31);
  // The last run, at 15:31 on the 4th, covers the 15:30 slot of that day, so the next slot is
  // 15:30 on the 5th, one second away.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 29, 59), s, last, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 30, 0), s, last, started, true), DueTrigger::Daily);
  // The slot stays due hours later because last is unchanged. The answer depends on the arguments
  // alone, so a caller has to record a run to stop the trigger.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 23, 0), s, last, started, true), DueTrigger::Daily);
  // The pass of 15:30 recorded its start: nothing more today.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 23, 0), s, dt(2024, 3, 5, 15, 30), started, true), std::nullopt);
}

TEST(DueNow, WithoutALastRunSlotsBeforeTheStartAreNotCaughtUp) {
  const ImportSchedule s{HourMinute(15, 30), std::nullopt, false};
  const DateTime started = dt(2024, 3, 5, 16, 0);
  // With no last run the start time takes its place: the slot at 15:30 lies before the start at
  // 16:00 and is passed over, and the first to fire is the one on the next day.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 16, 0, 30), s, std::nullopt, started, false), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 6, 15, 29), s, std::nullopt, started, false), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 6, 15, 30), s, std::nullopt, started, false), DueTrigger::Daily);
}

TEST(DueNow, CatchesUpOnlyTheLatestSlotOfThePastDay) {
  const ImportSchedule s{HourMinute(15, 30), std::nullopt, false};
  const DateTime started = dt(2024, 3, 5, 10, 0);
  const DateTime three_days_ago = dt(2024, 3, 2, 15, 30);
  // At 10:00:05 the latest past slot is 15:30 on the 4th, which is newer than the last run on the
  // 2nd. The missed slots give one trigger, not one each.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 10, 0, 5), s, three_days_ago, started, true), DueTrigger::Daily);
  // That pass ran at 10:00:05 and is recorded: next due at today's 15:30.
  const DateTime after = dt(2024, 3, 5, 10, 0, 5);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 10, 0, 35), s, after, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 29, 59), s, after, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 30), s, after, started, true), DueTrigger::Daily);
}

TEST(DueNow, TwoTimesAndTheYearBoundary) {
  const ImportSchedule two{HourMinute(8, 0), HourMinute(20, 0), false};
  const DateTime started = dt(2024, 3, 1, 0, 0);
  const DateTime last = dt(2024, 3, 5, 8, 5);
  // The run at 08:05 covers the 08:00 slot, so the day's second time is the next that can fire.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 19, 59, 59), two, last, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 20, 0), two, last, started, true), DueTrigger::Daily);

  const ImportSchedule late{HourMinute(23, 50), std::nullopt, false};
  EXPECT_EQ(
      due_now(dt(2025, 1, 1, 0, 10), late, dt(2024, 12, 30, 23, 55), dt(2024, 12, 1, 0, 0), true),
      DueTrigger::Daily);
  // A last run at exactly the slot's time, 23:50 on 31 December, counts as having served it; in
  // the case above the last run was a day older.
  EXPECT_EQ(
      due_now(dt(2025, 1, 1, 0, 10), late, dt(2024, 12, 31, 23, 50), dt(2024, 12, 1, 0, 0), true),
      std::nullopt);
}

TEST(DueNow, StartupComesFirstOnceAndOnlyWhenAsked) {
  const ImportSchedule none{std::nullopt, std::nullopt, true};
  const DateTime now = dt(2024, 3, 5, 12, 0);
  // The last argument tells whether the startup pass is already done. While it is false, Startup
  // is returned even though the last run is as late as now.
  EXPECT_EQ(due_now(now, none, now, now, false), DueTrigger::Startup);
  EXPECT_EQ(due_now(now, none, std::nullopt, now, true), std::nullopt);
  const ImportSchedule daily{HourMinute(9, 0), std::nullopt, true};
  // Once startup is done the daily rule decides: today's 09:00 slot is later than yesterday's run.
  EXPECT_EQ(due_now(now, daily, dt(2024, 3, 4, 9, 0), now, true), DueTrigger::Daily);
  const ImportSchedule off{HourMinute(9, 0), std::nullopt, false};
  EXPECT_EQ(due_now(now, off, dt(2024, 3, 5, 9, 1), now, false), std::nullopt);
  // Invalid times in a hand-built schedule never fire.
  const ImportSchedule invalid{HourMinute(24, 0), HourMinute(9, 60), false};
  EXPECT_EQ(due_now(now, invalid, std::nullopt, dt(2000, 1, 1, 0, 0), true), std::nullopt);
}

TEST(NextRunAt, TodayBeforeTheSlotElseTomorrowAndTheEarliestOfTwo) {
  const auto t = HourMinute(15, 30);
  // At exactly 15:30 the answer is tomorrow, since due_now already fires for today's slot at that
  // minute.
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 15, 30), t, std::nullopt), dt(2024, 3, 6, 15, 30));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 15, 29), t, std::nullopt), dt(2024, 3, 5, 15, 30));
  EXPECT_EQ(next_run_at(dt(2024, 12, 31, 16, 0), std::nullopt, t), dt(2025, 1, 1, 15, 30));
  // The order of the two times does not matter: 13:00 is given second but comes first today. In
  // the next case both have passed, so tomorrow's 08:00 wins over tomorrow's 20:00.
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), HourMinute(20, 0), HourMinute(13, 0)),
            dt(2024, 3, 5, 13, 0));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 21, 0), HourMinute(20, 0), HourMinute(8, 0)),
            dt(2024, 3, 6, 8, 0));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), std::nullopt, std::nullopt), std::nullopt);
  // An hour of 25 is treated like an absent time and is not carried over into the next day.
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), HourMinute(25, 0), std::nullopt), std::nullopt);
}

TEST(MatchesWatchName, ExtensionInAnyCasePrefixWithCaseKept) {
  struct Case {
    const char* name;
    const char* prefix;
    bool match;
  };
  // The prefix is compared with its case, so "nk.csv" fails for "NK", while ".CSV" and ".cSv" both
  // pass. The dot is part of the extension: ".csv" alone matches an empty prefix and "csv" does
  // not.
  const std::vector<Case> cases = {
      {"NK.csv", "NK", true},
      {"NK_1m.CSV", "NK", true},
      {"N.csv", "NK", false},
      {"zi225.csv", "NK", false},
      {"ZI225.txt", "NK", false},
      {"ZI225_1m.CSV", "NK", false},
      {"nk.csv", "NK", false},
      {".csv", "", true},
      {"data.Csv", "", true},
      {"csv", "", false},
      {"data.csv.bak", "", false},
      {"ZI225.csv", "ZI225", true},
      {"ZI225_2024.cSv", "ZI225", true},
      {"Z.csv", "ZI225", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_watch_name(c.name, c.prefix), c.match) << c.name << " / " << c.prefix;
  }
}

// --- Tail rules -------------------------------------------------------------

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace synth = testing::synthetic_bars;
using engine::aggregator::aggregate_bars;

// Japan's nine hours ahead of UTC, in seconds. The rules need it to turn UTC seconds into a minute
// of the Japan day.
constexpr int64_t kOffset = 32'400;
// The two ends of the int64 range make differences overflow, so the tests can show that extreme
// times are answered and not wrapped.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

/// UTC seconds of a Japan time.
int64_t jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s = 0) {
  return ct::unix_seconds_from_jst(dt(y, mo, d, h, mi, s));
}

/// A run of one-minute bars times from `start` with a gap of `gap` seconds
/// after the `at`-th time.
std::vector<int64_t> minutes_with_gap(int64_t start, size_t count, size_t at, int64_t gap) {
  std::vector<int64_t> out;
  int64_t t = start;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(t);
    // The gap replaces the normal minute after index `at`. With a start of 02:50, `at` 10 and a
    // gap of 180, the eleventh time is 03:00 and the twelfth 03:03.
    t += i == at ? gap : 60;
  }
  return out;
}

/// The shape learned from the days' times taken as one series.
NormalShape learned(const std::vector<std::vector<int64_t>>& days) {
  // Joining the days also creates a jump from the end of one to the start of the next. It is far
  // longer than an hour, so it leaves nothing in max_gap.
  std::vector<int64_t> times;
  for (const auto& day : days) times.insert(times.end(), day.begin(), day.end());
  return NormalShape::learn_gaps(NormalShape{}, times, kOffset, 2);
}

TEST(JumpRule, NextMinuteOnlyWithoutLearning) {
  const NormalShape empty;
  const int64_t t = jst(2024, 11, 6, 10, 0);
  struct Case {
    int64_t prev;
    int64_t next;
    bool normal;
  };
  for (const Case& c : std::vector<Case>{{t, t + 60, true},
                                         {t, t, false},
                                         {t, t - 60, false},
                                         {t, t + 30, false},
                                         {t, t + 120, false},
                                         {t, t + 90, false},
                                         {kMin, kMax, false},
                                         {kMax, kMin, false}}) {
    EXPECT_EQ(empty.allows(c.prev, c.next, kOffset), c.normal) << c.prev << " -> " << c.next;
    // With no breaks and nothing learned the two functions agree on each case here, which means a
    // plain step of one minute also passes as a closure.
    EXPECT_EQ(jump_is_market_closure(empty.breaks, c.prev, c.next, kOffset), c.normal);
  }
}

TEST(JumpRule, InSessionGapNeedsTheSameLengthTwiceInItsQuarter) {
  // Each learning day holds one gap starting in the 03:00-03:14 quarter.
  const auto day_with_gap = [](uint32_t day, uint32_t minute, int64_t gap) {
    const int64_t start = jst(2024, 11, day, 2, 50);
    // Index 10 is 03:00, so `minute` moves the start of the gap within the quarter: 0 gives 03:00
    // and 14 gives 03:14.
    return minutes_with_gap(start, 60, 10 + minute, gap);
  };
  // The probe lies on a day outside the learning data, so a match can come from the time of day
  // alone.
  const int64_t probe = jst(2024, 12, 2, 3, 5);
  const auto allows_gap = [&](const NormalShape& shape, int64_t at, int64_t gap) {
    return shape.allows(at, at + gap, kOffset);
  };

  const NormalShape once = learned({day_with_gap(5, 0, 180)});
  EXPECT_FALSE(allows_gap(once, probe, 120));

  // Sightings are counted per length: 180 and 240 are each seen once, so neither reaches the
  // required two.
  const NormalShape two_lengths = learned({day_with_gap(5, 0, 180), day_with_gap(6, 4, 240)});
  EXPECT_FALSE(allows_gap(two_lengths, probe, 120));

  const NormalShape twice = learned({day_with_gap(5, 0, 180), day_with_gap(6, 14, 180)});
  // The slot is the minute of the day divided by 15: 03:00 is minute 180, and 180 / 15 = 12. Gaps
  // that start at 03:00 and 03:14 both fall there.
  EXPECT_EQ(twice.max_gap[12], 180);
  EXPECT_TRUE(allows_gap(twice, probe, 120));
  // The learned length is an upper limit for whole minutes: 120 and 180 pass, 240 is too long and
  // 150 is no whole minute.
  EXPECT_TRUE(allows_gap(twice, probe, 180));
  EXPECT_TRUE(allows_gap(twice, jst(2024, 12, 2, 3, 14), 180));
  EXPECT_FALSE(allows_gap(twice, probe, 240));
  EXPECT_FALSE(allows_gap(twice, probe, 150));
  // The start of the jump picks the slot. 03:15 belongs to slot 13 and 02:59 to slot 11, and
  // nothing was learned in either.
  EXPECT_FALSE(allows_gap(twice, jst(2024, 12, 2, 3, 15), 120));
  EXPECT_FALSE(allows_gap(twice, jst(2024, 12, 2, 2, 59), 120));
  for (size_t slot = 0; slot < kQuarterSlots; ++slot) {
    if (slot != 12) {
      EXPECT_EQ(twice.max_gap[slot], 0) << slot;
    }
  }

  // Seconds that are no whole minute, and gaps past an hour, are never
  // learned as in-session gaps.
  const NormalShape odd = learned({day_with_gap(5, 0, 150), day_with_gap(6, 2, 150)});
  EXPECT_EQ(odd.max_gap[12], 0);
  // Exactly one hour is still learned, and shorter whole-minute gaps such as 120 then pass too.
  // One minute more, 3,660, is not learned.
  const NormalShape hour = learned({day_with_gap(5, 0, 3'600), day_with_gap(6, 2, 3'600)});
  EXPECT_TRUE(allows_gap(hour, probe, 3'600));
  EXPECT_TRUE(allows_gap(hour, probe, 120));
  const NormalShape long_gap = learned({day_with_gap(5, 0, 3'660), day_with_gap(6, 2, 3'660)});
  EXPECT_EQ(long_gap.max_gap[12], 0);
  EXPECT_FALSE(allows_gap(long_gap, probe, 3'660));
}

TEST(JumpRule, LearningOnlyRaisesAndCountsInTheGivenOrderOfTimes) {
  NormalShape shape;
  shape.max_gap[12] = 600;
  const std::vector<int64_t> times = {jst(2024, 11, 5, 3, 0), jst(2024, 11, 5, 3, 3),
                                      jst(2024, 11, 5, 3, 6)};
  const NormalShape raised = NormalShape::learn_gaps(shape, times, kOffset, 2);
  // Both gaps are 180 seconds and reach the count of two, but the slot already holds 600 and
  // learning does not lower it.
  EXPECT_EQ(raised.max_gap[12], 600);
  // min_count 0 counts as 1.
  const NormalShape single = NormalShape::learn_gaps(NormalShape{}, {times.data(), 2}, kOffset, 0);
  // The span holds just the first two times, so there is a single 180-second gap and one sighting
  // is enough.
  EXPECT_EQ(single.max_gap[12], 180);
  // Times that run backwards or jump across the int64 range are ignored.
  const std::vector<int64_t> odd = {kMax, kMin, kMax, 0, 0};
  // The steps are backwards, across the whole range, backwards again and zero; none is a usable
  // gap, so the shape equals an untouched one.
  EXPECT_EQ(NormalShape::learn_gaps(NormalShape{}, odd, kOffset, 1).max_gap, NormalShape{}.max_gap);
}

TEST(SessionBreaks, SeenTwiceWithTheirOwnGapAndMinutesOnly) {
  // Night session ends 06:00, day session opens 08:45.
  const auto pair_on = [](uint32_t day) {
    return std::pair{jst(2024, 11, day, 6, 0), jst(2024, 11, day, 8, 45)};
  };
  // 2 h 45 min is 9,900 seconds, the time from 06:00 to 08:45.
  const int64_t gap = 2 * 3'600 + 45 * 60;
  const std::vector<std::pair<int64_t, int64_t>> pairs = {
      pair_on(5),
      {jst(2024, 11, 5, 15, 45), jst(2024, 11, 5, 17, 0)},  // day to night, once
      pair_on(6),
      {jst(2024, 11, 7, 9, 0), jst(2024, 11, 7, 9, 0)},  // does not move forward
      {jst(2024, 11, 7, 9, 0), jst(2024, 11, 7, 8, 0)},
  };
  const auto breaks = session_breaks_from_history(pairs, kOffset, 2);
  // A break is the gap with the minute of day at both ends: 9,900 seconds, from 360 to 525. The
  // break from day to night was seen once and falls short of the two required.
  ASSERT_EQ(breaks, (std::vector<SessionBreak>{{gap, 6 * 60, 8 * 60 + 45}}));
  // A minimum of 0 acts as 1, so the break seen once is added. The two pairs that do not move
  // forward are still left out.
  EXPECT_EQ(session_breaks_from_history(pairs, kOffset, 0).size(), 2u);
  EXPECT_EQ(session_breaks_from_history(pairs, kOffset, 0).front(), breaks.front());

  NormalShape shape;
  shape.breaks = breaks;
  // Each quarter gets the largest gap that can be learned, so the refusals below cannot be put
  // down to a quarter with nothing learned.
  shape.max_gap.fill(3'600);
  const int64_t night_end = jst(2024, 12, 3, 6, 0);
  EXPECT_TRUE(shape.allows(night_end, night_end + gap, kOffset));
  EXPECT_TRUE(jump_is_market_closure(breaks, night_end, night_end + gap, kOffset));
  // The same gap at other minutes, and over an hour without a break, is not.
  EXPECT_FALSE(shape.allows(night_end + 60, night_end + 60 + gap, kOffset));
  EXPECT_FALSE(shape.allows(night_end, night_end + gap + 60, kOffset));
  // 3,660 seconds is one minute over the filled limit and matches no break, so neither rule lets
  // it pass.
  EXPECT_FALSE(shape.allows(night_end, night_end + 3'660, kOffset));
  // A learned in-session gap is no market closure.
  EXPECT_TRUE(shape.allows(night_end, night_end + 600, kOffset));
  EXPECT_FALSE(jump_is_market_closure(breaks, night_end, night_end + 600, kOffset));
}

TEST(BadJumps, WalkEveryPairAndThePreviousTimeOnlyWhenAsked) {
  const NormalShape shape;
  const int64_t t = jst(2024, 11, 6, 10, 0);
  const std::vector<int64_t> times = {t, t + 60, t + 180, t + 240, t + 240, t + 300};
  // The steps are 60, 120, 60, 0 and 60 seconds, so the second and fourth are bad. With the flag
  // false the previous time, 0, is not compared; otherwise the jump from 0 would be reported
  // first.
  EXPECT_EQ(first_bad_jump(shape, false, 0, times, kOffset), Jump(t + 60, t + 180));
  EXPECT_EQ(all_bad_jumps(shape, false, 0, times, kOffset),
            (std::vector<Jump>{{t + 60, t + 180}, {t + 240, t + 240}}));
  EXPECT_EQ(first_bad_jump(shape, true, t - 600, times, kOffset), Jump(t - 600, t));
  // The pair from the previous time to the first one adds a third bad jump to the two within the
  // list.
  EXPECT_EQ(all_bad_jumps(shape, true, t - 600, times, kOffset).size(), 3u);
  EXPECT_EQ(first_bad_jump(shape, true, t - 60, {times.data(), 2}, kOffset), std::nullopt);
  EXPECT_TRUE(all_bad_jumps(shape, true, t - 60, {times.data(), 2}, kOffset).empty());
  // With no new times there is no pair to judge, whatever the previous time is.
  EXPECT_EQ(first_bad_jump(shape, true, t, {}, kOffset), std::nullopt);
  EXPECT_TRUE(all_bad_jumps(shape, true, t, {}, kOffset).empty());
}

TEST(CloseMinutes, CountEverySessionButTheLastOne) {
  struct Case {
    std::vector<uint32_t> ends;
    size_t min_count;
    std::vector<uint32_t> want;
  };
  // The last entry is removed before counting: in the second case that leaves 945 (15:45) twice,
  // short of three. 2,000 is past the 1,440 minutes of a day and is ignored, results come in
  // rising order, and a minimum of 0 acts as 1.
  const std::vector<Case> cases = {
      {{945, 945, 945, 600}, 3, {945}},
      {{945, 945, 600, 945}, 3, {}},  // today's unfinished session does not count
      {{360, 945, 360, 945, 360, 945, 0}, 3, {360, 945}},
      {{945, 2'000, 2'000, 945}, 1, {945}},
      {{945}, 1, {}},
      {{}, 1, {}},
      {{700, 800}, 0, {700}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(close_minutes_from_session_ends(c.ends, c.min_count), c.want);
  }
}

TEST(SettledLen, TheLastBarIsCompleteTwoMinutesOnOrAtAClose) {
  const int64_t ten = jst(2024, 11, 6, 10, 0);
  const std::vector<int64_t> times = {ten - 120, ten - 60, ten};
  const std::vector<uint32_t> closes = {15 * 60 + 45};
  // A bar stamped 10:00 is settled from 10:02:00 on, so one second earlier the last of the three
  // times is held back.
  EXPECT_EQ(settled_len(times, jst(2024, 11, 6, 10, 1, 59), closes, kOffset), 2u);
  EXPECT_EQ(settled_len(times, jst(2024, 11, 6, 10, 2, 0), closes, kOffset), 3u);
  const int64_t close = jst(2024, 11, 6, 15, 45);
  const std::vector<int64_t> at_close = {close - 60, close};
  // The 15:44 bar counts although two minutes have not passed since its stamp: a later bar follows
  // it. The last bar, stamped at the close, is settled at 15:45:00 without the wait.
  EXPECT_EQ(settled_len(at_close, close - 1, closes, kOffset), 1u);
  EXPECT_EQ(settled_len(at_close, close, closes, kOffset), 2u);
  EXPECT_EQ(settled_len({}, close, closes, kOffset), 0u);
  // Near the int64 limit the two minutes saturate instead of wrapping.
  const std::vector<int64_t> far = {kMax - 200, kMax - 100};
  // 120 seconds after kMax - 100 lies past the range, so the limit becomes kMax itself: at kMax -
  // 1 the last bar is still open and at kMax it is settled.
  EXPECT_EQ(settled_len(far, kMax - 1, {}, kOffset), 1u);
  EXPECT_EQ(settled_len(far, kMax, {}, kOffset), 2u);
}

// Scales the four prices and keeps the time and volume. The product is formed in double, so
// callers use factors well to one side of the tolerance.
OhlcBar priced(const OhlcBar& bar, double factor) {
  OhlcBar out = bar;
  for (dec::Decimal* p : {&out.open, &out.high, &out.low, &out.close}) {
    *p = dec::from_double_or_zero(dec::to_f64_or_zero(*p) * factor);
  }
  return out;
}

TEST(BarsAreNear, EveryPriceWithinTheToleranceOfTheLarger) {
  const OhlcBar a = synth::make_bar(dt(2024, 11, 6, 10, 0), 38'000, 38'010, 37'990, 38'005);
  EXPECT_TRUE(bars_are_near(a, priced(a, 1.001), 0.002));
  EXPECT_FALSE(bars_are_near(a, priced(a, 1.003), 0.002));
  OhlcBar other_close = a;
  // One price is enough to fail: the closes differ by 95, while 0.002 of the larger, 38,100,
  // allows 76.2.
  other_close.close = dec::from_int64(38'100);
  EXPECT_FALSE(bars_are_near(a, other_close, 0.002));
  OhlcBar other_time_and_volume = a;
  other_time_and_volume.datetime.minute = 7;
  other_time_and_volume.volume = 99;
  // Time and volume are not compared, so a tolerance of 0 passes as long as the prices are equal.
  EXPECT_TRUE(bars_are_near(a, other_time_and_volume, 0.0));
  const OhlcBar zero = synth::flat_bar(dt(2024, 11, 6, 10, 0), 0);
  EXPECT_TRUE(bars_are_near(zero, zero, 0.0));
  // The difference is 1 and the tolerance is half of the larger price, 0.5. Two zero prices pass
  // above because their difference is also zero.
  EXPECT_FALSE(bars_are_near(zero, synth::flat_bar(dt(2024, 11, 6, 10, 0), 1), 0.5));
}

// file_to starts at bar 60, so index i in a file is bar i + 60. The last loaded bar, 99, is
// therefore file index 39, and the first new one is index 40.
struct TailFixture {
  // `bars` must stay declared before `loaded`: members are initialised in declaration order, and
  // `loaded` copies from it.
  std::vector<OhlcBar> bars = synth::minute_bars({});
  // The loaded tail: the last five of the first 100 bars.
  std::vector<OhlcBar> loaded{bars.begin() + 95, bars.begin() + 100};
  std::vector<OhlcBar> file_to(size_t end) const { return {bars.begin() + 60, bars.begin() + end}; }
};

TEST(ClassifyTail, FileEndingAtTheLoadedTail) {
  const TailFixture f;
  auto file = f.file_to(100);
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(NothingNew{}));
  file.back().close = dec::from_int64(1);
  file.back().volume += 1;
  // The last loaded bar may differ by any amount, here a close of 1, and is reported as changed
  // instead of as a mismatch. The index equals the file size, so no new bars follow.
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Continue{file.size(), true}));
}

TEST(ClassifyTail, FileGoingOn) {
  const TailFixture f;
  auto file = f.file_to(130);
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Continue{40, false}));
  // Index 39 is the last loaded bar; a change in volume alone sets the flag while the new bars
  // still start at 40.
  file[39].volume += 1;
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Continue{40, true}));
  // The file starts exactly at the loaded last bar.
  const std::vector<OhlcBar> from_last(f.bars.begin() + 99, f.bars.begin() + 110);
  // One bar overlaps although the depth is 5. Loaded bars from before the file's first bar are not
  // counted as missing.
  EXPECT_EQ(classify_tail(f.loaded, from_last, 5), TailClass(Continue{1, false}));
}

TEST(ClassifyTail, EarlierOverlapBarsMustAgreeWithinTheTolerance) {
  const TailFixture f;
  auto file = f.file_to(110);
  file[37] = priced(file[37], 1.001);  // third loaded bar from the end
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Continue{40, false}));
  file[37] = priced(f.bars[97], 1.003);
  // 0.1 % off was accepted above and 0.3 % is not. The number is the count of disagreeing bars, so
  // changing bar 96 as well raises it to 2.
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Mismatch{1}));
  file[36] = priced(f.bars[96], 0.99);
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Mismatch{2}));
  // Only `depth` bars are compared.
  auto deep = f.file_to(110);
  // Index 34 is bar 94, the sixth from the end of `longer`, which holds bars 90 to 99. A depth of
  // 5 stops at bar 95 and does not see it; a depth of 6 does.
  deep[34] = priced(deep[34], 1.1);
  const std::vector<OhlcBar> longer(f.bars.begin() + 90, f.bars.begin() + 100);
  EXPECT_EQ(classify_tail(longer, deep, 5), TailClass(Continue{40, false}));
  EXPECT_EQ(classify_tail(longer, deep, 6), TailClass(Mismatch{1}));
}

TEST(ClassifyTail, MissingMinuteOrNoCommonBar) {
  const TailFixture f;
  auto file = f.file_to(110);
  file.erase(file.begin() + 37);
  // Bar 97 is gone from the file, and a minute missing inside the overlap counts like a bar that
  // disagrees.
  EXPECT_EQ(classify_tail(f.loaded, file, 5), TailClass(Mismatch{1}));
  auto also_off = f.file_to(110);
  also_off[38] = priced(also_off[38], 1.01);
  also_off.erase(also_off.begin() + 36);
  // One bar is off by 1 % and another is missing; both kinds go into the same count.
  EXPECT_EQ(classify_tail(f.loaded, also_off, 5), TailClass(Mismatch{2}));

  // The last loaded bar, 99, has to be in the file. `before` stops at 98, `after` starts at 100,
  // and `around` has bars on both sides but lacks 99 itself, so none of them can be joined.
  const std::vector<OhlcBar> before(f.bars.begin(), f.bars.begin() + 99);
  const std::vector<OhlcBar> after(f.bars.begin() + 100, f.bars.begin() + 120);
  const std::vector<OhlcBar> around = [&] {
    std::vector<OhlcBar> v(f.bars.begin() + 90, f.bars.begin() + 120);
    v.erase(v.begin() + 9);
    return v;
  }();
  EXPECT_EQ(classify_tail(f.loaded, before, 5), TailClass(NoOverlap{}));
  EXPECT_EQ(classify_tail(f.loaded, after, 5), TailClass(NoOverlap{}));
  EXPECT_EQ(classify_tail(f.loaded, around, 5), TailClass(NoOverlap{}));
  EXPECT_EQ(classify_tail({}, after, 5), TailClass(NoOverlap{}));
  EXPECT_EQ(classify_tail(f.loaded, {}, 5), TailClass(NoOverlap{}));
  // A file shorter than the loaded tail compares what it has.
  const std::vector<OhlcBar> short_file(f.bars.begin() + 98, f.bars.begin() + 100);
  // The file holds bars 98 and 99; the loaded bars 95 to 97 lie before it and do not count against
  // it.
  EXPECT_EQ(classify_tail(f.loaded, short_file, 5), TailClass(NothingNew{}));
}

// Prices are built in sen, hundredths of the price unit, so each move is an exact multiple of the
// step. With a step of 500 the first bar opens at 3,800,000, reaches 3,800,500, falls to 3,799,500
// and closes at 3,800,000.
std::vector<OhlcBar> stepping_bars(size_t count, int64_t step_sen) {
  std::vector<OhlcBar> out;
  int64_t sen = 3'800'000;
  for (size_t i = 0; i < count; ++i) {
    const auto price = [](int64_t s) {
      return *dec::div(dec::from_int64(s), dec::from_int64(100));
    };
    const int64_t o = sen;
    // Highs lie one to three steps above the open and lows one or two below it, so the moves
    // inside a bar are not zero and vary in length.
    const int64_t h = o + step_sen * static_cast<int64_t>(1 + i % 3);
    const int64_t l = o - step_sen * static_cast<int64_t>(1 + i % 2);
    const int64_t c = l + step_sen;
    out.push_back({ct::from_unix_seconds(jst(2024, 11, 6, 9, 0) + static_cast<int64_t>(i) * 60),
                   price(o), price(h), price(l), price(c), 1});
    // The next bar opens at this close, so there is no move between bars and each bar adds exactly
    // three.
    sen = c;
  }
  return out;
}

TEST(PriceStep, FindsTheTickOfTheSeries) {
  const auto mini = synth::minute_bars({.first = Date{2024, 11, 5}, .last = Date{2024, 11, 8}});
  EXPECT_EQ(price_step_sen(mini), 500);
  EXPECT_EQ(price_step_sen(stepping_bars(400, 100)), 100);
  EXPECT_EQ(price_step_sen(stepping_bars(400, 250)), 250);
  EXPECT_EQ(price_step_sen(stepping_bars(400, 10)), 10);
  // The moves are regular multiples of 3 sen, yet no step is reported: a common step alone is not
  // enough.
  EXPECT_EQ(price_step_sen(stepping_bars(400, 3)), std::nullopt);
  // Each bar opens at the close before it, so 333 bars give 999 moves.
  EXPECT_EQ(price_step_sen(stepping_bars(333, 500)), std::nullopt);
  // 334 bars give 1,002 moves and a result; the 999 above are too few.
  EXPECT_EQ(price_step_sen(stepping_bars(334, 500)), 500);
  EXPECT_EQ(price_step_sen({}), std::nullopt);
  std::vector<OhlcBar> flat;
  for (int i = 0; i < 2'000; ++i) flat.push_back(synth::flat_bar(dt(2024, 11, 6, 9, 0), 38'000));
  // 2,000 equal bars hold no price move at all, so the number of bars does not help.
  EXPECT_EQ(price_step_sen(flat), std::nullopt);
}

TEST(PriceStep, PricesOutOfRangeOrOverflowingMovesGiveNone) {
  auto bars = stepping_bars(400, 500);
  EXPECT_EQ(price_step_sen(bars), 500);
  auto huge = bars;
  // This price is 10^21, or 10^23 in sen, which does not fit in int64. One such price is enough to
  // give no step.
  huge[0].high = *dec::parse("1000000000000000000000");
  EXPECT_EQ(price_step_sen(huge), std::nullopt);
  auto overflow = bars;
  overflow[0].high = *dec::parse("92233720368547758");  // fits as sen
  // Each price fits, at about 9.2e18 sen, but the move from high to low is about twice that and
  // overflows.
  overflow[0].low = *dec::parse("-92233720368547758");
  EXPECT_EQ(price_step_sen(overflow), std::nullopt);
  // Fractions of a sen are rounded half to even.
  auto fractions = bars;
  // This adds half a sen to an open of 3,800,000 sen. Half to even brings it back to 3,800,000, so
  // the step of 500 still shows.
  fractions[1].open = *dec::add(fractions[1].open, *dec::parse("0.005"));
  EXPECT_EQ(price_step_sen(fractions), 500);
}

TEST(SmallValues, StepTextGapDaysMinutesBefore) {
  struct Case {
    int64_t sen;
    const char* text;
  };
  // The text is the amount in whole units with trailing zeros cut: 250 becomes "2.5" and 10,000
  // becomes "100". kMin has no positive counterpart in int64, so it shows that the sign is handled
  // without overflow.
  for (const Case& c : std::vector<Case>{{250, "2.5"},
                                         {500, "5"},
                                         {10, "0.1"},
                                         {5, "0.05"},
                                         {100, "1"},
                                         {10'000, "100"},
                                         {0, "0"},
                                         {-250, "-2.5"},
                                         {kMin, "-92233720368547758.08"}}) {
    EXPECT_EQ(step_text(c.sen), c.text) << c.sen;
  }
  EXPECT_EQ(gap_days(0, 86'400 * 3 / 2), 1.5);
  // A jump backwards counts as no gap, not as a negative one.
  EXPECT_EQ(gap_days(86'400, 0), 0.0);
  EXPECT_EQ(gap_days(kMax, kMin), 0.0);
  // The true difference does not fit in int64, so it stops at kMax before being divided into days.
  EXPECT_EQ(gap_days(kMin, kMax), static_cast<double>(kMax) / 86'400.0);
  EXPECT_EQ(minutes_before(dt(2024, 11, 6, 0, 1), 2), dt(2024, 11, 5, 23, 59));
  EXPECT_EQ(minutes_before(dt(2024, 11, 6, 0, 1), -1), dt(2024, 11, 6, 0, 2));
}

// --- Timeframe tail splice --------------------------------------------------

constexpr uint32_t kTimeframes[] = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};

// The bars are stored in UTC and the tests think in Japan time; at() bridges the two. The seed is
// fixed, and expected values come from aggregating these same bars.
struct SpliceFixture {
  std::vector<OhlcBar> bars =
      synth::minute_bars({.first = Date{2024, 11, 1}, .last = Date{2024, 11, 20}, .seed = 7});

  /// The index of the first 1-minute bar at or after a Japan time.
  size_t at(const DateTime& jst_time) const {
    const DateTime utc = ct::from_unix_seconds(ct::unix_seconds_from_jst(jst_time));
    // The binary search needs the bars in rising time order. A time in a closed session gives the
    // next bar, and a time past the end gives bars.size().
    return static_cast<size_t>(
        std::lower_bound(bars.begin(), bars.end(), utc,
                         [](const OhlcBar& b, const DateTime& t) { return b.datetime < t; }) -
        bars.begin());
  }
  // This is a view into `bars`, not a copy, so the fixture has to outlive it and n must not exceed
  // the number of bars.
  std::span<const OhlcBar> first(size_t n) const { return std::span(bars).first(n); }
};

TEST(SpliceCheckMode, TwoNewPeriodsAreAppended) {
  const SpliceFixture f;
  const auto full = aggregate_bars(f.bars, 5);
  // The cache was written when the 1-minute file ended at 10:09.
  const size_t cut = f.at(dt(2024, 11, 19, 10, 10));
  const auto stored = aggregate_bars(f.first(cut), 5);
  // Ten more minutes, 10:10 to 10:19, complete exactly two five-minute periods.
  const auto with_two = f.first(cut + 10);
  const auto result = splice_tf_tail(stored, with_two, 5, false, 0);
  const auto want = aggregate_bars(with_two, 5);
  ASSERT_EQ(want.size(), stored.size() + 2);
  // `from` equals the stored size, so no stored bar is replaced and just the two new ones are
  // carried.
  EXPECT_EQ(result, TfSplice(Splice{{want.end() - 2, want.end()}, stored.size()}));
  EXPECT_EQ(apply_tf_splice(stored, result), want);

  EXPECT_EQ(apply_tf_splice(stored, splice_tf_tail(stored, f.bars, 5, false, 0)), full);
  EXPECT_EQ(splice_tf_tail(full, f.bars, 5, false, 0), TfSplice(Unchanged{}));
}

TEST(SpliceCheckMode, ForEveryCachedTimeframe) {
  const SpliceFixture f;
  // The cache was written after the day session of the 18th had closed.
  const size_t cut = f.at(dt(2024, 11, 18, 16, 0));
  for (const uint32_t tf : kTimeframes) {
    const auto stored = aggregate_bars(f.first(cut), tf);
    const auto full = aggregate_bars(f.bars, tf);
    const auto result = splice_tf_tail(stored, f.bars, tf, false, 0);
    // The ASSERT has to come before std::get, which throws when the result holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<Splice>(result)) << tf;
    // The cut falls after a session close, so the last stored bar is complete in each timeframe,
    // even 1440, and new bars are appended behind it.
    EXPECT_EQ(std::get<Splice>(result).from, stored.size()) << tf;
    EXPECT_EQ(apply_tf_splice(stored, result), full) << tf;
  }
}

TEST(SpliceCheckMode, RefusesWhatDoesNotRecomputeTheSame) {
  const SpliceFixture f;
  // Saved while the 10:05 bar was still forming.
  const size_t cut = f.at(dt(2024, 11, 19, 10, 7));
  const auto forming = aggregate_bars(f.first(cut), 5);
  // The stored 10:05 bar holds two minutes, 10:05 and 10:06; recomputed from all minutes it comes
  // out different. Without an anchor that is a refusal, not a repair.
  EXPECT_EQ(splice_tf_tail(forming, f.bars, 5, false, 0), TfSplice(NotPossible{}));

  const auto full = aggregate_bars(f.bars, 5);
  // The 1-minute bars end two periods before the stored series.
  const size_t shorter = f.at(dt(2024, 11, 20, 10, 0));
  // Makes sure the cut really shortens the bars; otherwise the refusal below would prove nothing.
  ASSERT_LT(shorter, f.bars.size());
  const auto stored = aggregate_bars(f.first(f.at(dt(2024, 11, 20, 10, 10))), 5);
  EXPECT_EQ(splice_tf_tail(stored, f.first(shorter), 5, false, 0), TfSplice(NotPossible{}));
  // ... or before the first recomputed bar.
  EXPECT_EQ(splice_tf_tail(full, f.first(10), 5, false, 0), TfSplice(NotPossible{}));
  // A stored bar that no 1-minute bar starts.
  auto shifted = full;
  shifted[shifted.size() - 3].datetime.minute += 1;
  EXPECT_EQ(splice_tf_tail(shifted, f.bars, 5, false, 0), TfSplice(NotPossible{}));
  EXPECT_EQ(splice_tf_tail({}, f.bars, 5, false, 0), TfSplice(NotPossible{}));
  EXPECT_EQ(splice_tf_tail(full, {}, 5, false, 0), TfSplice(NotPossible{}));
}

TEST(SpliceCheckMode, OnlyTheLastEightBarsAreRecomputed) {
  const SpliceFixture f;
  const auto bars = f.first(f.at(dt(2024, 11, 5, 9, 30)));
  const auto full = aggregate_bars(bars, 5);
  // The cases below store up to nine of these bars and need some left over to append.
  ASSERT_GE(full.size(), 12u);

  std::vector<OhlcBar> three(full.begin(), full.begin() + 3);
  // With fewer than eight stored bars the whole series is recomputed, so a changed volume in the
  // first one is noticed next.
  EXPECT_EQ(apply_tf_splice(three, splice_tf_tail(three, bars, 5, false, 0)), full);
  three[0].volume += 1;
  EXPECT_EQ(splice_tf_tail(three, bars, 5, false, 0), TfSplice(NotPossible{}));

  std::vector<OhlcBar> nine(full.begin(), full.begin() + 9);
  nine[0].volume += 1;
  const auto result = splice_tf_tail(nine, bars, 5, false, 0);
  // Index 0 is the ninth bar from the end and outside the check, so its altered volume passes and
  // stays in the stored head. Index 1 is the eighth from the end, and changing it is refused.
  EXPECT_EQ(result, TfSplice(Splice{{full.begin() + 9, full.end()}, 9}));
  nine[1].volume += 1;
  EXPECT_EQ(splice_tf_tail(nine, bars, 5, false, 0), TfSplice(NotPossible{}));
}

TEST(SpliceAnchored, ReplacesFromTheParentBarHoldingTheAnchor) {
  const SpliceFixture f;
  // New minutes join an unfinished 10:05 bar.
  const size_t cut = f.at(dt(2024, 11, 19, 10, 7));
  const auto full = aggregate_bars(f.bars, 5);
  for (const uint32_t tf : kTimeframes) {
    const auto stored = aggregate_bars(f.first(cut), tf);
    const auto want = aggregate_bars(f.bars, tf);
    // The anchor is the time of the first new minute, 10:07, which falls inside the last stored
    // bar.
    const int64_t anchor = ct::to_unix_seconds(f.bars[cut].datetime);
    const auto result = splice_tf_tail(stored, f.bars, tf, true, anchor);
    ASSERT_TRUE(std::holds_alternative<Splice>(result)) << tf;
    const auto& splice = std::get<Splice>(result);
    // The unfinished last bar is replaced, so the splice starts one before the stored size, where
    // the check mode above starts at the size itself.
    EXPECT_EQ(splice.from, stored.size() - 1) << tf;
    EXPECT_EQ(splice.bars.front().datetime, stored.back().datetime) << tf;
    EXPECT_EQ(apply_tf_splice(stored, result), want) << tf;
  }
  // An anchor far back rebuilds everything from its parent bar on.
  const int64_t early = ct::to_unix_seconds(full[3].datetime) + 60;
  // The anchor lies one minute into bar 3, so that bar is rebuilt from its start and not from the
  // anchor.
  EXPECT_EQ(splice_tf_tail(full, f.bars, 5, true, early),
            TfSplice(Splice{{full.begin() + 3, full.end()}, 3}));
}

TEST(SpliceAnchored, RefusesAnAnchorBeforeTheStoredSeries) {
  const SpliceFixture f;
  const auto full = aggregate_bars(f.bars, 5);
  const int64_t first = ct::to_unix_seconds(full.front().datetime);
  // One second before the first stored bar there is no parent bar to start from; kMin gives the
  // same answer.
  EXPECT_EQ(splice_tf_tail(full, f.bars, 5, true, first - 1), TfSplice(NotPossible{}));
  EXPECT_EQ(splice_tf_tail(full, f.bars, 5, true, kMin), TfSplice(NotPossible{}));
  EXPECT_EQ(splice_tf_tail({}, f.bars, 5, true, first), TfSplice(NotPossible{}));
  EXPECT_EQ(splice_tf_tail(full, {}, 5, true, first), TfSplice(NotPossible{}));
  // The 1-minute bars end before the anchored parent bar.
  EXPECT_EQ(splice_tf_tail(full, f.first(100), 5, true, kMax), TfSplice(NotPossible{}));
}

TEST(ApplyTfSplice, KeepsTheHeadAndAppendsTheBars) {
  const SpliceFixture f;
  const auto stored = aggregate_bars(f.first(200), 5);
  EXPECT_EQ(apply_tf_splice(stored, Splice{{}, stored.size()}), stored);
  // A start past the end is cut to the stored size, so the call keeps the whole series and leaves
  // no hole.
  EXPECT_EQ(apply_tf_splice(stored, Splice{{}, stored.size() + 5}), stored);
  EXPECT_EQ(apply_tf_splice(stored, Splice{{stored.front()}, 0}),
            std::vector<OhlcBar>{stored.front()});
  // The two results without bars give no series at all, so a caller can tell "nothing to write"
  // from an unchanged copy.
  EXPECT_EQ(apply_tf_splice(stored, Unchanged{}), std::nullopt);
  EXPECT_EQ(apply_tf_splice(stored, NotPossible{}), std::nullopt);
  // With nothing stored the start of 3 is cut to 0, and the result is just the new bar.
  EXPECT_EQ(apply_tf_splice({}, Splice{{stored[1]}, 3}), std::vector<OhlcBar>{stored[1]});
}

}  // namespace
}  // namespace zu225_vavivavu::models::import_rules
