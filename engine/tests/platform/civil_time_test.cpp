/*
 * Checks the calendar arithmetic, the Japan time conversions and the text forms of dates and
 * times. Day counts from 1970-01-01 are the common ground: dates convert to and from them, and
 * seconds since the epoch split into such a day and a time of day. Many cases run a conversion and
 * its inverse, so that an error in one direction shows, while fixed values guard against both
 * being wrong in the same way. Parsers return either a value or an error that quotes the input,
 * and times outside the usual range must still give usable fields.
 */
#include "zu225_vavivavu/platform/civil_time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace zu225_vavivavu::platform::civil_time {
namespace {

TEST(CivilTimeTest, KnownDatesHaveTheirDayCountAndWeekday) {
  struct Case {
    Date date;
    int64_t days;
    uint32_t weekday;
  };
  // Weekdays count from Monday as 0, so Thursday is 3. Year 0 exists and is a leap year: its
  // January and February have 31 + 29 = 60 days, the distance from -719,528 to -719,468. The day
  // before it belongs to year -1.
  const std::vector<Case> cases = {
      {{1970, 1, 1}, 0, 3},                                                              // Thursday
      {{1969, 12, 31}, -1, 2},   {{2000, 2, 29}, 11016, 1},  {{2024, 11, 5}, 20032, 1},  // Tuesday
      {{1900, 3, 1}, -25508, 3}, {{1, 1, 1}, -719162, 0},    {{0, 3, 1}, -719468, 2},
      {{0, 1, 1}, -719528, 5},   {{-1, 12, 31}, -719529, 4}, {{9999, 12, 31}, 2932896, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_date(c.date));
    EXPECT_EQ(days_since_epoch(c.date), c.days);
    EXPECT_EQ(date_from_days(c.days), c.date);
    EXPECT_EQ(weekday(c.date), c.weekday);
  }
}

TEST(CivilTimeTest, DayCountsRoundTripAndStepOneDayAtATime) {
  // Starts one day before the loop, so the first pass already has a neighbour to compare with.
  Date prev = date_from_days(-1'000'001);
  // A million days is over 2,700 years each way, so the walk crosses year 0 and many century and
  // 400-year leap rules. The ASSERT checks stop at the first bad day instead of reporting every
  // later one.
  for (int64_t days = -1'000'000; days <= 1'000'000; ++days) {
    const Date d = date_from_days(days);
    ASSERT_TRUE(is_valid(d)) << days;
    ASSERT_EQ(days_since_epoch(d), days);
    const bool next_in_month =
        d.year == prev.year && d.month == prev.month && d.day == prev.day + 1;
    // A new month may begin only after the last day of the old one, and January only follows
    // December of the year before.
    const bool next_month = d.day == 1 && prev.day == days_in_month(prev.year, prev.month) &&
                            ((d.year == prev.year && d.month == prev.month + 1) ||
                             (d.year == prev.year + 1 && d.month == 1 && prev.month == 12));
    ASSERT_TRUE(next_in_month || next_month) << format_date(prev) << " -> " << format_date(d);
    prev = d;
  }
}

TEST(CivilTimeTest, ExtremeYearsRoundTrip) {
  for (const Date d : {Date{std::numeric_limits<int32_t>::min(), 1, 1},
                       Date{std::numeric_limits<int32_t>::max(), 12, 31}}) {
    // These day counts are in the hundreds of billions, beyond 32 bits, so the count has to stay
    // 64-bit in both directions.
    EXPECT_EQ(date_from_days(days_since_epoch(d)), d);
  }
  // The smallest int32 has no positive counterpart in int32, so the sign cannot be removed by
  // plain negation in that type.
  EXPECT_EQ(format_date({std::numeric_limits<int32_t>::min(), 1, 1}), "-2147483648-01-01");
}

// Day counts and steps from downloaded files can be anything: the true date
// with its year cut to int32, never undefined behaviour (the sanitizers check).
TEST(CivilTimeTest, DayCountsAndStepsAtTheInt64LimitsWrapTheYear) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int32_t kYearMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kYearMin = std::numeric_limits<int32_t>::min();
  struct Case {
    Date from;
    int64_t n;
    Date want;
  };
  // From 2024-11-05, day 20,032, adding kMax passes the int64 range, yet the expected date is the
  // true one with only its year wrapped; a wrapped day sum would give another date. The count kMax
  // - 719,468 is the one that lands exactly on kMax when days are counted from 0000-03-01 instead
  // of 1970.
  const std::vector<Case> cases = {
      {{1970, 1, 1}, kMax, {-2030433332, 7, 27}},
      {{1970, 1, 1}, kMin, {2030437271, 6, 7}},
      {{1970, 1, 1}, kMax - 719'468, {-2030435302, 9, 25}},
      {{2024, 11, 5}, kMax, {-2030433277, 6, 1}},
      {{2024, 11, 5}, kMin, {2030437326, 4, 11}},
      {{kYearMax, 12, 31}, kMax, {117048346, 7, 27}},
      {{kYearMin, 1, 1}, kMin, {-117048347, 6, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_date(c.from) + " + " + std::to_string(c.n));
    EXPECT_EQ(add_days(c.from, c.n), c.want);
    // From 1970-01-01 the step is itself the day count, so date_from_days must give the same date
    // as add_days.
    if (c.from == Date{1970, 1, 1}) {
      EXPECT_EQ(date_from_days(c.n), c.want);
    }
  }
  EXPECT_EQ(days_between({kYearMin, 1, 1}, {kYearMax, 12, 31}), 1'568'704'592'609);
  EXPECT_EQ(days_between({kYearMax, 12, 31}, {kYearMin, 1, 1}), -1'568'704'592'609);
}

// The rule of 4, 100 and 400 continues below year 1: 0 and -4 are leap years, -100 is not. A month
// outside 1 to 12 has 0 days.
TEST(CivilTimeTest, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 4), 30u);
  EXPECT_EQ(days_in_month(2024, 12), 31u);
  EXPECT_EQ(days_in_month(2024, 0), 0u);
  EXPECT_EQ(days_in_month(2024, 13), 0u);
}

