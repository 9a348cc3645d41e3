#include "zu225_vavivavu/engine/indicators.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::indicators;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;

constexpr std::optional<double> kNone = std::nullopt;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Present values within 1e-9 of each other, absences at the same bars.
void expect_near(const IndicatorSeries& actual, const IndicatorSeries& expected,
                 const char* what = "") {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i].has_value(), expected[i].has_value()) << what << " at " << i;
    if (actual[i]) {
      EXPECT_NEAR(*actual[i], *expected[i], 1e-9) << what << " at " << i;
    }
  }
}

// The same doubles bit for bit (NaN included), absences at the same bars.
void expect_identical(const IndicatorSeries& actual, const IndicatorSeries& expected,
                      const char* what = "") {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(actual[i].has_value(), expected[i].has_value()) << what << " at " << i;
    if (actual[i]) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*actual[i]), std::bit_cast<uint64_t>(*expected[i]))
          << what << " at " << i << ": " << *actual[i] << " vs " << *expected[i];
    }
  }
}

size_t first_present(const IndicatorSeries& s) {
  return static_cast<size_t>(
      std::find_if(s.begin(), s.end(), [](const auto& v) { return v.has_value(); }) - s.begin());
}

bool all_absent(const IndicatorSeries& s) { return first_present(s) == s.size(); }

// True when every element from `from` on is present and none before it.
bool present_from(const IndicatorSeries& s, size_t from) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].has_value() != (i >= from)) return false;
  }
  return true;
}

std::vector<double> random_walk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-3, 3);
  std::vector<double> v(n);
  double price = 38'000;
  for (double& x : v) {
    price += 5.0 * step(rng);
    x = price;
  }
  return v;
}

TEST(IndicatorsTest, EveryResultIsAsLongAsItsInputAndAbsentWhenThePeriodCannotBeServed) {
  const std::vector<double> empty;
  EXPECT_TRUE(calc_sma(empty, 3).empty());
  EXPECT_TRUE(calc_ema(empty, 3).empty());
  EXPECT_TRUE(calc_rsi(empty, 3).empty());
  EXPECT_TRUE(calc_rci(empty, 3).empty());
  EXPECT_TRUE(calc_macd(empty, 12, 26, 9).histogram.empty());
  EXPECT_TRUE(calc_stochastic(empty, empty, empty, 14, 3, 3).slow_d.empty());
  EXPECT_TRUE(sma_of_options(IndicatorSeries{}, 3).empty());
  EXPECT_TRUE(calc_vwap(empty, empty, empty, empty, std::vector<std::string>{}, "session").empty());

  const std::vector<double> five = {1, 2, 3, 4, 5};
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  for (const uint64_t period : {uint64_t{0}, uint64_t{6}, huge}) {
    SCOPED_TRACE(period);
    for (const IndicatorSeries& s : {calc_sma(five, period), calc_ema(five, period),
                                     calc_rci(five, period), calc_rsi(five, period)}) {
      EXPECT_EQ(s.size(), 5u);
      EXPECT_TRUE(all_absent(s));
    }
    const StochasticSeries stc = calc_stochastic(five, five, five, period, 1, 1);
    EXPECT_TRUE(all_absent(stc.k) && all_absent(stc.d) && all_absent(stc.slow_d));
    EXPECT_EQ(stc.slow_d.size(), 5u);
  }
  // RSI needs one value more than its period.
  EXPECT_TRUE(all_absent(calc_rsi(five, 5)));
  EXPECT_TRUE(present_from(calc_rsi(five, 4), 4));
  // Period equal to the length: one value, at the last bar.
  EXPECT_TRUE(present_from(calc_sma(five, 5), 4));
  EXPECT_TRUE(present_from(calc_ema(five, 5), 4));
  EXPECT_TRUE(present_from(calc_rci(five, 5), 4));

  const struct {
    uint64_t fast, slow, signal;
  } unserved[] = {{0, 3, 2}, {2, 0, 2}, {2, 6, 2}, {huge, 2, 2}};
  for (const auto& c : unserved) {
    const MacdSeries m = calc_macd(five, c.fast, c.slow, c.signal);
    EXPECT_EQ(m.macd.size(), 5u);
    EXPECT_TRUE(all_absent(m.macd) && all_absent(m.signal) && all_absent(m.histogram))
        << c.fast << "," << c.slow;
  }
  const MacdSeries no_signal = calc_macd(five, 2, 3, 0);
  EXPECT_TRUE(present_from(no_signal.macd, 2));
  EXPECT_TRUE(all_absent(no_signal.signal) && all_absent(no_signal.histogram));
  const MacdSeries too_few = calc_macd(five, 2, 3, 4);  // three MACD values only
  EXPECT_TRUE(present_from(too_few.macd, 2));
  EXPECT_TRUE(all_absent(too_few.signal));
}

TEST(IndicatorsTest, BarsBeyondTheShortestColumnAreAbsent) {
  const std::vector<double> closes = {1, 2, 3, 4, 5, 6};
  const std::vector<double> short_highs = {2, 3, 4, 5};
  const StochasticSeries stc = calc_stochastic(short_highs, closes, closes, 2, 1, 1);
  ASSERT_EQ(stc.k.size(), 6u);
  EXPECT_TRUE(stc.k[3].has_value());
  EXPECT_FALSE(stc.k[4].has_value() || stc.k[5].has_value());
  EXPECT_FALSE(stc.slow_d[5].has_value());

  const std::vector<std::string> labels = {"2024-11-06 09:00", "2024-11-06 09:01"};
  const IndicatorSeries vwap = calc_vwap(closes, closes, closes, closes, labels, "session");
  ASSERT_EQ(vwap.size(), 6u);
  EXPECT_TRUE(vwap[1].has_value());
  EXPECT_FALSE(vwap[2].has_value());
}

