#include "zu225_vavivavu/models/market_calendar.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

using namespace zu225_vavivavu::models::market_calendar;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace bt = zu225_vavivavu::models::backtest;
namespace json = zu225_vavivavu::platform::json;

// UTC seconds of a Japan time "%Y-%m-%d %H:%M".
int64_t jst(const char* text) {
  auto t = ct::parse_date_time_minute(text);
  EXPECT_TRUE(t) << text;
  return ct::unix_seconds_from_jst(*t);
}

const std::vector<std::string> kAllParts = {"day_before", "night", "day_after"};

UsHolidayEntryFilter filter(const char* mode, const std::vector<std::string>& parts) {
  auto f = UsHolidayEntryFilter::create(mode, parts);
  EXPECT_TRUE(f) << f.error();
  return *f;
}

// --- US holidays ------------------------------------------------------------------

TEST(UsHolidays, BuiltInListMarksAndDigest) {
  const UsHolidays us;
  EXPECT_EQ(us.dates.size(), 41u);
  EXPECT_EQ(us_holidays(), us.dates);
  EXPECT_EQ(us.first_year, 2023);
  EXPECT_EQ(us.last_year, 2026);

  EXPECT_EQ(us.mark({2023, 1, 2}), 1);
  EXPECT_EQ(us.mark({2025, 1, 9}), 1);
  EXPECT_EQ(us.mark({2023, 1, 3}), 0);
  EXPECT_EQ(us.mark({2022, 12, 26}), 2);
  EXPECT_EQ(us.mark({2027, 1, 1}), 2);

  const std::string digest = us.digest();
  EXPECT_EQ(digest.size(), 462u);
  EXPECT_TRUE(digest.starts_with("us2023-2026+2023-01-02+2023-01-16+")) << digest;
  EXPECT_TRUE(digest.ends_with("+2026-11-26+2026-12-25")) << digest;
  EXPECT_NE(digest.find("+2024-12-25+2025-01-01+2025-01-09+2025-01-20+"), std::string::npos);

  UsHolidays empty;
  empty.dates.clear();
  EXPECT_EQ(empty.digest(), "us2023-2026");
}

// --- SQ dates ---------------------------------------------------------------------

TEST(SqDates, SecondFridayByWeekdayOfTheFirst) {
  EXPECT_EQ(second_friday(2024, 3), (Date{2024, 3, 8}));   // the 1st is a Friday
  EXPECT_EQ(second_friday(2023, 7), (Date{2023, 7, 14}));  // the 1st is a Saturday
  EXPECT_EQ(second_friday(2024, 9), (Date{2024, 9, 13}));  // the 1st is a Sunday
  EXPECT_EQ(second_friday(2025, 9), (Date{2025, 9, 12}));  // the 1st is a Monday
  EXPECT_FALSE(second_friday(2024, 0));
  EXPECT_FALSE(second_friday(2024, 13));
  EXPECT_FALSE(sq_date(2024, 13));
  for (int32_t year = 2020; year <= 2030; ++year) {
    for (uint32_t month = 1; month <= 12; ++month) {
      const Date d = *second_friday(year, month);
      EXPECT_EQ(ct::weekday(d), 4u) << ct::format_date(d);
      EXPECT_TRUE(d.day >= 8 && d.day <= 14) << ct::format_date(d);
    }
  }
}

TEST(SqDates, AugustOf2023IsTheOneExceptionOfTheCoveredYears) {
  EXPECT_EQ(sq_date(2023, 8), (Date{2023, 8, 10}));
  const CalendarRules rules;
  EXPECT_EQ(rules.sq_dates.size(), 48u);
  for (int32_t year = 2023; year <= 2026; ++year) {
    for (uint32_t month = 1; month <= 12; ++month) {
      const auto sq = sq_date(year, month);
      ASSERT_TRUE(sq);
      if (year == 2023 && month == 8) {
        EXPECT_NE(*sq, *second_friday(year, month));
      } else {
        EXPECT_EQ(*sq, *second_friday(year, month)) << year << "-" << month;
      }
      EXPECT_TRUE(rules.sq_dates.contains(*sq));
    }
  }
  // The exchange trades on 2023-08-11, but holiday trading does not hold an SQ.
  EXPECT_TRUE(tv::build_holiday_calendar().is_holiday_on({2023, 8, 11}));
  EXPECT_TRUE(rules.sq_eves.contains({2023, 8, 9}));
  EXPECT_FALSE(rules.sq_eves.contains({2023, 8, 10}));
  EXPECT_TRUE(rules.sq_eves.contains({2024, 1, 11}));
  // 2024-03-08 is a Friday: its eve is Thursday the 7th; 2025-09-12's eve
  // Thursday the 11th; a Monday would reach back over the weekend.
  EXPECT_TRUE(rules.sq_eves.contains({2024, 3, 7}));
  EXPECT_EQ(rules.sq_eves.size(), 48u);
}

