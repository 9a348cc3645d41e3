/*
 * Checks the generator of made-up market bars against the engine's trading calendar and against
 * itself. Equal options must give equal bars, the minute bars must sum up the second bars, and
 * second bars from a later start must be the end of the full series. Bars store UTC while sessions
 * follow Japan time, so the tests convert before they look at the clock.
 */
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::testing::synthetic_bars {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

ct::DateTime jst_of(const OhlcBar& b) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(b.datetime));
}
// An integer is needed for the remainder test against the tick.
int64_t yen(const dec::Decimal& d) { return static_cast<int64_t>(dec::to_f64_or_zero(d)); }

TEST(SyntheticBarsTest, SameOptionsSameBarsAndTheSeedChangesThem) {
  Options o;
  const auto a = minute_bars(o);
  EXPECT_EQ(a, minute_bars(o));
  o.seed = 2;
  const auto b = minute_bars(o);
  // A new seed keeps the number of bars and changes their content.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
}

TEST(SyntheticBarsTest, FollowsTheSessionsAndTheCalendar) {
  Options o;
  o.first = {2024, 11, 1};  // Friday before the cut-over
  o.last = {2024, 11, 11};  // 11-04 closed, 11-05 cut-over
  const auto bars = minute_bars(o);
  const auto calendar = engine::tv_rules::build_holiday_calendar();
  std::map<ct::Date, std::vector<uint32_t>> minutes_by_date;
  for (size_t i = 0; i < bars.size(); ++i) {
    const ct::DateTime t = jst_of(bars[i]);
    EXPECT_EQ(t.second, 0u);
    const uint32_t m = t.hour * 60 + t.minute;
    ASSERT_TRUE(engine::tv_rules::is_trading_minute(t.date, m, calendar))
        << ct::format_date_time_minute(t);
    if (i > 0) {
      // Strictly ascending, so a duplicated minute fails too.
      ASSERT_LT(bars[i - 1].datetime, bars[i].datetime);
    }
    minutes_by_date[t.date].push_back(m);
  }
  // operator[] adds an empty entry for a date without bars, so closed days count as 0 and do not
  // throw.
  auto count = [&](ct::Date d) { return minutes_by_date[d].size(); };
  // Before the cut-over: day 08:45-15:15 (391), evening 16:30-23:59 (450).
  EXPECT_EQ(count({2024, 11, 1}), 391u + 450u + 331u);  // with the morning of Thursday's night
  EXPECT_EQ(count({2024, 11, 2}), 331u);                 // Saturday: 00:00-05:30 only
  EXPECT_EQ(count({2024, 11, 3}), 0u);
  EXPECT_EQ(count({2024, 11, 4}), 0u);                   // closed weekday
  // From the cut-over: day 08:45-15:45 (421), evening 17:00-23:59 (420),
  // morning 00:00-06:00 (361) after an open day.
  EXPECT_EQ(count({2024, 11, 5}), 421u + 420u);
  EXPECT_EQ(count({2024, 11, 6}), 361u + 421u + 420u);
  const ct::Date cutover{2024, 11, 5};
  const ct::Date after{2024, 11, 6};
  // 525 is 8 × 60 + 45, the day open: Monday was closed, so no night session runs into this
  // morning. 1439 is 23:59.
  EXPECT_EQ(minutes_by_date[cutover].front(), 525u);
  EXPECT_EQ(minutes_by_date[after].back(), 1439u);
}

TEST(SyntheticBarsTest, PricesAreTicksAndClosingAuctionsArePrints) {
  Options o;
  o.first = {2024, 2, 9};
  o.last = {2024, 2, 13};  // with the holiday-trading Monday 2024-02-12
  size_t auctions = 0;
  for (const OhlcBar& b : minute_bars(o)) {
    const int64_t op = yen(b.open), hi = yen(b.high), lo = yen(b.low), cl = yen(b.close);
    for (const int64_t p : {op, hi, lo, cl}) {
      ASSERT_EQ(p % kTickYen, 0);
      ASSERT_GT(p, 0);
    }
    ASSERT_LE(lo, std::min(op, cl));
    ASSERT_GE(hi, std::max(op, cl));
    ASSERT_GE(b.volume, 0);
    const ct::DateTime t = jst_of(b);
    // These dates lie before the cut-over, when the day ends at 15:15 and the night at 05:30. The
    // two equalities, with the low and high bounds above, leave a single price for all four
    // values.
    if ((t.hour == 15 && t.minute == 15) || (t.hour == 5 && t.minute == 30)) {
      ++auctions;
      EXPECT_EQ(op, cl);
      EXPECT_EQ(hi, lo);
    }
  }
  // Day closes on 9, 12 and 13 February; morning closes on 9, 10 and 13
  // February (none on the 12th: no night session on Sunday).
  EXPECT_EQ(auctions, 6u);
}

