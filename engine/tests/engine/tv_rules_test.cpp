/*
 * Checks the calendar arithmetic behind trading sessions and bar grids, from national holidays up
 * to the start minute of each bar. Holidays feed the business-day rule, business days fix where a
 * trading day starts, and that start anchors the bars laid over a date. A separate HolidayCalendar
 * says on which weekday holidays the exchange trades or stays shut, so a day can be open without
 * being a business day. Times are minutes since midnight, and the night open moves from 990
 * (16:30) to 1020 (17:00) on 5 November 2024.
 */
#include "zu225_vavivavu/engine/tv_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::tv_rules;
namespace ct = zu225_vavivavu::platform::civil_time;

std::string text(Date d) { return ct::format_date(d); }

// Searches linearly because a holiday list need not be sorted as a whole: in-between days are
// appended after the ordered part.
bool has(const std::vector<Date>& list, Date d) {
  return std::find(list.begin(), list.end(), d) != list.end();
}

constexpr uint32_t hm(uint32_t hour, uint32_t minute) { return hour * 60 + minute; }

// The Sundays stay in the list and their substitutes are merged in date order, so 12 Feb directly
// follows 11 Feb. The comparison is exact in order and length.
TEST(JapaneseHolidaysTest, FullListOf2024WithItsSubstitutes) {
  // 11 Feb, 5 May, 11 Aug, 22 Sep and 3 Nov fall on Sundays.
  std::vector<Date> expected = {
      {2024, 1, 1},  {2024, 1, 8},  {2024, 2, 11}, {2024, 2, 12}, {2024, 2, 23},  {2024, 3, 20},
      {2024, 4, 29}, {2024, 5, 3},  {2024, 5, 4},  {2024, 5, 5},  {2024, 5, 6},   {2024, 7, 15},
      {2024, 8, 11}, {2024, 8, 12}, {2024, 9, 16}, {2024, 9, 22}, {2024, 9, 23},  {2024, 10, 14},
      {2024, 11, 3}, {2024, 11, 4}, {2024, 11, 23},
  };
  EXPECT_EQ(japanese_holidays(2024), expected);
}

// The birthday falls on 23 December in 2018, on 23 February in 2020 and on neither day in 2019.
// Mountain Day begins in 2016, so 2015 must not have it.
TEST(JapaneseHolidaysTest, EmperorsBirthdayAndMountainDayByYear) {
  const auto y2019 = japanese_holidays(2019);
  EXPECT_FALSE(has(y2019, {2019, 2, 23}));
  EXPECT_FALSE(has(y2019, {2019, 12, 23}));
  const auto y2018 = japanese_holidays(2018);
  EXPECT_TRUE(has(y2018, {2018, 12, 23}));
  EXPECT_TRUE(has(y2018, {2018, 8, 11}));
  EXPECT_FALSE(has(y2018, {2018, 2, 23}));
  EXPECT_FALSE(has(japanese_holidays(2015), {2015, 8, 11}));
  EXPECT_TRUE(has(japanese_holidays(2016), {2016, 8, 11}));
  EXPECT_TRUE(has(japanese_holidays(2020), {2020, 2, 23}));
}

TEST(JapaneseHolidaysTest, SubstituteSkipsDaysThatAreAlreadyHolidays) {
  const auto y2025 = japanese_holidays(2025);
  EXPECT_TRUE(has(y2025, {2025, 2, 24}));  // 23 Feb is a Sunday
  EXPECT_TRUE(has(y2025, {2025, 5, 6}));   // 4 May is a Sunday, 5 May taken
  // 3 May 2026 is a Sunday; 4 and 5 May are taken, so the substitute is 6 May.
  const auto y2026 = japanese_holidays(2026);
  EXPECT_TRUE(has(y2026, {2026, 5, 6}));
  // The shift stops at the first free day and adds no second substitute.
  EXPECT_FALSE(has(y2026, {2026, 5, 7}));
}

