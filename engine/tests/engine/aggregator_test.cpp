/*
 * Checks how minute bars are folded into larger ones, using short hand-made series and longer
 * synthetic ones. The tests rest on three kinds of timeframe: 0 and 1 copy the input, intraday
 * ones from 2 up give parent bars aligned to the sessions, and 1440 and 2880 give one bar for each
 * trading day. aggregate_bars() is held to worked figures and to a direct ParentBarBuilder run,
 * and aggregate_cache() is then held to aggregate_bars(). Inputs are written in Japan time, while
 * the stamps of the results are UTC, nine hours earlier.
 */
#include "zu225_vavivavu/engine/aggregator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::aggregator {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace synthetic = testing::synthetic_bars;
using synthetic::flat_bar;
using synthetic::make_bar;

// The volume tests need the exact ends of int32_t, because a sum one step past either end must
// stay there and not wrap.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Same body as utc(): DateTime carries no zone, so the helper's name is what tells the reader
// which clock a literal is on. Values from here go through a Japan-time conversion before they are
// compared with a bar's stamp.
ct::DateTime jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return {{y, mo, d}, h, mi, 0};
}
// For expected stamps, which are compared with a result directly. 08:45 in Japan on 6 November is
// utc(2024, 11, 5, 23, 45), on the day before.
ct::DateTime utc(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return {{y, mo, d}, h, mi, 0};
}

// Every minute from `from` to `to` (Japan time, inclusive), sessions or not.
std::vector<OhlcBar> every_minute(ct::DateTime from, ct::DateTime to, int64_t price = 38000) {
  std::vector<OhlcBar> bars;
  const int64_t last = ct::unix_seconds_from_jst(to);
  // Stepping in unix seconds carries the series over midnight without calendar arithmetic. From
  // 17:00 to 15:45 the next day gives 22 * 60 + 45 + 1 = 1366 bars, as both ends are included.
  for (int64_t t = ct::unix_seconds_from_jst(from); t <= last; t += 60) {
    bars.push_back(flat_bar(ct::jst_from_unix_seconds(t), price));
  }
  return bars;
}

// Keeps the bars from one Japan time to another, both ends included, in their given order.
std::vector<OhlcBar> between(const std::vector<OhlcBar>& bars, ct::DateTime from_jst,
                             ct::DateTime to_jst) {
  // Bars are stamped in UTC, so the limits are converted once here. Comparing the Japan times as
  // they stand would shift the window by nine hours.
  const auto from = ct::from_unix_seconds(ct::unix_seconds_from_jst(from_jst));
  const auto to = ct::from_unix_seconds(ct::unix_seconds_from_jst(to_jst));
  std::vector<OhlcBar> out;
  for (const OhlcBar& b : bars) {
    if (b.datetime >= from && b.datetime <= to) out.push_back(b);
  }
  return out;
}

TEST(AggregateBarsTest, TimeframesBelowTwoCopyTheInput) {
  // A larger intraday timeframe would drop a bar between the sessions, so getting both bars back
  // shows that no session rule is applied below 2.
  const std::vector<OhlcBar> bars = {flat_bar(jst(2024, 11, 6, 16, 0), 1),  // between sessions
                                     flat_bar(jst(2024, 11, 4, 10, 0), 2)};  // closed weekday
  EXPECT_EQ(aggregate_bars(bars, 0), bars);
  EXPECT_EQ(aggregate_bars(bars, 1), bars);
}

TEST(AggregateBarsTest, EmptyInputGivesNoBars) {
  // 1439 and 1440 lie on either side of the step from intraday to daily bars, so the empty case is
  // tried on both routes as well as on the plain copy.
  for (const uint32_t tf : {0u, 1u, 2u, 5u, 1439u, 1440u, 2880u}) {
    EXPECT_TRUE(aggregate_bars({}, tf).empty()) << tf;
  }
}