TEST(SqDates, HolidayOnTheSecondFridayMovesTheSqToTheDayBefore) {
  // 2028-02-11 (National Foundation Day) is a Friday.
  EXPECT_EQ(second_friday(2028, 2), (Date{2028, 2, 11}));
  EXPECT_EQ(sq_date(2028, 2), (Date{2028, 2, 10}));
}

// --- First trading days after US holidays -------------------------------------------

TEST(CalendarRules, FirstTradingDayAfterAUsHoliday) {
  const CalendarRules rules;
  EXPECT_EQ(rules.years(), (std::pair<int32_t, int32_t>{2023, 2026}));
  // A Friday holiday: the weekend is passed over.
  EXPECT_TRUE(rules.us_next_trading_days.contains({2023, 4, 10}));
  EXPECT_TRUE(rules.us_next_trading_days.contains({2024, 1, 16}));
  // A Japanese holiday-trading day counts as a trading day.
  EXPECT_TRUE(rules.us_next_trading_days.contains({2023, 1, 3}));
  // 2024-01-02 and 2025-01-02 are closed Japanese weekdays and normal US
  // sessions: the next Japanese trading days no longer follow New Year's Day.
  EXPECT_FALSE(rules.us_next_trading_days.contains({2024, 1, 3}));
  EXPECT_FALSE(rules.us_next_trading_days.contains({2025, 1, 3}));
  EXPECT_FALSE(rules.us_next_trading_days.contains({2025, 1, 6}));
}

// --- Tags --------------------------------------------------------------------------

TEST(CalendarRules, TagsOfSessionsAroundUsHolidaysSqAndHolidayTrading) {
  const CalendarRules rules;
  struct Case {
    const char* jst;
    uint8_t tag;
  };
  const Case cases[] = {
      {"2024-01-15 10:00", kTagUsDayBefore},  // day session on a US holiday
      {"2024-01-15 17:30", kTagUsNight},      // night opening on it
      {"2024-01-16 05:59", kTagUsNight},
      {"2024-01-16 06:00", kTagUsNight},  // still that night for the US and SQ bits
      {"2024-01-16 06:01", kTagUsDayAfter},
      {"2024-01-16 15:59", kTagUsDayAfter},
      {"2024-01-16 16:00", 0},
      {"2024-01-17 10:00", 0},
      {"2023-08-09 20:00", kTagSqEveNight},
      {"2023-08-10 03:00", kTagSqEveNight},
      {"2023-08-10 10:00", kTagSqDay},
      {"2023-08-11 10:00", kTagHolidayTrading},  // holiday trading, no SQ
      {"2023-08-11 03:00", 0},                   // the night before belongs to 08-10
      {"2025-01-09 20:00", kTagUsNight | kTagSqEveNight},
      {"2025-01-09 10:00", kTagUsDayBefore},
      {"2025-01-10 10:00", kTagUsDayAfter | kTagSqDay},
      // The holiday-trading bit reads the time as an entry carries it.
      {"2024-02-12 05:59", 0},
      {"2024-02-12 06:00", kTagHolidayTrading},
      {"2024-02-12 17:00", kTagHolidayTrading},
      {"2024-02-13 05:59", kTagHolidayTrading},
      {"2024-02-13 06:00", 0},
      // Coverage: by the session date.
      {"2022-12-30 10:00", kTagOutsideCoverage},
      {"2023-01-01 05:00", kTagOutsideCoverage},  // the night of 2022-12-31
      {"2023-01-01 06:01", 0},
      {"2027-01-01 05:00", 0},  // the night of 2026-12-31
      {"2027-01-01 06:01", kTagOutsideCoverage},
      {"2027-01-04 10:00", kTagOutsideCoverage},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.tag_at(jst(c.jst)), c.tag) << c.jst;
  // Seconds inside a minute do not matter.
  EXPECT_EQ(rules.tag_at(jst("2024-01-16 06:00") + 59), kTagUsNight);
  for (int64_t t : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    EXPECT_EQ(rules.tag_at(t), kTagOutsideCoverage) << t;
  }
}