TEST(JapaneseHolidaysTest, InBetweenHolidays) {
  // Respect-for-the-aged day (Mon 21) and the equinox (Wed 23) enclose 22.
  EXPECT_TRUE(has(japanese_holidays(2026), {2026, 9, 22}));
  EXPECT_TRUE(has(japanese_holidays(2009), {2009, 9, 22}));
  // 2015: 21 Sep and the equinox on the 23rd again.
  EXPECT_TRUE(has(japanese_holidays(2015), {2015, 9, 22}));
  // A day between two holidays that is a weekend day stays a weekend day.
  EXPECT_FALSE(has(japanese_holidays(2024), {2024, 9, 21}));
}

TEST(JapaneseHolidaysTest, Equinoxes) {
  struct Case {
    int32_t year;
    uint32_t march, september;
  };
  for (const Case c : {Case{2024, 20, 22}, Case{2025, 20, 23}, Case{2026, 20, 23}, Case{2019, 21, 23},
                       Case{2012, 20, 22}, Case{2000, 20, 23}}) {
    const auto list = japanese_holidays(c.year);
    SCOPED_TRACE(c.year);
    EXPECT_TRUE(has(list, {c.year, 3, c.march}));
    EXPECT_FALSE(has(list, {c.year, 3, c.march - 1}));
    EXPECT_FALSE(has(list, {c.year, 3, c.march + 1}));
    // The neighbouring days are checked for March only. 23 September 2024 is a substitute and 22
    // September 2026 an in-between day, so the same check would fail in autumn.
    EXPECT_TRUE(has(list, {c.year, 9, c.september}));
  }
}

TEST(JapaneseHolidaysTest, InBetweenDaysComeAfterTheSortedList) {
  std::vector<Date> expected = {
      {2026, 1, 1},  {2026, 1, 12}, {2026, 2, 11}, {2026, 2, 23},  {2026, 3, 20},
      {2026, 4, 29}, {2026, 5, 3},  {2026, 5, 4},  {2026, 5, 5},   {2026, 5, 6},
      {2026, 7, 20}, {2026, 8, 11}, {2026, 9, 21}, {2026, 9, 23},  {2026, 10, 12},
      {2026, 11, 3}, {2026, 11, 23},
      {2026, 9, 22},
  };
  // 22 September comes after 23 November, so a binary search over the whole list could miss
  // entries.
  EXPECT_EQ(japanese_holidays(2026), expected);
}

TEST(JapaneseHolidaysTest, YearsFarFromAnyDataStillGiveDates) {
  // Both ends of int32_t are included because date arithmetic there can overflow or yield days
  // that do not exist.
  for (const int32_t year : {INT32_MIN, -5000, 0, 1900, 99999, INT32_MAX}) {
    const auto list = japanese_holidays(year);
    SCOPED_TRACE(year);
    EXPECT_TRUE(has(list, {year, 1, 1}));
    for (const Date& d : list) EXPECT_TRUE(ct::is_valid(d)) << text(d);
  }
  EXPECT_TRUE(is_japanese_holiday({2024, 11, 4}));
  EXPECT_FALSE(is_japanese_holiday({2024, 11, 5}));
}

TEST(HolidayCalendarTest, TablesHoldOnlyWeekdaysOfTheirYears) {
  const HolidayCalendar calendar = build_holiday_calendar();
  // The sizes pin the tables, so adding or removing a day means changing these counts too.
  EXPECT_EQ(calendar.holiday_on.size(), 53u);
  EXPECT_EQ(calendar.holiday_off.size(), 31u);
  for (const Date& d : calendar.holiday_on) {
    // Counted from Monday as 0, a value up to 4 leaves out Saturday and Sunday.
    EXPECT_LE(ct::weekday(d), 4u) << text(d);
    EXPECT_TRUE(d.year >= 2022 && d.year <= 2026) << text(d);
    // The exchange only trades "on a holiday" when the day is one.
    EXPECT_FALSE(is_business_day(d)) << text(d);
    // A day in both tables would be marked as open and closed at once.
    EXPECT_FALSE(calendar.is_holiday_off(d)) << text(d);
  }
  for (const Date& d : calendar.holiday_off) {
    EXPECT_LE(ct::weekday(d), 4u) << text(d);
    EXPECT_FALSE(is_business_day(d)) << text(d);
  }
}

