/*
 * Checks how session boundary rows become one row per date, and which warnings come with them. The
 * helpers build day and night sessions from Japan-time clock values, derive_trading_days turns
 * them into rows and warnings under a holiday calendar, and row_of and dates_of pick the outcome
 * apart for the assertions. Most cases share one lazily built calendar, while others make a small
 * calendar of their own to reach years or holidays it lacks. A last test feeds bare bars to
 * scan_session_divergence, which works without any calendar.
 */
#include "zu225_vavivavu/models/trading_days.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace tv = zu225_vavivavu::engine::tv_rules;
using namespace zu225_vavivavu::models::trading_days;

// The calendar is built on the first call and then shared by reference, so tests must treat it as
// read-only. Its covered years, 2022 to 2026, are pinned below, and the 2021 case relies on lying
// outside them.
const TradingDayCalendar& real_calendar() {
  static const TradingDayCalendar c = TradingDayCalendar::from(tv::build_holiday_calendar());
  return c;
}

// Prices go through the decimal type, so the gap assertions compare exact values and need no
// tolerance.
Decimal yen(int64_t v) {
  return dec::from_int64(v);
}

// A day session on `d` opening at h:m Japan time, closing at 15:15.
SessionBoundaryRow day(Date d, int64_t open, int64_t close, uint32_t h = 8, uint32_t m = 45) {
  // Only the opening time varies. The close stays at 15:15 even for a late open, so a delay shows
  // up in the start alone.
  return SessionBoundaryRow{"NK225M",          "day",     jst_at(d, h, m),
                            jst_at(d, 15, 15), yen(open), yen(close)};
}

// A night session opening on the evening of `d`, closing 05:30 the next morning.
SessionBoundaryRow night(Date d, int64_t open, int64_t close, uint32_t h = 16, uint32_t m = 30) {
  // The end date goes through add_days, so month ends roll over: a night on 30 September ends at
  // 05:30 on 1 October. Changing h and m moves only the start.
  return SessionBoundaryRow{
      "NK225M", "night", jst_at(d, h, m), jst_at(ct::add_days(d, 1), 5, 30), yen(open), yen(close)};
}

// The pointer refers into out.rows, so the outcome must outlive it. nullptr means the date has no
// row; callers dereference at once, so ask only for dates the outcome holds.
const TradingDay* row_of(const TradingDaysOutcome& out, Date d) {
  for (const TradingDay& r : out.rows)
    if (r.date == d) return &r;
  return nullptr;
}

// Keeps the order of the rows, so comparing with a list checks both which dates exist and that
// they ascend.
std::vector<Date> dates_of(const TradingDaysOutcome& out) {
  std::vector<Date> v;
  for (const TradingDay& r : out.rows) v.push_back(r.date);
  return v;
}

template <class W>
std::vector<W> warnings_of(const TradingDaysOutcome& out) {
  std::vector<W> v;
  for (const TradingDayWarning& w : out.warnings)
    if (const W* x = std::get_if<W>(&w)) v.push_back(*x);
  return v;
}

