#include "zu225_vavivavu/models/import_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu225_vavivavu::models::import_rules {
namespace {

using platform::civil_time::Date;

DateTime dt(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s = 0) {
  return {Date{y, mo, d}, h, mi, s};
}

TEST(ParseHhmm, AcceptsOneOrTwoDigitsBlanksAndPlus) {
  EXPECT_EQ(parse_hhmm("9:5"), HourMinute(9, 5));
  EXPECT_EQ(parse_hhmm("+9:05"), HourMinute(9, 5));
  EXPECT_EQ(parse_hhmm(" 07 : 30 "), HourMinute(7, 30));
  EXPECT_EQ(parse_hhmm("\u3000"
                       "23\t:\u300059"),
            HourMinute(23, 59));
  EXPECT_EQ(parse_hhmm("00:00"), HourMinute(0, 0));
  EXPECT_EQ(parse_hhmm("0009:+0"), HourMinute(9, 0));
}

TEST(ParseHhmm, RefusesEverythingElse) {
  for (std::string bad : {"24:00", "12:60", "12", "12:30:00", ":30", "-1:30", "12:", "", "++1:00",
                          "1 2:00", "4294967296:00", "a:00", "12:3a", "１２:００"}) {
    EXPECT_EQ(parse_hhmm(bad), std::nullopt) << bad;
  }
}

TEST(ParseTimes, TakesTheFirstTwoValidPieces) {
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
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 29, 59), s, last, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 15, 30, 0), s, last, started, true), DueTrigger::Daily);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 23, 0), s, last, started, true), DueTrigger::Daily);
  // The pass of 15:30 recorded its start: nothing more today.
  EXPECT_EQ(due_now(dt(2024, 3, 5, 23, 0), s, dt(2024, 3, 5, 15, 30), started, true), std::nullopt);
}

TEST(DueNow, WithoutALastRunSlotsBeforeTheStartAreNotCaughtUp) {
  const ImportSchedule s{HourMinute(15, 30), std::nullopt, false};
  const DateTime started = dt(2024, 3, 5, 16, 0);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 16, 0, 30), s, std::nullopt, started, false), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 6, 15, 29), s, std::nullopt, started, false), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 6, 15, 30), s, std::nullopt, started, false), DueTrigger::Daily);
}

TEST(DueNow, CatchesUpOnlyTheLatestSlotOfThePastDay) {
  const ImportSchedule s{HourMinute(15, 30), std::nullopt, false};
  const DateTime started = dt(2024, 3, 5, 10, 0);
  const DateTime three_days_ago = dt(2024, 3, 2, 15, 30);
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
  EXPECT_EQ(due_now(dt(2024, 3, 5, 19, 59, 59), two, last, started, true), std::nullopt);
  EXPECT_EQ(due_now(dt(2024, 3, 5, 20, 0), two, last, started, true), DueTrigger::Daily);

  const ImportSchedule late{HourMinute(23, 50), std::nullopt, false};
  EXPECT_EQ(
      due_now(dt(2025, 1, 1, 0, 10), late, dt(2024, 12, 30, 23, 55), dt(2024, 12, 1, 0, 0), true),
      DueTrigger::Daily);
  EXPECT_EQ(
      due_now(dt(2025, 1, 1, 0, 10), late, dt(2024, 12, 31, 23, 50), dt(2024, 12, 1, 0, 0), true),
      std::nullopt);
}

TEST(DueNow, StartupComesFirstOnceAndOnlyWhenAsked) {
  const ImportSchedule none{std::nullopt, std::nullopt, true};
  const DateTime now = dt(2024, 3, 5, 12, 0);
  EXPECT_EQ(due_now(now, none, now, now, false), DueTrigger::Startup);
  EXPECT_EQ(due_now(now, none, std::nullopt, now, true), std::nullopt);
  const ImportSchedule daily{HourMinute(9, 0), std::nullopt, true};
  EXPECT_EQ(due_now(now, daily, dt(2024, 3, 4, 9, 0), now, true), DueTrigger::Daily);
  const ImportSchedule off{HourMinute(9, 0), std::nullopt, false};
  EXPECT_EQ(due_now(now, off, dt(2024, 3, 5, 9, 1), now, false), std::nullopt);
  // Invalid times in a hand-built schedule never fire.
  const ImportSchedule invalid{HourMinute(24, 0), HourMinute(9, 60), false};
  EXPECT_EQ(due_now(now, invalid, std::nullopt, dt(2000, 1, 1, 0, 0), true), std::nullopt);
}

TEST(NextRunAt, TodayBeforeTheSlotElseTomorrowAndTheEarliestOfTwo) {
  const auto t = HourMinute(15, 30);
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 15, 30), t, std::nullopt), dt(2024, 3, 6, 15, 30));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 15, 29), t, std::nullopt), dt(2024, 3, 5, 15, 30));
  EXPECT_EQ(next_run_at(dt(2024, 12, 31, 16, 0), std::nullopt, t), dt(2025, 1, 1, 15, 30));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), HourMinute(20, 0), HourMinute(13, 0)),
            dt(2024, 3, 5, 13, 0));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 21, 0), HourMinute(20, 0), HourMinute(8, 0)),
            dt(2024, 3, 6, 8, 0));
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(next_run_at(dt(2024, 3, 5, 12, 0), HourMinute(25, 0), std::nullopt), std::nullopt);
}

TEST(MatchesWatchName, ExtensionInAnyCasePrefixWithCaseKept) {
  struct Case {
    const char* name;
    const char* prefix;
    bool match;
  };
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

}  // namespace
}  // namespace zu225_vavivavu::models::import_rules