TEST(HolidayCalendarTest, Membership) {
  const HolidayCalendar calendar = build_holiday_calendar();
  EXPECT_FALSE(calendar.is_holiday_on({2024, 11, 4}));
  EXPECT_TRUE(calendar.is_holiday_off({2024, 11, 4}));
  EXPECT_TRUE(calendar.is_holiday_on({2024, 2, 12}));
  EXPECT_TRUE(calendar.is_holiday_on({2026, 9, 22}));
  // Dates outside the tables answer false to both questions. That means there is no entry, not
  // that the exchange is shut.
  EXPECT_FALSE(calendar.is_holiday_on({2021, 5, 3}));
  EXPECT_FALSE(calendar.is_holiday_off({2027, 1, 1}));
}

TEST(BusinessDayTest, Rule) {
  struct Case {
    Date date;
    bool expected;
  };
  // 3 January and 31 December 2024 are a Wednesday and a Tuesday and not national holidays, so the
  // business-day rule has to exclude them on its own.
  const Case cases[] = {
      {{2024, 1, 3}, false},    // New Year, although the exchange trades
      {{2024, 1, 4}, true},     {{2024, 12, 31}, false}, {{2024, 12, 30}, true},
      {{2022, 12, 30}, true},   {{2024, 2, 12}, false},  // substitute holiday
      {{2024, 11, 9}, false},   // Saturday
      {{2024, 11, 10}, false},  // Sunday
      {{2024, 11, 4}, false},   {{2024, 11, 5}, true},
      {{2019, 12, 23}, true},   // no Emperor's birthday in 2019
  };
  for (const Case& c : cases) EXPECT_EQ(is_business_day(c.date), c.expected) << text(c.date);
}

TEST(BusinessDayTest, PreviousBusinessDayAndTradingDayStart) {
  // The result lies strictly before the given date. From 4 January the walk back passes 3, 2 and 1
  // January, Sunday the 31st and Saturday the 30th.
  EXPECT_EQ(prev_business_day({2024, 1, 4}), (Date{2023, 12, 29}));
  EXPECT_EQ(prev_business_day({2024, 2, 13}), (Date{2024, 2, 9}));
  EXPECT_EQ(prev_business_day({2024, 11, 5}), (Date{2024, 11, 1}));
  EXPECT_EQ(prev_business_day({2024, 11, 6}), (Date{2024, 11, 5}));

  using Start = std::pair<Date, uint32_t>;
  EXPECT_EQ(trading_day_start({2025, 1, 6}), (Start{{2024, 12, 30}, 1020}));
  // The minute comes from the earlier date, not the one asked about: 5 Nov itself opens at 17:00,
  // but its trading day began on 1 Nov at 16:30.
  EXPECT_EQ(trading_day_start({2024, 11, 5}), (Start{{2024, 11, 1}, 990}));
  EXPECT_EQ(trading_day_start({2024, 11, 6}), (Start{{2024, 11, 5}, 1020}));
  EXPECT_EQ(trading_day_start({2024, 2, 12}), (Start{{2024, 2, 9}, 990}));
}

TEST(TradingMinuteTest, NightOpenByDate) {
  EXPECT_EQ(night_open_for_date({2024, 11, 4}), 990u);
  EXPECT_EQ(night_open_for_date({2024, 11, 5}), 1020u);
  EXPECT_EQ(night_open_for_date({2022, 1, 4}), 990u);
}