TEST(AggregateBarsTest, FiveMinuteBarsOfTheFirstQuarterHourOfTheDaySession) {
  std::vector<OhlcBar> bars;
  for (uint32_t m = 45; m < 60; ++m) {
    // Prices rise by 5 a minute and the volume is the minute itself, so a minute put into the
    // wrong bar changes the figures. Minute 45 has open 38225, high 38235, low 38215, close 38230
    // and volume 45.
    const int64_t p = 38000 + 5 * m;
    bars.push_back(make_bar(jst(2024, 11, 6, 8, m), p, p + 10, p - 10, p + 5, static_cast<int32_t>(m)));
  }
  const std::vector<OhlcBar> out = aggregate_bars(bars, 5);
  ASSERT_EQ(out.size(), 3u);
  const uint32_t starts[] = {45, 50, 55};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint32_t m = starts[i];
    // p is the open of the first of five minutes, and the last one opens at p + 20. For 45 that
    // gives open 38225, high 38225 + 20 + 10 = 38255, low 38215 and close 38250. The volume is 45
    // + 46 + 47 + 48 + 49 = 235, which is 5 * 45 + 10.
    const int64_t p = 38000 + 5 * m;
    EXPECT_EQ(out[i].datetime, utc(2024, 11, 5, 23, m));
    EXPECT_EQ(out[i].open, dec::from_int64(p));
    EXPECT_EQ(out[i].high, dec::from_int64(p + 20 + 10));
    EXPECT_EQ(out[i].low, dec::from_int64(p - 10));
    EXPECT_EQ(out[i].close, dec::from_int64(p + 20 + 5));
    EXPECT_EQ(dec::to_string(out[i].close), std::to_string(p + 25));  // whole yen, no fraction
    EXPECT_EQ(out[i].volume, static_cast<int32_t>(5 * m + 10));
  }
}

TEST(AggregateBarsTest, HourBarsBetweenTheSessionsAreDropped) {
  // The whole hour lies after the day session and before the 17:00 night open, so no parent bar
  // may be opened for it, not even an empty one.
  EXPECT_TRUE(aggregate_bars(every_minute(jst(2024, 11, 6, 16, 0), jst(2024, 11, 6, 16, 59)), 60).empty());
}

TEST(AggregateBarsTest, ParentPricesAreTheExactValuesOfTheirDoubles) {
  // 38000.1 has no exact double. Intraday parent prices pass through doubles, so the result is the
  // decimal value of the nearest double and differs from the parsed decimal.
  const auto price = dec::parse("38000.1").value();
  // The bar is built by hand so that its prices are the parsed decimal itself, with the Japan time
  // converted to the UTC stamp that a bar carries.
  const OhlcBar bar{ct::from_unix_seconds(ct::unix_seconds_from_jst(jst(2024, 11, 6, 9, 0))), price,
                    price, price, price, 1};
  const std::vector<OhlcBar> out = aggregate_bars(std::vector<OhlcBar>{bar}, 5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].open, dec::from_double_or_zero(38000.1));
  EXPECT_NE(out[0].open, price);
  // Daily bars keep the exact decimals.
  EXPECT_EQ(aggregate_bars(std::vector<OhlcBar>{bar}, 1440)[0].open, price);
}

TEST(AggregateBarsTest, VolumesSaturateAtTheLimitsOfInt32) {
  // 5 and 1440 take the intraday and the daily route, and both have to clamp. The minutes 09:00 to
  // 09:02 fall into a single bar either way, so at(0) holds the full sum.
  for (const uint32_t tf : {5u, 1440u}) {
    SCOPED_TRACE(tf);
    // The second bar already takes the sum past the top, and the 5 that follows must not move it.
    // In the low case kMin - 1 stays at kMin.
    const std::vector<OhlcBar> high = {flat_bar(jst(2024, 11, 6, 9, 0), 1, kMax),
                                       flat_bar(jst(2024, 11, 6, 9, 1), 1, kMax),
                                       flat_bar(jst(2024, 11, 6, 9, 2), 1, 5)};
    const std::vector<OhlcBar> low = {flat_bar(jst(2024, 11, 6, 9, 0), 1, kMin),
                                      flat_bar(jst(2024, 11, 6, 9, 1), 1, -1)};
    EXPECT_EQ(aggregate_bars(high, tf).at(0).volume, kMax);
    EXPECT_EQ(aggregate_bars(low, tf).at(0).volume, kMin);
    // Saturation is no sticky state: a day that fits sums exactly.
    const std::vector<OhlcBar> fits = {flat_bar(jst(2024, 11, 6, 9, 0), 1, kMax - 1),
                                       flat_bar(jst(2024, 11, 6, 9, 1), 1, 1)};
    EXPECT_EQ(aggregate_bars(fits, tf).at(0).volume, kMax);
  }
}