TEST(TradingDayCalendar, ClosedExpectedCoveredAndDigest) {
  // One list names dates that trade although they would normally be closed, the other names closed
  // dates. The first is given out of date order on purpose, to show that the digest does not
  // depend on it.
  const TradingDayCalendar c{.holiday_on = {{2030, 1, 5}, {2029, 11, 3}},
                             .holiday_off = {{2030, 5, 6}}};
  EXPECT_TRUE(c.is_closed({2031, 1, 1}));  // 1 January always, listed or not
  EXPECT_TRUE(c.is_closed({2030, 5, 6}));
  EXPECT_FALSE(c.is_closed({2030, 5, 7}));
  EXPECT_FALSE(c.expects_day_session({2030, 1, 1}));  // a Tuesday, but 1 January
  EXPECT_FALSE(c.expects_day_session({2030, 5, 6}));
  EXPECT_TRUE(c.expects_day_session({2030, 5, 7}));
  EXPECT_TRUE(c.expects_day_session({2030, 1, 5}));   // a Saturday that trades
  EXPECT_FALSE(c.expects_day_session({2030, 1, 6}));  // an ordinary Sunday
  // Coverage goes by whole years between the earliest and latest listed dates. The entries here
  // run from November 2029 to May 2030, so 1 January 2029 to 31 December 2030 is covered and the
  // day on either side is not.
  EXPECT_FALSE(c.covers({2028, 12, 31}));
  EXPECT_TRUE(c.covers({2029, 1, 1}));
  EXPECT_TRUE(c.covers({2030, 12, 31}));
  EXPECT_FALSE(c.covers({2031, 1, 1}));
  // With nothing listed there is no year to cover, so every weekday without data would count as
  // unknown rather than as a gap.
  EXPECT_FALSE(TradingDayCalendar{}.covers({2024, 1, 4}));
  // The trading exceptions come first with a plus sign, then the closed dates with a minus sign,
  // the former sorted by date.
  EXPECT_EQ(c.digest(), "+2029-11-03+2030-01-05-2030-05-06");
  EXPECT_EQ(TradingDayCalendar{}.digest(), "");

  EXPECT_TRUE(real_calendar().covers({2022, 1, 1}));
  EXPECT_TRUE(real_calendar().covers({2026, 12, 31}));
  EXPECT_FALSE(real_calendar().covers({2021, 12, 31}));
  EXPECT_FALSE(real_calendar().covers({2027, 1, 1}));
}

TEST(TradingDays, StatusTextsRoundTrip) {
  // Each status must survive the trip to text and back. A new status has to be added to this list
  // by hand, or it goes unchecked.
  for (const auto s : {TradingDayStatus::Trading, TradingDayStatus::Holiday,
                       TradingDayStatus::DataGap, TradingDayStatus::Unknown})
    EXPECT_EQ(status_from_text(status_text(s)), s);
  EXPECT_EQ(status_text(TradingDayStatus::DataGap), "data_gap");
  // Reading is case-sensitive, and text that matches no status gives an empty optional instead of
  // a fallback status.
  EXPECT_EQ(status_from_text("Trading"), std::nullopt);
  // Japan time is nine hours ahead of UTC, so 08:45 on the 5th is stored as 23:45 on the 4th.
  // Dates must therefore be taken in Japan time, not from the stored instant.
  EXPECT_EQ(jst_at({2024, 11, 5}, 8, 45), (ct::DateTime{{2024, 11, 4}, 23, 45, 0}));
}