TEST(TradingMinuteTest, SessionsOfOpenDays) {
  const HolidayCalendar calendar = build_holiday_calendar();
  struct Case {
    Date date;
    uint32_t minute;
    bool expected;
  };
  // Session ends are inclusive: on 31 Oct 2024 08:45 and 15:45 count, 08:44 and 15:46 do not. A
  // minute after midnight belongs to the night session of the date before, so the answer depends
  // on whether that date was open. Minutes from 1440 on lie outside the day and are refused.
  const Case cases[] = {
      {{2024, 11, 5}, hm(16, 45), false}, {{2024, 11, 5}, hm(17, 0), true},
      {{2024, 11, 1}, hm(16, 30), true},  {{2024, 11, 1}, hm(16, 29), false},
      {{2024, 11, 5}, hm(2, 0), false},   // 4 Nov closed: no night session into 5 Nov
      {{2024, 11, 9}, hm(6, 0), true},    // Saturday morning after an open Friday
      {{2024, 11, 9}, hm(6, 1), false},   {{2024, 11, 9}, hm(10, 0), false},
      {{2024, 11, 9}, hm(20, 0), false},  {{2024, 11, 11}, hm(3, 0), false},  // after Sunday
      {{2024, 2, 12}, hm(10, 0), true},   // holiday trading
      {{2024, 1, 2}, hm(9, 0), false},    {{2024, 1, 3}, hm(9, 0), true},
      {{2024, 10, 31}, hm(15, 45), true}, {{2024, 10, 31}, hm(15, 46), false},
      {{2024, 10, 31}, hm(8, 45), true},  {{2024, 10, 31}, hm(8, 44), false},
      {{2024, 11, 5}, hm(23, 59), true},  {{2025, 1, 1}, hm(0, 30), false},  // 31 Dec closed
      {{2024, 11, 5}, 1440, false},       {{2024, 11, 5}, 100000, false},
  };
  for (const Case& c : cases) {
    // The remainder keeps the printed time within a day for the cases of 1440 and 100000, and the
    // raw number is printed beside it.
    EXPECT_EQ(is_trading_minute(c.date, c.minute, calendar), c.expected)
        << text(c.date) << " " << ct::format_hhmm(c.minute % 1440) << " (" << c.minute << ")";
  }
}

TEST(TradingMinuteTest, NationalHolidayOutsideTheTablesCountsAsOpen) {
  // 2021-05-03 is a national holiday, but the exchange calendar has no
  // entries for 2021; only the tables decide whether the exchange opens.
  const HolidayCalendar calendar = build_holiday_calendar();
  EXPECT_TRUE(is_trading_minute({2021, 5, 3}, hm(10, 0), calendar));
}

TEST(TradingMinuteTest, TradingDayOfAMinute) {
  using Start = std::pair<Date, uint32_t>;
  EXPECT_EQ(trading_day_start_of({2024, 11, 6}, 600), (Start{{2024, 11, 5}, 1020}));
  // From its night open onwards a business day's minutes belong to the trading day that starts
  // that evening; 1020 itself already does.
  EXPECT_EQ(trading_day_start_of({2024, 11, 6}, 1080), (Start{{2024, 11, 6}, 1020}));
  EXPECT_EQ(trading_day_start_of({2024, 11, 6}, 1020), (Start{{2024, 11, 6}, 1020}));
  EXPECT_EQ(trading_day_start_of({2024, 2, 12}, 600), (Start{{2024, 2, 9}, 990}));
  // 12 Feb is no business day, so 20:00 starts no new trading day and stays with the one begun on
  // 9 Feb.
  EXPECT_EQ(trading_day_start_of({2024, 2, 12}, 1200), (Start{{2024, 2, 9}, 990}));
  EXPECT_EQ(trading_day_start_of({2024, 11, 5}, 1019), (Start{{2024, 11, 1}, 990}));
  EXPECT_EQ(trading_day_start_of({2024, 11, 9}, 300), (Start{{2024, 11, 8}, 1020}));
}

// The end is exclusive, and step must not be 0 or the loop would not end.
std::vector<uint32_t> every(uint32_t from, uint32_t below, uint32_t step) {
  std::vector<uint32_t> out;
  for (uint32_t m = from; m < below; m += step) out.push_back(m);
  return out;
}

