/*
 * Checks how indicator series are described by keys, priced, computed and read back one value per
 * day. A `SeriesKey` joins an indicator with its parameters and, where needed, a timeframe and
 * read point; `prepare_series_into` takes a set of keys, refuses too many or too costly ones, and
 * stores the lines of each key in a `SeriesTable`. Bar-based lines are read at each day's anchor,
 * the opening-range lines use a window of Japan time, and the average ranges use the day rows
 * alone. Expected values are worked by hand or come from calling the engine's indicator functions
 * directly.
 */
#include "zu225_vavivavu/models/day_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace ind = zu225_vavivavu::engine::indicators;
namespace json = zu225_vavivavu::platform::json;
namespace sb = zu225_vavivavu::testing::synthetic_bars;
namespace dc = zu225_vavivavu::models::day_columns;
using namespace zu225_vavivavu::models::day_series;
using ct::Date;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A bar at a Japan time.
OhlcBar bar(Date d, uint32_t h, uint32_t m, int64_t high, int64_t low, int64_t close) {
  // The close also fills the first price, since no test here depends on a separate open.
  return sb::make_bar(DateTime{d, h, m, 0}, close, high, low, close);
}

// Bars and anchors are compared in UTC. Japan is nine hours ahead, so 8:59 on 3 March becomes
// 23:59 on 2 March.
DateTime utc_of_jst(Date d, uint32_t h, uint32_t m) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(DateTime{d, h, m, 0}));
}

// Parameters are kept as given, without defaults filled in. The timeframe and read point are set
// only where the indicator needs one, so `key(Indicator::Ir)` has neither despite the default of
// 1; passing nullopt for an indicator that does need one makes the faulty key used to provoke an
// error.
SeriesKey key(Indicator indicator, Params params = {}, std::optional<uint32_t> tf = 1) {
  SeriesKey k;
  k.indicator = indicator;
  k.params = std::move(params);
  if (needs_timeframe(indicator)) {
    k.tf = tf;
    k.at = ReadAt::DayClose;
  }
  return k;
}

std::vector<DayFeatureRow> rows_of_dates(const std::vector<std::string>& dates) {
  std::vector<DayFeatureRow> rows(dates.size());
  for (size_t i = 0; i < dates.size(); ++i) rows[i].date = dates[i];
  return rows;
}

// Day rows, their dates and anchors over one bar list that serves as the
// 1-minute bars and as timeframe 1.
struct Fixture {
  std::vector<OhlcBar> bars;
  std::vector<std::string> dates;
  std::vector<std::optional<DateTime>> anchors;
  std::vector<DayFeatureRow> rows;

  // Keeps dates, anchors and rows the same length, so one index means one day in all three. The
  // rows are rebuilt on each call, so any other field set on them earlier is lost.
  void day(const std::string& date, std::optional<DateTime> anchor) {
    dates.push_back(date);
    anchors.push_back(anchor);
    rows = rows_of_dates(dates);
  }
  // The entries of by_timeframe are views of `bars`, so the fixture must outlive the result and
  // its bars must not change while it is in use.
  SeriesInputs inputs() const {
    SeriesInputs in;
    in.bars_1m = bars;
    in.dates = dates;
    in.anchors = anchors;
    in.by_timeframe[1] = bars;
    return in;
  }
};

