/*
 * Checks the indicator lines drawn on a chart for conditions on a higher timeframe. Four of the
 * five tests build an MtfFilterCtx by hand: a JSON condition is parsed, paired with a provider
 * that holds a series or PB trend events, and put in a timeframe entry. build_mtf_indicator_lines
 * then maps the context onto 5-minute labels, and the tests compare ids, names, colours and
 * points. The last test makes its context from 1-minute bars and compares the direct route with
 * the chart-level one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/backtest_v2/mtf_context.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace mtf = indicators::mtf_filter;
using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;
using indicators::IndicatorSeries;

IndicatorCondition condition_of(const std::string& json) {
  return request(filters({json})).indicator_filters->conditions.at(0);
}

// 5-minute labels of 2024-03-01 from `from` (minute of day) for `count` bars.
std::vector<std::string> labels_from(uint32_t from, size_t count,
                                     const std::string& date = "2024-03-01") {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    // Only hour and minute are derived, so 530 gives 08:50 and the run of bars must end before
    // midnight: the date does not move on.
    const uint32_t m = from + static_cast<uint32_t>(i) * 5;
    char text[32];
    std::snprintf(text, sizeof text, "%s %02u:%02u", date.c_str(), m / 60, m % 60);
    out.emplace_back(text);
  }
  return out;
}

// Both lists run in step: values[i] belongs to the parent bar starting at times[i], a yyyymmddhhmm
// number such as 202403010900. An unset value marks a bar without a result.
mtf::MtfValueProvider series_provider(std::vector<int64_t> times, IndicatorSeries values) {
  mtf::MtfValueProvider::Series s;
  s.times = std::move(times);
  s.computed.values = std::move(values);
  return {std::move(s)};
}

// Provider i serves condition i, so a test that repeats a condition also repeats its provider.
mtf::MtfTimeframeData entry(uint32_t timeframe, std::vector<IndicatorCondition> conditions,
                            std::vector<mtf::MtfValueProvider> providers) {
  mtf::MtfTimeframeData e;
  e.timeframe = timeframe;
  e.conditions = std::move(conditions);
  e.providers = std::move(providers);
  return e;
}

TEST(BuildMtfIndicatorLines, EachChartBarShowsTheParentBeforeTheOneInProgress) {
  const IndicatorCondition rsi = condition_of(condition("rsi", R"({"period1":14})", "above", 60));
  MtfFilterCtx ctx;
  // The value 30 must not show up: the last chart bar, 11:25, still lies inside the 11:00 parent.
  ctx.timeframes.push_back(
      entry(60, {rsi},
            {series_provider({202403010900, 202403011000, 202403011100}, {10.0, 20.0, 30.0})}));
  // 08:50 to 11:25.
  const std::vector<std::string> labels = labels_from(8 * 60 + 50, 32);
  const std::vector<IndicatorLine> lines =
      build_mtf_indicator_lines(&ctx, labels, std::nullopt, std::nullopt, {});
  ASSERT_EQ(lines.size(), 1u);
  const IndicatorLine& line = lines[0];
  // The second check pins the text itself, so a change in condition_key cannot slip through the
  // first.
  EXPECT_EQ(line.id, chart_line_id::condition_key(rsi, 60) + "|line1");
  EXPECT_EQ(line.id, "60|rsi|p1=14|line1");
  EXPECT_EQ(line.name, "1H RSI(14)");
  EXPECT_EQ(line.color, "#22c55e");
  EXPECT_EQ(line.pane, "oscillator");
  EXPECT_EQ(line.line_type, "line");
  ASSERT_EQ(line.data.size(), 30u);  // not 08:50 and 08:55
  for (const IndicatorPoint& p : line.data) {
    SCOPED_TRACE(p.datetime_jst.text());
    // From 10:00 to 10:55 the 10:00 parent is in progress, so the 09:00 value 10 shows; from 11:00
    // it is 20. The bars from 09:00 to 09:55 have no earlier parent and are expected to show the
    // first one's 10 too.
    const double expected = p.datetime_jst < "2024-03-01 11:00" ? 10.0 : 20.0;
    EXPECT_EQ(p.value, expected);
    EXPECT_FALSE(p.reveal_at_i14);
  }
  EXPECT_EQ(line.data.front().datetime_jst, "2024-03-01 09:00");

  // The first parent's own value absent: its bars get no point.
  ctx.timeframes[0].providers[0] =
      series_provider({202403010900, 202403011000, 202403011100}, {std::nullopt, 20.0, 30.0});
  const std::vector<IndicatorLine> gap =
      build_mtf_indicator_lines(&ctx, labels, std::nullopt, std::nullopt, {});
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0].data.front().datetime_jst, "2024-03-01 11:00");

  // Visible start and end date.
  std::vector<std::string> two_days = labels_from(10 * 60 + 50, 3);
  for (const std::string& l : labels_from(9 * 60, 2, "2024-03-02")) two_days.push_back(l);
  ctx.timeframes[0].providers[0] =
      series_provider({202403010900, 202403011000, 202403011100}, {10.0, 20.0, 30.0});
  const std::vector<IndicatorLine> cut =
      build_mtf_indicator_lines(&ctx, two_days, "2024-03-01 10:55", "2024-03-01", {});
  ASSERT_EQ(cut.size(), 1u);
  ASSERT_EQ(cut[0].data.size(), 2u);
  EXPECT_EQ(cut[0].data[0].datetime_jst, "2024-03-01 10:55");
  EXPECT_EQ(cut[0].data[1].datetime_jst, "2024-03-01 11:00");

  EXPECT_TRUE(build_mtf_indicator_lines(nullptr, labels, std::nullopt, std::nullopt, {}).empty());
}

TEST(BuildMtfIndicatorLines, TimeframeLabelsFixedColoursAndEveryKind) {
  const std::vector<int64_t> times = {202403010900};
  // Fills the same four lines for every kind, whether the kind uses them or not. The result
  // therefore shows which lines the builder picks: three for macd, one for vwap.
  const auto with = [&times](uint32_t tf, const std::string& kind, const std::string& params) {
    const IndicatorCondition c = condition_of(condition(kind, params, "above", tf));
    mtf::MtfValueProvider::Series s;
    s.times = times;
    s.computed.values = {1.0};
    s.computed.line2 = IndicatorSeries{2.0};
    s.computed.line3 = IndicatorSeries{3.0};
    s.computed.hist = IndicatorSeries{4.0};
    return entry(tf, {c, c}, {{s}, {s}});
  };
  MtfFilterCtx ctx;
  ctx.timeframes = {with(15, "sma", R"({"period1":5,"period2":20})"),
                    with(60, "macd", "{}"),
                    with(120, "stc", "{}"),
                    with(240, "ir", "{}"),
                    with(1440, "vwap", "{}"),
                    with(30, "pb_trend", R"({"period1":4})"),
                    with(45, "cci", "{}")};
  const std::vector<IndicatorLine> lines =
      build_mtf_indicator_lines(&ctx, labels_from(9 * 60, 1), std::nullopt, std::nullopt, {});
  std::vector<std::string> got;
  for (const IndicatorLine& l : lines) {
    // The condition key contains '|' itself, so only the text after the last one names the line.
    got.push_back(l.id.substr(l.id.rfind('|') + 1) + " " + l.name + " " + l.color + " " + l.pane +
                  " " + l.line_type);
  }
  // Each condition twice: the colours do not alternate.
  const std::vector<std::string> one_each = {
      "line1 15m SMA(5) #4CAF50 price line",
      "line2 15m SMA(20) #F44336 price line",
      "line1 1H MACD(25,26) #2196F3 oscillator line",
      "line2 1H Signal(9) #F44336 oscillator line",
      "hist 1H MACD Hist #78909C oscillator histogram",
      "line1 2H %K(25) #9ca3af oscillator line",
      "line2 2H %D(5) #22c55e oscillator line",
      "line3 2H Slow%D(4) #ef4444 oscillator line",
      "high 4H IR High(09:00-09:30) #FF9800 price line",
      "low 4H IR Low(09:00-09:30) #2196F3 price line",
      "line1 日足 VWAP #FF6B00 price line",
      "line1 30m PB_TREND(4) #22c55e oscillator line",
      "line1 45m CCI(25) #22c55e oscillator line",
  };
  std::vector<std::string> expected;
  size_t i = 0;
  // Lines per condition, in timeframe order: 13 in one_each, 26 in the result. `i` moves on only
  // after both copies, so macd gives line1, line2, hist and then the same three again.
  for (const size_t n : {2u, 3u, 3u, 2u, 1u, 1u, 1u}) {
    for (int twice = 0; twice < 2; ++twice) {
      for (size_t k = 0; k < n; ++k) expected.push_back(one_each[i + k]);
    }
    i += n;
  }
  EXPECT_EQ(got, expected);
}

// The events differ only in time. Trend, peak and bottom all point up, so an uptrend condition
// holds from the first event on.
mtf::MtfValueProvider events_provider(std::vector<int64_t> minutes) {
  mtf::MtfValueProvider::Events e;
  for (const int64_t m : minutes) {
    PbTrendEvent ev;
    ev.datetime_i = m;
    ev.trend = 1.0;
    ev.peak_dir = 1.0;
    ev.bottom_dir = 1.0;
    e.events.push_back(ev);
  }
  return {std::move(e)};
}

TEST(BuildMtfIndicatorLines, ColumnsDrawTheRecordsPoints) {
  const std::optional<double> none;
  const double nan = std::nan("");
  const std::vector<int64_t> times = {202403010900, 202403011000, 202403011100, 202403011200};
  // Absent heads, a NaN that is a value (drawn), lines of every length.
  ComputedIndicator macd;
  // The lines start and stop at different parents: values begins at 10:00, line2 at 11:00, and
  // hist is one shorter than the four times.
  macd.values = {none, 2.0, nan, 4.0};
  macd.line2 = IndicatorSeries{none, none, 1.5, 2.5};
  macd.hist = IndicatorSeries{none, nan, 0.5};
  ComputedIndicator rsi;
  rsi.values = {40.0, none, 60.0};
  // Present but empty, which is not the same as unset: the column form below gets an empty line2
  // as well.
  rsi.line2 = IndicatorSeries{};
  const std::vector<std::pair<IndicatorCondition, ComputedIndicator>> drawn = {
      {condition_of(condition("macd", "{}", "above", 60)), macd},
      {condition_of(condition("rsi", R"({"period1":14,"period2":9})", "above", 60)), rsi}};
  MtfFilterCtx on_record;
  MtfFilterCtx on_columns;
  for (const auto& [c, lines] : drawn) {
    mtf::MtfValueProvider::Series s{.times = times, .computed = lines};
    on_record.timeframes.push_back(entry(60, {c}, {{s}}));
    // The record form is already in on_record. Clearing `computed` leaves the second context with
    // columns alone, so it cannot pass by drawing from the record.
    s.computed = {};
    IndicatorColumns& cols = s.columns.emplace();
    const auto column = [](const IndicatorSeries& l) {
      // Starts out all absent and fills in what the series has. A NaN in the series is copied as a
      // value, so kAbsent has to stay distinguishable from it.
      std::vector<double> out(l.size(), models::indicators::kAbsent);
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i]) out[i] = *l[i];
      }
      return out;
    };
    cols.values = column(lines.values);
    if (lines.line2) cols.line2 = column(*lines.line2);
    if (lines.hist) cols.hist = column(*lines.hist);
    on_columns.timeframes.push_back(entry(60, {c}, {{s}}));
  }
  const std::vector<std::string> labels = labels_from(8 * 60 + 55, 60);
  for (const std::optional<std::string_view> start :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"2024-03-01 10:30"}}) {
    // Comparing JSON text lets matching NaN points agree, where == on two NaN doubles is false.
    const std::string want = platform::json::to_text(
        build_mtf_indicator_lines(&on_record, labels, start, std::nullopt, {}));
    EXPECT_EQ(platform::json::to_text(
                  build_mtf_indicator_lines(&on_columns, labels, start, std::nullopt, {})),
              want);
    // Two empty results would be equal too; this makes sure that second lines were drawn.
    EXPECT_NE(want.find("line2"), std::string::npos);
  }
}

TEST(BuildMtfIndicatorLines, PbTrendBackgroundsCountAcrossTimeframes) {
  const auto pb = [](uint32_t tf, const std::string& extra) {
    std::string c = condition("pb_trend", "{}", "uptrend_effective", tf);
    // Works on the text: the extra field goes in before the last character, which must be the
    // closing brace of the JSON.
    c.insert(c.size() - 1, "," + extra);
    return condition_of(c);
  };
  // `late` leaves its sell side to direction_aware. `early` names a sell condition, the same word
  // as for buying, so both of its sides hold on the same bars.
  const IndicatorCondition late = pb(60, R"("direction_aware":true)");
  const IndicatorCondition early = pb(240, R"("sell_condition":"uptrend_effective")");
  const IndicatorCondition rsi = condition_of(condition("rsi", "{}", "above", 240));
  MtfFilterCtx ctx;
  // Events after the last chart bar: nothing drawn, but number 1 is used.
  ctx.timeframes.push_back(entry(60, {late}, {events_provider({202403020900})}));
  // An empty event list also uses its number; a non-PB condition with events draws nothing.
  ctx.timeframes.push_back(entry(
      240, {early, early, rsi},
      {events_provider({202403010905}), events_provider({}), events_provider({202403010900})}));
  const std::vector<std::string> labels = labels_from(9 * 60, 3);
  const std::vector<IndicatorLine> lines =
      build_mtf_indicator_lines(&ctx, labels, std::nullopt, std::nullopt, {});
  // Numbers follow context order: late takes 1, the two early conditions 2 and 3. Only number 2
  // has an event within the chart's bars, and it draws a buy and a sell background.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].id, chart_line_id::condition_key(early, 240) + "|bg_buy");
  EXPECT_EQ(lines[0].name, "4H PB BG #2 Buy(25)");
  EXPECT_EQ(lines[0].color, "rgba(14,165,233,0.10)");
  EXPECT_EQ(lines[0].pane, "background");
  EXPECT_EQ(lines[0].line_type, "background");
  EXPECT_EQ(lines[1].name, "4H PB BG #2 Sell(25)");
  EXPECT_EQ(lines[1].color, "rgba(244,63,94,0.10)");
  // 09:00 lies before the first event.
  ASSERT_EQ(lines[0].data.size(), 2u);
  EXPECT_EQ(lines[0].data[0].datetime_jst, "2024-03-01 09:05");
  EXPECT_EQ(lines[0].data[0].value, 1.0);
  EXPECT_FALSE(lines[0].data[0].reveal_at_i14);

  // The direction-aware sell side mirrors the word, which fails here.
  ctx.timeframes[0].providers[0] = events_provider({202403010900});
  const std::vector<IndicatorLine> both =
      build_mtf_indicator_lines(&ctx, labels, std::nullopt, std::nullopt, {});
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].name, "1H PB BG #1 Buy(25)");
  EXPECT_EQ(both[0].color, "rgba(59,130,246,0.10)");
  EXPECT_EQ(both[0].data.size(), 3u);
}

TEST(BuildMtfIndicatorLinesForChart, DrawsTheContextMadeFromTheBars) {
  // Only the rsi names a timeframe. The sma stays on the chart's own 5 minutes and must not appear
  // among the lines.
  const BacktestRequest req =
      request(filters({condition("rsi", R"({"period1":14})", "above_value", 60),
                       condition("sma", R"({"period1":5})", "above")}));
  const RunColumns chart = make_run_columns(minutes(), 5, false, nullptr);
  const std::optional<MtfFilterCtx> ctx =
      build_mtf_filter_ctx(req, minutes(), std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(ctx);
  const std::vector<IndicatorLine> direct =
      build_mtf_indicator_lines(&*ctx, chart.datetimes, std::nullopt, std::nullopt, chart.closes);
  const ChartBars bars{.labels = chart.datetimes, .closes = chart.closes};
  const std::vector<IndicatorLine> lines = build_mtf_indicator_lines_for_chart(
      *req.indicator_filters, 5, 5.0, bars, {.bars_1m = minutes()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "1H RSI(14)");
  ASSERT_EQ(direct.size(), 1u);
  // The two routes are compared by their number of points, so the next check rules out that both
  // are empty.
  EXPECT_EQ(lines[0].data.size(), direct[0].data.size());
  EXPECT_FALSE(lines[0].data.empty());
  // Without a higher timeframe there is no context and no line.
  const BacktestRequest own = request(filters({condition("sma", R"({"period1":5})", "above")}));
  EXPECT_TRUE(build_mtf_indicator_lines_for_chart(*own.indicator_filters, 5, 5.0, bars,
                                                  {.bars_1m = minutes()})
                  .empty());
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