TEST(AggregateBarsTest, DailyBarsAreStampedWithTheTradingDayStart) {
  // The trading day of 6 November opens at 17:00 on the 5th. The series has no gaps, so it also
  // holds minutes between the night and the day session, which a daily bar counts.
  std::vector<OhlcBar> bars = every_minute(jst(2024, 11, 5, 17, 0), jst(2024, 11, 6, 15, 45));
  // The four replaced bars each decide one figure: the first the open, index 100 (18:40) the high
  // of 38500, index 200 (20:20) the low of 37000 and the last the close of 38200.
  bars.front() = make_bar(jst(2024, 11, 5, 17, 0), 38000, 38100, 37900, 38050, 3);
  bars[100] = make_bar(jst(2024, 11, 5, 18, 40), 38000, 38500, 38000, 38000, 4);
  bars[200] = make_bar(jst(2024, 11, 5, 20, 20), 38000, 38000, 37000, 38000, 5);
  bars.back() = make_bar(jst(2024, 11, 6, 15, 45), 38000, 38000, 38000, 38200, 6);
  // 17:00 is the next night open, so this bar starts the second day and must leave the first day's
  // close alone.
  bars.push_back(flat_bar(jst(2024, 11, 6, 17, 0), 39000, 7));

  const std::vector<OhlcBar> days = aggregate_bars(bars, 1440);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].datetime, utc(2024, 11, 5, 8, 0));
  EXPECT_EQ(days[0].open, dec::from_int64(38000));
  EXPECT_EQ(days[0].high, dec::from_int64(38500));
  EXPECT_EQ(days[0].low, dec::from_int64(37000));
  EXPECT_EQ(days[0].close, dec::from_int64(38200));
  // Plain minutes have volume 1. Of the 1367 bars, five have a volume of their own: the four
  // replaced ones and the 17:00 bar, which belongs to the next day. That leaves 1362 + 3 + 4 + 5 +
  // 6 = 1380.
  EXPECT_EQ(days[0].volume, static_cast<int32_t>(bars.size() - 5 + 3 + 4 + 5 + 6));
  EXPECT_EQ(days[1].datetime, utc(2024, 11, 6, 8, 0));
  EXPECT_EQ(days[1].close, dec::from_int64(39000));
  // Two days' worth of minutes is not merged into one bar: 2880 gives the same trading days as
  // 1440.
  EXPECT_EQ(aggregate_bars(bars, 2880), days);
}

