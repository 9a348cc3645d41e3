/*
 * Checks how filter conditions and their computed series become chart lines, pane backgrounds and
 * PB-trend bands. The helpers turn condition texts into a filter and supply one series record per
 * condition. The tests build lines for timeframe 5 and compare ids, names, colours, points and
 * reveal times with written-out values. Records and conditions are paired by position, so a test
 * that adds or moves a condition must do the same to its records. The last test builds everything
 * twice, from optional values and from flat columns, and requires equal results bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

using fixtures::condition;
using fixtures::filters;
using fixtures::request;
using indicators::IndicatorSeries;

// The labels are five minutes apart to match the timeframe of 5 the tests pass. Nothing follows
// 09:10, so that bar has no next label to bound it, which the reveal test relies on.
const std::vector<std::string> kLabels = {"2024-03-01 09:00", "2024-03-01 09:05",
                                          "2024-03-01 09:10"};

// Goes through a whole request text, so the conditions under test come out of the same parsing as
// real ones. Tests keep the result in a named variable because the builders take its address.
IndicatorFilterDef filter_of(const std::vector<std::string>& conditions) {
  return *request(filters(conditions)).indicator_filters;
}

// An engaged value at every index; tests then reset single elements to make gaps.
IndicatorSeries full(size_t n, double v = 1.0) {
  return IndicatorSeries(n, v);
}

// Every series present with a value at every bar.
ComputedIndicator all_series(size_t n) {
  // The constants differ for values, line2, line3 and hist, so a point's value shows which series
  // its line was drawn from. line5 and line6 stay unset here; pb_series adds them.
  ComputedIndicator c;
  c.values = full(n);
  c.line2 = full(n, 2.0);
  c.line3 = full(n, 3.0);
  c.hist = full(n, 4.0);
  c.line4 = full(n, 1.0);
  return c;
}

// What identifies and styles a line. Points are not part of it, so tests check them separately.
struct Expected {
  std::string id;
  std::string name;
  std::string color;
  std::string pane;
  std::string line_type;
};

// Order counts as well as content: line i is held against entry i. The size check is fatal because
// the loop indexes both lists, and a fatal gtest check needs a function that returns void.
void expect_lines(const std::vector<IndicatorLine>& lines, const std::vector<Expected>& expected) {
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Names the expected line in the output, since the checks below would otherwise not tell which
    // entry failed.
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(lines[i].id, expected[i].id);
    EXPECT_EQ(lines[i].name, expected[i].name);
    EXPECT_EQ(lines[i].color, expected[i].color);
    EXPECT_EQ(lines[i].pane, expected[i].pane);
    EXPECT_EQ(lines[i].line_type, expected[i].line_type);
  }
}

// Position in the filter and the running number k of taken conditions drift apart here. The RSI on
// timeframe 60 takes no k, so the SMA at index 2 has k = 1 and the SMA(7) at index 10 has k = 9.
// Both are odd and get the blue #2196F3, while the EMA with k = 4 gets green.
TEST(BuildIndicatorLines, EveryKindWithItsIdNameColourPaneAndLineType) {
  const IndicatorFilterDef filter = filter_of({
      condition("rsi", R"({"period1":14})", "above_value"),
      condition("rsi", R"({"period1":9})", "above_value", 60),  // drawn elsewhere, no ordinal
      condition("sma", R"({"period1":5,"period2":20})", "above"),
      condition("macd", "{}", "above"),
      condition("stc", R"({"period2":0})", "above"),
      condition("ema", R"({"period1":9})", "above"),
      condition("ir", "{}", "above"),
      condition("vwap", "{}", "above"),
      condition("candle", "{}", "above"),
      condition("SMA", R"({"period1":3})", "above"),
      condition("sma", R"({"period1":7,"period2":0})", "above", 5),
      condition("rci", R"({"period1":9,"period2":26})", "above"),
  });
  // One record for each condition, also for those that draw nothing, because a shorter list would
  // cut off the last conditions.
  const std::vector<ComputedIndicator> computed(filter.conditions.size(), all_series(3));
  const std::vector<IndicatorLine> lines =
      build_indicator_lines(&filter, computed, kLabels, std::nullopt, std::nullopt, 5, {});
  // The index is the position in the filter, not k.
  const auto key = [&filter](size_t c) {
    return chart_line_id::condition_key(filter.conditions[c], 5);
  };
  // These two keys are spelled out because most ids below are made with the same function and
  // would follow a change in it unnoticed. The second also shows that a period2 of 0 leaves no p2
  // part.
  EXPECT_EQ(key(2), "5|sma|p1=5,p2=20");
  EXPECT_EQ(key(10), "5|sma|p1=7");
  // Lines come in filter order, and within a condition in a fixed order of suffixes. A missing or
  // zero period can mean two things: for MACD and STC a default is shown, so "{}" gives
  // MACD(25,26) and a period2 of 0 gives %D(5), while for SMA and EMA it means there is no second
  // line.
  expect_lines(lines, {
                          {key(0) + "|line1", "RSI(14)", "#22c55e", "oscillator", "line"},
                          // The second taken condition: odd colours.
                          {"5|sma|p1=5,p2=20|line1", "SMA(5)", "#2196F3", "price", "line"},
                          {"5|sma|p1=5,p2=20|line2", "SMA(20)", "#FF9800", "price", "line"},
                          {key(3) + "|line1", "MACD(25,26)", "#2196F3", "oscillator", "line"},
                          {key(3) + "|line2", "Signal(9)", "#F44336", "oscillator", "line"},
                          {key(3) + "|hist", "MACD Hist", "#78909C", "oscillator", "histogram"},
                          {key(4) + "|line1", "%K(25)", "#9ca3af", "oscillator", "line"},
                          {key(4) + "|line2", "%D(5)", "#22c55e", "oscillator", "line"},
                          {key(4) + "|line3", "Slow%D(4)", "#ef4444", "oscillator", "line"},
                          // Fifth taken (k = 4): even colours; no period2, no line2.
                          {key(5) + "|line1", "EMA(9)", "#4CAF50", "price", "line"},
                          {key(6) + "|high", "IR High(09:00-09:30)", "#FF9800", "price", "line"},
                          {key(6) + "|low", "IR Low(09:00-09:30)", "#2196F3", "price", "line"},
                          {key(7) + "|line1", "VWAP", "#FF6B00", "price", "line"},
                          // "candle" and "SMA" draw nothing but take k = 7 and 8.
                          {key(10) + "|line1", "SMA(7)", "#2196F3", "price", "line"},
                          {key(11) + "|line1", "RCI(9)", "#22c55e", "oscillator", "line"},
                          {key(11) + "|line2", "RCI(26)", "#ef4444", "oscillator", "line"},
                      });
  // Three bars give three points. Entry 2 is SMA(20), whose 2.0 can only come from line2, and
  // entry 5 is the MACD histogram, whose 4.0 comes from hist.
  EXPECT_EQ(lines[1].data.size(), 3u);
  EXPECT_EQ(lines[2].data[0].value, 2.0);
  EXPECT_EQ(lines[5].data[0].value, 4.0);
}

// Parameters that cannot be used fall back to defaults one at a time: MACD keeps its 12 but shows
// 26 for the 0 and 9 for the text "x", and the IR keeps 08:45 but ends at 09:30 because 9 is not a
// text. SMA(25) is the default as well, not 2.5 with its point lost, and a period2 of -3 gives no
// second line.
TEST(BuildIndicatorLines, NamesFollowTheParametersAndMissingSeriesDropLines) {
  const IndicatorFilterDef filter = filter_of({
      condition("macd", R"({"period1":12,"period2":0,"signal_period":"x"})", "above"),
      condition("stc", R"({"period1":14,"period2":3,"slowing":2})", "above"),
      condition("ir", R"({"ir_start":"08:45","ir_end":9})", "above"),
      condition("sma", R"({"period1":2.5,"period2":-3})", "above"),
  });
  std::vector<ComputedIndicator> computed(filter.conditions.size(), all_series(3));
  // The whole series goes missing here, not single values, and only the line drawn from it is
  // dropped; the other lines of the condition stay.
  computed[1].line3.reset();  // no Slow%D series
  computed[2].line2.reset();  // no IR low series
  const std::vector<IndicatorLine> lines =
      build_indicator_lines(&filter, computed, kLabels, std::nullopt, std::nullopt, 5, {});
  std::vector<std::string> names;
  for (const IndicatorLine& l : lines) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MACD(12,26)", "Signal(9)", "MACD Hist", "%K(14)",
                                             "%D(3)", "IR High(08:45-09:30)", "SMA(25)"}));
}

// A null filter and a filter without conditions are both ordinary input that gives an empty list,
// even though a record is at hand.
TEST(BuildIndicatorLines, NothingWithoutAFilterOrConditions) {
  const std::vector<ComputedIndicator> computed(1, all_series(3));
  EXPECT_TRUE(
      build_indicator_lines(nullptr, computed, kLabels, std::nullopt, std::nullopt, 5, {}).empty());
  const IndicatorFilterDef empty;
  EXPECT_TRUE(
      build_indicator_lines(&empty, computed, kLabels, std::nullopt, std::nullopt, 5, {}).empty());
  // More conditions than series: only the pairs count.
  const IndicatorFilterDef two =
      filter_of({condition("vwap", "{}", "above"), condition("vwap", "{}", "above")});
  EXPECT_EQ(
      build_indicator_lines(&two, computed, kLabels, std::nullopt, std::nullopt, 5, {}).size(), 1u);
}

// The labels sit on both edges of 1 March: one minute before it, its first and last minutes, and
// the first minute of the next day. One value inside the day is absent.
TEST(FilterLineData, VisibleStartEndDateAndAbsentValues) {
  const std::vector<std::string> labels = {"2024-02-29 23:59", "2024-03-01 00:00",
                                           "2024-03-01 12:00", "2024-03-01 23:59",
                                           "2024-03-02 00:00"};
  const IndicatorSeries series = {1.0, 2.0, std::nullopt, 4.0, 5.0};
  const std::vector<IndicatorPoint> all =
      filter_line_data(series, labels, std::nullopt, std::nullopt);
  // Five bars less the absent one. Absent bars are skipped rather than drawn as zero, so index 2
  // of the result is bar 3 of the series.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].datetime_jst, "2024-03-01 23:59");
  EXPECT_EQ(all[2].value, 4.0);
  EXPECT_FALSE(all[2].reveal_at_i14);

  const IndicatorFilterDef filter =
      filter_of({condition("sma", R"({"period1":5,"period2":20})", "above")});
  ComputedIndicator computed;
  computed.values = series;
  // Line 2 has values only before the visible start: that line alone is left out.
  computed.line2 = IndicatorSeries{7.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Both bounds are dates while the labels carry times. As text, "2024-03-01 23:59" sorts after
  // "2024-03-01", so the end bound has to be judged by day for the last minute to be kept.
  const std::vector<IndicatorLine> lines =
      build_indicator_lines(&filter, std::span<const ComputedIndicator>(&computed, 1), labels,
                            "2024-03-01", "2024-03-01", 5, {});
  // The filter asks for SMA(20) too, but its only value is on 29 February. A line left with no
  // points is omitted, not returned empty.
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].data.size(), 2u);
  EXPECT_EQ(lines[0].data[0].datetime_jst, "2024-03-01 00:00");
  EXPECT_EQ(lines[0].data[1].datetime_jst, "2024-03-01 23:59");
}

// ---------------------------------------------------------------------------
// PB-trend backgrounds

// "uptrend" is not judged on a series and always holds, so every bar with a
// value gets a point on each side.
std::string pb(const std::string& params, const std::string& extra = "") {
  // The extra members are spliced in just before the closing brace, so the condition text must end
  // with that brace. Pass them without a leading comma or braces of their own.
  std::string c = condition("pb_trend", params, "uptrend");
  if (!extra.empty()) c.insert(c.size() - 1, "," + extra);
  return c;
}

ComputedIndicator pb_series(size_t n) {
  ComputedIndicator c = all_series(n);
  c.line5 = full(n, 100.0);
  c.line6 = full(n, 50.0);
  return c;
}

// Background numbers count only PB-trend conditions of the chart's timeframe, so the RSI and the
// one on timeframe 60 leave no gap. A sell side appears with direction_aware or with a
// sell_condition. There are four colour pairs: #5 uses entry (5 - 1) % 4 = 0 and looks like #1
// again.
TEST(BuildIndicatorLines, PbTrendBackgroundsAreNumberedWithThePaletteInTurn) {
  const IndicatorFilterDef filter = filter_of({
      pb("{}", R"("direction_aware":true)"),
      condition("rsi", "{}", "above_value"),
      pb(R"({"period1":7})"),  // no sell side
      pb("{}", R"("sell_condition":"downtrend")"),
      pb("{}", R"("direction_aware":true,"timeframe":60)"),  // another timeframe: not counted
      pb("{}", R"("direction_aware":true)"),
      pb("{}", R"("direction_aware":true)"),
  });
  std::vector<ComputedIndicator> computed(filter.conditions.size(), pb_series(3));
  computed[1] = all_series(3);
  const std::vector<IndicatorLine> lines =
      build_indicator_lines(&filter, computed, kLabels, std::nullopt, std::nullopt, 5, {});
  const auto key = [&filter](size_t c) {
    return chart_line_id::condition_key(filter.conditions[c], 5);
  };
  const std::string bg = "background";
  // The RSI line stands between the backgrounds of #1 and #2, as the output keeps filter order and
  // does not group by pane.
  expect_lines(lines,
               {
                   {key(0) + "|bg_buy", "PB BG #1 Buy(25)", "rgba(59,130,246,0.10)", bg, bg},
                   {key(0) + "|bg_sell", "PB BG #1 Sell(25)", "rgba(239,68,68,0.10)", bg, bg},
                   {key(1) + "|line1", "RSI(25)", "#22c55e", "oscillator", "line"},
                   {key(2) + "|bg_buy", "PB BG #2 Buy(7)", "rgba(14,165,233,0.10)", bg, bg},
                   {key(3) + "|bg_buy", "PB BG #3 Buy(25)", "rgba(99,102,241,0.10)", bg, bg},
                   {key(3) + "|bg_sell", "PB BG #3 Sell(25)", "rgba(249,115,22,0.10)", bg, bg},
                   {key(5) + "|bg_buy", "PB BG #4 Buy(25)", "rgba(37,99,235,0.08)", bg, bg},
                   {key(5) + "|bg_sell", "PB BG #4 Sell(25)", "rgba(220,38,38,0.08)", bg, bg},
                   {key(6) + "|bg_buy", "PB BG #5 Buy(25)", "rgba(59,130,246,0.10)", bg, bg},
                   {key(6) + "|bg_sell", "PB BG #5 Sell(25)", "rgba(239,68,68,0.10)", bg, bg},
               });
  // No events were passed, so no point has a reveal time.
  for (const IndicatorPoint& p : lines[0].data) {
    EXPECT_EQ(p.value, 1.0);
    EXPECT_FALSE(p.reveal_at_i14);
  }
}

// A point needs both a value and a side that holds. 09:00 has both, 09:05 has a wave of +1 but no
// value, and 09:10 has a value but a wave of -1, which leaves one point.
TEST(BuildIndicatorLines, PbTrendPointsOnlyWhereTheSeriesHasAValueAndTheSideHolds) {
  // "line4_above_value" holds where line 4 (the wave) is +1.
  const IndicatorFilterDef filter = filter_of({condition("pb_trend", "{}", "line4_above_value")});
  ComputedIndicator c = pb_series(3);
  c.values[1].reset();
  c.line4 = IndicatorSeries{1.0, 1.0, -1.0};
  const std::vector<IndicatorLine> lines =
      build_indicator_lines(&filter, std::span<const ComputedIndicator>(&c, 1), kLabels,
                            std::nullopt, std::nullopt, 5, {});
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].data.size(), 1u);
  EXPECT_EQ(lines[0].data[0].datetime_jst, "2024-03-01 09:00");

  // A PB-trend condition without points still uses up its number.
  const IndicatorFilterDef two = filter_of(
      {condition("pb_trend", "{}", "line4_below_value"), condition("pb_trend", "{}", "uptrend")});
  // The vector holds copies, so the later change of c.line4 affects only the list built after it.
  const std::vector<ComputedIndicator> both(2, c);
  const std::vector<IndicatorLine> second =
      build_indicator_lines(&two, both, kLabels, std::nullopt, std::nullopt, 5, {});
  ASSERT_EQ(second.size(), 2u);  // the first condition holds at 09:10
  EXPECT_EQ(second[1].name, "PB BG #2 Buy(25)");
  // With the wave at +1 throughout, "line4_below_value" never holds and its line disappears. The
  // second condition must still keep its number and colour, or backgrounds would be renamed as
  // data changes.
  c.line4 = IndicatorSeries{1.0, 1.0, 1.0};
  const std::vector<ComputedIndicator> none_first(2, c);
  const std::vector<IndicatorLine> only =
      build_indicator_lines(&two, none_first, kLabels, std::nullopt, std::nullopt, 5, {});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].name, "PB BG #2 Buy(25)");
  EXPECT_EQ(only[0].color, "rgba(14,165,233,0.10)");
}

// Only the times matter to these tests, so the events are default ones, as many as there are
// times. Times are packed as YYYYMMDDhhmmss: 20240301090210 is 09:02:10.
TimedPbTrendEvents events_at(const std::vector<int64_t>& times) {
  TimedPbTrendEvents e;
  e.events.resize(times.size());
  e.times = times;
  return e;
}

// Looks at the first line only. With no lines it returns an empty list, so the comparison fails
// instead of reading past the end.
std::vector<std::optional<int64_t>> reveals(const std::vector<IndicatorLine>& lines) {
  std::vector<std::optional<int64_t>> out;
  if (lines.empty()) return out;
  for (const IndicatorPoint& p : lines[0].data) out.push_back(p.reveal_at_i14);
  return out;
}

// In the first case 09:02:10 falls in the 09:00 bar and 09:06:00 in the 09:05 bar, while the 09:10
// bar has no event and reveals at its own time. In the second, 08:59:00 comes before the first bar
// and is not used for it, and 09:12:30 counts for the last bar.
TEST(BuildIndicatorLines, BackgroundPointsRevealAtTheLatestEventInsideTheirBar) {
  const IndicatorFilterDef filter = filter_of({condition("rsi", "{}", "above_value"), pb("{}")});
  const std::vector<ComputedIndicator> computed = {all_series(3), pb_series(3)};
  const auto lines_with = [&](const std::vector<std::optional<TimedPbTrendEvents>>& events) {
    std::vector<IndicatorLine> lines =
        build_indicator_lines_inner(&filter, computed, {.labels = kLabels}, 5, events);
    // Needs at least one line to erase. The RSI is first in the filter and has a value at every
    // bar, so its line leads the list.
    lines.erase(lines.begin());  // the RSI line
    return lines;
  };
  using R = std::vector<std::optional<int64_t>>;
  // The events of the second taken condition are its entry 1.
  EXPECT_EQ(reveals(lines_with({std::nullopt, events_at({20240301090210, 20240301090600})})),
            (R{20240301090210, 20240301090600, 20240301091000}));
  // No event in [09:00, 09:05): the bar's own time; the last bar sees every
  // event, here one inside it.
  EXPECT_EQ(reveals(lines_with({std::nullopt, events_at({20240301085900, 20240301091230})})),
            (R{20240301090000, 20240301090500, 20240301091230}));
  // The events at entry 0 belong to the RSI, which has none to show.
  EXPECT_EQ(reveals(lines_with({events_at({20240301090210})})),
            (R{std::nullopt, std::nullopt, std::nullopt}));
  // The key is left out of the JSON when there is no reveal time.
  const std::vector<IndicatorLine> plain = lines_with({});
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(platform::json::to_text(plain[0].data[0]),
            R"({"datetime_jst":"2024-03-01 09:00","value":1.0})");
}

// The columns of a record: an absent element becomes the absent mark, any
// other value, NaN included, stays itself.
IndicatorColumns columns_of(const ComputedIndicator& c) {
  // The test is whether the optional is set, not what number it holds, so 0.0 and NaN are copied
  // as they are. The column keeps the series' length because the index is the bar.
  const auto column = [](const IndicatorSeries& s) {
    indicators::IndicatorColumn out(s.size(), indicators::kAbsent);
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i]) out[i] = *s[i];
    }
    return out;
  };
  // A missing series stays missing rather than becoming a column of absent marks, so both forms
  // agree on which series exist.
  const auto maybe = [&column](const std::optional<IndicatorSeries>& s) {
    return s ? std::optional(column(*s)) : std::nullopt;
  };
  IndicatorColumns out;
  out.values = column(c.values);
  out.line2 = maybe(c.line2);
  out.line3 = maybe(c.line3);
  out.hist = maybe(c.hist);
  out.line4 = maybe(c.line4);
  out.line5 = maybe(c.line5);
  out.line6 = maybe(c.line6);
  return out;
}

// The record form serves as the reference and the column form must match it, so this test shows
// that the two agree; the tests above pin what the lines should be.
TEST(BuildIndicatorLines, ColumnsDrawTheRecordsLinesAndBands) {
  const std::vector<std::string> labels = {"2024-03-01 09:00", "2024-03-01 09:05",
                                           "2024-03-01 09:10", "2024-03-01 09:15",
                                           "2024-03-01 09:20", "2024-03-01 09:25"};
  const size_t n = labels.size();
  const IndicatorFilterDef filter = filter_of({
      condition("sma", R"({"period1":5,"period2":20})", "above"),
      condition("stc", "{}", "above"),
      condition("macd", "{}", "above"),
      condition("ir", "{}", "above"),
      condition("vwap", "{}", "above"),
      condition("rsi", "{}", "above_value", 60),  // another timeframe
      condition("pb_trend", R"({"threshold":0.5})", "line4_above_value"),
      pb("{}", R"("direction_aware":true)"),
      condition("pb_trend", "{}", "uptrend_effective"),
  });
  // Every line with absent elements, a NaN that is a value and, for the PB
  // conditions, waves and levels that change, so that sides differ by bar.
  const double nan = std::nan("");
  // Bar 0 is absent and bar 3 is NaN, so a build that mixes up the two gives a different number of
  // points.
  ComputedIndicator lines = all_series(n);
  lines.values[0].reset();
  lines.values[3] = nan;
  (*lines.line2)[1].reset();
  (*lines.line3)[5].reset();
  (*lines.hist)[2] = nan;
  ComputedIndicator pb_lines = pb_series(n);
  pb_lines.values = {std::nullopt, 0.5, -0.5, nan, 0.5, -0.5};
  pb_lines.line2 = {1.0, 0.0, std::nullopt, 1.0, 0.0, 1.0};
  pb_lines.line3 = {0.0, -1.0, 0.0, std::nullopt, -1.0, 0.0};
  pb_lines.line4 = {1.0, -1.0, 1.0, -1.0, nan, 1.0};
  pb_lines.line5 = {100.0, 100.0, 0.5, 0.5, std::nullopt, 100.0};
  pb_lines.line6 = {50.0, 2.0, 2.0, std::nullopt, 50.0, 0.5};
  // Six records for the ordinary conditions, then three for PB-trend, in the order of the filter.
  const std::vector<ComputedIndicator> record = {lines,    lines,    lines,
                                                 lines,    lines,    lines,
                                                 pb_lines, pb_lines, pb_lines};
  // Derived from the very same records, so a difference can only come from the build.
  std::vector<IndicatorColumns> columns;
  for (const ComputedIndicator& c : record) columns.push_back(columns_of(c));
  const std::vector<double> closes = {1.0, 0.2, 200.0, 0.7, 1.0, 0.1};
  // Eight entries for nine conditions: events go by taken condition, and the RSI on timeframe 60
  // is not taken.
  const std::vector<std::optional<TimedPbTrendEvents>> events = {
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      TimedPbTrendEvents{std::vector<PbTrendEvent>(1), {20240301091012}},
      TimedPbTrendEvents{std::vector<PbTrendEvent>(2), {20240301090230, 20240301092200}}};

  for (const std::optional<std::string_view> visible : {std::optional<std::string_view>{},
                                                        std::optional<std::string_view>{
                                                            "2024-03-01 09:10"}}) {
    SCOPED_TRACE(visible.value_or("all"));
    const ChartBars chart{.labels = labels, .closes = closes, .visible_start = visible};
    const std::vector<IndicatorLine> want =
        build_indicator_lines_inner(&filter, record, chart, 5, events);
    const std::vector<IndicatorLine> got = build_indicator_lines_inner(
        &filter, std::span<const IndicatorColumns>(columns), chart, 5, events);
    ASSERT_EQ(got.size(), want.size());
    // Keeps the comparison from passing on too little. SMA, STC, MACD, IR and VWAP give 2 + 3 + 3
    // + 2 + 1 = 11 lines, so more than 12 means at least two backgrounds were drawn as well.
    ASSERT_GT(want.size(), 12u);
    for (size_t l = 0; l < want.size(); ++l) {
      SCOPED_TRACE(want[l].id);
      EXPECT_EQ(got[l].id, want[l].id);
      EXPECT_EQ(got[l].name, want[l].name);
      ASSERT_EQ(got[l].data.size(), want[l].data.size());
      for (size_t i = 0; i < want[l].data.size(); ++i) {
        // Labels are compared too, since a point shifted to a neighbouring bar could carry the
        // same value.
        EXPECT_EQ(got[l].data[i].datetime_jst, want[l].data[i].datetime_jst);
        // Compared as bits because NaN is not equal to itself, so a plain comparison would fail on
        // matching NaN points.
        EXPECT_EQ(std::bit_cast<uint64_t>(got[l].data[i].value),
                  std::bit_cast<uint64_t>(want[l].data[i].value));
        EXPECT_EQ(got[l].data[i].reveal_at_i14, want[l].data[i].reveal_at_i14);
      }
    }
    // The bands take the visible start as a bar index, not a label. Index 2 is the 09:10 bar, the
    // same place the lines are cut in the second round.
    for (const size_t first_visible : {size_t{0}, size_t{2}}) {
      const std::vector<PbTrendBgSegment> want_bands = build_pb_trend_bg_segments(
          filter.conditions, record, labels, closes, events, 5, first_visible);
      const std::vector<PbTrendBgSegment> got_bands = build_pb_trend_bg_segments(
          filter.conditions, std::span<const IndicatorColumns>(columns), labels, closes, events,
          5, first_visible);
      // Two empty lists would give equal texts, so there must be something to compare.
      EXPECT_FALSE(want_bands.empty());
      EXPECT_EQ(platform::json::to_text(got_bands), platform::json::to_text(want_bands));
    }
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