TEST(SyntheticBarsTest, MinuteBarsSummariseTheSecondBars) {
  Options o;
  o.first = {2024, 11, 8};
  o.last = {2024, 11, 9};
  o.seed = 42;
  const auto minutes = minute_bars(o);
  const auto seconds = second_bars(o);
  size_t s = 0;
  for (const OhlcBar& m : minutes) {
    const int64_t begin = ct::to_unix_seconds(m.datetime);
    ASSERT_LT(s, seconds.size());
    // The sum starts from the minute's first second bar, volume included. The loop visits that bar
    // again, so the time check skips its volume; a second visit does not change the high or the
    // low.
    OhlcBar sum = seconds[s];
    sum.datetime = m.datetime;
    while (s < seconds.size() && ct::to_unix_seconds(seconds[s].datetime) < begin + 60) {
      ASSERT_GE(ct::to_unix_seconds(seconds[s].datetime), begin);
      sum.high = std::max(sum.high, seconds[s].high);
      sum.low = std::min(sum.low, seconds[s].low);
      sum.close = seconds[s].close;
      if (ct::to_unix_seconds(seconds[s].datetime) != begin) sum.volume += seconds[s].volume;
      ++s;
    }
    ASSERT_EQ(sum, m) << ct::format_date_time_minute(jst_of(m));
  }
  // No second bar may be left over outside the minutes.
  EXPECT_EQ(s, seconds.size());
}

TEST(SyntheticBarsTest, SecondsFromATimeAreTheTailOfTheSameWalk) {
  Options o;
  o.first = {2024, 11, 8};
  o.last = {2024, 11, 11};
  o.seed = 7;
  const auto all = second_bars(o);
  ASSERT_FALSE(all.empty());
  const auto utc = [](const ct::DateTime& jst) {
    return ct::from_unix_seconds(ct::unix_seconds_from_jst(jst));
  };
  struct Case {
    const char* what;
    ct::DateTime from;  // UTC
    ct::DateTime first_kept;
  };
  // A start inside a minute drops that minute whole: 09:00:30 begins at 09:01:00. A start at noon
  // on Saturday goes on to Monday's day open at 08:45.
  const Case cases[] = {
      {"before the range", utc({{2024, 11, 1}, 0, 0, 0}), all.front().datetime},
      {"a night open", utc({{2024, 11, 8}, 17, 0, 0}), utc({{2024, 11, 8}, 17, 0, 0})},
      {"inside a minute", utc({{2024, 11, 11}, 9, 0, 30}), utc({{2024, 11, 11}, 9, 1, 0})},
      {"over the weekend", utc({{2024, 11, 9}, 12, 0, 0}), utc({{2024, 11, 11}, 8, 45, 0})},
  };
  for (const Case& c : cases) {
    const auto tail = second_bars(o, c.from);
    ASSERT_FALSE(tail.empty()) << c.what;
    EXPECT_EQ(tail.front().datetime, c.first_kept) << c.what;
    // Keeps the position counted back from all.end() below inside the vector.
    ASSERT_LE(tail.size(), all.size()) << c.what;
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<long>(tail.size())))
        << c.what;
  }
  EXPECT_TRUE(second_bars(o, utc({{2024, 11, 12}, 8, 0, 0})).empty());
}

TEST(SyntheticBarsTest, HandMadeBarsTakeJapanTime) {
  // 08:45 in Japan is 23:45 UTC of the day before. The numbers are open, high, low, close and
  // volume, in that order.
  const OhlcBar b = make_bar({{2024, 11, 6}, 8, 45, 0}, 1, 3, 0, 2, 9);
  EXPECT_EQ(b.datetime, (ct::DateTime{{2024, 11, 5}, 23, 45, 0}));
  EXPECT_EQ(b, (OhlcBar{b.datetime, dec::from_int64(1), dec::from_int64(3), dec::from_int64(0),
                        dec::from_int64(2), 9}));
  EXPECT_EQ(flat_bar({{2024, 11, 6}, 8, 45, 0}, 5, 2),
            (OhlcBar{b.datetime, dec::from_int64(5), dec::from_int64(5), dec::from_int64(5),
                     dec::from_int64(5), 2}));
}

}  // namespace
}  // namespace zu225_vavivavu::testing::synthetic_bars
