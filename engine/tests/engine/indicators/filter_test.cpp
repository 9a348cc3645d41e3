/*
 * Checks how trading conditions become indicator series and how a single bar is then judged
 * against them. The compute tests run made-up bars through compute_indicators and compare its
 * slots with the indicator kernels called directly, once as optional-valued records and once as
 * plain columns. The evaluation tests mostly skip that stage: lines builds a few bars by hand, and
 * judge puts them to evaluate_single in both forms, which must agree. One rule runs through the
 * cases: a missing line or value lets a comparison or a price cross hold, while a value cross
 * needs both of its bars. The closing tests cover the buy and sell choice of word, threshold and
 * price column, the mirroring of words, and the variant that holds higher-timeframe data. No state
 * is shared, since each test builds its own input.
 */
#include "zu225_vavivavu/engine/indicators/filter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/indicators/cross_counter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/condition_sides.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ind = zu225_vavivavu::engine::indicators;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ind::IndicatorSeries;
using ind::filter::compute_indicators;
using ind::filter::ComputedIndicator;
using ind::filter::evaluate_single;
using ind::filter::invert_condition;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

using zu225_vavivavu::testing::condition_sides::word_side;

// Stands for a missing value at one bar. In the tables below it marks the absences that matter to
// a row, while {} fills the slots its word does not read.
constexpr std::optional<double> kNone = std::nullopt;

// Without params the condition still carries an empty JSON object, so the indicator falls back to
// its default periods.
IndicatorCondition condition_of(std::string indicator, json::Object params = {}) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = json::Value(std::move(params));
  return c;
}

// A gentle up-and-down walk long enough for every default period.
struct Bars {
  // Parallel columns: index i is the same bar in all of them, labels included, so they must stay
  // equally long.
  std::vector<double> close, high, low, volume;
  std::vector<std::string> labels;
};

// The walk is a pure function of the index, so two calls with the same n give identical bars. Bar
// 0 closes at 38000 with high 38015, low 37980, volume 1 and label 09:00. The high is above and
// the low below the close at every bar, which keeps the ranges used by the stochastic from being
// zero.
Bars walk(size_t n) {
  Bars b;
  for (size_t i = 0; i < n; ++i) {
    const double c = 38000.0 + 200.0 * std::sin(static_cast<double>(i) / 7.0) +
                     static_cast<double>(i % 5) * 10.0;
    b.close.push_back(c);
    b.high.push_back(c + 15.0);
    b.low.push_back(c - 20.0);
    b.volume.push_back(static_cast<double>(1 + i % 3));
    // Counts minutes from midnight, starting at 09:00: bar 65 gives 605, hence 10:05. The hour
    // wraps at 24 but the date is fixed, so labels stay unique and ascending only while n is at
    // most 900; the longest walk here is 120.
    const unsigned minute = 9 * 60 + static_cast<unsigned>(i);
    char text[32];
    std::snprintf(text, sizeof text, "2024-11-06 %02u:%02u", minute / 60 % 24, minute % 60);
    b.labels.emplace_back(text);
  }
  return b;
}

// Minute bars are never passed, so "ir" has no input through this helper. With with_volumes false,
// "vwap" loses its input too.
std::vector<ComputedIndicator> compute(const std::vector<IndicatorCondition>& conditions,
                                       const Bars& b, bool with_volumes = true) {
  return compute_indicators(
      conditions, b.close, b.high, b.low, std::nullopt, b.labels,
      with_volumes ? std::optional<std::span<const double>>(b.volume) : std::nullopt);
}

// Returns the size when no bar has a value, which is one past the last index and so cannot be
// mistaken for a real bar.
size_t first_present(const IndicatorSeries& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i]) return i;
  }
  return s.size();
}

// An empty series passes as well, so callers that mean "full length but without values" also check
// the size.
bool all_absent(const IndicatorSeries& s) {
  return first_present(s) == s.size();
}

// Seven conditions, judged by position: a valid period, four that must fall back to the default of
// 25, a second period of zero, and a pair of periods that yields a second line.
TEST(ComputeIndicators, ParametersCountOnlyAsNonNegativeWholeNumbers) {
  const Bars b = walk(80);
  const auto out =
      compute({condition_of("rsi", {{"period1", json::Value(14)}}),
               condition_of("rsi", {{"period1", json::Value(14.0)}}),
               condition_of("rsi", {{"period1", json::Value(-3)}}),
               condition_of("rsi", {{"period1", json::Value("14")}}), condition_of("rsi"),
               condition_of("rsi", {{"period2", json::Value(0)}}),
               condition_of("sma", {{"period1", json::Value(5)}, {"period2", json::Value(10)}})},
              b);
  ASSERT_EQ(out.size(), 7u);
  // RSI over 14 bars needs 14 price changes, hence 15 closes, so its first value sits at index 14.
  EXPECT_EQ(first_present(out[0].values), 14u);
  EXPECT_EQ(out[0].values, ind::calc_rsi(b.close, 14));
  // 14.0, -3, the string "14" and no parameter at all each give the period 25. A fractional type
  // is refused even when its value is whole.
  for (size_t i = 1; i <= 4; ++i) EXPECT_EQ(out[i].values, ind::calc_rsi(b.close, 25)) << i;
  for (size_t i = 0; i <= 5; ++i) {
    EXPECT_FALSE(out[i].line2) << i;
    EXPECT_FALSE(out[i].cross_count) << i;
  }
  EXPECT_EQ(out[6].values, ind::calc_sma(b.close, 5));
  // Stops the test here if a slot is missing, because the lines below dereference both.
  ASSERT_TRUE(out[6].line2 && out[6].cross_count);
  EXPECT_EQ(*out[6].line2, ind::calc_sma(b.close, 10));
  EXPECT_EQ(*out[6].cross_count,
            ind::cross_counter::calc_cross_counter(out[6].values, *out[6].line2));
}

