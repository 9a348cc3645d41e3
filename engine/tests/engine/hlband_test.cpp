/*
 * Checks a rolling band whose upper side is the highest high and whose lower side is the lowest
 * low of the last length bars. The band is compared with a plain rescan of each window, on a
 * synthetic week of bars and on short series worked by hand. A bar without a full window holds no
 * value. The last test ties together the two output forms, optionals and plain doubles with NaN
 * for an absence, and converts the doubles back.
 */
#include "zu225_vavivavu/engine/hlband.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <vector>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::hlband;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

struct Columns {
  std::vector<double> high, low;
};

// High and low are pushed in pairs, so one index means one bar in both columns. rescan relies on
// that, as it loops over the highs and reads the lows at the same positions.
Columns synthetic_week() {
  synthetic::Options options;
  options.first = {2024, 11, 5};
  options.last = {2024, 11, 11};
  Columns c;
  for (const auto& bar : synthetic::minute_bars(options)) {
    c.high.push_back(dec::to_f64_or_zero(bar.high));
    c.low.push_back(dec::to_f64_or_zero(bar.low));
  }
  return c;
}

// Every window scanned afresh: the definition the band must reproduce.
HlBandValues rescan(const std::vector<double>& highs, const std::vector<double>& lows,
                    size_t length) {
  HlBandValues band{IndicatorSeries(highs.size()), IndicatorSeries(highs.size())};
  // A length of 0 leaves all entries absent. Without this test the window would be empty and
  // max_element would return its end position, which is no bar of the window.
  for (size_t i = 0; length > 0 && i < highs.size(); ++i) {
    // Skipping the bars before the first full window also keeps the unsigned subtraction below
    // from wrapping. With length 3, bars 0 and 1 are skipped and bar 4 covers bars 2 to 4.
    if (i + 1 < length) continue;
    const size_t j = i + 1 - length;
    band.upper[i] = *std::max_element(highs.begin() + j, highs.begin() + i + 1);
    band.lower[i] = *std::min_element(lows.begin() + j, lows.begin() + i + 1);
  }
  return band;
}

