#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/decimal.hpp"

namespace {

namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::r2::live::r4_live_driver;
using zu225_vavivavu::platform::civil_time::DateTime;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Bar1s sec(int64_t t, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = t;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

Bar1s flat(int64_t t, double price) { return sec(t, price, price, price, price); }

std::vector<std::string> prices(const OhlcBar& b) {
  return {dec::to_string(b.open), dec::to_string(b.high), dec::to_string(b.low),
          dec::to_string(b.close)};
}

using P = std::vector<std::string>;

TEST(Aggregate1sTo1m, AFullMinuteAndTheNextSecond) {
  std::vector<Bar1s> seconds;
  for (int s = 0; s < 60; ++s) {
    const double p = 38000 + 5 * (s % 7);
    seconds.push_back(sec(20240105090000 + s, p, p + 5, p - 5, p));
  }
  seconds.push_back(flat(20240105090100, 38100));
  const std::vector<OhlcBar> bars = aggregate_1s_to_1m(seconds);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(bars[1].datetime, (DateTime{{2024, 1, 5}, 0, 1, 0}));
  // Second 59 is 38,015 (59 mod 7 = 3).
  EXPECT_EQ(prices(bars[0]), (P{"38000", "38035", "37995", "38015"}));
  EXPECT_EQ(prices(bars[1]), (P{"38100", "38100", "38100", "38100"}));
  EXPECT_EQ(bars[0].volume, 0);
  EXPECT_EQ(bars[1].volume, 0);
}

TEST(Aggregate1sTo1m, RunsOfMinutesAreNeverSorted) {
  const std::vector<Bar1s> seconds = {flat(20240105090010, 1), flat(20240105090105, 2),
                                      flat(20240105090020, 3)};
  const std::vector<OhlcBar> bars = aggregate_1s_to_1m(seconds);
  ASSERT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(bars[1].datetime, (DateTime{{2024, 1, 5}, 0, 1, 0}));
  EXPECT_EQ(bars[2].datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(dec::to_string(bars[2].close), "3");
}

TEST(Aggregate1sTo1m, PricesAndTheirExtremes) {
  struct Case {
    const char* name;
    std::vector<Bar1s> seconds;
    P expected;
  };
  const std::vector<Case> cases = {
      {"shortest decimals",
       {sec(20240105090000, 38250.0, 38250.5, 38240.25, 38250.0)},
       {"38250", "38250.5", "38240.25", "38250"}},
      {"extremes are strict",
       {sec(20240105090000, 100, 110, 90, 100), sec(20240105090001, 100, 110, 90, 105),
        sec(20240105090002, 105, 120, 95, 100), sec(20240105090003, 100, 115, 80, 101)},
       {"100", "120", "80", "101"}},
      {"a later NaN never replaces an extreme",
       {sec(20240105090000, 100, 110, 90, 100), sec(20240105090001, 100, kNaN, kNaN, 104)},
       {"100", "110", "90", "104"}},
      {"a NaN open of the first second",
       {sec(20240105090000, kNaN, 110, 90, 100), sec(20240105090001, 120, 130, 80, 104)},
       {"0", "130", "80", "104"}},
      {"a NaN first high stays and reads 0",
       {sec(20240105090000, 100, kNaN, 90, 100), sec(20240105090001, 100, 130, 80, 104)},
       {"100", "0", "80", "104"}},
      {"infinities read 0",
       {sec(20240105090000, 100, std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 100)},
       {"100", "0", "0", "100"}},
  };
  for (const Case& c : cases) {
    const std::vector<OhlcBar> bars = aggregate_1s_to_1m(c.seconds);
    ASSERT_EQ(bars.size(), 1u) << c.name;
    EXPECT_EQ(prices(bars[0]), c.expected) << c.name;
  }
}

TEST(Aggregate1sTo1m, MinutesThatNameNoTimeGoTo1970) {
  const DateTime epoch{{1970, 1, 1}, 0, 0, 0};
  for (int64_t t : {20240230090000LL, 20230229090000LL, 20240105240000LL, 20240105096000LL,
                    20241305090000LL, 20240005090000LL, 20240100090000LL, -20240105090000LL}) {
    const std::vector<OhlcBar> bars = aggregate_1s_to_1m(std::vector<Bar1s>{flat(t, 5)});
    ASSERT_EQ(bars.size(), 1u) << t;
    EXPECT_EQ(bars[0].datetime, epoch) << t;
  }
  // Seconds over 59 still share their minute: only the minute is read.
  const std::vector<OhlcBar> odd = aggregate_1s_to_1m(std::vector<Bar1s>{flat(20240229090075, 5)});
  EXPECT_EQ(odd[0].datetime, (DateTime{{2024, 2, 29}, 0, 0, 0}));
  // Japan midnight is the previous UTC day.
  const std::vector<OhlcBar> midnight =
      aggregate_1s_to_1m(std::vector<Bar1s>{flat(20240101000030, 5)});
  EXPECT_EQ(midnight[0].datetime, (DateTime{{2023, 12, 31}, 15, 0, 0}));
}

TEST(Aggregate1sTo1m, NoSecondsNoBars) {
  EXPECT_TRUE(aggregate_1s_to_1m({}).empty());
}

TEST(MinuteI14, JapanMinuteWithSecondsZero) {
  EXPECT_EQ(minute_i14(DateTime{{2024, 1, 4}, 23, 59, 30}), 20240105085900);
  EXPECT_EQ(minute_i14(DateTime{{2024, 6, 2}, 23, 59, 0}), 20240603085900);
  EXPECT_EQ(minute_i14(DateTime{{2023, 12, 31}, 15, 0, 59}), 20240101000000);
}

}  // namespace