// Pins which kernel output lands in which slot, since evaluation words address the slots by number
// only. Conditions without params also pin the defaults, such as 25, 5 and 4 for the stochastic.
TEST(ComputeIndicators, EveryKindFillsItsSlots) {
  const Bars b = walk(120);
  const auto out = compute({condition_of("macd"), condition_of("stc"), condition_of("ema"),
                            condition_of("rci", {{"period1", json::Value(9)}}),
                            condition_of("vwap", {{"vwap_reset", json::Value("day_start")}}),
                            condition_of("pb_trend", {{"period1", json::Value(3)}}),
                            condition_of("RSI"), condition_of("")},
                           b);
  // MACD(25, 26) with signal 9: the line from 25, the signal from 33.
  const ComputedIndicator& macd = out[0];
  EXPECT_EQ(first_present(macd.values), 25u);
  ASSERT_TRUE(macd.line2 && macd.hist && macd.cross_count);
  EXPECT_EQ(first_present(*macd.line2), 33u);
  EXPECT_EQ(*macd.hist, ind::calc_macd(b.close, 25, 26, 9).histogram);
  EXPECT_FALSE(macd.line3);

  const ind::StochasticSeries stc = ind::calc_stochastic(b.high, b.low, b.close, 25, 5, 4);
  EXPECT_EQ(out[1].values, stc.k);
  EXPECT_EQ(out[1].line2, stc.d);
  EXPECT_EQ(out[1].line3, stc.slow_d);
  EXPECT_TRUE(out[1].cross_count);

  EXPECT_EQ(out[2].values, ind::calc_ema(b.close, 25));
  EXPECT_EQ(out[3].values, ind::calc_rci(b.close, 9));
  // The reset mode given in the params must reach the kernel, and so must the labels, from which
  // the kernel can tell where a day starts.
  EXPECT_EQ(out[4].values, ind::calc_vwap(b.high, b.low, b.close, b.volume,
                                          std::span<const std::string>(b.labels), "day_start"));
  EXPECT_FALSE(out[4].line2);

  const ind::PbTrendResult pb = ind::calc_pb_trend(b.high, b.low, 3);
  const ComputedIndicator& trend = out[5];
  EXPECT_EQ(trend.values, pb.trend);
  EXPECT_EQ(trend.line2, pb.peak_dir);
  EXPECT_EQ(trend.line3, pb.bottom_dir);
  EXPECT_EQ(trend.line4, pb.wave);
  EXPECT_EQ(trend.line5, pb.last_peak);
  EXPECT_EQ(trend.line6, pb.last_bottom);
  EXPECT_FALSE(trend.hist);
  // Guards the equalities above: two series without a single value would also compare equal.
  EXPECT_FALSE(all_absent(trend.values));

  // Kinds are matched exactly; an unknown one has an all-absent line 1 only.
  for (size_t i : {6u, 7u}) {
    // The length is checked apart from the absence because all_absent is also true for an empty
    // series.
    EXPECT_EQ(out[i].values.size(), 120u);
    EXPECT_TRUE(all_absent(out[i].values));
    EXPECT_FALSE(out[i].line2 || out[i].line3 || out[i].hist || out[i].line4 || out[i].cross_count);
  }
}

// Leaves out the volumes for "vwap" and the minute bars for "ir". Both must still return a series
// of full length, so that a bar index stays valid when a condition is judged on it.
TEST(ComputeIndicators, MissingInputsGiveAbsentSeriesOnWhichComparisonsHold) {
  const Bars b = walk(40);
  const auto out = compute({condition_of("vwap"), condition_of("ir")}, b, false);
  for (const ComputedIndicator& c : out) {
    ASSERT_EQ(c.values.size(), 40u);
    EXPECT_TRUE(all_absent(c.values));
    for (const char* word : {"above", "below", "above_value", "between_value", "cross_up"}) {
      EXPECT_TRUE(evaluate_single(word_side(word, std::nullopt), c, 20, b.close)) << word;
    }
    // A value cross is the exception: it needs a real value on both sides of the threshold.
    EXPECT_FALSE(evaluate_single(word_side("cross_up_value", std::nullopt), c, 20, b.close));
  }
}