std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BarStartsTest, GridsOfExampleDates) {
  // The grid runs from 5 Nov 17:00 in steps of 240: 1020, 1260, then 1500 - 1440 = 60 on 6 Nov,
  // and on to 1020 again.
  EXPECT_EQ(build_starts_for_day({2024, 11, 6}, 240),
            (std::vector<uint32_t>{60, 300, 540, 780, 1020, 1260}));
  // Anchored at 5 Nov 17:00 and re-anchored at 17:00 on the same grid.
  EXPECT_EQ(build_starts_for_day({2024, 11, 6}, 60), every(0, 1440, 60));
  // Anchored at 1 Nov 16:30; the new night open re-anchors at 17:00.
  EXPECT_EQ(build_starts_for_day({2024, 11, 5}, 60), concat(every(30, 1020, 60), every(1020, 1440, 60)));
  // Holiday trading: no re-anchor on the day itself.
  EXPECT_EQ(build_starts_for_day({2024, 2, 12}, 60), every(30, 1440, 60));
  // 2024-11-05 17:00 + 10 * 45 min = 00:30; the last slot before 17:00 is short.
  EXPECT_EQ(build_starts_for_day({2024, 11, 6}, 45), concat(every(30, 1020, 45), every(1020, 1440, 45)));
  EXPECT_TRUE(build_starts_for_day({2024, 11, 6}, 0).empty());
  EXPECT_EQ(build_starts_for_day({2024, 11, 6}, 1), every(0, 1440, 1));
  // Longer than a day: at most the re-anchor falls on the date.
  EXPECT_EQ(build_starts_for_day({2024, 11, 6}, 5000), (std::vector<uint32_t>{1020}));
  // 9 Nov is a Saturday and has no re-anchor, and 5000 minutes from 8 Nov 17:00 lead well past it.
  EXPECT_TRUE(build_starts_for_day({2024, 11, 9}, 5000).empty());
}

TEST(BarStartsTest, GridRunsOnAcrossDatesAndRestartsOnlyAtBusinessNightOpens) {
  // Laid end to end over a year, starts step by exactly the timeframe,
  // except that a business day's night open cuts the step short.
  for (const uint32_t tf : {2u, 7u, 15u, 45u, 60u, 240u, 1440u}) {
    SCOPED_TRACE(tf);
    // Kept across dates so that the step over midnight is checked as well.
    std::optional<int64_t> last;
    for (Date d{2023, 12, 20}; d < Date{2025, 1, 20}; d = ct::add_days(d, 1)) {
      const int64_t day0 = ct::days_since_epoch(d) * 1440;
      // -1 marks a date without a re-anchor and cannot equal a start, since minutes counted from
      // the epoch are positive for these dates.
      const int64_t reanchor = is_business_day(d) ? day0 + night_open_for_date(d) : -1;
      for (const uint32_t m : build_starts_for_day(d, tf)) {
        ASSERT_LT(m, 1440u) << text(d);
        const int64_t at = day0 + m;
        if (last) {
          const int64_t gap = at - *last;
          // With 60 minutes on 5 Nov 2024 the starts go from 990 to 1020, a step cut to 30. A gap
          // of 0 would be a repeated start, and one above the timeframe a hole in the grid.
          if (at == reanchor) {
            EXPECT_GT(gap, 0) << text(d);
            EXPECT_LE(gap, int64_t{tf}) << text(d);
          } else {
            EXPECT_EQ(gap, int64_t{tf}) << text(d) << " " << m;
          }
        }
        last = at;
      }
      if (reanchor >= 0) {
        const auto starts = build_starts_for_day(d, tf);
        // The night open must itself be a start on a business day. The binary search also relies
        // on the starts being in ascending order.
        EXPECT_TRUE(std::binary_search(starts.begin(), starts.end(), night_open_for_date(d))) << text(d);
      }
    }
  }
}

TEST(BarStartsTest, FindBarStart) {
  const std::vector<uint32_t> starts = {hm(0, 30), hm(1, 15)};
  // 00:10 precedes the first start, so no start in this date's list covers it.
  EXPECT_EQ(find_bar_start(starts, hm(0, 10)), std::nullopt);
  EXPECT_EQ(find_bar_start(starts, hm(0, 30)), hm(0, 30));
  EXPECT_EQ(find_bar_start(starts, hm(1, 0)), hm(0, 30));
  EXPECT_EQ(find_bar_start(starts, hm(1, 15)), hm(1, 15));
  // The last start has no upper end here: 23:00 still yields 01:15.
  EXPECT_EQ(find_bar_start(starts, hm(23, 0)), hm(1, 15));
  EXPECT_EQ(find_bar_start({}, hm(12, 0)), std::nullopt);
}

}  // namespace
