#include "zu225_vavivavu/chart_daily.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ct::Date;
using ct::DateTime;
using zu225_vavivavu::chart_daily::cut_last_daily_bar;
using zu225_vavivavu::chart_daily::daily_bar_end;
using zu225_vavivavu::chart_daily::trade_date_of;
using zu225_vavivavu::chart_daily::trade_date_str_of_label;
using zu225_vavivavu::chart_daily::trade_dates;
using zu225_vavivavu::chart_daily::trading_day_end;
using zu225_vavivavu::engine::aggregator::aggregate_bars;
using zu225_vavivavu::models::market_data::OhlcBar;

DateTime jst(Date d, uint32_t hour, uint32_t minute) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(DateTime{d, hour, minute, 0}));
}

DateTime utc(Date d, uint32_t hour, uint32_t minute) {
  return DateTime{d, hour, minute, 0};
}

TEST(TradeDateOf, NightAndHolidaySessionsBelongToTheNextBusinessDay) {
  struct Case {
    DateTime at;
    Date trade_date;
  };
  const Case cases[] = {
      {jst({2024, 11, 6}, 10, 0), {2024, 11, 6}},
      {jst({2024, 11, 6}, 18, 0), {2024, 11, 7}},
      {jst({2024, 11, 6}, 16, 59), {2024, 11, 6}},  // break before the new 17:00 open
      {jst({2024, 11, 6}, 17, 0), {2024, 11, 7}},
      {jst({2024, 11, 1}, 16, 30), {2024, 11, 5}},  // old 16:30 open; 4 Nov a holiday
      {jst({2024, 11, 1}, 16, 29), {2024, 11, 1}},
      {jst({2024, 2, 12}, 10, 0), {2024, 2, 13}},  // holiday trading
      {jst({2024, 11, 8}, 20, 0), {2024, 11, 11}},
      {jst({2024, 11, 9}, 3, 0), {2024, 11, 11}},
      {jst({2024, 12, 30}, 17, 30), {2025, 1, 6}},
      {jst({2025, 1, 1}, 12, 0), {2025, 1, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trade_date_of(c.at), c.trade_date) << ct::format_date_time_minute(c.at);
  }
  const std::vector<OhlcBar> bars = {synthetic::flat_bar({{2024, 11, 8}, 20, 0}, 38000),
                                     synthetic::flat_bar({{2024, 11, 11}, 9, 0}, 38000),
                                     synthetic::flat_bar({{2024, 11, 11}, 17, 0}, 38000)};
  EXPECT_EQ(trade_dates(bars),
            (std::vector<std::string>{"2024-11-11", "2024-11-11", "2024-11-12"}));
  EXPECT_TRUE(trade_dates({}).empty());
}

TEST(TradeDateOf, LabelsAreJapanTime) {
  EXPECT_EQ(trade_date_str_of_label("2024-11-06 18:00"), "2024-11-07");
  EXPECT_EQ(trade_date_str_of_label("2024-11-06 09:00"), "2024-11-06");
  EXPECT_EQ(trade_date_str_of_label("2024-12-30 17:30"), "2025-01-06");
  for (const char* bad : {"abc", "", "2024-11-06", "2024-11-06 24:00", "2024-02-30 09:00",
                          "2024-11-06 09:00:00", "2024-11-06T09:00"}) {
    EXPECT_EQ(trade_date_str_of_label(bad), std::nullopt) << bad;
  }
}

TEST(DailyBarEnd, NightOpenOfTheTradeDate) {
  // A bar of trade date 2024-11-05, the first day of the new session hours.
  EXPECT_EQ(daily_bar_end(jst({2024, 11, 5}, 9, 0)), utc({2024, 11, 5}, 8, 0));
  EXPECT_EQ(daily_bar_end(jst({2024, 11, 1}, 16, 30)), utc({2024, 11, 5}, 8, 0));
  EXPECT_EQ(daily_bar_end(jst({2024, 11, 1}, 10, 0)), utc({2024, 11, 1}, 7, 30));
  EXPECT_EQ(trading_day_end({2024, 11, 1}), utc({2024, 11, 1}, 7, 30));
  EXPECT_EQ(trading_day_end({2024, 11, 5}), utc({2024, 11, 5}, 8, 0));
  // The end of a day is the start of the next one.
  EXPECT_EQ(trade_date_of(daily_bar_end(jst({2024, 11, 6}, 10, 0))), (Date{2024, 11, 7}));
}

class CutLastDailyBar : public ::testing::Test {
 protected:
  void SetUp() override {
    synthetic::Options o;
    o.first = {2024, 11, 5};
    o.last = {2024, 11, 6};
    minutes = synthetic::minute_bars(o);
    daily = aggregate_bars(minutes, 1440);
  }

  std::vector<OhlcBar> bars_between(const DateTime& from, const DateTime& to) const {
    std::vector<OhlcBar> out;
    for (const auto& b : minutes) {
      if (b.datetime >= from && b.datetime < to) out.push_back(b);
    }
    return out;
  }

  std::vector<OhlcBar> minutes;
  std::vector<OhlcBar> daily;
};

TEST_F(CutLastDailyBar, RebuildsTheDayRunningPastTheCutOff) {
  // The 11-05 morning and day session belong to the day that started on
  // 11-01 (11-04 was a holiday); then days start 11-05 and 11-06 at 17:00.
  ASSERT_EQ(daily.size(), 3u);
  ASSERT_EQ(daily[1].datetime, jst({2024, 11, 5}, 17, 0));
  ASSERT_EQ(daily[2].datetime, jst({2024, 11, 6}, 17, 0));
  const DateTime cut = jst({2024, 11, 6}, 12, 0);

  EXPECT_TRUE(cut_last_daily_bar(daily, minutes, cut));
  ASSERT_EQ(daily.size(), 2u);
  const auto part = bars_between(jst({2024, 11, 5}, 17, 0), cut);
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part.back().datetime, jst({2024, 11, 6}, 11, 59));
  const OhlcBar& rebuilt = daily[1];
  EXPECT_EQ(rebuilt.datetime, jst({2024, 11, 5}, 17, 0));
  EXPECT_EQ(rebuilt.open, part.front().open);
  EXPECT_EQ(rebuilt.close, part.back().close);
  const auto cmp = [](const dec::Decimal& a, const dec::Decimal& b) {
    return dec::to_f64_or_zero(a) < dec::to_f64_or_zero(b);
  };
  dec::Decimal high = part.front().high;
  dec::Decimal low = part.front().low;
  int64_t volume = 0;
  for (const auto& b : part) {
    high = std::max(high, b.high, cmp);
    low = std::min(low, b.low, cmp);
    volume += b.volume;
  }
  EXPECT_EQ(dec::to_f64_or_zero(rebuilt.high), dec::to_f64_or_zero(high));
  EXPECT_EQ(dec::to_f64_or_zero(rebuilt.low), dec::to_f64_or_zero(low));
  EXPECT_EQ(rebuilt.volume, volume);
  EXPECT_EQ(daily[0], aggregate_bars(minutes, 1440)[0]);
}