TEST(ComputeIndicators, OpeningRangeOfEachDateFromItsEndMinute) {
  // 09:00 to 09:30 on two dates: 31 bars each form the range.
  std::vector<synthetic::OhlcBar> minutes;
  for (unsigned day : {5u, 6u}) {
    for (unsigned m = 0; m <= 31; ++m) {
      // The extremes sit on the two end minutes: the low at 09:00 (37895 on the 5th) and the high
      // at 09:30 (38505). Leaving out either end would change the result, since the other highs
      // reach at most 38129 and the other lows are 38000.
      const int64_t high = m == 30 ? 38'500 + day : 38'100 + m;
      const int64_t low = m == 0 ? 37'900 - day : 38'000;
      // Minute 31 carries a far higher high and lower low than the range. If 09:31 were counted,
      // the expected values would become 39000 and 37000.
      minutes.push_back(synthetic::make_bar({{2024, 11, day}, 9, m, 0}, 38'050,
                                            m == 31 ? 39'000 : high, m == 31 ? 37'000 : low,
                                            38'050));
    }
  }
  // The labels walk through the cases: before the first range is complete, at its end minute, the
  // next morning before 09:30 (still the range of the 5th), at 09:30 (now that of the 6th), the
  // following night (still the 6th), a later date with no minute bars, and text that is not a
  // time. The last two give no value.
  const std::vector<std::string> labels = {"2024-11-05 09:29",
                                           "2024-11-05 09:30",
                                           "2024-11-06 09:25",
                                           "2024-11-06 09:30",
                                           "2024-11-07 02:00",
                                           "2024-11-08 10:00",
                                           "bad"};
  // A flat price that equals none of the expected values, so a result taken from the price columns
  // instead of the minute bars would fail.
  const std::vector<double> prices(labels.size(), 38'000.0);
  IndicatorCondition ir = condition_of("ir");
  const auto out =
      compute_indicators(std::vector{ir}, prices, prices, prices,
                         std::span<const synthetic::OhlcBar>(minutes), labels, std::nullopt);
  ASSERT_TRUE(out[0].line2);
  const IndicatorSeries high = {kNone, 38'505.0, 38'505.0, 38'506.0, 38'506.0, kNone, kNone};
  const IndicatorSeries low = {kNone, 37'895.0, 37'895.0, 37'894.0, 37'894.0, kNone, kNone};
  EXPECT_EQ(out[0].values, high);
  EXPECT_EQ(*out[0].line2, low);
}

// Runs "vwap" with fixed-size labels and with strings. This kind is chosen because its kernel
// reads the labels, so a difference in how they are parsed would show in the values.
TEST(ComputeIndicators, MinuteLabelsGiveTheSameSeries) {
  namespace ct = zu225_vavivavu::platform::civil_time;
  const Bars b = walk(60);
  std::vector<ct::MinuteLabel> labels;
  for (const std::string& text : b.labels) {
    ct::MinuteLabel l;
    // The size goes into one byte and the text is copied without a bound, so the text must fit in
    // chars. These labels are 16 characters long.
    l.size = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), l.chars.begin());
    labels.push_back(l);
  }
  const std::vector conditions = {condition_of("vwap")};
  const auto a = compute(conditions, b);
  const auto c = compute_indicators(conditions, b.close, b.high, b.low, std::nullopt, labels,
                                    std::span<const double>(b.volume));
  EXPECT_EQ(a[0].values, c[0].values);
  // Without this, two results that are both absent throughout would pass as equal.
  EXPECT_FALSE(all_absent(c[0].values));
}

// The record compute_indicators gave before its columns, from the series
// kernels themselves.
ComputedIndicator series_record(const std::string& kind, uint64_t period, const Bars& b) {
  // At most one branch matches, and an unknown kind leaves the record empty. The period stands in
  // for period1 alone; the other arguments repeat the defaults: 5 and 4 for the stochastic, 26 and
  // 9 for MACD, "session" for the VWAP reset. A change to one of these defaults must be made here
  // too.
  ComputedIndicator c;
  if (kind == "sma") c.values = ind::calc_sma(b.close, period);
  if (kind == "ema") c.values = ind::calc_ema(b.close, period);
  if (kind == "rsi") c.values = ind::calc_rsi(b.close, period);
  if (kind == "rci") c.values = ind::calc_rci(b.close, period);
  if (kind == "vwap") {
    c.values = ind::calc_vwap(b.high, b.low, b.close, b.volume,
                              std::span<const std::string>(b.labels), "session");
  }
  if (kind == "stc") {
    ind::StochasticSeries s = ind::calc_stochastic(b.high, b.low, b.close, period, 5, 4);
    c.values = std::move(s.k);
    c.line2 = std::move(s.d);
    c.line3 = std::move(s.slow_d);
  }
  if (kind == "macd") {
    ind::MacdSeries m = ind::calc_macd(b.close, period, 26, 9);
    c.values = std::move(m.macd);
    c.line2 = std::move(m.signal);
    c.hist = std::move(m.histogram);
  }
  if (kind == "pb_trend") {
    ind::PbTrendResult pb = ind::calc_pb_trend(b.high, b.low, period);
    c.values = std::move(pb.trend);
    c.line2 = std::move(pb.peak_dir);
    c.line3 = std::move(pb.bottom_dir);
    c.line4 = std::move(pb.wave);
    c.line5 = std::move(pb.last_peak);
    c.line6 = std::move(pb.last_bottom);
  }
  if (c.line2) c.cross_count = ind::cross_counter::calc_cross_counter(c.values, *c.line2);
  return c;
}

// Equal bit for bit, NaN included, absences at the same bars.
bool same_bits(const std::optional<IndicatorSeries>& a, const std::optional<IndicatorSeries>& b) {
  // A missing line and a line of absent bars are different results, so presence is compared before
  // any content. After this check one test of a covers both.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    const std::optional<double>& x = (*a)[i];
    const std::optional<double>& y = (*b)[i];
    if (x.has_value() != y.has_value()) return false;
    // Comparing bits instead of values makes equal NaNs match, which == would never do, and keeps
    // 0.0 apart from -0.0.
    if (x && std::bit_cast<uint64_t>(*x) != std::bit_cast<uint64_t>(*y)) return false;
  }
  return true;
}

// Compares the two ways of storing a line: a column holds plain doubles with a marker for absence,
// a series holds optionals. A failed ASSERT leaves only this helper, so the calling test goes on
// with its next line.
void expect_column(const std::optional<ind::IndicatorColumn>& column,
                   const std::optional<IndicatorSeries>& series, const std::string& what) {
  ASSERT_EQ(column.has_value(), series.has_value()) << what;
  if (!column) return;
  ASSERT_EQ(column->size(), series->size()) << what;
  for (size_t i = 0; i < column->size(); ++i) {
    const std::optional<double>& want = (*series)[i];
    if (want) {
      EXPECT_EQ(std::bit_cast<uint64_t>((*column)[i]), std::bit_cast<uint64_t>(*want))
          << what << " bar " << i;
    } else {
      // The marker is tested through is_absent and not by value, so this check does not depend on
      // how absence is encoded.
      EXPECT_TRUE(ind::is_absent((*column)[i])) << what << " bar " << i;
    }
  }
}