TEST(CivilTimeTest, MakeDateRefusesDaysThatDoNotExist) {
  EXPECT_EQ(make_date(2024, 2, 29), (Date{2024, 2, 29}));
  EXPECT_FALSE(make_date(2023, 2, 29));
  EXPECT_FALSE(make_date(2024, 4, 31));
  EXPECT_FALSE(make_date(2024, 0, 1));
  EXPECT_FALSE(make_date(2024, 13, 1));
  EXPECT_FALSE(make_date(2024, 1, 0));
}

// Days of the year count from 1, so 1 March is 31 + 28 + 1 = 60, or 61 in a leap year. Going back
// 366 days from 2024-11-05 reaches the same date in 2023 because 2024-02-29 lies between.
TEST(CivilTimeTest, DayOfYearAndStepping) {
  EXPECT_EQ(day_of_year({2024, 1, 1}), 1u);
  EXPECT_EQ(day_of_year({2023, 3, 1}), 60u);
  EXPECT_EQ(day_of_year({2024, 3, 1}), 61u);
  EXPECT_EQ(day_of_year({2024, 12, 31}), 366u);
  EXPECT_EQ(add_days({2024, 2, 28}, 1), (Date{2024, 2, 29}));
  EXPECT_EQ(add_days({2024, 12, 31}, 1), (Date{2025, 1, 1}));
  EXPECT_EQ(add_days({2025, 1, 1}, -1), (Date{2024, 12, 31}));
  EXPECT_EQ(add_days({2024, 11, 5}, -366), (Date{2023, 11, 5}));
  EXPECT_EQ(days_between({2024, 1, 1}, {2025, 1, 1}), 366);
  EXPECT_EQ(days_between({2025, 1, 1}, {2024, 1, 1}), -366);
}

