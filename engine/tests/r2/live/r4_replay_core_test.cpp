#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::live::r4_replay_core;
using zu225_vavivavu::platform::civil_time::DateTime;

TEST(BarMinuteI14, JapanMinuteWithoutSeconds) {
  OhlcBar bar = synthetic::flat_bar(DateTime{{2024, 6, 3}, 8, 59, 30}, 100);
  EXPECT_EQ(bar_minute_i14(bar), 20240603085900);
  bar.datetime = DateTime{{2024, 6, 2}, 23, 59, 30};  // UTC
  EXPECT_EQ(bar_minute_i14(bar), 20240603085900);
}

TEST(WarmupTicks, FourTicksPerBarInOpenHighLowCloseOrder) {
  const std::vector<OhlcBar> bars = {
      synthetic::make_bar(DateTime{{2024, 6, 3}, 8, 59, 0}, 100, 110, 90, 105),
      // A falling bar keeps the same order.
      synthetic::make_bar(DateTime{{2024, 6, 3}, 9, 0, 0}, 105, 106, 80, 81),
  };
  const std::vector<Bar1s> ticks = warmup_1m_to_ticks(bars);
  struct Expected {
    int64_t datetime_i;
    const char* text;
    double price;
  };
  const std::vector<Expected> expected = {
      {20240603085900, "2024-06-03 08:59:00", 100}, {20240603085930, "2024-06-03 08:59:30", 110},
      {20240603085945, "2024-06-03 08:59:45", 90},  {20240603085959, "2024-06-03 08:59:59", 105},
      {20240603090000, "2024-06-03 09:00:00", 105}, {20240603090030, "2024-06-03 09:00:30", 106},
      {20240603090045, "2024-06-03 09:00:45", 80},  {20240603090059, "2024-06-03 09:00:59", 81},
  };
  ASSERT_EQ(ticks.size(), expected.size());
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].datetime_i, expected[i].datetime_i) << i;
    EXPECT_EQ(std::string(ticks[i].datetime.view()), expected[i].text) << i;
    EXPECT_EQ(ticks[i].open, expected[i].price) << i;
    EXPECT_EQ(ticks[i].high, expected[i].price) << i;
    EXPECT_EQ(ticks[i].low, expected[i].price) << i;
    EXPECT_EQ(ticks[i].close, expected[i].price) << i;
  }
}

TEST(WarmupTicks, ABarOffItsMinuteStartTicksFromTheMinute) {
  OhlcBar bar = synthetic::make_bar(DateTime{{2024, 12, 31}, 23, 59, 0}, 1, 2, 0, 1);
  bar.datetime.second = 17;
  const std::vector<Bar1s> ticks = warmup_1m_to_ticks(std::vector<OhlcBar>{bar});
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_EQ(ticks[0].datetime_i, 20241231235900);
  EXPECT_EQ(ticks[3].datetime_i, 20241231235959);
  EXPECT_EQ(std::string(ticks[3].datetime.view()), "2024-12-31 23:59:59");
}

TEST(WarmupTicks, NoBarsNoTicks) { EXPECT_TRUE(warmup_1m_to_ticks({}).empty()); }

}  // namespace