// Runs 6 inputs by 8 kinds by 3 periods, 144 combinations, through both entry points and holds
// each against series_record. The inputs aim at the edges: no bars, fewer bars than the period,
// and NaN before or amid good values.
TEST(ComputeIndicators, RecordsOfTheColumnsAreTheKernelsSeries) {
  // Only close and high are NaN at the first three bars; low keeps its numbers, so kernels that
  // read several columns meet bars that are partly valid.
  Bars nan_head = walk(70);
  for (size_t i = 0; i < 3; ++i) {
    nan_head.close[i] = std::nan("");
    nan_head.high[i] = std::nan("");
  }
  Bars nan_inside = walk(70);
  // The two NaNs lie on neighbouring bars and in different columns. A kernel that reads only
  // closes is disturbed at bar 40 alone, one that reads lows at bar 41.
  nan_inside.close[40] = std::nan("");
  nan_inside.low[41] = std::nan("");
  const struct {
    const char* name;
    Bars bars;
  } inputs[] = {{"empty", walk(0)},          {"one bar", walk(1)},
                {"shorter than periods", walk(4)}, {"long", walk(70)},
                {"NaN head", nan_head},      {"NaN inside", nan_inside}};
  const char* kinds[] = {"sma", "ema", "rsi", "rci", "stc", "macd", "vwap", "pb_trend"};
  for (const auto& input : inputs) {
    for (const char* kind : kinds) {
      // With the input of 4 bars, periods 1 and 3 can still be filled while 25 cannot. "vwap" does
      // not use the period, so its three runs expect the same series.
      for (const uint64_t period : {1u, 3u, 25u}) {
        // The failure text names input, kind and period, since one assertion serves all the
        // combinations.
        const std::string what =
            std::string(input.name) + " " + kind + " period " + std::to_string(period);
        const std::vector conditions = {condition_of(kind, {{"period1", json::Value(period)}})};
        const ComputedIndicator want = series_record(kind, period, input.bars);
        const std::vector<ComputedIndicator> got = compute(conditions, input.bars);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(same_bits(got[0].values, want.values)) << what << " values";
        EXPECT_TRUE(same_bits(got[0].line2, want.line2)) << what << " line2";
        EXPECT_TRUE(same_bits(got[0].line3, want.line3)) << what << " line3";
        EXPECT_TRUE(same_bits(got[0].hist, want.hist)) << what << " hist";
        EXPECT_TRUE(same_bits(got[0].line4, want.line4)) << what << " line4";
        EXPECT_TRUE(same_bits(got[0].line5, want.line5)) << what << " line5";
        EXPECT_TRUE(same_bits(got[0].line6, want.line6)) << what << " line6";
        EXPECT_EQ(got[0].cross_count, want.cross_count) << what;

        const std::vector<ind::filter::IndicatorColumns> columns =
            ind::filter::compute_indicator_columns(conditions, input.bars.close, input.bars.high,
                                                   input.bars.low, std::nullopt,
                                                   input.bars.labels,
                                                   std::span<const double>(input.bars.volume));
        ASSERT_EQ(columns.size(), 1u);
        expect_column(columns[0].values, want.values, what + " line 1");
        expect_column(columns[0].line2, want.line2, what + " line 2");
        expect_column(columns[0].line3, want.line3, what + " line 3");
        expect_column(columns[0].hist, want.hist, what + " hist");
        expect_column(columns[0].line6, want.line6, what + " line 6");
        ASSERT_EQ(columns[0].cross_count.has_value(), want.cross_count.has_value()) << what;
        // Kinds without a second line have no counts to compare, and going on would dereference an
        // empty optional.
        if (!want.cross_count) continue;
        ASSERT_EQ(columns[0].cross_count->size(), want.cross_count->size()) << what;
        for (size_t i = 0; i < want.cross_count->size(); ++i) {
          // The count column stores plain integers, so a bar without a count must hold
          // kNoCrossCount.
          EXPECT_EQ((*columns[0].cross_count)[i],
                    (*want.cross_count)[i].value_or(ind::filter::kNoCrossCount))
              << what << " bar " << i;
        }
      }
    }
  }
}

// One judged bar of a hand-made indicator.
ComputedIndicator lines(IndicatorSeries l1, std::optional<IndicatorSeries> l2 = std::nullopt,
                        std::optional<IndicatorSeries> l3 = std::nullopt,
                        std::optional<IndicatorSeries> l4 = std::nullopt) {
  ComputedIndicator c;
  c.values = std::move(l1);
  c.line2 = std::move(l2);
  c.line3 = std::move(l3);
  c.line4 = std::move(l4);
  if (c.line2) c.cross_count = ind::cross_counter::calc_cross_counter(c.values, *c.line2);
  return c;
}

std::optional<ind::IndicatorColumn> column_of(const std::optional<IndicatorSeries>& s) {
  if (!s) return std::nullopt;
  // Starts with every bar marked absent, so the loop only has to write the values that exist.
  ind::IndicatorColumn c(s->size(), ind::kAbsent);
  for (size_t i = 0; i < s->size(); ++i) {
    if ((*s)[i]) c[i] = *(*s)[i];
  }
  return c;
}