TEST(TradingDays, OnTimeSessionsAroundTheCutOverPricesAndLinks) {
  // Mon 2024-10-28 .. with the night before each day; the cut-over on Tue 11-05.
  const std::vector<SessionBoundaryRow> s = {
      day({2024, 10, 28}, 38'000, 38'100),
      night({2024, 10, 28}, 38'110, 38'200),
      day({2024, 10, 29}, 38'250, 38'300),
      night({2024, 11, 1}, 38'000, 38'050),  // Friday; Mon 11-04 is closed
      day({2024, 11, 5}, 38'060, 38'400),
      night({2024, 11, 5}, 38'420, 38'500, 17, 0),
      day({2024, 11, 6}, 38'520, 38'600),
      night({2024, 11, 6}, 38'610, 38'700),  // 16:30 after the cut-over: 30 minutes early
      day({2024, 11, 7}, 38'700, 38'800),
  };
  // The case spans the cut-over so that one run shows both session versions, two gaps, a holiday,
  // and nights that link across them.
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());

  // From the first to the last day session, each weekday has a row whether or not it traded. The
  // weekend of 2 and 3 November has none.
  const std::vector<Date> expected_dates = {{2024, 10, 28}, {2024, 10, 29}, {2024, 10, 30},
                                            {2024, 10, 31}, {2024, 11, 1},  {2024, 11, 4},
                                            {2024, 11, 5},  {2024, 11, 6},  {2024, 11, 7}};
  EXPECT_EQ(dates_of(out), expected_dates);

  const TradingDay& oct29 = *row_of(out, {2024, 10, 29});
  EXPECT_EQ(oct29.status, TradingDayStatus::Trading);
  EXPECT_EQ(oct29.session_version, 1);
  // A night belongs to the date that follows it: the session opened on the evening of the 28th is
  // stored in the row of the 29th.
  EXPECT_EQ(oct29.night_start, jst_at({2024, 10, 28}, 16, 30));
  EXPECT_EQ(oct29.night_end, jst_at({2024, 10, 29}, 5, 30));
  EXPECT_EQ(oct29.day_start, jst_at({2024, 10, 29}, 8, 45));
  EXPECT_EQ(oct29.day_end, jst_at({2024, 10, 29}, 15, 15));
  EXPECT_FALSE(oct29.day_open_delayed);
  EXPECT_FALSE(oct29.night_open_delayed);
  EXPECT_EQ(oct29.day_open_delay_min, 0);
  EXPECT_EQ(oct29.night_open_delay_min, 0);
  EXPECT_FALSE(oct29.night_link_uncertain);
  EXPECT_EQ(oct29.prev_date, (Date{2024, 10, 28}));
  // The neighbours are trading dates, not calendar neighbours, so the link jumps over two gaps, a
  // Friday without data and a holiday to 5 November.
  EXPECT_EQ(oct29.next_date, (Date{2024, 11, 5}));
  EXPECT_EQ(oct29.night_open, yen(38'110));
  EXPECT_EQ(oct29.night_close, yen(38'200));
  EXPECT_EQ(oct29.day_open, yen(38'250));
  EXPECT_EQ(oct29.day_close, yen(38'300));
  EXPECT_EQ(oct29.prev_day_close, yen(38'100));
  // The day gap is measured from the close of the linked night, not from the previous day close:
  // 38,250 - 38,200 = 50. The night gap is measured from the previous day close: 38,110 - 38,100 =
  // 10.
  EXPECT_EQ(oct29.gap_day, yen(50));
  EXPECT_EQ(oct29.gap_night, yen(10));

  // Weekdays without data between two trading dates are gaps, the closed
  // Monday a holiday; the Friday night goes past both to Tuesday.
  EXPECT_EQ(row_of(out, {2024, 10, 30})->status, TradingDayStatus::DataGap);
  EXPECT_EQ(row_of(out, {2024, 11, 1})->status, TradingDayStatus::DataGap);
  // Gap rows also get neighbours, and these too are the nearest trading dates on each side, not
  // other gap rows.
  EXPECT_EQ(row_of(out, {2024, 11, 1})->prev_date, (Date{2024, 10, 29}));
  EXPECT_EQ(row_of(out, {2024, 11, 1})->next_date, (Date{2024, 11, 5}));
  EXPECT_EQ(row_of(out, {2024, 11, 1})->night_start, std::nullopt);
  const TradingDay& nov4 = *row_of(out, {2024, 11, 4});
  EXPECT_EQ(nov4.status, TradingDayStatus::Holiday);
  EXPECT_EQ(nov4.night_start, std::nullopt);
  EXPECT_EQ(nov4.day_start, std::nullopt);
  const TradingDay& nov5 = *row_of(out, {2024, 11, 5});
  EXPECT_EQ(nov5.session_version, 2);
  // The row is already version 2, but its night opened on 1 November under the old hours.
  // Punctuality is judged by the evening on which the night opened, so 16:30 counts as on time
  // here.
  EXPECT_EQ(nov5.night_start, jst_at({2024, 11, 1}, 16, 30));
  EXPECT_FALSE(nov5.night_open_delayed) << "the night opened before the cut-over at 16:30";
  // The night gap needs the night to open on prev_date itself. Here prev_date is 29 October and
  // the night opened on 1 November, so a difference would mix prices from unrelated dates.
  EXPECT_EQ(nov5.gap_night, std::nullopt) << "the night did not open on prev_date";
  EXPECT_EQ(nov5.prev_date, (Date{2024, 10, 29}));

  EXPECT_FALSE(row_of(out, {2024, 11, 6})->night_open_delayed) << "17:00 is on time";
  EXPECT_TRUE(row_of(out, {2024, 11, 7})->night_open_delayed) << "16:30 is early now";
  // The delay is signed: 16:30 against an expected 17:00 gives -30. The flag is set for early
  // opens as well as late ones.
  EXPECT_EQ(row_of(out, {2024, 11, 7})->night_open_delay_min, -30);
  EXPECT_EQ(row_of(out, {2024, 11, 1})->night_open_delay_min, 0) << "no night, no delay";
  EXPECT_EQ(row_of(out, {2024, 11, 7})->next_date, std::nullopt);
  EXPECT_EQ(row_of(out, {2024, 10, 28})->prev_date, std::nullopt);
  EXPECT_EQ(row_of(out, {2024, 10, 28})->night_start, std::nullopt);
  // The first row has no night before it, so there is no night close to subtract and the gap stays
  // empty rather than zero.
  EXPECT_EQ(row_of(out, {2024, 10, 28})->gap_day, std::nullopt);
  // Gaps, holidays and the early night on 6 November leave no warning; they show only in the rows.
  EXPECT_TRUE(out.warnings.empty());
}

TEST(TradingDays, LateDayOpenIsFlaggedAndWarned) {
  const std::vector<SessionBoundaryRow> s = {day({2024, 10, 1}, 1, 1),
                                             day({2024, 10, 2}, 1, 1, 9, 0)};
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  EXPECT_FALSE(row_of(out, {2024, 10, 1})->day_open_delayed);
  EXPECT_TRUE(row_of(out, {2024, 10, 2})->day_open_delayed);
  // 09:00 against the expected 08:45 gives 15 minutes. Unlike a night, a day session off its time
  // also raises a warning, which carries the date and the actual opening instant.
  EXPECT_EQ(row_of(out, {2024, 10, 2})->day_open_delay_min, 15);
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_EQ(out.warnings[0],
            TradingDayWarning(DelayedDayOpen{{2024, 10, 2}, jst_at({2024, 10, 2}, 9, 0)}));
}

TEST(TradingDays, WeekdayWithoutSessionsIsADataGapThatTakesTheNightBefore) {
  // Nothing at all on Wednesday 2024-10-02.
  const std::vector<SessionBoundaryRow> s = {
      day({2024, 10, 1}, 38'000, 38'100),
      night({2024, 10, 1}, 38'150, 38'200),
      night({2024, 10, 2}, 38'300, 38'350),
      day({2024, 10, 3}, 38'400, 38'500),
  };
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  ASSERT_EQ(out.rows.size(), 3u);
  const TradingDay& gap = *row_of(out, {2024, 10, 2});
  EXPECT_EQ(gap.status, TradingDayStatus::DataGap);
  // The calendar expects a session on this Wednesday, so Tuesday's night is linked here although
  // no day data followed. Passing it on to Thursday would make Thursday compete for two nights.
  EXPECT_EQ(gap.night_start, jst_at({2024, 10, 1}, 16, 30));
  EXPECT_EQ(gap.night_open, yen(38'150));
  EXPECT_EQ(gap.day_start, std::nullopt);
  EXPECT_EQ(gap.gap_day, std::nullopt);
  EXPECT_EQ(gap.prev_date, (Date{2024, 10, 1}));
  EXPECT_EQ(gap.prev_day_close, yen(38'100));
  // 38,150 - 38,100 = 50: a gap row can have a night gap, since that needs only the previous day
  // close and the night's open.
  EXPECT_EQ(gap.gap_night, yen(50)) << "the night opened on prev_date";
  EXPECT_EQ(gap.next_date, (Date{2024, 10, 3}));

  const TradingDay& thu = *row_of(out, {2024, 10, 3});
  EXPECT_EQ(thu.night_start, jst_at({2024, 10, 2}, 16, 30));
  EXPECT_EQ(thu.prev_date, (Date{2024, 10, 1})) << "the gap row is not a trading row";
  // Thursday's night opened on Wednesday while prev_date is Tuesday, so there is no night gap. The
  // day gap needs just the row's own night: 38,400 - 38,350 = 50.
  EXPECT_EQ(thu.gap_night, std::nullopt);
  EXPECT_EQ(thu.gap_day, yen(50));
  EXPECT_TRUE(out.warnings.empty());
}

TEST(TradingDays, ClosedHolidayPassesItsNightToTheNextTradingDate) {
  // Mon 2024-09-16 is a closed national holiday.
  const std::vector<SessionBoundaryRow> s = {
      day({2024, 9, 13}, 36'000, 36'100),
      night({2024, 9, 13}, 36'120, 36'200),
      day({2024, 9, 17}, 36'300, 36'400),
  };
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  EXPECT_EQ(dates_of(out), (std::vector<Date>{{2024, 9, 13}, {2024, 9, 16}, {2024, 9, 17}}));
  const TradingDay& holiday = *row_of(out, {2024, 9, 16});
  EXPECT_EQ(holiday.status, TradingDayStatus::Holiday);
  EXPECT_EQ(holiday.night_start, std::nullopt);
  const TradingDay& tue = *row_of(out, {2024, 9, 17});
  // The night skips the weekend and the closed Monday, because neither expects a session. It
  // opened on prev_date, so both gaps exist: 36,120 - 36,100 = 20 and 36,300 - 36,200 = 100.
  EXPECT_EQ(tue.night_start, jst_at({2024, 9, 13}, 16, 30));
  EXPECT_EQ(tue.prev_date, (Date{2024, 9, 13}));
  EXPECT_EQ(tue.gap_night, yen(20));
  EXPECT_EQ(tue.gap_day, yen(100));
  // Each skipped date is known to be closed, so the link is certain. Passing over an unknown
  // weekday is what makes it uncertain.
  EXPECT_FALSE(tue.night_link_uncertain);
  EXPECT_TRUE(out.warnings.empty());
}

TEST(TradingDays, NewYearAndClosedDatesWithAndWithoutADaySession) {
  // A calendar covering 2030 that does not list 1 January: it is closed anyway.
  const TradingDayCalendar c{.holiday_on = {}, .holiday_off = {{2030, 5, 6}}};
  const TradingDaysOutcome quiet =
      derive_trading_days(std::vector{day({2029, 12, 31}, 1, 1), day({2030, 1, 2}, 1, 1)}, c);
  EXPECT_EQ(dates_of(quiet), (std::vector<Date>{{2029, 12, 31}, {2030, 1, 1}, {2030, 1, 2}}));
  EXPECT_EQ(row_of(quiet, {2030, 1, 1})->status, TradingDayStatus::Holiday);
  EXPECT_EQ(row_of(quiet, {2030, 1, 2})->prev_date, (Date{2029, 12, 31}));

  const TradingDaysOutcome traded =
      derive_trading_days(std::vector{day({2029, 12, 31}, 1, 1), day({2030, 1, 1}, 1, 1, 9, 0),
                                      day({2030, 1, 2}, 1, 1)},
                          c);
  // Real data outranks the calendar: a closed date with a day session becomes a trading row and a
  // neighbour for other rows, and the contradiction is reported as a warning.
  EXPECT_EQ(row_of(traded, {2030, 1, 1})->status, TradingDayStatus::Trading);
  EXPECT_EQ(row_of(traded, {2030, 1, 2})->prev_date, (Date{2030, 1, 1}));
  // The conflict comes before the late open of the same row.
  ASSERT_EQ(traded.warnings.size(), 2u);
  EXPECT_EQ(traded.warnings[0], TradingDayWarning(CalendarConflict{{2030, 1, 1}}));
  // The message is filled in without being passed by the caller, so this pins its exact wording.
  EXPECT_EQ(std::get<CalendarConflict>(traded.warnings[0]).message,
            "休場と判定される日に日中セッションの実データがある");
  EXPECT_EQ(traded.warnings[1],
            TradingDayWarning(DelayedDayOpen{{2030, 1, 1}, jst_at({2030, 1, 1}, 9, 0)}));

  // A listed closed weekday with data is in conflict too.
  const TradingDaysOutcome closed =
      derive_trading_days(std::vector{day({2024, 9, 16}, 1, 1)}, real_calendar());
  EXPECT_EQ(closed.rows.at(0).status, TradingDayStatus::Trading);
  EXPECT_EQ(closed.warnings, (std::vector<TradingDayWarning>{CalendarConflict{{2024, 9, 16}}}));
}

TEST(TradingDays, OrphanNights) {
  const std::vector<SessionBoundaryRow> s = {
      night({2024, 9, 30}, 1, 1),  // Monday evening: it reaches Tuesday, before the first row
      night({2024, 10, 1}, 1, 1, 18, 0), day({2024, 10, 2}, 1, 1),   night({2024, 10, 2}, 1, 1),
      night({2024, 10, 2}, 2, 2, 20, 0),  // two nights before Thursday: the later one wins
      day({2024, 10, 3}, 1, 1),          night({2024, 10, 3}, 1, 1),  // after the last day session
  };
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  // Rows start at the first day session. The Monday night reaches 1 October, which lies before
  // that, and does not create a row of its own.
  EXPECT_EQ(dates_of(out), (std::vector<Date>{{2024, 10, 2}, {2024, 10, 3}}));
  EXPECT_EQ(row_of(out, {2024, 10, 2})->night_start, jst_at({2024, 10, 1}, 18, 0));
  EXPECT_EQ(row_of(out, {2024, 10, 3})->night_start, jst_at({2024, 10, 2}, 20, 0));
  EXPECT_EQ(row_of(out, {2024, 10, 3})->night_open, yen(2));
  // The last field is the date the night would have reached: 1 October has no row, 3 October was
  // taken by the later night, and the final night has no date after it. The 18:00 and 20:00 starts
  // raise no warning themselves.
  const std::vector<TradingDayWarning> expected = {
      OrphanNight{s[0].start_datetime, s[0].end_datetime, Date{2024, 10, 1}},
      OrphanNight{s[3].start_datetime, s[3].end_datetime, Date{2024, 10, 3}},
      OrphanNight{s[6].start_datetime, s[6].end_datetime, std::nullopt},
  };
  EXPECT_EQ(out.warnings, expected);
}

TEST(TradingDays, NothingWithoutDaySessions) {
  EXPECT_TRUE(derive_trading_days({}, real_calendar()).rows.empty());
  // Day sessions set the range of dates. Without any there is no range, and the nights are not
  // even reported as orphans.
  const TradingDaysOutcome out = derive_trading_days(
      std::vector{night({2024, 10, 1}, 1, 1), night({2024, 10, 2}, 1, 1)}, real_calendar());
  EXPECT_TRUE(out.rows.empty());
  EXPECT_TRUE(out.warnings.empty());
}

TEST(TradingDays, EarlyStartsDuplicatesAndInputOrder) {
  SessionBoundaryRow odd = night({2024, 10, 1}, 1, 1, 7, 30);
  odd.session_type = "auction";  // neither day nor night: only warned about
  const std::vector<SessionBoundaryRow> s = {
      day({2024, 10, 2}, 9, 9, 10, 0),
      day({2024, 10, 1}, 1, 1, 7, 30),
      odd,
      day({2024, 10, 2}, 5, 5),
  };
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  ASSERT_EQ(out.rows.size(), 2u);
  // For two day sessions on one date the start time decides, not the input order: the 10:00
  // session comes first in the list, yet the 08:45 one is kept.
  EXPECT_EQ(row_of(out, {2024, 10, 2})->day_open, yen(5)) << "the earlier session stays";
  // Warnings come grouped by kind: ambiguous start hours, then duplicates, then day opens. The
  // 07:30 open is early, yet it is reported as a delayed open too. The dropped 10:00 session gets
  // no such warning.
  const std::vector<TradingDayWarning> expected = {
      AmbiguousSessionStartHour{"day", jst_at({2024, 10, 1}, 7, 30)},
      AmbiguousSessionStartHour{"auction", jst_at({2024, 10, 1}, 7, 30)},
      DuplicateDaySession{
          {2024, 10, 2}, jst_at({2024, 10, 2}, 8, 45), jst_at({2024, 10, 2}, 10, 0)},
      DelayedDayOpen{{2024, 10, 1}, jst_at({2024, 10, 1}, 7, 30)},
  };
  EXPECT_EQ(out.warnings, expected);

  // Reversing the input must leave the rows unchanged. The order of the warnings is not compared
  // here.
  std::vector<SessionBoundaryRow> reversed(s.rbegin(), s.rend());
  EXPECT_EQ(derive_trading_days(reversed, real_calendar()).rows, out.rows);
}

TEST(TradingDays, WeekdaysOutsideTheCalendarAreUnknownAndMakeLinksUncertain) {
  // 2021 lies before the calendar's years: Tuesday without data is unknown,
  // so Monday's night goes on to Wednesday, perhaps wrongly.
  const std::vector<SessionBoundaryRow> s = {
      day({2021, 6, 7}, 1, 1),
      night({2021, 6, 7}, 1, 1),
      day({2021, 6, 9}, 1, 1),
  };
  const TradingDaysOutcome out = derive_trading_days(s, real_calendar());
  EXPECT_EQ(row_of(out, {2021, 6, 8})->status, TradingDayStatus::Unknown);
  EXPECT_EQ(row_of(out, {2021, 6, 8})->night_start, std::nullopt);
  const TradingDay& wed = *row_of(out, {2021, 6, 9});
  EXPECT_EQ(wed.night_start, jst_at({2021, 6, 7}, 16, 30));
  // Tuesday may have been a trading day that should have taken this night, so the link is kept but
  // marked uncertain.
  EXPECT_TRUE(wed.night_link_uncertain);
  // The night opened on prev_date at the same price as its close, so this is a real zero, distinct
  // from an empty gap.
  EXPECT_EQ(wed.gap_night, yen(0));
}

TEST(SessionDivergence, ThresholdsOfSessionDetection) {
  const auto bar = [](Date d, uint32_t h, uint32_t m) {
    // Apart from the time, each bar is identical, so only the spacing and the hour can cause a
    // finding.
    return OhlcBar{jst_at(d, h, m), yen(1), yen(1), yen(1), yen(1), 1};
  };
  const Date d{2024, 10, 1};
  const std::vector<OhlcBar> bars = {
      bar(d, 7, 59),  // the first bar opens a session
      bar(d, 8, 0),
      bar(d, 8, 30),  // exactly 30 minutes
      bar(d, 8, 31),
      bar(d, 9, 31),              // a new session, not ambiguous
      bar({2024, 10, 2}, 7, 0),   // a new session at 07:00
      bar({2024, 10, 2}, 7, 30),  // 30 minutes again, ambiguous too
      bar({2024, 10, 2}, 7, 31),
  };
  // A bar is reported for its hour only if it opens, or might open, a session between 07:00 and
  // 07:59. Thus 07:31 and 08:30 give no hour finding, while 07:30 gives two, the gap first. The
  // 60-minute step to 09:31 is a plain new session.
  const std::vector<SessionDivergence> expected = {
      AmbiguousStartHour{bars[0].datetime},
      ExactThirtyMinuteGap{bars[1].datetime, bars[2].datetime},
      AmbiguousStartHour{bars[5].datetime},
      ExactThirtyMinuteGap{bars[5].datetime, bars[6].datetime},
      AmbiguousStartHour{bars[6].datetime},
  };
  EXPECT_EQ(scan_session_divergence(bars), expected);
  EXPECT_TRUE(scan_session_divergence({}).empty());
}

}  // namespace