TEST(AggregateBarsTest, HolidayTradingAndWeekendMinutesJoinTheLastBusinessDay) {
  // 9 February 2024 is a Friday and the following Monday is a public holiday. Trading from
  // Friday's 16:30 night open to the afternoon of the 13th therefore makes up one daily bar.
  synthetic::Options options;
  options.first = {2024, 2, 9};
  options.last = {2024, 2, 14};
  std::vector<OhlcBar> bars =
      between(synthetic::minute_bars(options), jst(2024, 2, 9, 16, 30), jst(2024, 2, 13, 15, 15));
  // Minutes outside the sessions count as well, up to the next night open.
  bars.push_back(flat_bar(jst(2024, 2, 13, 15, 45), 1));
  // 16:29 is the last minute before the night open and 16:30 the first of the next day. The price
  // of 1 lies far below the synthetic prices, so it shows up as both the close and the low of the
  // first day.
  bars.push_back(flat_bar(jst(2024, 2, 13, 16, 29), 1));
  bars.push_back(flat_bar(jst(2024, 2, 13, 16, 30), 1));

  const std::vector<OhlcBar> days = aggregate_bars(bars, 1440);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].datetime, ct::from_unix_seconds(ct::unix_seconds_from_jst(jst(2024, 2, 9, 16, 30))));
  EXPECT_EQ(days[0].open, bars.front().open);
  EXPECT_EQ(days[0].close, dec::from_int64(1));
  EXPECT_EQ(days[0].low, dec::from_int64(1));
  // The search also covers the 16:30 bar of the second day, but with a price of 1 that bar cannot
  // be the maximum.
  const auto highest = std::max_element(bars.begin(), bars.end(), [](const OhlcBar& a, const OhlcBar& b) {
    return a.high < b.high;
  });
  EXPECT_EQ(days[0].high, highest->high);
  EXPECT_EQ(days[1].datetime, ct::from_unix_seconds(ct::unix_seconds_from_jst(jst(2024, 2, 13, 16, 30))));
}

TEST(AggregateBarsTest, ParentBarsCoverEverySessionMinuteOnce) {
  synthetic::Options options;
  options.first = {2024, 10, 28};
  options.last = {2024, 11, 12};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(options);
  // Volume stands in for the minutes: equal totals mean that none was lost or counted twice. The
  // sums are 64-bit so that they cannot wrap like a single bar's volume type could.
  int64_t total = 0;
  for (const OhlcBar& b : bars) total += b.volume;
  for (const uint32_t tf : {2u, 5u, 15u, 45u, 60u, 240u}) {
    SCOPED_TRACE(tf);
    const std::vector<OhlcBar> out = aggregate_bars(bars, tf);
    int64_t sum = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      sum += out[i].volume;
      if (i > 0) {
        // Strictly rising stamps rule out a slot that was closed and opened again, which the
        // volume total alone would not reveal.
        ASSERT_LT(out[i - 1].datetime, out[i].datetime);
      }
    }
    EXPECT_EQ(sum, total);
  }
}

// Aggregation takes the closed bars out of its builder in batches; the
// result must still be every closed bar of one builder run, in order.
TEST(AggregateBarsTest, ParentBarsAreTheBuilderBarsOfTheWholeSeries) {
  synthetic::Options options;
  options.first = {2024, 12, 20};
  options.last = {2025, 1, 10};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(options);
  for (const uint32_t tf : {2u, 5u, 60u}) {
    SCOPED_TRACE(tf);
    parent_bar::ParentBarBuilder builder(tf);
    for (size_t i = 0; i < bars.size(); ++i) builder.push_1m(bars[i], i);
    // Closes the bar that is still open. Without this call the last parent bar would be missing
    // from `confirmed` and the sizes would differ.
    builder.finalize();
    const parent_bar::ConfirmedBars& c = builder.confirmed;
    const std::vector<OhlcBar> out = aggregate_bars(bars, tf);
    ASSERT_EQ(out.size(), c.size());
    ASSERT_GT(out.size(), 256u);  // more than one batch
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].datetime, c.start_time[i]) << i;
      // The decimals are turned back into doubles for the comparison, because the builder keeps
      // its prices as doubles. The match is exact, with no tolerance.
      ASSERT_EQ(dec::to_f64_or_zero(out[i].open), c.open[i]) << i;
      ASSERT_EQ(dec::to_f64_or_zero(out[i].high), c.high[i]) << i;
      ASSERT_EQ(dec::to_f64_or_zero(out[i].low), c.low[i]) << i;
      ASSERT_EQ(dec::to_f64_or_zero(out[i].close), c.close[i]) << i;
      ASSERT_EQ(out[i].volume, static_cast<int32_t>(c.volume[i])) << i;
    }
  }
}