// The same lines as columns.
ind::filter::IndicatorColumns columns_of(const ComputedIndicator& r) {
  ind::filter::IndicatorColumns c;
  c.values = *column_of(r.values);
  c.line2 = column_of(r.line2);
  c.line3 = column_of(r.line3);
  c.hist = column_of(r.hist);
  c.line4 = column_of(r.line4);
  c.line5 = column_of(r.line5);
  c.line6 = column_of(r.line6);
  if (r.cross_count) {
    // Emplaced before the loop so that the counts are present even when they are empty, as they
    // are in the record.
    std::vector<int32_t>& counts = c.cross_count.emplace();
    for (const std::optional<int32_t>& k : *r.cross_count) {
      counts.push_back(k.value_or(ind::filter::kNoCrossCount));
    }
  }
  return c;
}

// The record's judgement, which the columns of the same lines must repeat.
bool judge(std::string_view word, const ComputedIndicator& c, size_t idx,
           const std::vector<double>& prices, std::optional<double> threshold = std::nullopt,
           std::optional<uint64_t> lookback = std::nullopt,
           std::optional<uint32_t> from = std::nullopt,
           std::optional<uint32_t> within = std::nullopt) {
  // Puts the same word, options and bar to both overloads. A disagreement is reported here, with
  // the word and the bar, and the caller checks just the returned answer, so each expectation in
  // the tests below covers both forms.
  const bool on_record =
      evaluate_single(word_side(word, threshold, lookback, from, within), c, idx, prices);
  const bool on_columns = evaluate_single(word_side(word, threshold, lookback, from, within),
                                          columns_of(c), idx, prices);
  EXPECT_EQ(on_columns, on_record) << word << " at " << idx;
  return on_record;
}