TEST(CalendarTagger, AgreesWithTheRulesAtEverySecondClassBoundary) {
  CalendarTagger tagger;
  const CalendarRules rules;
  EXPECT_FALSE(tagger.memo);
  // Walk across the four parts of each day, including the minute 06:00 and
  // both sides of midnight, forwards and then backwards.
  std::vector<int64_t> times;
  for (const char* from :
       {"2024-01-14 00:00", "2023-08-08 00:00", "2026-12-30 00:00", "2022-12-30 00:00"}) {
    const int64_t start = jst(from);
    for (int64_t t = start; t < start + 4 * 86'400; t += 59) times.push_back(t);
  }
  for (int64_t t : times) ASSERT_EQ(tagger.tag(t), rules.tag_at(t)) << t;
  for (auto it = times.rbegin(); it != times.rend(); ++it) {
    ASSERT_EQ(tagger.tag(*it), rules.tag_at(*it)) << *it;
  }
  ASSERT_TRUE(tagger.memo);

  tagger.tag(jst("2024-01-16 05:59"));
  EXPECT_EQ(tagger.memo->time_class, 0);
  EXPECT_EQ(tagger.tag(jst("2024-01-16 06:00") + 30), kTagUsNight);
  EXPECT_EQ(tagger.memo->time_class, 1);
  EXPECT_EQ(tagger.tag(jst("2024-01-16 06:01")), kTagUsDayAfter);
  EXPECT_EQ(tagger.memo->time_class, 2);
  EXPECT_EQ(tagger.memo->jst_day, ct::days_since_epoch({2024, 1, 16}));
  EXPECT_EQ(tagger.tag(jst("2024-01-16 16:00")), 0);
  EXPECT_EQ(tagger.memo->time_class, 3);
  EXPECT_EQ(tagger.tag(INT64_MIN), kTagOutsideCoverage);
}

TEST(SessionBits, LastMinutesOfASessionThatEndBeforeTheNextOpen) {
  struct Case {
    const char* jst;
    uint32_t minutes;
    uint8_t bits;
  };
  const Case cases[] = {
      {"2024-11-01 15:15", 1, 2},  // close 15:15 before the cut-over
      {"2024-11-05 15:15", 1, 0},  // 15:45 from it
      {"2024-11-05 15:45", 1, 2},   {"2024-11-05 15:41", 1, 2},          {"2024-11-05 15:40", 1, 0},
      {"2024-11-05 15:46", 1, 0},   {"2024-11-01 15:15", 75, 2},  // ends 16:30, the next open
      {"2024-11-01 15:15", 76, 0},  {"2024-11-05 15:45", 75, 2},  // ends 17:00
      {"2024-11-05 15:45", 76, 0},  {"2024-11-05 15:45", UINT32_MAX, 0}, {"2024-11-05 06:01", 1, 0},
      {"2024-11-05 10:00", 1, 0},   {"2024-11-05 05:56", 5, 3},    // night, last five minutes up to
                                                                   // 06:00
      {"2024-11-05 05:55", 1, 1},   {"2024-11-05 06:00", 165, 3},  // ends 08:45
      {"2024-11-05 06:00", 166, 1}, {"2024-11-05 06:00", UINT32_MAX, 1}, {"2024-11-05 00:00", 1, 1},
      {"2024-11-05 16:00", 1, 1},   {"2024-11-05 23:59", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_bits(jst(c.jst), c.minutes), c.bits) << c.jst << " " << c.minutes;
  }
  // A day time whose date the calendar cannot hold gives 0; one it can, its bits.
  const int64_t at_1545 = 15 * 3600 + 45 * 60 - 32'400;
  EXPECT_EQ(session_bits(int64_t{700'000'000'000} * 86'400 + at_1545, 1), 2);
  EXPECT_EQ(session_bits(int64_t{1'000'000'000'000} * 86'400 + at_1545, 1), 0);
  EXPECT_EQ(session_bits(INT64_MIN, 1), 1);  // 16:00 or later: night
  (void)session_bits(INT64_MAX, UINT32_MAX);
}

// --- The US-holiday entry filter ------------------------------------------------

TEST(UsHolidayEntryFilter, RefusesModesAndPartsWithTheUsersMessage) {
  struct Case {
    const char* mode;
    std::vector<std::string> parts;
    const char* message;
  };
  const Case cases[] = {
      {"exclude", {"Night"}, "米国休場の時間帯が読み取れません: Night"},
      {"only", {"night", "x", "y"}, "米国休場の時間帯が読み取れません: x"},
      {"only", {""}, "米国休場の時間帯が読み取れません: "},
      {"exclude", {}, "米国休場の時間帯を 1 つ以上選んでください"},
      {"Only", {"night"}, "米国休場のモードが読み取れません: Only"},
      {"", {}, "米国休場のモードが読み取れません: "},  // the mode is judged first
  };
  for (const auto& c : cases) {
    auto f = UsHolidayEntryFilter::create(c.mode, c.parts);
    ASSERT_FALSE(f) << c.mode;
    EXPECT_EQ(f.error(), c.message);
  }
  EXPECT_EQ(filter("exclude", {"night", "night"}).parts_mask, kTagUsNight);
  EXPECT_EQ(filter("only", {"day_after", "day_before", "night"}).parts_mask, 0x0e);
  EXPECT_TRUE(filter("only", {"night"}).only);
  EXPECT_FALSE(filter("exclude", {"night"}).only);
  EXPECT_EQ(us_parts_mask({"day_before"}), kTagUsDayBefore);
}

TEST(UsHolidayEntryFilter, SkipsOrKeepsTheChosenParts) {
  struct Case {
    const char* mode;
    std::vector<std::string> parts;
    const char* entry;
    bool skip;
  };
  const Case cases[] = {
      {"exclude", {"day_before"}, "2024-01-15 10:00", true},
      {"exclude", {"night"}, "2024-01-15 10:00", false},
      {"only", {"night"}, "2024-01-15 10:00", true},
      {"only", {"night"}, "2024-01-15 22:00", false},
      {"only", {"night"}, "2024-01-16 05:59:30", false},  // more text may follow
      {"exclude", {"day_after"}, "2024-01-16 09:00", true},
      {"exclude", {"day_after"}, "2024-01-17 09:00", false},
      {"only", {"day_before", "night", "day_after"}, "2024-01-17 09:00", true},
      // Outside the covered years every entry is skipped, in both modes.
      {"exclude", {"night"}, "2027-01-04 09:00", true},
      {"only", {"night"}, "2027-01-04 09:00", true},
      {"exclude", {"night"}, "2022-12-28 09:00", true},
      // So is an entry time that does not read.
      {"exclude", {"night"}, "2024-01-17", true},
      {"exclude", {"night"}, "2024-01-17T09:00", true},
      {"exclude", {"night"}, "2024-02-30 09:00", true},
      {"exclude", {"night"}, "2024-01-17 09:0\xc3\xa9", true},  // 16th byte inside a character
      {"only", {"night"}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter(c.mode, c.parts).should_skip(c.entry), c.skip) << c.mode << " " << c.entry;
  }
}

TEST(UsHolidayEntryFilter, CanonicalPartsKeepTheirOrderAndDropTheRest) {
  EXPECT_EQ(canonical_us_parts({"day_after", "Night", "night", "x", "night"}),
            (std::vector<std::string>{"night", "day_after"}));
  EXPECT_EQ(canonical_us_parts({"day_after", "night", "day_before"}), kAllParts);
  EXPECT_TRUE(canonical_us_parts({}).empty());
}

TEST(UsHolidayEntryFilter, RequestSettingsReadFirstAndAreJudgedWhenBuilt) {
  auto only_cap = json::from_text<bt::UsHolidayFilterReq>(R"({"mode":"Only","parts":["night"]})");
  ASSERT_TRUE(only_cap);
  auto built = UsHolidayEntryFilter::create(only_cap->mode, only_cap->parts);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "米国休場のモードが読み取れません: Only");

  auto empty = json::from_text<bt::UsHolidayFilterReq>(R"(["exclude",[]])");
  ASSERT_TRUE(empty);
  EXPECT_EQ(UsHolidayEntryFilter::create(empty->mode, empty->parts).error(),
            "米国休場の時間帯を 1 つ以上選んでください");
}

// --- Coverage ---------------------------------------------------------------------

const char* const kPastEnd =
    "2027 年の米国休場日はまだ入っていません。米国休場を使うときは、期間を 2026 年 12 月 31 "
    "日までにしてください。";

TEST(UsHolidayCoverage, EndIsJudgedBeforeStart) {
  struct Case {
    Date start;
    Date end;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{2022, 12, 1}, {2027, 1, 10}, kPastEnd},
      {{2024, 1, 1}, {2031, 5, 1}, kPastEnd},  // always 2027, the first year missing
      {{2022, 12, 1},
       {2023, 3, 31},
       "2022 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
       "日からにしてください。"},
      {{2019, 6, 1},
       {2019, 7, 1},
       "2019 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
       "日からにしてください。"},
      {{2023, 1, 1}, {2026, 12, 31}, std::nullopt},
      {{2025, 5, 1}, {2025, 4, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(us_holiday_coverage_error(c.start, c.end), c.error)
        << ct::format_date(c.start) << " " << ct::format_date(c.end);
  }
}

// Trading minutes, every quarter hour, of the Japan dates [from, to].
std::vector<ct::DateTime> trading_minutes(Date from, Date to) {
  const auto calendar = tv::build_holiday_calendar();
  std::vector<ct::DateTime> out;
  for (Date d = from; d <= to; d = ct::add_days(d, 1)) {
    for (uint32_t m = 0; m < 1440; m += 15) {
      if (tv::is_trading_minute(d, m, calendar)) out.push_back({d, m / 60, m % 60, 0});
    }
  }
  return out;
}

// A request without start or end date is checked over the first and last
// dates of the bars it runs on. The check must refuse every period in which
// the filter would drop entries for want of holiday data, since the filter
// itself says nothing.
TEST(UsHolidayCoverage, ARunWithoutDatesIsCheckedOverItsBarsSoNoEntryIsDroppedSilently) {
  const auto exclude = filter("exclude", kAllParts);

  // Bars from late 2022 into 2023: the entries of 2022 would all be skipped
  // although no US holiday lies near them, and the check refuses the run.
  const auto bars_2022 = trading_minutes({2022, 12, 26}, {2023, 1, 10});
  ASSERT_FALSE(bars_2022.empty());
  EXPECT_TRUE(exclude.should_skip("2022-12-28 10:00"));
  EXPECT_EQ(us_holiday_coverage_error(bars_2022.front().date, bars_2022.back().date),
            "2022 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
            "日からにしてください。");

  const auto bars_2027 = trading_minutes({2026, 12, 21}, {2027, 1, 8});
  EXPECT_TRUE(exclude.should_skip("2027-01-05 10:00"));
  EXPECT_EQ(us_holiday_coverage_error(bars_2027.front().date, bars_2027.back().date), kPastEnd);

  // Over every trading minute at both edges of the covered years: whenever a
  // one-bar run passes the check, the filter judges that bar by its tables.
  // Wider runs pass only when both of their ends do.
  const CalendarRules rules;
  size_t judged = 0;
  size_t refused = 0;
  for (const auto& range : {std::pair<Date, Date>{{2022, 12, 1}, {2023, 1, 31}},
                            std::pair<Date, Date>{{2026, 12, 1}, {2027, 1, 31}}}) {
    for (const auto& bar : trading_minutes(range.first, range.second)) {
      const bool outside =
          (rules.tag_at(ct::unix_seconds_from_jst(bar)) & kTagOutsideCoverage) != 0;
      if (us_holiday_coverage_error(bar.date, bar.date)) {
        ++refused;
      } else {
        ++judged;
        EXPECT_FALSE(outside) << ct::format_date_time_minute(bar);
      }
    }
  }
  EXPECT_GT(judged, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