TEST(DaySeriesCheck, Messages) {
  // Limits are inclusive, and rules between two parameters see the defaults: fast 30 alone fails
  // against the default slow of 26. The start and end of Ir are minutes of the day, so its default
  // end of 570 is 9:30.
  const struct {
    Indicator indicator;
    Params params;
    std::string message;  // empty: passes
  } cases[] = {
      {Indicator::Sma, {{"period", 1}}, "本数 は 2 〜 400 の間です（渡されたのは 1）"},
      {Indicator::Sma, {{"period", 400}}, ""},
      {Indicator::Sma, {{"periods", 25}}, "知らないパラメータです: periods"},
      {Indicator::Sma, {}, ""},
      {Indicator::Rci, {{"period", 201}}, "本数 は 2 〜 200 の間です（渡されたのは 201）"},
      {Indicator::Macd, {{"fast", 30}}, "短期は長期より小さくしてください（fast 30 / slow 26）"},
      {Indicator::Macd,
       {{"fast", 26}, {"slow", 26}},
       "短期は長期より小さくしてください（fast 26 / slow 26）"},
      {Indicator::Macd, {{"fast", 25}}, ""},
      // Parameters are judged in name order: fast before signal.
      {Indicator::Macd,
       {{"signal", 401}, {"fast", 1}},
       "短期 は 2 〜 400 の間です（渡されたのは 1）"},
      {Indicator::Stc, {{"slowing", 1}}, ""},
      {Indicator::Stc, {{"slowing", 0}}, "平滑 は 1 〜 50 の間です（渡されたのは 0）"},
      {Indicator::Ir, {{"start", 600}, {"end", 600}}, ""},
      {Indicator::Ir,
       {{"start", 600}},
       "開始は終了より後にしないでください（start 600 / end 570）"},
      {Indicator::Ir, {{"end", 946}}, "終了 は 525 〜 945 の間です（渡されたのは 946）"},
      {Indicator::AvgDayRange, {{"period", 201}}, "日数 は 2 〜 200 の間です（渡されたのは 201）"},
      {Indicator::HlBand, {{"pb_length", 7}}, "知らないパラメータです: pb_length"},
      {Indicator::PbTrend, {{"pb_length", 100}}, ""},
  };
  for (const auto& c : cases) {
    const Result<void> r = check(c.indicator, c.params);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << dc::indicator_name(c.indicator) << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(DaySeriesParams, FilledAndParam) {
  EXPECT_EQ(filled(Indicator::Sma, {}), (Params{{"period", 25}}));
  // A name the indicator does not know is dropped here, whereas `check` refuses it.
  EXPECT_EQ(filled(Indicator::Sma, {{"period", 30}, {"length", 5}}), (Params{{"period", 30}}));
  EXPECT_EQ(filled(Indicator::Macd, {{"slow", 40}}),
            (Params{{"fast", 12}, {"signal", 9}, {"slow", 40}}));
  EXPECT_EQ(filled(Indicator::Ir, {}), (Params{{"end", 570}, {"start", 540}}));
  // A value that was given wins; one that was not is read from the defaults, without the caller
  // filling them in first.
  EXPECT_EQ(param(Indicator::Stc, {{"d", 7}}, "d"), 7u);
  EXPECT_EQ(param(Indicator::Stc, {{"d", 7}}, "slowing"), 4u);
  ASSERT_EQ(param_specs(Indicator::Ir).size(), 2u);
  EXPECT_TRUE(param_specs(Indicator::Ir)[0].time_of_day);
  EXPECT_FALSE(param_specs(Indicator::Stc)[0].time_of_day);
}

TEST(DaySeriesParams, Weight) {
  // The weight is the cost per bar. For Stc the division drops the remainder: 22 / 10 + 1 is 3,
  // and 250 / 10 + 1 is 26. HlBand goes from 3 to 4 between lengths 30 and 31, a step that length
  // / 10 rounded down would miss.
  const struct {
    Indicator indicator;
    Params params;
    uint64_t weight;
  } cases[] = {
      {Indicator::Rci, {}, 9},
      {Indicator::Rci, {{"period", 40}}, 40},
      {Indicator::Macd, {{"fast", 2}}, 3},
      {Indicator::Stc, {}, 3},  // (13 + 5 + 4) / 10 + 1
      {Indicator::Stc, {{"k", 100}, {"d", 100}, {"slowing", 50}}, 26},
      {Indicator::HlBand, {}, 3},
      {Indicator::HlBand, {{"length", 30}}, 3},
      {Indicator::HlBand, {{"length", 31}}, 4},
      {Indicator::PbTrend, {}, 7},
      {Indicator::PbTrend, {{"pb_length", 61}}, 9},
      {Indicator::Sma, {{"period", 400}}, 1},
      {Indicator::Ema, {}, 1},
      {Indicator::Rsi, {}, 1},
      {Indicator::Ir, {}, 1},
      {Indicator::AvgDayRange, {}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weight(c.indicator, c.params), c.weight) << dc::indicator_name(c.indicator);
  }
}

TEST(DaySeriesKeys, KeyFor) {
  // Defaults are written into the key, so a column with no parameters and one that spells out
  // period 25 share one series.
  const std::optional<SeriesKey> sma = key_for(*dc::column("sma"), {}, 5);
  ASSERT_TRUE(sma);
  EXPECT_EQ(sma->indicator, Indicator::Sma);
  EXPECT_EQ(sma->params, (Params{{"period", 25}}));
  EXPECT_EQ(sma->tf, 5u);
  EXPECT_EQ(sma->at, ReadAt::DayClose);

  // The timeframe of 5 is dropped because this indicator does not need one; keeping it would
  // compute the same window once per timeframe.
  const std::optional<SeriesKey> ir = key_for(*dc::column("ir_close"), {{"start", 600}}, 5);
  ASSERT_TRUE(ir);
  EXPECT_EQ(ir->params, (Params{{"end", 570}, {"start", 600}}));
  EXPECT_FALSE(ir->tf);
  EXPECT_FALSE(ir->at);

  // The session is not part of the key: avg_night_range maps to the shared indicator, and the line
  // number later picks day, night or all.
  const std::optional<SeriesKey> avg = key_for(*dc::column("avg_night_range"), {}, 5);
  ASSERT_TRUE(avg);
  EXPECT_EQ(avg->indicator, Indicator::AvgDayRange);
  EXPECT_FALSE(avg->tf);

  // The three MACD columns of one timeframe and parameter set share a key.
  EXPECT_EQ(key_for(*dc::column("macd"), {}, 5), key_for(*dc::column("macd_hist"), {}, 5));
  // Columns that are not indicator series have no key, with or without a timeframe.
  EXPECT_FALSE(key_for(*dc::column("day_range"), {}, 5));
  EXPECT_FALSE(key_for(*dc::column("weekday"), {}, std::nullopt));
}

TEST(DaySeriesKeys, Order) {
  // Indicator first, then the parameters pairwise (a prefix first), then the
  // timeframe (absent first), then the read point.
  EXPECT_LT(key(Indicator::AvgDayRange, {{"period", 200}}), key(Indicator::Sma, {{"period", 2}}));
  // Parameters outrank the timeframe: period 2 on 60 minutes sorts before period 3 on 1 minute.
  EXPECT_LT(key(Indicator::Sma, {{"period", 2}}, 60), key(Indicator::Sma, {{"period", 3}}, 1));
  EXPECT_LT(key(Indicator::Macd, {{"fast", 12}}),
            key(Indicator::Macd, {{"fast", 12}, {"slow", 26}}));
  EXPECT_LT(key(Indicator::Sma, {}, std::nullopt), key(Indicator::Sma, {}, 1));
  SeriesKey without_at = key(Indicator::Sma, {}, 5);
  without_at.at.reset();
  EXPECT_LT(without_at, key(Indicator::Sma, {}, 5));
  // Equal keys collapse in the set, so an indicator asked for twice is counted and computed once.
  const std::set<SeriesKey> keys = {key(Indicator::Sma), key(Indicator::Sma), key(Indicator::Ema)};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(DaySeriesKeys, ReadAtWords) {
  EXPECT_EQ(json::to_text(ReadAt::DayClose), "\"day_close\"");
  EXPECT_EQ(json::from_text<ReadAt>("\"day_close\""), ReadAt::DayClose);
  // An unknown word is an error, not a fallback to the one known value, and the message names the
  // word that is accepted.
  const auto other = json::from_text<ReadAt>("\"day_open\"");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("day_close"), std::string::npos) << other.error().message;
}

TEST(DaySeriesPrepare, MoreThanTwentyKeysFailEvenWhenAllArePresent) {
  std::set<SeriesKey> keys;
  // Periods 2 to 22 give 21 different keys, one above the limit.
  for (uint32_t p = 2; p < 23; ++p) keys.insert(key(Indicator::Sma, {{"period", p}}));
  ASSERT_EQ(keys.size(), 21u);
  SeriesTable table;
  // With each key already in the table there is nothing left to compute, so only the count can
  // cause the refusal.
  for (const SeriesKey& k : keys) table.series[k] = Lines(1);
  const Result<void> r = prepare_series_into(keys, {}, SeriesInputs{}, table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "計算する列が多すぎます（21 種類・上限 20）");
  EXPECT_EQ(table.cost, 0u);

  // Twenty keys pass even with empty inputs, because a key already present needs no bars.
  keys.erase(keys.begin());
  EXPECT_TRUE(prepare_series_into(keys, {}, SeriesInputs{}, table));
}

TEST(DaySeriesPrepare, CostBudget) {
  // The prices stay at their defaults, as only the number of bars matters for the cost: 200 per
  // bar on 300,000 bars is 60,000,000, above the limit of 50,000,000.
  const std::vector<OhlcBar> many(300'000);
  SeriesInputs in;
  in.by_timeframe[5] = many;
  in.by_timeframe[60] = std::span(many).first(100'000);

  SeriesTable table;
  const Result<void> heavy =
      prepare_series_into({key(Indicator::Rci, {{"period", 200}}, 5)}, {}, in, table);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error(),
            "この組み合わせは重すぎます（足種を粗くするか、本数を減らしてください）");
  // A refusal for cost comes before any work, so neither the cost nor the series may have changed.
  EXPECT_EQ(table.cost, 0u);
  EXPECT_TRUE(table.series.empty());

  // rci 9 on 100,000 bars costs 900,000; avg_day_range nothing; ir one per
  // 1-minute bar; a key without bars of its timeframe nothing.
  const SeriesKey rci = key(Indicator::Rci, {{"period", 9}}, 60);
  ASSERT_TRUE(prepare_series_into({rci, key(Indicator::AvgDayRange)}, {}, in, table));
  EXPECT_EQ(table.cost, 900'000u);
  // A second preparation adds to the first; a key already present adds nothing.
  std::vector<OhlcBar> minutes(1'000);
  in.bars_1m = minutes;
  // An entry with no bars is accepted and costs nothing. A timeframe with no entry at all is an
  // error, as InputErrors shows.
  in.by_timeframe[15] = {};
  ASSERT_TRUE(
      prepare_series_into({rci, key(Indicator::Ir), key(Indicator::Macd, {}, 15)}, {}, in, table));
  // 900,000 from before, plus 1 for each of the 1,000 minutes. Charging rci again would give
  // 1,801,000.
  EXPECT_EQ(table.cost, 901'000u);

  // The limit itself still passes.
  SeriesTable near;
  // One bar at weight 1 brings this to exactly 50,000,000.
  near.cost = 49'999'999;
  in.by_timeframe[2] = std::span(many).first(1);
  EXPECT_TRUE(prepare_series_into({key(Indicator::Sma, {}, 2)}, {}, in, near));
  EXPECT_EQ(near.cost, 50'000'000u);
  // Ema and not Sma again: the Sma key is now present and would add nothing, so the limit would
  // not be tested.
  EXPECT_FALSE(prepare_series_into({key(Indicator::Ema, {}, 2)}, {}, in, near));
  EXPECT_EQ(near.cost, 50'000'000u);

  // A sum past 64 bits saturates: wrapping round would give a small cost that
  // passes.
  SeriesTable full;
  // Adding 100 would wrap round to 89, far below the limit.
  full.cost = std::numeric_limits<uint64_t>::max() - 10;
  EXPECT_FALSE(prepare_series_into({key(Indicator::Rci, {{"period", 100}}, 2)}, {}, in, full));
  EXPECT_EQ(full.cost, std::numeric_limits<uint64_t>::max() - 10);
  EXPECT_TRUE(full.series.empty());
}

TEST(DaySeriesPrepare, InputErrors) {
  Fixture f;
  const Date d{2025, 3, 3};
  f.bars = {bar(d, 9, 0, 10, 5, 8)};
  f.day("2025-03-03", f.bars[0].datetime);

  // The message names the indicator, so a caller can tell which of several keys lacks its
  // timeframe.
  const Result<SeriesTable> no_tf =
      prepare_series({key(Indicator::Sma, {}, std::nullopt)}, f.rows, f.inputs());
  ASSERT_FALSE(no_tf);
  EXPECT_EQ(no_tf.error(), "sma は足種が要ります");

  const Result<SeriesTable> missing =
      prepare_series({key(Indicator::HlBand, {}, 15)}, f.rows, f.inputs());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "15 分足のデータがありません");

  SeriesInputs no_minutes = f.inputs();
  // The bars of timeframe 1 are still there, so the error shows that the window is read from
  // bars_1m and not from that timeframe.
  no_minutes.bars_1m = {};
  const Result<SeriesTable> ir = prepare_series({key(Indicator::Ir)}, f.rows, no_minutes);
  ASSERT_FALSE(ir);
  EXPECT_EQ(ir.error(), "1 分足がありません");

  // Keys before the failing one stay, with the raised cost.
  SeriesTable table;
  const SeriesKey avg = key(Indicator::AvgDayRange);
  const SeriesKey sma = key(Indicator::Sma);
  // Keys are handled in the order of the set, whatever order they are listed in. The average costs
  // nothing and Sma costs 1 for the single bar, which makes the total of 1 below.
  const Result<void> r =
      prepare_series_into({avg, sma, key(Indicator::Rci, {}, 30)}, f.rows, f.inputs(), table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "30 分足のデータがありません");
  EXPECT_TRUE(table.series.contains(avg));
  EXPECT_TRUE(table.series.contains(sma));
  EXPECT_EQ(table.cost, 1u);
}

TEST(DaySeriesAnchors, LastBarAtOrBeforeTheAnchor) {
  const Date d{2025, 3, 3};
  const std::vector<OhlcBar> bars = {bar(d, 9, 0, 1, 1, 1), bar(d, 9, 1, 1, 1, 1),
                                     bar(d, 9, 5, 1, 1, 1)};
  // In order: before the first bar, exactly on it, in the gap between 9:01 and 9:05, exactly on
  // the last bar, long after it, and no anchor. The gap falls back to 9:01, index 1, because
  // taking 9:05 would read a price from after the anchor.
  const std::vector<std::optional<DateTime>> anchors = {utc_of_jst(d, 8, 59),  utc_of_jst(d, 9, 0),
                                                        utc_of_jst(d, 9, 3),   utc_of_jst(d, 9, 5),
                                                        utc_of_jst(d, 15, 45), std::nullopt};
  const std::vector<std::optional<size_t>> expected = {std::nullopt, 0, 1, 2, 2, std::nullopt};
  EXPECT_EQ(anchor_index(bars, anchors), expected);
  // Without bars the result still has one entry per anchor, each absent.
  EXPECT_EQ(anchor_index({}, anchors), std::vector<std::optional<size_t>>(6));
}

TEST(DaySeriesPrepare, BarLinesReadAtTheAnchors) {
  // Five days of synthetic minutes; each day read at 15:00 Japan time, one
  // day without a day session.
  Fixture f;
  f.bars = sb::minute_bars({.first = {2025, 3, 3}, .last = {2025, 3, 7}, .seed = 3});
  // 5 March has no anchor, so day index 2 must be absent in the bar lines checked below.
  for (int day = 3; day <= 7; ++day) {
    const Date d{2025, 3, static_cast<uint32_t>(day)};
    f.day(ct::format_date(d),
          day == 5 ? std::nullopt : std::optional<DateTime>(utc_of_jst(d, 15, 0)));
  }
  std::vector<double> highs, lows, closes;
  for (const OhlcBar& b : f.bars) {
    highs.push_back(to_f64(b.high));
    lows.push_back(to_f64(b.low));
    closes.push_back(to_f64(b.close));
  }
  const std::vector<std::optional<size_t>> at = anchor_index(f.bars, f.anchors);

  const SeriesKey sma = key(Indicator::Sma, {});  // period 25 by default
  const SeriesKey ema = key(Indicator::Ema, {{"period", 7}});
  const SeriesKey rsi = key(Indicator::Rsi, {{"period", 5}});
  const SeriesKey rci = key(Indicator::Rci, {{"period", 11}});
  const SeriesKey macd = key(Indicator::Macd, {{"fast", 5}, {"slow", 13}, {"signal", 4}});
  const SeriesKey stc = key(Indicator::Stc, {{"k", 9}, {"d", 3}, {"slowing", 2}});
  const SeriesKey pb = key(Indicator::PbTrend, {{"pb_length", 5}});
  const Result<SeriesTable> t =
      prepare_series({sma, ema, rsi, rci, macd, stc, pb}, f.rows, f.inputs());
  ASSERT_TRUE(t) << t.error();
  // One term per key, in the order of the list above. Stc weighs (9 + 3 + 2) / 10 + 1, which is 2,
  // and PbTrend weighs 7.
  EXPECT_EQ(t->cost, f.bars.size() * (1 + 1 + 1 + 11 + 3 + 2 + 7));

  // The expected series run over all bars with the same functions, so the values at the anchors
  // can be compared exactly, without a tolerance.
  const ind::MacdSeries m = ind::calc_macd(closes, 5, 13, 4);
  const ind::StochasticSeries s = ind::calc_stochastic(highs, lows, closes, 9, 3, 2);
  const ind::PbTrendResult p = ind::calc_pb_trend(highs, lows, 5);
  const struct {
    const SeriesKey* key;
    size_t line;
    ind::IndicatorSeries expected;
  } cases[] = {
      {&sma, 0, ind::calc_sma(closes, 25)},
      {&ema, 0, ind::calc_ema(closes, 7)},
      {&rsi, 0, ind::calc_rsi(closes, 5)},
      {&rci, 0, ind::calc_rci(closes, 11)},
      {&macd, 0, m.macd},
      {&macd, 1, m.signal},
      {&macd, 2, m.histogram},
      {&stc, 0, s.k},
      {&stc, 1, s.d},
      {&stc, 2, s.slow_d},
      {&pb, 1, p.last_peak},
      {&pb, 2, p.last_bottom},
  };
  for (const auto& c : cases) {
    for (size_t day = 0; day < f.dates.size(); ++day) {
      const std::optional<double> want = at[day] ? c.expected[*at[day]] : std::nullopt;
      EXPECT_EQ(t->value(*c.key, c.line, day), want)
          << dc::indicator_name(c.key->indicator) << " line " << c.line << " day " << day;
    }
    EXPECT_FALSE(t->value(*c.key, c.line, 2)) << "no day session";
  }
  // The trend and wave lines are the classes of the bar's scores.
  size_t present = 0;
  for (size_t day = 0; day < f.dates.size(); ++day) {
    if (!at[day]) continue;
    const size_t i = *at[day];
    EXPECT_EQ(t->value(pb, 0, day), trend_class(p.trend[i])) << day;
    EXPECT_EQ(t->value(pb, 3, day),
              wave_class(p.wave[i], p.last_peak[i].has_value() || p.last_bottom[i].has_value()))
        << day;
    present += t->value(pb, 0, day) ? 1 : 0;
  }
  // Two absent values compare equal, so without this the class checks could pass on a series with
  // no trend at all.
  EXPECT_GT(present, 0u);
  // Each line has one entry per day, not per bar, and days without a value keep their place.
  EXPECT_EQ(t->series.at(pb).size(), 4u);
  EXPECT_EQ(t->series.at(pb)[0].size(), f.dates.size());
}

TEST(DaySeriesPrepare, HlBandIsTheBandOfTheBarsBeforeTheAnchor) {
  Fixture f;
  const Date d{2025, 3, 3};
  // Bar 3 has extreme prices so that a band one bar off shows at once. At anchor 3 the highs 120
  // and 105 give 120 and the lows 95 and 80 give 80; at anchor 4 bar 3 belongs to the band, which
  // becomes 200 and 10. All bars lie on one date, so only the anchors decide what each row reads.
  f.bars = {bar(d, 9, 0, 110, 90, 100), bar(d, 9, 1, 120, 95, 100), bar(d, 9, 2, 105, 80, 100),
            bar(d, 9, 3, 200, 10, 100), bar(d, 9, 4, 101, 99, 100)};
  f.day("2025-03-03", f.bars[0].datetime);  // anchor bar 0: nothing before it
  f.day("2025-03-04", f.bars[3].datetime);  // bars 1 and 2, not bar 3 itself
  f.day("2025-03-05", f.bars[4].datetime);  // bars 2 and 3
  f.day("2025-03-06", std::nullopt);
  const SeriesKey hl = key(Indicator::HlBand, {{"length", 2}});
  const Result<SeriesTable> t = prepare_series({hl}, f.rows, f.inputs());
  ASSERT_TRUE(t) << t.error();
  const std::vector<std::optional<double>> upper = {std::nullopt, 120.0, 200.0, std::nullopt};
  const std::vector<std::optional<double>> lower = {std::nullopt, 80.0, 10.0, std::nullopt};
  EXPECT_EQ(t->series.at(hl)[0], upper);
  EXPECT_EQ(t->series.at(hl)[1], lower);
}

TEST(DaySeriesPb, TrendAndWaveClasses) {
  // Each boundary value goes to the outer class: 0.75 is class 0 while 0.7499 is class 1, and
  // -0.25 is class 3 while -0.2499 is class 2. NaN ends up in the last class, and only a missing
  // score gives no class.
  const struct {
    std::optional<double> score;
    std::optional<double> cls;
  } trend[] = {
      {1.0, 0.0},    {0.75, 0.0},
      {0.7499, 1.0}, {0.5, 1.0},
      {0.25, 1.0},   {0.2499, 2.0},
      {0.0, 2.0},    {-0.2499, 2.0},
      {-0.25, 3.0},  {-0.5, 3.0},
      {-0.75, 4.0},  {-1.0, 4.0},
      {kNaN, 4.0},   {std::nullopt, std::nullopt},
  };
  for (const auto& c : trend) {
    EXPECT_EQ(trend_class(c.score), c.cls) << (c.score ? *c.score : 99.0);
  }
  // Only the sign of the score counts, and 0 has no class. The second argument says whether a last
  // peak or bottom is known; without one, even a score of 1 is absent.
  EXPECT_EQ(wave_class(1.0, true), 0.0);
  EXPECT_EQ(wave_class(-1.0, true), 1.0);
  EXPECT_EQ(wave_class(0.0, true), std::nullopt);
  EXPECT_EQ(wave_class(std::nullopt, true), std::nullopt);
  EXPECT_EQ(wave_class(1.0, false), std::nullopt);
}

TEST(DaySeriesPrepare, IrWindow) {
  Fixture f;
  const Date d1{2025, 3, 3};
  const Date d2{2025, 3, 4};
  f.bars = {
      bar(d1, 8, 59, 999, 1, 500),    // before the window (23:59 UTC the day before)
      bar(d1, 9, 0, 110, 100, 105),   //
      bar(d1, 9, 15, 130, 95, 120),   //
      bar(d1, 9, 30, 125, 98, 101),   // the window's last bar, ends included
      bar(d1, 9, 31, 999, 1, 700),    // after the window
      bar(d2, 10, 0, 210, 200, 205),  // only outside the default window
  };
  // No row has an anchor, yet the window is found, because it depends on the row's date and the
  // Japan time of the bars. A date that cannot be read gives absent values, and the preparation
  // still succeeds.
  f.day("2025-03-03", std::nullopt);
  f.day("2025-03-04", std::nullopt);
  f.day("not a date", std::nullopt);

  const SeriesKey window = key(Indicator::Ir, {{"start", 540}, {"end", 570}});
  const SeriesKey ten = key(Indicator::Ir, {{"start", 600}, {"end", 600}});
  const Result<SeriesTable> t = prepare_series({window, ten}, f.rows, f.inputs());
  ASSERT_TRUE(t) << t.error();
  // Each key is charged for all 6 minute bars, not only for those inside its window.
  EXPECT_EQ(t->cost, 2 * f.bars.size());
  const Lines& w = t->series.at(window);
  ASSERT_EQ(w.size(), 4u);
  // The lines are high, low, range and last close. The window holds highs 110, 130 and 125 and
  // lows 100, 95 and 98, so the range is 130 - 95 = 35. A neighbouring bar let in by mistake would
  // show as 999 or 1.
  EXPECT_EQ(w[0], (Line{130.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(w[1], (Line{95.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(w[2], (Line{35.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(w[3], (Line{101.0, std::nullopt, std::nullopt}));
  // Start equal to end reads the one bar starting at that minute.
  const Lines& one = t->series.at(ten);
  EXPECT_EQ(one[0], (Line{std::nullopt, 210.0, std::nullopt}));
  EXPECT_EQ(one[1], (Line{std::nullopt, 200.0, std::nullopt}));
  EXPECT_EQ(one[2], (Line{std::nullopt, 10.0, std::nullopt}));
  EXPECT_EQ(one[3], (Line{std::nullopt, 205.0, std::nullopt}));
}

TEST(DaySeriesAvgRange, TrailingMeans) {
  std::vector<DayFeatureRow> rows(6);
  const double day[] = {10, 20, 30, 40, 50, 60};
  const double night[] = {100, 200, 300, 400, 500, 600};
  for (size_t i = 0; i < rows.size(); ++i) {
    // Day, night and all get different values, so a mix-up of sessions cannot go unnoticed.
    rows[i].day_range = day[i];
    rows[i].night_range = night[i];
    rows[i].all_range = night[i] + 1;
  }
  rows[3].day_range.reset();
  rows[2].night_link_uncertain = true;
  rows[4].night_link_uncertain = true;

  // The mean covers the last two present ranges before the row, never its own: row 4 skips the gap
  // at row 3 and takes (20 + 30) / 2 = 25. Row 3 has no day range of its own and gets no mean.
  EXPECT_EQ(avg_range(rows, 2, RangeSession::Day),
            (Line{std::nullopt, std::nullopt, 15.0, std::nullopt, 25.0, 40.0}));
  // Uncertain nights are left out of the means, yet an uncertain day still
  // gets the mean of the certain nights before it.
  EXPECT_EQ(avg_range(rows, 2, RangeSession::Night),
            (Line{std::nullopt, std::nullopt, 150.0, 150.0, 300.0, 300.0}));
  EXPECT_EQ(avg_range(rows, 2, RangeSession::All),
            (Line{std::nullopt, std::nullopt, 151.0, 151.0, 301.0, 301.0}));
  // Only four day ranges are present before the last row, so a length of 5 is not reached
  // anywhere; a shorter mean is not given instead.
  EXPECT_EQ(avg_range(rows, 5, RangeSession::Day), Line(6));

  std::vector<DayFeatureRow> flat(3);
  for (DayFeatureRow& r : flat) r.day_range = 0.0;
  EXPECT_EQ(avg_range(flat, 2, RangeSession::Day), Line(3)) << "a mean of 0 is absent";

  // Through a preparation: three lines, no cost, one entry per row.
  const SeriesKey avg = key(Indicator::AvgDayRange, {{"period", 2}});
  // The inputs are empty and the rows alone suffice, so the number of entries follows the rows and
  // not the dates of the inputs.
  const Result<SeriesTable> t = prepare_series({avg}, rows, SeriesInputs{});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->cost, 0u);
  EXPECT_EQ(t->value(avg, 1, 4), 300.0);
  EXPECT_EQ(t->value(avg, 0, 5), 40.0);
  EXPECT_EQ(t->value(avg, 2, 0), std::nullopt);
}

// A line, a day or a key that is not in the table reads as absent, just like a stored gap, so a
// caller cannot tell from the value alone that a key was not prepared.
TEST(DaySeriesTable, ValueOutsideTheTableIsAbsent) {
  SeriesTable t;
  const SeriesKey k = key(Indicator::Sma);
  t.series[k] = {Line{1.0, 2.0}};
  EXPECT_EQ(t.value(k, 0, 1), 2.0);
  EXPECT_FALSE(t.value(k, 1, 0));
  EXPECT_FALSE(t.value(k, 0, 2));
  EXPECT_FALSE(t.value(key(Indicator::Ema), 0, 0));
}

}  // namespace