// Each row judges bar 1 at a price of 100. Rows without a threshold pin the default that belongs
// to the word.
TEST(EvaluateSingle, ComparisonsDefaultsAndMissingValues) {
  struct Case {
    const char* word;
    std::optional<double> l1, l2, l3, l4;
    std::optional<double> threshold;
    bool expected;
  };
  const double p = 100.0;  // the price at the judged bar
  const Case cases[] = {
      {"above", 99, {}, {}, {}, {}, true},
      {"above", 100, {}, {}, {}, {}, false},
      {"above", kNone, {}, {}, {}, {}, true},
      {"below", 101, {}, {}, {}, {}, true},
      {"below", 100, {}, {}, {}, {}, false},
      {"above_line2", 0, 99, {}, {}, {}, true},
      {"above_line2", 0, 101, {}, {}, {}, false},
      {"above_line2", 0, kNone, {}, {}, {}, true},
      {"below_line2", 0, 101, {}, {}, {}, true},
      {"above_value", 50.5, {}, {}, {}, {}, true},
      {"above_value", 50, {}, {}, {}, {}, false},
      {"above_value", 31, {}, {}, {}, 30, true},
      {"below_value", 49.5, {}, {}, {}, {}, true},
      {"below_value", 50, {}, {}, {}, {}, false},
      {"between_value", 0.5, {}, {}, {}, {}, true},
      {"between_value", -0.51, {}, {}, {}, {}, false},
      {"between_value", 2, {}, {}, {}, -2, true},
      {"between_value", -2, {}, {}, {}, -2, true},
      {"between_value", 2.5, {}, {}, {}, -2, false},
      {"line1_above_line2", 2, 1, {}, {}, {}, true},
      {"line1_above_line2", 1, 1, {}, {}, {}, false},
      {"line1_below_line2", 1, 2, {}, {}, {}, true},
      {"line1_above_line3", 2, {}, 1, {}, {}, true},
      {"line1_below_line3", 2, {}, 1, {}, {}, false},
      {"line1_below_line3", 2, {}, kNone, {}, {}, true},
      {"line2_above_line3", 0, 2, 1, {}, {}, true},
      {"line2_below_line3", 0, 2, 1, {}, {}, false},
      {"line2_above_value", 0, 51, {}, {}, {}, true},
      {"line2_below_value", 0, 51, {}, {}, {}, false},
      {"line3_above_value", 0, {}, 0.6, {}, {}, true},
      {"line3_above_value", 0, {}, 0.5, {}, {}, false},
      {"line3_below_value", 0, {}, -0.5, {}, {}, false},
      {"line3_below_value", 0, {}, -0.6, {}, {}, true},
      {"line4_above_value", 0, {}, {}, 1, {}, true},
      {"line4_below_value", 0, {}, {}, -0.5, {}, false},
      {"line4_below_value", 0, {}, {}, kNone, {}, true},
      {"uptrend_effective", 0.5, {}, {}, {}, {}, true},
      {"uptrend_effective", 0.25, {}, {}, {}, {}, false},
      {"downtrend_effective", -0.5, {}, {}, {}, {}, true},
      {"effective_up_only", 0.5, {}, {}, {}, {}, true},
      {"effective_up_only", 1, {}, {}, {}, {}, false},
      {"effective_up_only", 0.75, {}, {}, {}, {}, false},
      {"effective_down_only", -0.5, {}, {}, {}, {}, true},
      {"effective_down_only", -1, {}, {}, {}, {}, false},
      {"effective_down_only", kNone, {}, {}, {}, {}, true},
      {"no_such_word", -1, {}, {}, {}, {}, true},
      {"", -1, {}, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    // Puts the value under test at bar 1 behind a plain 0.0.
    const auto series = [](std::optional<double> v) { return IndicatorSeries{0.0, v}; };
    ComputedIndicator computed = lines(series(c.l1));
    // Set after lines has run, so no cross count exists. Each line is present here even where its
    // value is missing; the loop after the table covers lines that are not there at all.
    computed.line2 = series(c.l2);
    computed.line3 = series(c.l3);
    computed.line4 = series(c.l4);
    EXPECT_EQ(judge(c.word, computed, 1, {p, p}, c.threshold), c.expected)
        << c.word << " l1=" << c.l1.value_or(NAN);
  }
  // A line the indicator does not have counts as missing.
  const ComputedIndicator bare = lines({0.0, 1.0});
  for (const char* word : {"above_line2", "line1_below_line2", "line2_above_line3",
                           "line3_above_value", "line4_below_value"}) {
    EXPECT_TRUE(judge(word, bare, 1, {p, p})) << word;
  }
}

// The price is flat, so each cross comes from the movement of the lines alone. Bar 1 is judged
// against bar 0, and the value at bar 2 plays no part.
TEST(EvaluateSingle, CrossesAtTheirEdges) {
  const std::vector<double> price = {100, 100, 100};
  // Price crosses: the line above the price, then the price at or above it.
  EXPECT_TRUE(judge("cross_up", lines({101, 100, 0}), 1, price));
  // The line must start strictly above the price, so starting level at 100 is no cross. Arriving
  // level does count, as the case before shows.
  EXPECT_FALSE(judge("cross_up", lines({100, 100, 0}), 1, price));
  EXPECT_FALSE(judge("cross_up", lines({101, 100.5, 0}), 1, price));
  EXPECT_TRUE(judge("cross_down", lines({99, 100, 0}), 1, price));
  EXPECT_TRUE(judge("cross_up_line2", lines({0, 0, 0}, IndicatorSeries{101, 99, 0}), 1, price));
  EXPECT_FALSE(judge("cross_down_line2", lines({0, 0, 0}, IndicatorSeries{101, 99, 0}), 1, price));
  EXPECT_TRUE(judge("cross_up_line2", lines({0, 0, 0}), 1, price));  // no line 2: holds
  // Line crosses.
  const ComputedIndicator crossing =
      lines({1, 2, 0}, IndicatorSeries{2, 2, 0}, IndicatorSeries{3, 1, 0});
  EXPECT_TRUE(judge("line1_cross_up_line2", crossing, 1, price));
  EXPECT_FALSE(judge("line1_cross_down_line2", crossing, 1, price));
  EXPECT_TRUE(judge("line1_cross_up_line3", crossing, 1, price));
  EXPECT_TRUE(judge("line2_cross_up_line3", crossing, 1, price));
  EXPECT_TRUE(judge("line2_cross_down_line3",
                    lines({0, 0, 0}, IndicatorSeries{3, 1, 0}, IndicatorSeries{2, 2, 0}), 1,
                    price));
  EXPECT_TRUE(judge("line1_cross_down_line3", lines({0, 0, 0}), 1, price));  // no line 3
  // Value crosses: through the threshold (default 50), never over a gap.
  EXPECT_TRUE(judge("cross_up_value", lines({50, 50.1, 0}), 1, price));
  EXPECT_FALSE(judge("cross_up_value", lines({50.1, 51, 0}), 1, price));
  EXPECT_TRUE(judge("cross_down_value", lines({31, 29, 0}), 1, price, 30.0));
  // A fall to 29 from a missing value could have begun on either side of 30, so it is no cross.
  EXPECT_FALSE(judge("cross_down_value", lines({kNone, 29, 0}), 1, price, 30.0));

  // Bar 0 is never a cross, except for the wave line's crosses.
  const ComputedIndicator any = lines({kNone, kNone, kNone});
  for (const char* word : {"cross_up", "cross_down", "cross_up_line2", "line1_cross_up_line2",
                           "cross_up_value", "cross_down_value"}) {
    EXPECT_FALSE(judge(word, any, 0, price)) << word;
  }
  EXPECT_TRUE(judge("line4_cross_up_value", any, 0, price));
  EXPECT_TRUE(judge("line4_cross_down_value", any, 0, price));
}

TEST(EvaluateSingle, WaveLineCrossesLookAtTheBarOnly) {
  struct Case {
    const char* word;
    std::optional<double> before, now;
    bool expected;
  };
  // An upward row holds when the judged bar is 1 and the bar before is not; a downward row does
  // the same with -1. A missing value counts as fitting on either bar, so missing then 1 holds,
  // while missing then -1 fails as an upward cross.
  const Case cases[] = {
      {"line4_cross_up_value", -1, 1, true},       {"line4_cross_up_value", 1, 1, false},
      {"line4_cross_up_value", 0.5, 1, true},      {"line4_cross_up_value", -1, 0.5, false},
      {"line4_cross_up_value", -1, kNone, true},   {"line4_cross_up_value", kNone, 1, true},
      {"line4_cross_up_value", kNone, -1, false},  {"line4_cross_up_value", kNone, kNone, true},
      {"line4_cross_down_value", 1, -1, true},     {"line4_cross_down_value", -1, -1, false},
      {"line4_cross_down_value", kNone, -1, true}, {"line4_cross_down_value", kNone, 1, false},
  };
  const std::vector<double> price = {0, 0, 0};
  for (const Case& c : cases) {
    const ComputedIndicator computed =
        lines({0, 0, 0}, {}, {}, IndicatorSeries{-1, c.before, c.now});
    // A look-back reaching the cross at bar 0..1 does not matter.
    EXPECT_EQ(judge(c.word, computed, 2, price, std::nullopt, 2), c.expected)
        << c.word << " " << c.before.value_or(NAN) << " " << c.now.value_or(NAN);
  }
  EXPECT_TRUE(judge("line4_cross_up_value", lines({0, 0}), 1, {0, 0}));  // no wave line
}

// A look-back of n widens the check from the judged bar to the n bars before it as well, and one
// cross within that window is enough.
TEST(EvaluateSingle, LookBackWindow) {
  const std::vector<double> price = {100, 100, 100, 100, 100};
  // A cross at bar 1 counts from bar 4 with a look-back of 3, not of 2.
  const ComputedIndicator crossed = lines({101, 99, 99, 99, 99});
  EXPECT_FALSE(judge("cross_up", crossed, 4, price));
  EXPECT_FALSE(judge("cross_up", crossed, 4, price, std::nullopt, 2));
  EXPECT_TRUE(judge("cross_up", crossed, 4, price, std::nullopt, 3));
  // The look-back is far longer than the history. The window has to be cut off at the start, since
  // bar 4 minus 1,000,000 would wrap around in unsigned arithmetic.
  EXPECT_TRUE(judge("cross_up", crossed, 4, price, std::nullopt, 1'000'000));
  // At bar 2 with a look-back of 3 the window is bars 0..2; bar 0 never
  // counts, and a missing line-1 value at bar 1 makes a price cross hold
  // but not a value cross.
  EXPECT_FALSE(judge("cross_up", lines({101, 101, 101}), 2, price, std::nullopt, 3));
  // Bar 1 is the gap. For a value cross it spoils both steps, 40 to missing and missing to 60,
  // even though the line does end above 50.
  const ComputedIndicator gap = lines({40, kNone, 60});
  EXPECT_TRUE(judge("cross_up", gap, 2, price, std::nullopt, 3));
  EXPECT_FALSE(judge("cross_up_value", gap, 2, price, std::nullopt, 3));
  // The cross through 50 lies at bar 1, from 40 to 60. With the look-back it is found; without it
  // only the step from 60 to 70 is seen, which is above 50 all along.
  EXPECT_TRUE(judge("cross_up_value", lines({40, 60, 70}), 2, price, std::nullopt, 3));
  EXPECT_FALSE(judge("cross_up_value", lines({40, 60, 70}), 2, price));

  // Bar 5 with a look-back of 2 must ask about bars 3, 4 and 5, in that order. The predicate keeps
  // answering false, so the search cannot stop early and all three calls are counted.
  int calls = 0;
  EXPECT_FALSE(ind::filter::check_cross_with_lookback(5, 2, [&](size_t k) {
    EXPECT_EQ(k, static_cast<size_t>(3 + calls));
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(
      ind::filter::check_cross_with_lookback(5, std::nullopt, [](size_t k) { return k == 5; }));
}

TEST(EvaluateSingle, CrossAgeGate) {
  // Line 1 above line 2 for the last 7 bars.
  IndicatorSeries l1(8, 2.0), l2(8, 1.0);
  l1[0] = 0.0;
  const ComputedIndicator c = lines(l1, l2);
  ASSERT_EQ((*c.cross_count)[7], 7);
  const std::vector<double> price(8, 3.0);
  const auto gated = [&](const char* word, std::optional<uint32_t> from,
                         std::optional<uint32_t> within) {
    return judge(word, c, 7, price, 1.5, std::nullopt, from, within);
  };
  EXPECT_TRUE(gated("above", std::nullopt, std::nullopt));
  EXPECT_FALSE(gated("above", std::nullopt, 5));
  EXPECT_TRUE(gated("above", std::nullopt, 7));
  EXPECT_TRUE(gated("above", 7, std::nullopt));
  EXPECT_FALSE(gated("above", 8, std::nullopt));
  // The side alone rejects a "down" word while line 1 is above line 2.
  EXPECT_FALSE(gated("below", 1, 100));
  EXPECT_FALSE(gated("cross_down_value", 1, 100));
  EXPECT_TRUE(gated("line1_above_line2", 1, 100));
  EXPECT_TRUE(gated("no_word_above_here", 1, 100));  // unknown words have a side too
  // An unknown word holds when it is not gated, so this false can only come from the gate reading
  // "below" in the word.
  EXPECT_FALSE(gated("no_word_below_here", 1, 100));
  // A word without a side is gated by the age only.
  EXPECT_TRUE(judge("between_value", c, 7, price, 5.0, std::nullopt, 1, 7));
  EXPECT_FALSE(judge("between_value", c, 7, price, 5.0, std::nullopt, 1, 6));
  // Without the gate's inputs nothing is rejected by it.
  EXPECT_TRUE(
      judge("below", lines(l1), 7, {0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt, 1, 5));
  IndicatorSeries gap = l1;
  gap[7].reset();
  EXPECT_TRUE(judge("below", lines(gap, l2), 7, price, std::nullopt, std::nullopt, 1, 5));
}

// Follows one condition through its changes, so order matters: each block relies on the fields set
// or cleared before it.
TEST(EvaluateConditionAt, SideChoosesWordThresholdAndPrices) {
  const auto side = [](const IndicatorCondition& cond, bool buy) {
    return zu225_vavivavu::models::indicator_condition::compile_side(
        cond, buy, zu225_vavivavu::models::indicator_condition::Defaults::Backtest);
  };
  IndicatorCondition c = condition_of("rsi");
  c.condition = "above_value";
  c.threshold = 30.0;
  c.threshold2 = 70.0;
  c.direction_aware = true;
  // The value 50 lies between the two thresholds, so the buy side (above 30) and the mirrored sell
  // side (below 70) both hold.
  const ComputedIndicator computed = lines({50, 50});
  const std::vector<double> closes = {0, 0}, highs = {0, 0}, lows = {0, 0};
  EXPECT_EQ(ind::filter::condition_word(c, false), "below_value");
  EXPECT_EQ(side(c, false).threshold, 70.0);
  EXPECT_TRUE(ind::filter::evaluate_condition_at(
      side(c, true), computed, 1,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{highs, lows, {}, closes}));
  EXPECT_TRUE(ind::filter::evaluate_condition_at(
      side(c, false), computed, 1,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{highs, lows, {}, closes}));
  // Without direction awareness the sell side keeps the word "above_value", yet still uses
  // threshold2. 50 is not above 70, so it fails; with the buy threshold of 30 it would have held.
  c.direction_aware = false;
  EXPECT_EQ(ind::filter::condition_word(c, false), "above_value");
  EXPECT_FALSE(ind::filter::evaluate_condition_at(
      side(c, false), computed, 1,
      zu225_vavivavu::engine::indicators::filter::PriceColumns{highs, lows, {}, closes}));
  // A sell word that is set explicitly is taken as it stands, without mirroring.
  c.sell_condition = "line2_below_value";
  EXPECT_EQ(ind::filter::condition_word(c, false), "line2_below_value");
  // The sell side falls back to the common threshold once threshold2 is gone.
  c.threshold2.reset();
  EXPECT_EQ(side(c, false).threshold, 30.0);

  // "ir" compares with the highs or the lows.
  IndicatorCondition ir = condition_of("ir");
  // Returns the address of the chosen column. The three columns hold equal numbers, so only the
  // address tells them apart, which also requires side_prices to return a view and not a copy.
  const auto prices = [&](const IndicatorCondition& cond, bool buy) {
    return ind::filter::side_prices(side(cond, buy),
                                    ind::filter::PriceColumns{highs, lows, {}, closes})
        .data();
  };
  EXPECT_EQ(prices(c, true), closes.data());
  EXPECT_EQ(prices(ir, true), highs.data());
  EXPECT_EQ(prices(ir, false), lows.data());
  ir.params = json::Value(json::Object{{"price_source", json::Value("low")},
                                       {"sell_price_source", json::Value("high")}});
  EXPECT_EQ(prices(ir, true), lows.data());
  // sell_price_source has no effect yet, since the condition has no sell word of its own. Once
  // sell_condition is set below, the same params send the sell side to the highs.
  EXPECT_EQ(prices(ir, false), lows.data());
  ir.sell_condition = "below";
  EXPECT_EQ(prices(ir, false), highs.data());
  ir.params = json::Value(json::Object{{"sell_price_source", json::Value("close")}});
  // "close" is not taken up as a source for "ir": the sell side gets the lows, the column it also
  // has without any params.
  EXPECT_EQ(prices(ir, false), lows.data());
}

// Each pair is checked in both directions, so inverting a listed word twice gives it back. A new
// mirrored word needs one row here.
TEST(InvertCondition, SwapsEveryPairBothWays) {
  const std::pair<const char*, const char*> pairs[] = {
      {"above", "below"},
      {"cross_up", "cross_down"},
      {"above_line2", "below_line2"},
      {"above_value", "below_value"},
      {"cross_up_line2", "cross_down_line2"},
      {"cross_up_value", "cross_down_value"},
      {"line1_above_line2", "line1_below_line2"},
      {"line1_above_line3", "line1_below_line3"},
      {"line2_above_line3", "line2_below_line3"},
      {"line2_above_value", "line2_below_value"},
      {"line3_above_value", "line3_below_value"},
      {"line4_above_value", "line4_below_value"},
      {"uptrend_effective", "downtrend_effective"},
      {"effective_up_only", "effective_down_only"},
      {"line1_cross_up_line2", "line1_cross_down_line2"},
      {"line1_cross_up_line3", "line1_cross_down_line3"},
      {"line2_cross_up_line3", "line2_cross_down_line3"},
      {"line4_cross_up_value", "line4_cross_down_value"},
  };
  for (const auto& [buy, sell] : pairs) {
    EXPECT_EQ(invert_condition(buy), sell);
    EXPECT_EQ(invert_condition(sell), buy);
  }
}

TEST(InvertCondition, WordsWithoutMirrorComeBackUnchanged) {
  // Matching is exact: no case folding, no trimming, no partial words.
  for (const char* word : {"between_value", "uptrend", "", "ABOVE", "above ", "cross", "abov",
                           "line3_cross_up_value", "日本語"}) {
    EXPECT_EQ(invert_condition(word), word);
  }
}

// Builds a context with one provider of each kind and reads it back; no condition is evaluated.
// std::get throws when the other alternative is held, so a mixed-up provider fails the test.
TEST(MtfFilterCtx, ProvidersHoldEitherSeriesOrEvents) {
  namespace ind = zu225_vavivavu::engine::indicators;
  // The times have 12 digits and so need a 64-bit integer. The computed values are filled in
  // separately and must match the times one for one; here the first time has no value.
  ind::mtf_filter::MtfValueProvider series{
      ind::mtf_filter::MtfValueProvider::Series{.times = {202401040845, 202401040945}}};
  std::get<ind::mtf_filter::MtfValueProvider::Series>(series.data).computed.values = {std::nullopt,
                                                                                      51.5};
  ind::mtf_filter::MtfValueProvider events{
      ind::mtf_filter::MtfValueProvider::Events{{{"2024-01-04 09:12"}}}};
  // The providers are copied into the context, in this order: index 0 is the series and index 1
  // the events.
  ind::mtf_filter::MtfFilterCtx ctx{
      {ind::mtf_filter::MtfTimeframeData{.providers = {series, events}, .timeframe = 60}}};
  ASSERT_EQ(ctx.timeframes.size(), 1u);
  EXPECT_EQ(ctx.timeframes[0].timeframe, 60u);
  const auto& first =
      std::get<ind::mtf_filter::MtfValueProvider::Series>(ctx.timeframes[0].providers[0].data);
  EXPECT_EQ(first.times.back(), 202401040945);
  EXPECT_FALSE(first.computed.line2.has_value());
  EXPECT_EQ(std::get<ind::mtf_filter::MtfValueProvider::Events>(ctx.timeframes[0].providers[1].data)
                .events[0]
                .datetime,
            "2024-01-04 09:12");
}

}  // namespace