TEST(HlBandTest, EqualsRescanningEveryWindow) {
  const Columns c = synthetic_week();
  ASSERT_GT(c.high.size(), 5'000u);
  for (size_t length : {1u, 2u, 3u, 7u, 20u, 200u, 1'441u}) {
    const HlBandValues band = calc_hlband(c.high, c.low, length);
    const HlBandValues expected = rescan(c.high, c.low, length);
    EXPECT_EQ(band.upper, expected.upper) << "length " << length;
    EXPECT_EQ(band.lower, expected.lower) << "length " << length;
  }
}

TEST(HlBandTest, SmallSeriesAtEveryLengthUpToTheBarCountAndBeyond) {
  const std::vector<double> highs{5, 3, 8, 8, 2, 9, 1, 4, 4, 7};
  const std::vector<double> lows{1, 0, 4, 6, -1, 3, 0, 2, 2, 5};
  for (size_t length = 1; length <= highs.size(); ++length) {
    const HlBandValues band = calc_hlband(highs, lows, length);
    const HlBandValues expected = rescan(highs, lows, length);
    EXPECT_EQ(band.upper, expected.upper) << "length " << length;
    EXPECT_EQ(band.lower, expected.lower) << "length " << length;
  }
  // Ten bars at length 10 fill one window, the one ending at the last bar, with highest high 9 and
  // lowest low -1. The bar before it has nine bars to look at and stays absent.
  const HlBandValues whole = calc_hlband(highs, lows, highs.size());
  EXPECT_EQ(whole.upper.back(), 9.0);
  EXPECT_EQ(whole.lower.back(), -1.0);
  EXPECT_FALSE(whole.upper[highs.size() - 2].has_value());
}

TEST(HlBandTest, LengthOneIsTheBarsThemselves) {
  const std::vector<double> highs{10, 12, 11};
  const std::vector<double> lows{9, 10, 8};
  const HlBandValues band = calc_hlband(highs, lows, 1);
  EXPECT_EQ(band.upper, (IndicatorSeries{10.0, 12.0, 11.0}));
  EXPECT_EQ(band.lower, (IndicatorSeries{9.0, 10.0, 8.0}));
}

TEST(HlBandTest, LengthZeroOrAboveTheBarsOrEmptyInputIsAbsent) {
  const std::vector<double> highs{10, 12, 11};
  const std::vector<double> lows{9, 10, 8};
  const IndicatorSeries absent(3);
  for (uint64_t length : {uint64_t{0}, uint64_t{4}, uint64_t{1} << 40}) {
    const HlBandValues band = calc_hlband(highs, lows, length);
    EXPECT_EQ(band.upper, absent) << length;
    EXPECT_EQ(band.lower, absent) << length;
  }
  const HlBandValues empty = calc_hlband({}, {}, 3);
  EXPECT_TRUE(empty.upper.empty());
  EXPECT_TRUE(empty.lower.empty());
}

TEST(HlBandTest, BarsBeyondTheShorterColumnAreAbsent) {
  const std::vector<double> highs{10, 12, 11, 15};
  const std::vector<double> lows{9, 10, 8};
  // Bar 3 has a high of 15 but no low, so both sides are absent there, not just the lower one. Bar
  // 1 gives max(10, 12) = 12 and min(9, 10) = 9, bar 2 gives 12 and 8.
  const HlBandValues band = calc_hlband(highs, lows, 2);
  EXPECT_EQ(band.upper, (IndicatorSeries{std::nullopt, 12.0, 12.0, std::nullopt}));
  EXPECT_EQ(band.lower, (IndicatorSeries{std::nullopt, 9.0, 8.0, std::nullopt}));
}

// The columns hold the record's values bit for bit, NaN exactly where it has
// none, on the inputs where the two could part: no bars, one bar, lengths of
// 0, 1 and above the bar count, NaN bars (inside and filling a window) and
// columns of unequal length.
TEST(HlBandTest, ColumnsHoldTheRecordsValuesBitForBit) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const Columns week = synthetic_week();
  struct Case {
    std::string name;
    std::vector<double> highs, lows;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {"no bars", {}, {}, 3},
      {"one bar", {10}, {9}, 1},
      {"one bar, length 2", {10}, {9}, 2},
      {"length 0", {10, 12, 11}, {9, 10, 8}, 0},
      {"length above the bars", {10, 12, 11}, {9, 10, 8}, 4},
      {"length equal to the bars", {10, 12, 11}, {9, 10, 8}, 3},
      {"NaN bars", {10, nan, 11, 14, nan, 9, 8}, {9, 7, nan, 12, nan, 5, 6}, 2},
      {"a window of NaN bars only", {nan, nan, nan, 11}, {nan, nan, nan, 10}, 2},
      {"short lows", {10, 12, 11, 15, 16}, {9, 10}, 2},
      {"short highs", {10, 12}, {9, 10, 8, 7}, 1},
      {"week, length 1", week.high, week.low, 1},
      {"week, length 7", week.high, week.low, 7},
      {"week, length 20", week.high, week.low, 20},
      {"week, length of the bars", week.high, week.low, week.high.size()},
  };
  // Comparing bits tells 0.0 from -0.0, which == treats as equal. The size test comes first
  // because the loop indexes the column by the positions of the optionals.
  const auto same = [](const IndicatorSeries& values, const std::vector<double>& column) {
    if (values.size() != column.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] ? std::bit_cast<uint64_t>(*values[i]) != std::bit_cast<uint64_t>(column[i])
                    : !std::isnan(column[i])) {
        return false;
      }
    }
    return true;
  };
  for (const Case& c : cases) {
    const HlBandValues values = calc_hlband(c.highs, c.lows, c.length);
    const HlBandColumns columns = calc_hlband_columns(c.highs, c.lows, c.length);
    EXPECT_TRUE(same(values.upper, columns.upper)) << c.name;
    EXPECT_TRUE(same(values.lower, columns.lower)) << c.name;
    // These comparisons use ==, which is false for NaN against NaN, so they also fail if a NaN
    // ever appears as a present value instead of an absence.
    const HlBandValues back = hlband_values_of(columns);
    EXPECT_EQ(back.upper, values.upper) << c.name;
    EXPECT_EQ(back.lower, values.lower) << c.name;
  }
}

}  // namespace