TEST(IndicatorsTest, SmaCarriesItsRunningSumFromBarToBar) {
  expect_identical(calc_sma(std::vector<double>{1, 2, 3, 4, 5}, 3), {kNone, kNone, 2, 3, 4});
  // 1e17 + 1 rounds back to 1e17, and the carried sum keeps that loss: the
  // windows {1, 1} come out 0, where re-summing each window would give 1.
  expect_identical(calc_sma(std::vector<double>{1e17, 1, 1, 1}, 2), {kNone, 5e16, 0, 0});
  const std::vector<double> walk = random_walk(50, 3);
  const IndicatorSeries one = calc_sma(walk, 1);
  for (size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(one[i], walk[i]);
}

TEST(IndicatorsTest, EmaIsSeededByTheMeanOfItsFirstPeriod) {
  // Seed (1 + 2 + 3) / 3 = 2, then k = 0.5.
  expect_identical(calc_ema(std::vector<double>{1, 2, 3, 4, 6}, 3), {kNone, kNone, 2, 3, 4.5});
  const std::vector<double> walk = random_walk(50, 4);
  const IndicatorSeries one = calc_ema(walk, 1);
  for (size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(one[i], walk[i]);
  // The step arithmetic, exactly as the series applies it.
  const IndicatorSeries ema = calc_ema(walk, 7);
  double value = (((((((0.0 + walk[0]) + walk[1]) + walk[2]) + walk[3]) + walk[4]) + walk[5]) +
                  walk[6]) / 7.0;
  EXPECT_EQ(ema[6], value);
  for (size_t i = 7; i < walk.size(); ++i) {
    value = value * (1.0 - 2.0 / 8.0) + walk[i] * (2.0 / 8.0);
    EXPECT_EQ(ema[i], value) << i;
  }
}

TEST(IndicatorsTest, RsiUsesWilderSmoothingAndIsFullWithoutLosses) {
  // Changes +1, -1, +1, +1: first averages 0.5 and 0.5 (50), then
  // (0.5 + 1) / 2 = 0.75 against 0.25 (75), then 0.875 against 0.125 (87.5).
  expect_near(calc_rsi(std::vector<double>{1, 2, 1, 2, 3}, 2), {kNone, kNone, 50, 75, 87.5});
  expect_identical(calc_rsi(std::vector<double>{5, 5, 5, 5}, 2), {kNone, kNone, 100, 100});
  expect_identical(calc_rsi(std::vector<double>{1, 2, 4, 7}, 2), {kNone, kNone, 100, 100});
  // Period 1: a rise or no change gives 100, a fall 0.
  expect_identical(calc_rsi(std::vector<double>{3, 4, 4, 2, 5}, 1), {kNone, 100, 100, 0, 100});
  const std::vector<double> walk = random_walk(40, 5);
  const IndicatorSeries rsi = calc_rsi(walk, 14);
  EXPECT_TRUE(present_from(rsi, 14));
  for (const auto& v : rsi) {
    if (v) {
      EXPECT_TRUE(*v >= 0 && *v <= 100);
    }
  }
}

// An independent RCI: price ranks by counting, O(p^2) a window.
std::optional<double> rci_by_counting(const std::vector<double>& w) {
  const size_t p = w.size();
  double s = 0;
  size_t numbers = 0;
  for (const double v : w) numbers += std::isnan(v) ? 0 : 1;
  for (size_t j = 0; j < p; ++j) {
    double greater = 0;
    double equal = 1;
    if (std::isnan(w[j])) {
      greater = static_cast<double>(numbers);
      for (size_t k = 0; k < j; ++k) greater += std::isnan(w[k]) ? 1 : 0;
    } else {
      equal = 0;
      for (const double v : w) {
        greater += v > w[j] ? 1 : 0;
        equal += v == w[j] ? 1 : 0;
      }
    }
    const double price_rank = greater + (equal + 1) / 2;
    const double time_rank = static_cast<double>(p - j);
    s += (time_rank - price_rank) * (time_rank - price_rank);
  }
  return rci_value(s, p);
}

TEST(IndicatorsTest, RciSharesTheMeanRankAmongEqualValues) {
  expect_near(calc_rci(std::vector<double>{1, 2, 2, 3}, 4), {kNone, kNone, kNone, 95});
  expect_near(calc_rci(std::vector<double>{7, 7, 7, 7, 7}, 5), {kNone, kNone, kNone, kNone, 50});
  expect_near(calc_rci(std::vector<double>{1, 2, 3, 4, 5, 6}, 4), {kNone, kNone, kNone, 100, 100, 100});
  expect_near(calc_rci(std::vector<double>{6, 5, 4, 3, 2}, 5), {kNone, kNone, kNone, kNone, -100});
  EXPECT_EQ(rci_rank_distance(std::vector<double>{1, 2, 2, 3}), 0.5);
  // Period 1 is 0/0: a value that is not a number, at every bar.
  const IndicatorSeries one = calc_rci(std::vector<double>{1, 2, 3}, 1);
  ASSERT_EQ(one.size(), 3u);
  for (const auto& v : one) {
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
}

TEST(IndicatorsTest, RciSlidingRanksMatchRankingEachWindowAfresh) {
  // Few distinct prices, so that ties are everywhere, and some NaNs.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> level(0, 6);
  std::uniform_int_distribution<int> hole(0, 40);
  std::vector<double> values(700);
  for (double& v : values) v = hole(rng) == 0 ? kNan : 38'000 + 5.0 * level(rng);
  values[100] = -0.0;
  values[101] = 0.0;  // equal to -0.0
  for (const uint64_t period : {1, 2, 3, 5, 9, 14, 26, 64, 65, 150, 700}) {
    SCOPED_TRACE(period);
    const IndicatorSeries rci = calc_rci(values, period);
    IndicatorSeries expected(values.size());
    for (size_t i = period - 1; i < values.size(); ++i) {
      const std::vector<double> window(values.begin() + static_cast<ptrdiff_t>(i + 1 - period),
                                       values.begin() + static_cast<ptrdiff_t>(i + 1));
      expected[i] = rci_by_counting(window);
      ASSERT_EQ(std::bit_cast<uint64_t>(rci_value(rci_rank_distance(window), period)),
                std::bit_cast<uint64_t>(*expected[i]))
          << i;
    }
    expect_identical(rci, expected);
  }
}

TEST(IndicatorsTest, MacdStartsWhereBothAveragesAndThenTheSignalHaveValues) {
  const std::vector<double> walk = random_walk(40, 7);
  const MacdSeries m = calc_macd(walk, 12, 26, 9);
  EXPECT_TRUE(present_from(m.macd, 25));
  EXPECT_TRUE(present_from(m.signal, 33));
  EXPECT_TRUE(present_from(m.histogram, 33));

  const IndicatorSeries fast = calc_ema(walk, 12);
  const IndicatorSeries slow = calc_ema(walk, 26);
  std::vector<double> line;
  for (size_t i = 25; i < walk.size(); ++i) {
    EXPECT_EQ(*m.macd[i], *fast[i] - *slow[i]);
    line.push_back(*m.macd[i]);
  }
  const IndicatorSeries signal = calc_ema(line, 9);
  for (size_t i = 33; i < walk.size(); ++i) {
    EXPECT_EQ(*m.signal[i], *signal[i - 25]);
    EXPECT_EQ(*m.histogram[i], *m.macd[i] - *m.signal[i]);
  }
  // The fast period need not be the shorter one.
  EXPECT_TRUE(present_from(calc_macd(walk, 26, 12, 9).signal, 33));
}

TEST(IndicatorsTest, StochasticFollowsTheWindowExtremesWithoutRescanning) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> step(-4, 4);
  std::uniform_int_distribution<int> hole(0, 30);
  const size_t n = 600;
  std::vector<double> highs(n), lows(n), closes(n);
  double price = 38'000;
  for (size_t i = 0; i < n; ++i) {
    price += 5.0 * step(rng);
    closes[i] = price;
    highs[i] = hole(rng) == 0 ? kNan : price + 5.0 * (step(rng) + 4);
    lows[i] = hole(rng) == 0 ? kNan : price - 5.0 * (step(rng) + 4);
  }
  for (size_t i = 200; i < 230; ++i) highs[i] = kNan;  // a window with no high at all
  for (const uint64_t period : {1, 2, 5, 14, 40, 300}) {
    SCOPED_TRACE(period);
    const StochasticSeries stc = calc_stochastic(highs, lows, closes, period, 3, 3);
    IndicatorSeries expected(n);
    for (size_t i = period - 1; i < n; ++i) {
      double highest = -std::numeric_limits<double>::infinity();
      double lowest = std::numeric_limits<double>::infinity();
      for (size_t j = i + 1 - period; j <= i; ++j) {
        highest = std::fmax(highest, highs[j]);
        lowest = std::fmin(lowest, lows[j]);
      }
      expected[i] = stochastic_raw(closes[i], highest, lowest);
    }
    expect_identical(stc.k, expected, "%K");
    expect_identical(stc.d, sma_of_options(expected, 3), "%D");
    expect_identical(stc.slow_d, sma_of_options(sma_of_options(expected, 3), 3), "Slow%D");
  }
  // Smoothings up to and beyond the length of the line they smooth: 11 raw
  // values from bar 589 on.
  const struct {
    uint64_t smooth1, smooth2;
  } smoothings[] = {{1, 1}, {5, 4}, {11, 1}, {12, 1}, {6, 6}, {6, 7}, {0, 2}, {2, 0}};
  for (const auto& c : smoothings) {
    SCOPED_TRACE(testing::Message() << c.smooth1 << "," << c.smooth2);
    const StochasticSeries stc = calc_stochastic(highs, lows, closes, 590, c.smooth1, c.smooth2);
    const IndicatorSeries d = sma_of_options(stc.k, c.smooth1);
    expect_identical(stc.d, d, "%D");
    expect_identical(stc.slow_d, sma_of_options(d, c.smooth2), "Slow%D");
  }
  const StochasticSeries warm = calc_stochastic(highs, lows, closes, 14, 3, 3);
  EXPECT_EQ(first_present(warm.k), 13u);
  EXPECT_EQ(first_present(warm.d), 15u);
  EXPECT_EQ(first_present(warm.slow_d), 17u);
  const StochasticSeries no_smoothing = calc_stochastic(highs, lows, closes, 14, 0, 3);
  EXPECT_TRUE(all_absent(no_smoothing.d) && all_absent(no_smoothing.slow_d));

  const std::vector<double> flat(20, 38'000);
  const StochasticSeries stalled = calc_stochastic(flat, flat, flat, 5, 3, 3);
  for (size_t i = 4; i < flat.size(); ++i) EXPECT_EQ(stalled.k[i], 50.0);
}

// A column holds bit for bit the series' values, NaN where the series has
// none; a NaN the series holds (from a NaN input) stays a NaN.
void expect_column_of(const IndicatorColumn& column, const IndicatorSeries& series,
                      const std::string& what) {
  ASSERT_EQ(column.size(), series.size()) << what;
  for (size_t i = 0; i < column.size(); ++i) {
    if (!series[i]) {
      EXPECT_TRUE(std::isnan(column[i])) << what << " at " << i;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(column[i]), std::bit_cast<uint64_t>(*series[i]))
          << what << " at " << i;
    }
  }
}

TEST(IndicatorsTest, ColumnsHoldTheSeriesValuesWithNanForAbsent) {
  const std::vector<double> walk = random_walk(300, 7);
  std::vector<double> holed = walk;
  holed[40] = kNan;
  const std::vector<double> flat(30, 38'000.0);
  const std::vector<double> empty;
  struct Case {
    const char* name;
    const std::vector<double>* closes;
    uint64_t period;
  };
  const Case cases[] = {{"walk", &walk, 14},  {"nan input", &holed, 14}, {"flat", &flat, 5},
                        {"period 0", &walk, 0}, {"period = n", &flat, 30}, {"period > n", &flat, 31},
                        {"empty", &empty, 3},   {"period 1", &walk, 1}};
  for (const Case& c : cases) {
    const std::vector<double>& v = *c.closes;
    const std::string name = c.name;
    expect_column_of(sma_column(v, c.period), calc_sma(v, c.period), name + " sma");
    expect_column_of(ema_column(v, c.period), calc_ema(v, c.period), name + " ema");
    expect_column_of(rsi_column(v, c.period), calc_rsi(v, c.period), name + " rsi");
    std::vector<double> highs = v;
    std::vector<double> lows = v;
    for (size_t i = 0; i < v.size(); ++i) {
      highs[i] += static_cast<double>(i % 3) * 5;
      lows[i] -= static_cast<double>(i % 4) * 5;
    }
    if (!highs.empty()) highs.pop_back();  // a shorter column ends the lines early
    for (const auto& [s1, s2] : {std::pair<uint64_t, uint64_t>{3, 3}, {1, 1}, {0, 3}, {500, 3}}) {
      const StochasticSeries series = calc_stochastic(highs, lows, v, c.period, s1, s2);
      const StochasticColumns columns = stochastic_columns(highs, lows, v, c.period, s1, s2);
      expect_column_of(columns.k, series.k, name + " %K");
      expect_column_of(columns.d, series.d, name + " %D");
      expect_column_of(columns.slow_d, series.slow_d, name + " slow %D");
    }
  }
}

// The RSI column works through two bars at a time without branches: it must
// still give the series' values bit for bit wherever the gains and losses
// fall, and for either parity of the bars left after the seed.
TEST(IndicatorsTest, RsiColumnHoldsTheSeriesValuesOverAwkwardInputs) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<double> walk = random_walk(1000, 11);
  std::vector<double> rising(40), falling(40), zigzag(41), signed_zeros(30), tiny(30), huge(30);
  for (size_t i = 0; i < rising.size(); ++i) {
    rising[i] = 100.0 + static_cast<double>(i);
    falling[i] = 100.0 - static_cast<double>(i);
  }
  for (size_t i = 0; i < zigzag.size(); ++i) zigzag[i] = i % 2 == 0 ? 10.0 : 10.5;
  for (size_t i = 0; i < signed_zeros.size(); ++i) signed_zeros[i] = i % 3 == 0 ? -0.0 : 0.0;
  for (size_t i = 0; i < tiny.size(); ++i) tiny[i] = static_cast<double>(i % 5) * 4e-324;
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = i % 2 == 0 ? 1.7e308 : -1.7e308;
  std::vector<double> flat_runs = walk;
  for (size_t i = 100; i < 160; ++i) flat_runs[i] = flat_runs[99];
  std::vector<double> odd = walk;
  odd[20] = kNan;
  odd[21] = kInf;
  odd[500] = -kInf;
  odd[501] = -kInf;
  odd[998] = kNan;
  struct Case {
    const char* name;
    const std::vector<double>* closes;
    uint64_t period;
  };
  const Case cases[] = {
      {"walk 14", &walk, 14},          {"walk 1", &walk, 1},
      {"walk 2", &walk, 2},            {"walk n - 1", &walk, 999},
      {"walk n - 2", &walk, 998},      {"walk n - 3", &walk, 997},
      {"rising", &rising, 14},         {"falling", &falling, 14},
      {"zigzag", &zigzag, 3},          {"zigzag 1", &zigzag, 1},
      {"signed zeros", &signed_zeros, 4}, {"subnormal steps", &tiny, 3},
      {"overflowing steps", &huge, 2}, {"flat runs", &flat_runs, 14},
      {"nan and inf", &odd, 14},       {"nan and inf 1", &odd, 1},
  };
  for (const Case& c : cases) {
    expect_column_of(rsi_column(*c.closes, c.period), calc_rsi(*c.closes, c.period), c.name);
  }
}

// The SMA column takes a shorter way through blocks of whole-number prices:
// it must give the series' values bit for bit on either side of that
// condition, at its edges and across the blocks a stray value touches.
TEST(IndicatorsTest, SmaColumnHoldsTheSeriesValuesWhateverTheValuesAre) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kBound = 4294967296.0;  // 2^32
  const std::vector<double> walk = random_walk(2000, 5);
  std::vector<double> half = walk;
  half[700] += 0.5;
  std::vector<double> odd = walk;
  odd[1000] = kNan;
  odd[1300] = kInf;
  odd[1301] = -kInf;
  std::vector<double> tenths(600);
  for (size_t i = 0; i < tenths.size(); ++i) tenths[i] = 38'000.0 + 0.1 * static_cast<double>(i % 7);
  std::vector<double> edges(900);
  for (size_t i = 0; i < edges.size(); ++i) {
    edges[i] = i % 3 == 0 ? kBound : i % 3 == 1 ? -kBound : 1.0;
  }
  edges[450] = kBound + 1.0;
  // Whole numbers too large to add exactly: sums past 2^54 of values 2 mod 4.
  std::vector<double> huge_whole(103, 0.0);
  for (size_t i = 3; i < huge_whole.size(); ++i) {
    huge_whole[i] = 6755399441055744.0 + 2.0 + 4.0 * static_cast<double>(i);
  }
  // Whole sums over fractions: the order of the two additions shows in the
  // last bit where a window's oldest or newest value is one of them.
  std::vector<double> sevens(2000);
  for (size_t i = 0; i < sevens.size(); ++i) sevens[i] = static_cast<double>(i % 7);
  std::vector<double> fractions_behind = sevens;  // at the end of a block
  fractions_behind[256] = 0.001;
  fractions_behind[257] = 19.999;
  fractions_behind[258] = 32.0;
  std::vector<double> fraction_in_seed = sevens;  // the last of an odd seed
  fraction_in_seed[0] = 5.0;
  fraction_in_seed[1] = 19.999;
  fraction_in_seed[2] = 0.001;
  std::vector<double> fraction_last = sevens;  // alone at the end of the last block
  fraction_last.back() = 1.001;
  // A fraction leaves a sum a last bit off whole numbers long after it is gone.
  std::vector<double> residue(1000, 4.0);
  std::fill(residue.begin(), residue.begin() + 100, 0.0);
  residue[100] = 7.0 + std::ldexp(1.0, -50);
  residue[600] = 5.0;
  std::vector<double> signed_zeros(600);
  for (size_t i = 0; i < signed_zeros.size(); ++i) signed_zeros[i] = i % 4 == 0 ? -0.0 : 0.0;
  // Sums above 2^51 with every value whole and within bounds.
  const uint64_t long_period = (uint64_t{1} << 19) + 1;
  const std::vector<double> big_sums(long_period + 700, kBound);
  struct Case {
    const char* name;
    const std::vector<double>* closes;
    uint64_t period;
  };
  const Case cases[] = {
      {"walk 14", &walk, 14},        {"walk 1", &walk, 1},         {"walk 2", &walk, 2},
      {"walk 255", &walk, 255},      {"walk 256", &walk, 256},     {"walk 257", &walk, 257},
      {"walk 600", &walk, 600},      {"walk n - 1", &walk, 1999},  {"walk n", &walk, 2000},
      {"half 14", &half, 14},        {"half 600", &half, 600},     {"half 1", &half, 1},
      {"nan and inf 14", &odd, 14},  {"nan and inf 300", &odd, 300}, {"tenths", &tenths, 14},
      {"edges 3", &edges, 3},        {"edges 14", &edges, 14},     {"signed zeros", &signed_zeros, 3},
      {"huge whole", &huge_whole, 3}, {"fractions behind", &fractions_behind, 2},
      {"fraction in seed", &fraction_in_seed, 3}, {"fraction last", &fraction_last, 1},
      {"residue", &residue, 1},      {"big sums", &big_sums, long_period},
  };
  for (const Case& c : cases) {
    expect_column_of(sma_column(*c.closes, c.period), calc_sma(*c.closes, c.period), c.name);
  }
}

TEST(IndicatorsTest, SeriesOfAColumnIsAbsentExactlyWhereItIsMarkedAbsent) {
  // Any other NaN is a value: the RCI of period 1 is 0/0.
  const IndicatorColumn column = {kAbsent, 1.5, -0.0, kAbsent, 2.0, kNan};
  expect_identical(series_of(column), {kNone, 1.5, -0.0, kNone, 2.0, kNan});
  EXPECT_TRUE(series_of(IndicatorColumn{}).empty());
  const std::vector<double> walk = random_walk(100, 3);
  expect_identical(series_of(rsi_column(walk, 14)), calc_rsi(walk, 14));
}

TEST(IndicatorsTest, MeanOfOptionsNeedsAWholeWindowOfValues) {
  const IndicatorSeries in = {1, 2, 3, kNone, 4, 5, 6, 7};
  expect_identical(sma_of_options(in, 2), {kNone, 1.5, 2.5, kNone, kNone, 4.5, 5.5, 6.5});
  expect_identical(sma_of_options(in, 3), {kNone, kNone, 2, kNone, kNone, kNone, 5, 6});
  EXPECT_TRUE(all_absent(sma_of_options(in, 0)));
  // Re-summed in index order for every window: 0.1 + 0.2 + 0.3, not a running sum.
  const IndicatorSeries tenths = {0.1, 0.2, 0.3, 0.4};
  const IndicatorSeries means = sma_of_options(tenths, 3);
  EXPECT_EQ(*means[2], (0.0 + 0.1 + 0.2 + 0.3) / 3.0);
  EXPECT_EQ(*means[3], (0.0 + 0.2 + 0.3 + 0.4) / 3.0);
}

TEST(IndicatorsTest, SessionPhaseOfALabelFollowsTheHoursOfItsDate) {
  using P = std::optional<SessionPhase>;
  const struct {
    const char* text;
    P expected;
  } cases[] = {
      {"2024-11-04 15:30", SessionPhase::Closed},
      {"2024-11-05 15:30", SessionPhase::Day},
      {"2024-11-04 16:45", SessionPhase::Night},
      {"2024-11-05 16:45", SessionPhase::Closed},
      {"2024-11-05 05:45", SessionPhase::Night},
      {"2024-11-04 05:45", SessionPhase::Closed},
      {"2024-11-05 08:44", SessionPhase::Closed},
      {"2024-11-05 08:45", SessionPhase::Day},
      {"2024-11-04 15:14", SessionPhase::Day},
      {"2024-11-04 15:15", SessionPhase::Closed},
      {"2024-11-05 17:00", SessionPhase::Night},
      {"2024-11-05 00:00", SessionPhase::Night},
      {"2024-11-05 15:30:00", std::nullopt},
      {"2024-11-05T15:30", std::nullopt},
      {"2024-11-05", std::nullopt},
      {"", std::nullopt},
      {"2024-11-05 24:00", std::nullopt},
      {"2024-11-05 10:60", std::nullopt},
      {"2024-02-30 10:00", std::nullopt},
      {"2024-13-01 10:00", std::nullopt},
      {"2024-11-05 9:00 ", std::nullopt},
      {"2024/11/05 10:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_from_datetime(c.text), c.expected) << c.text;
}

struct VwapBar {
  const char* label;
  double price;
  double volume;
};

IndicatorSeries vwap_over(const std::vector<VwapBar>& bars, std::string_view mode) {
  std::vector<double> prices, volumes;
  std::vector<std::string> labels;
  std::vector<ct::MinuteLabel> minute_labels;
  for (const VwapBar& b : bars) {
    prices.push_back(b.price);
    volumes.push_back(b.volume);
    labels.emplace_back(b.label);
    const auto t = ct::parse_date_time_minute(b.label);
    minute_labels.push_back(t ? ct::format_minute_label(*t) : ct::MinuteLabel{});
  }
  const IndicatorSeries from_texts = calc_vwap(prices, prices, prices, volumes, labels, mode);
  expect_identical(calc_vwap(prices, prices, prices, volumes, minute_labels, mode), from_texts,
                   "minute labels");
  return from_texts;
}

TEST(IndicatorsTest, VwapRestartsAsItsResetModeSays) {
  const std::vector<VwapBar> bars = {{"2024-11-06 09:00", 100, 1},
                                     {"2024-11-06 16:00", 999, 1},
                                     {"2024-11-06 17:00", 200, 1},
                                     {"2024-11-07 09:00", 300, 1}};
  expect_near(vwap_over(bars, "session"), {100, 100, 200, 300}, "session");
  expect_near(vwap_over(bars, "day_start"), {100, 100, 150, 300}, "day_start");
  expect_near(vwap_over(bars, "night_start"), {100, 100, 200, 250}, "night_start");
  // Only the exact words select a mode.
  expect_near(vwap_over(bars, "Day_Start"), {100, 100, 200, 300}, "Day_Start");

  // Two day sessions with no night bar between them are one run.
  const std::vector<VwapBar> days = {{"2024-11-06 15:00", 100, 1}, {"2024-11-07 09:00", 200, 3}};
  expect_near(vwap_over(days, "session"), {100, 175}, "two days");
}

TEST(IndicatorsTest, VwapWaitsForVolumeAndRepeatsOutsideTheSessions) {
  const std::vector<VwapBar> bars = {
      {"2024-11-06 08:00", 500, 5},     // closed: stays absent, counts nothing
      {"2024-11-06 09:00", 100, 0},     // no volume yet
      {"2024-11-06 09:01", 110, 1},     // first value
      {"not a label", 999, 9},          // unreadable: repeats
      {"2024-11-06 09:02", 140, 2},     // (110 + 280) / 3 = 130
      {"2024-11-06 17:00", 200, 0},     // new run without volume: the last value stays
      {"2024-11-06 17:01", 210, 1},     // the new run's first value
      {"2024-11-06 17:02", 230, -1},    // negative volume counts as none
  };
  expect_near(vwap_over(bars, "session"), {kNone, kNone, 110, 110, 130, 130, 210, 210});
  // The typical price of each bar is (high + low + close) / 3.
  const std::vector<double> highs = {103}, lows = {97}, closes = {102}, volumes = {4};
  const std::vector<std::string> labels = {"2024-11-06 09:00"};
  expect_near(calc_vwap(highs, lows, closes, volumes, labels, "session"), {(103.0 + 97 + 102) / 3});
}

TEST(IndicatorsTest, DayStartRunGoesOnThroughTheNightUntilTheNextDay) {
  const std::vector<VwapBar> bars = {{"2024-11-06 09:00", 100, 1},
                                     {"2024-11-06 17:00", 200, 1},
                                     {"2024-11-07 02:00", 300, 2},
                                     {"2024-11-07 09:00", 400, 1},
                                     {"2024-11-07 10:00", 500, 1}};
  expect_near(vwap_over(bars, "day_start"), {100, 150, 225, 400, 450});
  expect_near(vwap_over(bars, "session"), {100, 200, 800.0 / 3, 400, 450});
  expect_near(vwap_over(bars, "night_start"), {100, 200, 800.0 / 3, 1200.0 / 4, 1700.0 / 5});
}

// --- PB trend. ---

TEST(PbTrendTest, NoPointsWithoutEnoughBars) {
  const std::vector<double> highs{10, 12, 11, 13};
  const std::vector<double> lows{9, 10, 8, 12};
  const IndicatorSeries absent(4);
  const PbTrendResult whole = calc_pb_trend(highs, lows, 4);
  for (const IndicatorSeries* s :
       {&whole.trend, &whole.peak_dir, &whole.bottom_dir, &whole.last_peak, &whole.last_bottom}) {
    EXPECT_EQ(*s, absent);
  }
  EXPECT_EQ(whole.wave, IndicatorSeries(4, 1.0));
  for (uint64_t pb_length : {0, 5}) {
    const PbTrendResult none = calc_pb_trend(highs, lows, pb_length);
    for (const IndicatorSeries* s : {&none.trend, &none.peak_dir, &none.bottom_dir, &none.last_peak,
                                     &none.last_bottom, &none.wave}) {
      EXPECT_EQ(*s, absent) << pb_length;
    }
  }
  EXPECT_TRUE(calc_pb_trend({}, {}, 1).wave.empty());
}

// Band length 1: a peak is confirmed by a low below the bar before, a bottom
// by a high above it (while the wave waits for it). Peaks 110, 106, 107, 112,
// 115 (confirmed at bars 2, 6, 10, 13, 16), bottoms 90, 94, 93, 92, 88 (at 4,
// 8, 11, 14, 19).
TEST(PbTrendTest, TrendOfPeaksAndBottomsWithBreaksAndEffectiveStates) {
  const std::vector<double> highs{100, 110, 108, 104, 106, 105, 103, 101, 104, 107, 105,
                                  112, 111, 109, 110, 115, 114, 113, 112, 116, 114};
  const std::vector<double> lows{95, 105, 100, 90, 92, 98, 96, 94, 95, 96, 93,
                                 95, 96,  92,  94, 95, 93, 89, 88, 90, 91};
  const PbTrendResult r = calc_pb_trend(highs, lows, 1);
  IndicatorSeries trend(21), peak_dir(21), bottom_dir(21);
  // Bar 8: lower peak, higher bottom, no earlier level broken: trendless.
  // Bar 9 breaks the last peak 106, though below the peak before it: up.
  // Bar 10: a new peak 107 re-arms the break; the low breaks bottom 94.
  // Bar 11 breaks peak 110 of before the last peak while the bottoms fall:
  // effective up, kept on bar 12, ended on bar 13 by a low below bottom 93.
  // Bar 17's low breaks bottom 90 of before the last bottom: effective down,
  // kept on bar 18, ended on bar 19 by a high above peak 115.
  const double t[] = {0, 1, 0, 0.5, 0.5, 0, 0, 0, 0, -0.5, -0.5, 0, 0};
  const double p[] = {-1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const double b[] = {1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  for (size_t i = 8; i < 21; ++i) {
    trend[i] = t[i - 8];
    peak_dir[i] = p[i - 8];
    bottom_dir[i] = b[i - 8];
  }
  EXPECT_EQ(r.trend, trend);
  EXPECT_EQ(r.peak_dir, peak_dir);
  EXPECT_EQ(r.bottom_dir, bottom_dir);
  EXPECT_EQ(r.last_peak, (IndicatorSeries{kNone, kNone, 110, 110, 110, 110, 106, 106, 106, 106, 107,
                                          107,   107,   112, 112, 112, 115, 115, 115, 115, 115}));
  EXPECT_EQ(r.last_bottom, (IndicatorSeries{kNone, kNone, kNone, kNone, 90, 90, 90, 90, 94, 94, 94,
                                            93,    93,    93,    92,    92, 92, 92, 92, 88, 88}));
  EXPECT_EQ(r.wave, (IndicatorSeries{1, 1, -1, -1, 1, 1,  -1, -1, 1, 1, -1,
                                     1, 1, -1, 1,  1, -1, -1, -1, 1, 1}));
}

TEST(PbTrendTest, DirectionPairsAndEarlierLevels) {
  struct Case {
    int peak_dir, bottom_dir;
    std::optional<double> trend;
  };
  const Case cases[] = {{1, 1, 1.0}, {1, 0, 1.0},  {-1, -1, -1.0}, {0, -1, -1.0}, {0, 0, 0.0},
                        {0, 1, 0.0}, {-1, 0, 0.0}, {1, -1, kNone}, {-1, 1, kNone}};
  for (const Case& c : cases) {
    EXPECT_EQ(pb_trend_of_directions(c.peak_dir, c.bottom_dir), c.trend)
        << c.peak_dir << ", " << c.bottom_dir;
  }
  // The first higher peak from the second most recent back; at most ten deep.
  EXPECT_EQ(earlier_higher_peak(std::vector<double>{120, 110, 100, 105}), 110.0);
  EXPECT_EQ(earlier_higher_peak(std::vector<double>{100, 105}), kNone);
  EXPECT_EQ(earlier_higher_peak(std::vector<double>{105}), kNone);
  std::vector<double> deep(11, 90.0);
  deep.front() = 200;  // eleventh most recent: too far back
  EXPECT_EQ(earlier_higher_peak(deep), kNone);
  deep.erase(deep.begin() + 1);
  EXPECT_EQ(earlier_higher_peak(deep), 200.0);
  EXPECT_EQ(earlier_lower_bottom(std::vector<double>{80, 95, 100, 90}), 80.0);
  EXPECT_EQ(earlier_lower_bottom(std::vector<double>{100, 90}), kNone);
}

// --- Opening range. ---

// 1-minute bars of one Japan date from 08:59 to 09:31. Inside 09:00-09:30 the
// highs rise from `base` + 1 and the lows fall from `base` - 1, so the
// window's ends hold the extremes; a bar at 09:05 repeats the high of the
// bar before it. The bars just outside the window reach much further.
std::vector<OhlcBar> window_bars(const ct::Date& date, int64_t base) {
  std::vector<OhlcBar> bars;
  bars.push_back(synthetic::make_bar({date, 8, 59}, base, base + 500, base - 500, base));
  for (uint32_t minute = 0; minute <= 30; ++minute) {
    const int64_t k = minute == 5 ? 4 : minute;
    bars.push_back(
        synthetic::make_bar({date, 9, minute}, base, base + 1 + k, base - 1 - minute, base));
  }
  bars.push_back(synthetic::make_bar({date, 9, 31}, base, base + 500, base - 500, base));
  return bars;
}

std::vector<OhlcBar> two_window_days() {
  std::vector<OhlcBar> bars = window_bars({2024, 11, 5}, 1000);
  const std::vector<OhlcBar> next = window_bars({2024, 11, 6}, 2000);
  bars.insert(bars.end(), next.begin(), next.end());
  return bars;
}

TEST(IrTest, RangeOfEachDateOverTheWindowBothEndsIncluded) {
  const std::vector<OhlcBar> bars = two_window_days();
  const IrLevelsByDate levels = calc_ir_by_date(bars, "09:00", "09:30");
  const IrLevelsByDate expected{{"2024-11-05", {1031, 969}}, {"2024-11-06", {2031, 1969}}};
  EXPECT_EQ(levels, expected);
  EXPECT_EQ(calc_ir_by_date(Bars1mCache::from_bars(bars), "09:00", "09:30"), expected);

  // The window's first bar alone sets both levels.
  EXPECT_EQ(calc_ir_by_date(bars, "09:00", "09:00"),
            (IrLevelsByDate{{"2024-11-05", {1001, 999}}, {"2024-11-06", {2001, 1999}}}));
  // Bounds compare as texts: "9:00" sorts after every "0x:xx" time.
  EXPECT_TRUE(calc_ir_by_date(bars, "9:00", "9:30").empty());
}

TEST(IrTest, WindowIsTheJapanTimeOfDayOfTheBar) {
  // 00:10 UTC is 09:10 in Japan.
  OhlcBar bar = synthetic::make_bar({{2024, 11, 5}, 9, 10}, 100, 110, 90, 100);
  EXPECT_EQ(bar.datetime, (ct::DateTime{{2024, 11, 5}, 0, 10}));
  const std::vector<OhlcBar> bars{bar};
  EXPECT_EQ(calc_ir_by_date(bars, "09:00", "09:30"), (IrLevelsByDate{{"2024-11-05", {110, 90}}}));
  EXPECT_TRUE(calc_ir_by_date(bars, "00:00", "00:30").empty());
}

TEST(IrTest, LevelsInForceAtEachParentBar) {
  const std::vector<OhlcBar> bars = two_window_days();
  const std::optional<IrLevels> first = IrLevels{1031, 969};
  const std::optional<IrLevels> second = IrLevels{2031, 1969};
  const std::optional<IrLevels> none;
  struct Case {
    const char* datetime;
    std::optional<IrLevels> levels;
  };
  const std::vector<Case> cases = {
      {"2024-11-05 09:25", none},  // the first date: no earlier range
      {"2024-11-05 09:30", first},
      {"2024-11-06 09:25", first},  // its own range is not complete yet
      {"2024-11-06 09:30", second},
      {"2024-11-06 17:00", second},
      {"2024-11-07 02:00", second},  // night bar after midnight
      {"2024-11-07 09:29", second},
      {"2024-11-07 09:30", none},       // no range of its own, no fallback
      {"2024-11-11 08:45", second},     // any number of days back
      {"2024-11-06 09:30:00", second},  // does not sort before "09:30"
      {"2024-11-06T09:30", none},       // no space
  };
  std::vector<std::string> datetimes;
  for (const Case& c : cases) datetimes.emplace_back(c.datetime);
  const IrSeries series = calc_ir(bars, datetimes, "09:00", "09:30");
  ASSERT_EQ(series.ir_high.size(), cases.size());
  ASSERT_EQ(series.ir_low.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::optional<IrLevels>& want = cases[i].levels;
    EXPECT_EQ(series.ir_high[i], want ? std::optional(want->ir_high) : kNone) << cases[i].datetime;
    EXPECT_EQ(series.ir_low[i], want ? std::optional(want->ir_low) : kNone) << cases[i].datetime;
  }

  // The same from labels.
  std::vector<ct::MinuteLabel> labels;
  std::vector<std::string> plain;
  for (const Case& c : cases) {
    if (const auto t = ct::parse_date_time_minute(c.datetime)) {
      labels.push_back(ct::format_minute_label(*t));
      plain.emplace_back(c.datetime);
    }
  }
  const IrSeries from_labels = calc_ir(bars, labels, "09:00", "09:30");
  const IrSeries from_texts = calc_ir(bars, plain, "09:00", "09:30");
  EXPECT_EQ(from_labels.ir_high, from_texts.ir_high);
  EXPECT_EQ(from_labels.ir_low, from_texts.ir_low);
}

TEST(IrTest, LevelsBeforeADateAreThoseOfTheGreatestEarlierKey) {
  const IrLevelsByDate levels{{"2024-10-31", {1, 0}}, {"2024-11-05", {2, 0}}};
  EXPECT_EQ(ir_levels_before(levels, "2024-10-31"), std::nullopt);
  EXPECT_EQ(ir_levels_before(levels, "2024-11-01"), (IrLevels{1, 0}));
  EXPECT_EQ(ir_levels_before(levels, "2024-11-05"), (IrLevels{1, 0}));
  // A longer text sorts after its prefix.
  EXPECT_EQ(ir_levels_before(levels, "2024-11-05 "), (IrLevels{2, 0}));
  EXPECT_EQ(ir_levels_before(levels, "2025-01-01"), (IrLevels{2, 0}));
  EXPECT_EQ(ir_levels_before({}, "2025-01-01"), std::nullopt);
}

}  // namespace