TEST(CivilTimeTest, UnixSecondsAndJapanTime) {
  // 08:45 Japan time on 2024-11-05 is 23:45 UTC the day before.
  const int64_t day_open = 1'730'763'900;
  EXPECT_EQ(from_unix_seconds(day_open), (DateTime{{2024, 11, 4}, 23, 45, 0}));
  EXPECT_EQ(jst_from_unix_seconds(day_open), (DateTime{{2024, 11, 5}, 8, 45, 0}));
  EXPECT_EQ(unix_seconds_from_jst({{2024, 11, 5}, 8, 45, 0}), day_open);
  EXPECT_EQ(to_unix_seconds({{2024, 11, 4}, 23, 45, 0}), day_open);

  // Negative times must round down to the earlier day: -1 is the last second of 1969, not a
  // negative second of 1970-01-01.
  EXPECT_EQ(from_unix_seconds(-1), (DateTime{{1969, 12, 31}, 23, 59, 59}));
  EXPECT_EQ(jst_from_unix_seconds(-kJstOffsetSeconds), (DateTime{{1970, 1, 1}, 0, 0, 0}));
  EXPECT_EQ(jst_from_unix_seconds(-kJstOffsetSeconds - 1), (DateTime{{1969, 12, 31}, 23, 59, 59}));

  // The last value is 9999-12-31 23:59:59 UTC, which is already in year 10000 in Japan, so the
  // second round trip also covers a five-digit year.
  for (int64_t s : {int64_t{-86'401}, int64_t{-1}, int64_t{0}, int64_t{59}, day_open,
                    int64_t{253'402'300'799}}) {
    EXPECT_EQ(to_unix_seconds(from_unix_seconds(s)), s);
    EXPECT_EQ(unix_seconds_from_jst(jst_from_unix_seconds(s)), s);
  }
}

TEST(CivilTimeTest, ExtremeSecondsGiveInRangeFieldsWithoutOverflow) {
  // A corrupt bar time must not be undefined behaviour (the sanitizers check).
  for (int64_t s : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    // Adding the Japan offset to the largest int64 would overflow. The year here is far beyond
    // int32, so only the ranges of the other fields are checked, not an exact date.
    const DateTime t = jst_from_unix_seconds(s);
    EXPECT_LT(t.hour, 24u);
    EXPECT_LT(t.minute, 60u);
    EXPECT_LT(t.second, 60u);
    EXPECT_GE(t.date.month, 1u);
    EXPECT_LE(t.date.month, 12u);
    EXPECT_GE(t.date.day, 1u);
    EXPECT_LE(t.date.day, 31u);
    EXPECT_FALSE(format_minute_label(t).view().empty());
  }
}

TEST(CivilTimeTest, FormatsLabelsDatesAndTimesOfDay) {
  // Seconds are dropped, not rounded: 08:45:59 stays 08:45. Years are padded to four digits, with
  // a minus sign in front of the padding, and longer years widen the text.
  EXPECT_EQ(format_minute_label({{2024, 11, 5}, 8, 45, 59}).view(), "2024-11-05 08:45");
  EXPECT_EQ(format_minute_label({{0, 1, 1}, 0, 0, 0}).view(), "0000-01-01 00:00");
  EXPECT_EQ(format_minute_label({{9999, 12, 31}, 23, 59, 0}).view(), "9999-12-31 23:59");
  EXPECT_EQ(format_minute_label({{-44, 3, 15}, 12, 0, 0}).view(), "-0044-03-15 12:00");
  EXPECT_EQ(format_minute_label({{12345, 1, 1}, 0, 0, 0}).view(), "12345-01-01 00:00");
  EXPECT_EQ(format_date_time_minute({{2024, 1, 2}, 3, 4, 5}), "2024-01-02 03:04");
  EXPECT_EQ(format_date({2024, 2, 29}), "2024-02-29");
  EXPECT_EQ(format_date({7, 1, 1}), "0007-01-01");
  EXPECT_EQ(format_date({-1, 12, 31}), "-0001-12-31");
  EXPECT_EQ(format_date({10000, 1, 1}), "10000-01-01");
  EXPECT_EQ(format_hhmm(0), "00:00");
  // The argument is minutes since midnight: 16 * 60 + 30 = 990.
  EXPECT_EQ(format_hhmm(990), "16:30");
  EXPECT_EQ(format_hhmm(1439), "23:59");
}

TEST(CivilTimeTest, FormatsRfc3339WithANumericOffset) {
  const int64_t day_open = 1'730'763'900;
  EXPECT_EQ(format_rfc3339(day_open, kJstOffsetSeconds), "2024-11-05T08:45:00+09:00");
  EXPECT_EQ(format_rfc3339(day_open, 0), "2024-11-04T23:45:00+00:00");
  EXPECT_EQ(format_rfc3339(day_open + 7, -19'800), "2024-11-04T18:15:07-05:30");
  // Offset seconds are cut so that the local time still matches the offset.
  EXPECT_EQ(format_rfc3339(day_open, 32'459), "2024-11-05T08:45:00+09:00");
  EXPECT_EQ(format_rfc3339(-1, 0), "1969-12-31T23:59:59+00:00");
}

TEST(CivilTimeTest, ParsesStrictDates) {
  EXPECT_EQ(parse_date("2024-02-29").value(), (Date{2024, 2, 29}));
  EXPECT_EQ(parse_date("0000-01-01").value(), (Date{0, 1, 1}));
  // "+024-01-01" and "-024-01-01" have the right length and separators, so each place has to be
  // checked for a digit; a general number reader would accept the sign.
  for (const char* bad : {"", "2023-02-29", "2024-2-29", "2024-02-9", "24-02-29", "2024/02/29",
                          "2024-02-29 ", " 2024-02-29", "2024-13-01", "2024-00-10", "2024-01-00",
                          "+024-01-01", "-024-01-01", "2024-0a-01", "20240229", "2024-02-29x"}) {
    const auto r = parse_date(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("日付の形式が正しくありません: ") + bad);
  }
}

TEST(CivilTimeTest, ParsesStrictDateTimesAndTimesOfDay) {
  EXPECT_EQ(parse_date_time_minute("2024-11-05 08:45").value(),
            (DateTime{{2024, 11, 5}, 8, 45, 0}));
  EXPECT_EQ(parse_date_time_minute("2024-12-31 23:59").value(),
            (DateTime{{2024, 12, 31}, 23, 59, 0}));
  // "2024-11-05  8:45" is as long as a valid text, so its length alone does not give it away.
  // 24:00 is refused too: the last minute of a day is 23:59.
  for (const char* bad :
       {"", "2024-11-05 24:00", "2024-11-05 23:60", "2024-11-05T08:45", "2024-11-05 8:45",
        "2024-11-05 08:45:00", "2023-02-29 00:00", "2024-11-05  8:45", "2024-11-05 08-45"}) {
    const auto r = parse_date_time_minute(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("日時の形式が正しくありません: ") + bad);
  }

  EXPECT_EQ(parse_hhmm("00:00").value(), 0u);
  EXPECT_EQ(parse_hhmm("16:30").value(), 990u);
  EXPECT_EQ(parse_hhmm("23:59").value(), 1439u);
  for (const char* bad :
       {"", "24:00", "12:60", "7:30", "07:3", "07-30", "+7:30", "07:30 ", "0730", "ab:cd"}) {
    const auto r = parse_hhmm(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("時刻の形式が正しくありません: ") + bad);
  }
}

TEST(CivilTimeTest, ParsesRfc3339) {
  const int64_t day_open = 1'730'763'900;
  struct Case {
    const char* text;
    int64_t unix_seconds;
  };
  // The offset is subtracted to reach UTC: midnight at +23:59 is -(23 * 3600 + 59 * 60) = -86,340.
  // Fractions are cut, so .999999 does not reach the next second. Second 60 gives the same number
  // as 00:00:00 of the following minute.
  const std::vector<Case> good = {
      {"2024-11-05T08:45:00+09:00", day_open},
      {"2024-11-04T23:45:00Z", day_open},
      {"2024-11-04t23:45:00z", day_open},
      {"2024-11-04T23:45:00.999999Z", day_open},
      {"2024-11-04T23:45:00-00:00", day_open},
      {"2024-11-04T18:15:07-05:30", day_open + 7},
      {"1969-12-31T23:59:59Z", -1},
      {"1970-01-01T00:00:00+23:59", -86'340},
      // A leap second is the second after :59 of its minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800},
      {"2017-01-01T08:59:60.5+09:00", 1'483'228'800},
  };
  for (const auto& c : good) {
    const auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.unix_seconds) << c.text;
  }
  // An offset or Z is required, a decimal point needs at least one digit after it, and nothing may
  // follow the offset, not even a space.
  for (const char* bad :
       {"", "2024-11-05T08:45:00", "2024-11-05 08:45:00Z", "2024-11-05T08:45Z",
        "2024-11-05T08:45:00+0900", "2024-11-05T08:45:00+24:00", "2024-11-05T08:45:00+09:60",
        "2024-11-05T08:45:61Z", "2024-11-05T08:60:00Z", "2024-11-05T24:00:00Z",
        "2024-11-05T08:45:00.Z", "2024-11-05T08:45:00ZZ", "2024-02-30T08:45:00Z",
        "2024-11-05T08:45:00+09:00 ", "2024-11-05T08:45:00.5"}) {
    const auto r = parse_rfc3339(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("日時の形式が正しくありません: ") + bad);
  }
}

TEST(CivilTimeTest, Rfc3339TextReadsBackAsTheSameInstant) {
  for (int64_t s :
       {int64_t{-86'401}, int64_t{0}, int64_t{1'730'763'900}, int64_t{253'402'214'399}}) {
    // These offsets are whole minutes, so formatting cuts nothing from them. The last time is
    // 9999-12-30 23:59:59 UTC, which stays within year 9999 even at +23:59 and so keeps a
    // four-digit year.
    for (int32_t offset : {0, 32'400, -19'800, 86'340, -86'340}) {
      EXPECT_EQ(parse_rfc3339(format_rfc3339(s, offset)).value(), s) << s << " " << offset;
    }
  }
}

}  // namespace
}  // namespace zu225_vavivavu::platform::civil_time