// The fast path over the cache's columns must give aggregate_bars() bar for
// bar: the backtest takes either, depending on what it is given.
TEST(AggregateCacheTest, EqualsAggregateBarsOverFiveYearsForEverySlotTimeframe) {
  synthetic::Options options;
  options.first = {2022, 1, 1};
  options.last = {2026, 12, 31};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(options);
  ASSERT_GT(bars.size(), 1'400'000u);
  const auto cache = models::market_data::Bars1mCache::from_bars(bars);
  for (const uint32_t tf : models::market_data::kSlotTimeframes) {
    SCOPED_TRACE(tf);
    const std::vector<OhlcBar> want = aggregate_bars(bars, tf);
    const std::vector<OhlcBar> got = aggregate_cache(cache, tf);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  }
  // A range starting and ending inside parent bars and early-morning minutes.
  const size_t first = bars.size() / 3 + 7;
  const size_t last = 2 * bars.size() / 3 + 3;
  const std::span<const OhlcBar> range =
      std::span<const OhlcBar>(bars).subspan(first, last - first);
  for (const uint32_t tf : {1u, 5u, 240u, 1440u}) {
    SCOPED_TRACE(tf);
    EXPECT_EQ(aggregate_cache(cache, tf, first, last), aggregate_bars(range, tf));
  }
}

TEST(AggregateCacheTest, OddBarsAndRangesGiveWhatAggregateBarsGives) {
  const auto fraction = dec::parse("38000.1").value();
  // The order matters: the series jumps back in time twice and mixes bars that are dropped with
  // bars that are kept, so the two routes must also agree on input that is not sorted.
  const std::vector<OhlcBar> bars = {
      flat_bar(jst(2024, 11, 6, 9, 0), 1, kMax),
      flat_bar(jst(2024, 11, 6, 9, 1), 1, kMax),  // the volume saturates
      flat_bar(jst(2024, 11, 6, 16, 0), 5),       // between the sessions
      OhlcBar{ct::from_unix_seconds(ct::unix_seconds_from_jst(jst(2024, 11, 6, 9, 3))), fraction,
              fraction, fraction, fraction, 1},
      flat_bar(jst(2024, 11, 6, 9, 12), 7),
      flat_bar(jst(2024, 11, 6, 9, 4), 8),         // back in time, to the first slot
      flat_bar(jst(2024, 11, 1, 0, 30), 9),        // a 1st of the month's early morning
      flat_bar(jst(2024, 11, 1, 0, 31), 9, kMin),  // in the slot opened on 31 October
      flat_bar(jst(2024, 11, 4, 10, 0), 2),        // a closed weekday
  };
  const auto cache = models::market_data::Bars1mCache::from_bars(bars);
  for (const uint32_t tf : {0u, 1u, 2u, 3u, 5u, 15u, 60u, 240u, 1440u}) {
    // The ranges cover the whole series, a part of it, one bar between the sessions, an empty
    // range, an end past the last bar and a range wholly past it.
    for (const auto& [first, last] : std::vector<std::pair<size_t, size_t>>{
             {0, bars.size()}, {1, 5}, {2, 3}, {4, 4}, {6, 100}, {100, 200}}) {
      SCOPED_TRACE(std::to_string(tf) + " [" + std::to_string(first) + ", " + std::to_string(last) +
                   ")");
      // aggregate_cache() gets the raw limits and must clip them itself, while the span is clipped
      // here. With nine bars, {6, 100} becomes [6, 9) and {100, 200} becomes the empty [9, 9).
      const size_t end = std::min(last, bars.size());
      const size_t begin = std::min(first, end);
      EXPECT_EQ(aggregate_cache(cache, tf, first, last),
                aggregate_bars(std::span<const OhlcBar>(bars).subspan(begin, end - begin), tf));
    }
  }
  // The four bars are opened by 09:00, 09:12, the step back to 09:04, and 00:30. 09:01, 09:03 and
  // 00:31 join a slot that is already open, and 16:00 and the closed weekday give none.
  EXPECT_EQ(aggregate_cache(cache, 5).size(), 4u);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::aggregator