TEST_F(CutLastDailyBar, DayEndedBeforeTheCutOffStaysWhole) {
  const auto full = daily;
  // 16:00 on 11-06: the day session closed at 15:45 and the next day starts
  // at 17:00, so the bar of trade date 11-06 is complete; only the next goes.
  EXPECT_TRUE(cut_last_daily_bar(daily, minutes, jst({2024, 11, 6}, 16, 0)));
  EXPECT_EQ(daily, std::vector<OhlcBar>(full.begin(), full.begin() + 2));
  // Nothing later left to drop: unchanged, and said so.
  EXPECT_FALSE(cut_last_daily_bar(daily, minutes, jst({2024, 11, 6}, 16, 0)));
  EXPECT_EQ(daily.size(), 2u);
  // At the day's end exactly, and well after every bar.
  daily = full;
  EXPECT_FALSE(cut_last_daily_bar(daily, minutes, daily_bar_end(full.back().datetime)));
  EXPECT_FALSE(cut_last_daily_bar(daily, minutes, jst({2030, 1, 1}, 0, 0)));
  EXPECT_EQ(daily, full);
}

TEST_F(CutLastDailyBar, EdgesOfTheLists) {
  std::vector<OhlcBar> empty;
  EXPECT_FALSE(cut_last_daily_bar(empty, minutes, jst({2024, 11, 6}, 12, 0)));
  EXPECT_TRUE(empty.empty());

  // A cut-off at or before the first daily bar drops them all.
  auto all = daily;
  EXPECT_TRUE(cut_last_daily_bar(all, minutes, daily.front().datetime));
  EXPECT_TRUE(all.empty());

  // One minute into the last day, that day's bar is its first minute.
  auto one_minute = daily;
  EXPECT_TRUE(cut_last_daily_bar(one_minute, minutes, jst({2024, 11, 6}, 17, 1)));
  ASSERT_EQ(one_minute.size(), daily.size());
  const auto first_minute = bars_between(jst({2024, 11, 6}, 17, 0), jst({2024, 11, 6}, 17, 1));
  ASSERT_EQ(first_minute.size(), 1u);
  EXPECT_EQ(one_minute.back(), aggregate_bars(first_minute, 1440).front());
  EXPECT_EQ(one_minute.back().close, first_minute.front().close);

  // A cut-off at the start of the last day drops it; the day before ended
  // right there and stays whole.
  auto at_start = daily;
  EXPECT_TRUE(cut_last_daily_bar(at_start, minutes, jst({2024, 11, 6}, 17, 0)));
  EXPECT_EQ(at_start, std::vector<OhlcBar>(daily.begin(), daily.end() - 1));

  // Without the 1-minute bars of the day there is nothing to rebuild from:
  // the running day's bar is dropped rather than shown whole.
  auto no_minutes = daily;
  const auto later = bars_between(jst({2024, 11, 6}, 13, 0), jst({2024, 11, 8}, 0, 0));
  EXPECT_TRUE(cut_last_daily_bar(no_minutes, later, jst({2024, 11, 6}, 12, 0)));
  EXPECT_EQ(no_minutes, std::vector<OhlcBar>(daily.begin(), daily.begin() + 1));
}

}  // namespace
