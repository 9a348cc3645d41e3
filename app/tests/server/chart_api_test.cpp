/*
 * Checks the chart answer by building bars in memory, wrapping them in a snapshot and calling
 * build_chart_data directly, then once through the HTTP router. A test usually sends several
 * requests against one snapshot, changing the same request object step by step, so a field set
 * early still applies to the later calls. Expected labels, prices and band values are mostly
 * worked out from the same input bars rather than written as constants. The cases cover window
 * edges, warm-up, indicator lines, daily bars and status codes.
 */
#include "server/chart_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../local_state_fixture.hpp"
#include "chart_fixture.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"

namespace kovalin::server {
namespace {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
using civil_time::DateTime;
using testing::market_days;
using testing::snapshot_of;
using zu225_vavivavu::models::backtest::code_of;
using zu225_vavivavu::models::backtest::EntryKind;
using zu225_vavivavu::models::backtest::IndicatorLine;

// Bar times are converted to JST wall-clock minutes, the form the response uses, so a bar at 03:00
// UTC reads 12:00. Expected labels must go through here and not through the raw datetime.
std::string label_of(const OhlcBar& bar) {
  return civil_time::format_date_time_minute(
      civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(bar.datetime)));
}

// Everything except the timeframe keeps its default, including the limit, which the tests below
// rely on being 1,000 bars.
ChartDataRequest tf_only(uint32_t tf) {
  ChartDataRequest r;
  r.timeframe_minutes = tf;
  return r;
}

// n must not exceed the number of bars in market_days(), because resize would otherwise pad the
// end with default-constructed bars.
std::vector<OhlcBar> first_bars(size_t n) {
  auto bars = market_days();
  bars.resize(n);
  return bars;
}

// The data end is passed in because it describes the loaded data and not the window: an answer
// without bars still reports it.
void expect_empty_answer(const ChartDataResponse& a, const std::optional<std::string>& data_end) {
  EXPECT_TRUE(a.bars.empty());
  EXPECT_TRUE(a.indicator_lines.empty());
  EXPECT_TRUE(a.peaks_bottoms_confirmed.empty());
  EXPECT_FALSE(a.has_more);
  EXPECT_FALSE(a.has_more_right);
  EXPECT_EQ(a.earliest_datetime, std::nullopt);
  EXPECT_EQ(a.latest_datetime, std::nullopt);
  EXPECT_EQ(a.data_end_datetime, data_end);
}

// The result points into the response's own vector, so it is valid only while that response is
// alive and not reassigned. It is null when no line has the name, so callers assert before
// dereferencing.
const IndicatorLine* line_named(const ChartDataResponse& a, std::string_view name) {
  for (const auto& l : a.indicator_lines) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

TEST(ChartData, NewestLimitBarsAfterTheirWarmup) {
  const auto bars = first_bars(1'100);
  const ChartDataResponse a = build_chart_data(tf_only(1), snapshot_of(bars), nullptr);
  ASSERT_EQ(a.bars.size(), 1'000u);
  // With 1,100 bars and 1,000 shown, the oldest 100 are left out and the window starts at index
  // 100.
  EXPECT_EQ(a.bars.front().datetime_jst, label_of(bars[100]));
  EXPECT_EQ(a.earliest_datetime, label_of(bars[100]));
  EXPECT_EQ(a.latest_datetime, label_of(bars.back()));
  EXPECT_EQ(a.bars.back().close, decimal::to_f64_or_zero(bars.back().close));
  EXPECT_FALSE(a.has_more);
  EXPECT_FALSE(a.has_more_right);
  EXPECT_TRUE(a.trade_dates.empty());
  // The data end is the close of the last minute, not its start: a last bar at 09:59 gives 10:00.
  OhlcBar end = bars.back();
  end.datetime = civil_time::from_unix_seconds(civil_time::to_unix_seconds(end.datetime) + 60);
  EXPECT_EQ(a.data_end_datetime, label_of(end));

  // 1,000 bars and the 200 warm-up bars fit exactly.
  EXPECT_FALSE(build_chart_data(tf_only(1), snapshot_of(first_bars(1'199)), nullptr).has_more);
  // has_more turns true once the data can fill limit plus warm-up, 1,000 + 200. That is why 1,100
  // bars above gave false although 100 older bars were not shown.
  EXPECT_TRUE(build_chart_data(tf_only(1), snapshot_of(first_bars(1'200)), nullptr).has_more);
  EXPECT_TRUE(build_chart_data(tf_only(1), snapshot_of(first_bars(1'300)), nullptr).has_more);
}

TEST(ChartData, RightEdgeByMinuteOrDay) {
  const DataSnapshot snap = snapshot_of(market_days());
  ChartDataRequest r = tf_only(1);
  // With a minute, `to` is exclusive: 10:00 makes 09:59 the last bar.
  r.to = "2024-03-05 10:00";
  ChartDataResponse a = build_chart_data(r, snap, nullptr);
  EXPECT_EQ(a.latest_datetime, "2024-03-05 09:59");
  EXPECT_EQ(a.bars.size(), 1'000u);
  EXPECT_TRUE(a.has_more_right);
  EXPECT_TRUE(a.has_more);

  // A date without a time includes that whole day, so the last bar is 23:59 and not the end of the
  // day before.
  r.to = "2024-03-05";
  a = build_chart_data(r, snap, nullptr);
  EXPECT_EQ(a.latest_datetime, "2024-03-05 23:59");

  // An edge in neither form counts as not sent.
  r.to = "2024-03-05T10:00";
  a = build_chart_data(r, snap, nullptr);
  EXPECT_EQ(a.latest_datetime, label_of(snap.bars_1m->bars.back()));
  EXPECT_FALSE(a.has_more_right);
}

TEST(ChartData, LoadingToTheRight) {
  const DataSnapshot snap = snapshot_of(market_days());
  ChartDataRequest r = tf_only(1);
  // `from` is exclusive as well, so the first bar is 10:01. A client can send its latest label
  // back and get no duplicate bar.
  r.from = "2024-03-05 10:00";
  r.limit = 50;
  ChartDataResponse a = build_chart_data(r, snap, nullptr);
  ASSERT_EQ(a.bars.size(), 50u);
  EXPECT_EQ(a.earliest_datetime, "2024-03-05 10:01");
  EXPECT_TRUE(a.has_more);
  EXPECT_TRUE(a.has_more_right);

  // Fewer than `limit` bars left.
  r.from = label_of(snap.bars_1m->bars[snap.bars_1m->size() - 11]);
  // `from` is the bar at size - 11, which leaves the 10 bars at size - 10 to size - 1. Fewer than
  // the 50 asked for means nothing more to the right.
  a = build_chart_data(r, snap, nullptr);
  EXPECT_EQ(a.bars.size(), 10u);
  EXPECT_TRUE(a.has_more);
  EXPECT_FALSE(a.has_more_right);

  // Nothing after `from`.
  r.from = "2024-03-20";
  expect_empty_answer(build_chart_data(r, snap, nullptr), a.data_end_datetime);

  // A `to` that does not read still loads to the right, and its span
  // holds the warm-up because a `to` was sent.
  r.from = "2024-03-05 10:00";
  r.to = "later";
  a = build_chart_data(r, snap, nullptr);
  // 50 bars of limit plus 200 of warm-up give 250, all counted from 10:01 on.
  EXPECT_EQ(a.bars.size(), 250u);
  EXPECT_EQ(a.earliest_datetime, "2024-03-05 10:01");
}

TEST(ChartData, LimitIsCappedAndZeroShowsNothing) {
  const DataSnapshot snap = snapshot_of(market_days());
  // The data must hold more than the 5,000-bar cap plus 200 warm-up bars; otherwise the size check
  // below could pass because the bars ran out and not because of the cap.
  ASSERT_GT(snap.bars_1m->size(), 5'200u);
  ChartDataRequest r = tf_only(1);
  r.limit = 6'000;
  EXPECT_EQ(build_chart_data(r, snap, nullptr).bars.size(), 5'000u);
  r.limit = 0;
  // A band is requested too, to show that a limit of zero also suppresses the indicator lines.
  r.hl_band_length = 20;
  const auto a = build_chart_data(r, snap, nullptr);
  ASSERT_TRUE(a.data_end_datetime.has_value());
  expect_empty_answer(a, a.data_end_datetime);
}

TEST(ChartData, VisibleStartHidesTheWarmupBlock) {
  const auto bars = market_days();
  const size_t first_visible = bars.size() - 3'000;
  // The visible start is given both as Unix seconds and as a JST date, the first 10 characters of
  // the label. Only the last 3,000 bars may be shown.
  const VisibleStart visible{civil_time::to_unix_seconds(bars[first_visible].datetime),
                             label_of(bars[first_visible]).substr(0, 10), true};
  const DataSnapshot snap = snapshot_of(bars, {}, visible);
  ChartDataRequest r = tf_only(1);
  // The limit is larger than the 3,000 visible bars, so the visible start and not the limit
  // decides the left edge.
  r.limit = 5'000;
  r.pb_length = 5;
  ChartDataResponse a = build_chart_data(r, snap, nullptr);
  EXPECT_EQ(a.earliest_datetime, label_of(bars[first_visible]));
  EXPECT_FALSE(a.has_more);
  ASSERT_FALSE(a.peaks_bottoms_confirmed.empty());
  // Labels are zero-padded and run from year to minute, so comparing them as strings compares them
  // in time.
  for (const auto& p : a.peaks_bottoms_confirmed)
    EXPECT_GE(p.datetime_jst, label_of(bars[first_visible]));
  ASSERT_EQ(a.peaks_bottoms.size(), a.peaks_bottoms_confirmed.size());
  EXPECT_EQ(a.peaks_bottoms[0].datetime_jst, a.peaks_bottoms_confirmed[0].datetime_jst);
  EXPECT_EQ(a.peaks_bottoms[0].pb_type, a.peaks_bottoms_confirmed[0].pb_type);

  // `to` is exclusive, so this window ends before the first visible bar. Hidden bars must not be
  // returned even when asked for directly, while the data end stays the same.
  r.to = label_of(bars[first_visible - 1]);
  expect_empty_answer(build_chart_data(r, snap, nullptr), a.data_end_datetime);
}

TEST(ChartData, HlBandLinesShowThePreviousBarsBand) {
  const auto bars = first_bars(300);
  ChartDataRequest r = tf_only(1);
  r.hl_band_length = 20;
  const ChartDataResponse a = build_chart_data(r, snapshot_of(bars), nullptr);
  ASSERT_EQ(a.bars.size(), 300u);
  const IndicatorLine* high = line_named(a, "HLBand High(20)");
  const IndicatorLine* low = line_named(a, "HLBand Low(20)");
  ASSERT_NE(high, nullptr);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(high->color, "#9ca3af");
  EXPECT_EQ(low->color, "#9ca3af");
  EXPECT_EQ(high->id, zu225_vavivavu::chart_line_id::line_id(
                          zu225_vavivavu::chart_line_id::hlband_condition_key(1, 20), "high"));
  EXPECT_EQ(low->id, zu225_vavivavu::chart_line_id::line_id(
                         zu225_vavivavu::chart_line_id::hlband_condition_key(1, 20), "low"));
  EXPECT_EQ(high->pane, "price");
  EXPECT_EQ(high->line_type, "line");

  std::vector<double> highs;
  std::vector<double> lows;
  for (const auto& b : bars) {
    highs.push_back(decimal::to_f64_or_zero(b.high));
    lows.push_back(decimal::to_f64_or_zero(b.low));
  }
  const auto band = zu225_vavivavu::engine::hlband::calc_hlband(highs, lows, 20);
  // The first 20 bars have no earlier complete band to show, so 300 bars give 280 points and the
  // first point belongs to bars[20].
  ASSERT_EQ(high->data.size(), 300u - 20u);
  EXPECT_EQ(high->data.front().datetime_jst, label_of(bars[20]));
  for (size_t i = 20; i < 300; ++i) {
    // Point i - 20 belongs to bar i but carries the band computed at bar i - 1: data[0] sits on
    // bars[20] and equals upper[19]. Using upper[i] would let a bar's own high move the line it is
    // compared with.
    EXPECT_EQ(high->data[i - 20].value, *band.upper[i - 1]);
    EXPECT_EQ(low->data[i - 20].value, *band.lower[i - 1]);
  }
  r.hl_band_length = 0;
  EXPECT_TRUE(build_chart_data(r, snapshot_of(bars), nullptr).indicator_lines.empty());
}

TEST(ChartData, OpeningRangeLinesOfTheIrSignals) {
  const DataSnapshot snap = snapshot_of(market_days());
  ChartDataRequest r = tf_only(1);
  r.entry_signal = code_of(EntryKind::IrBreakout);
  ChartDataResponse a = build_chart_data(r, snap, nullptr);
  // No range was sent, so the names show the default 09:00-09:30. Both pointers refer into `a` and
  // must not be used after it is reassigned below.
  const IndicatorLine* high = line_named(a, "IR High(IR(09:00-09:30))");
  const IndicatorLine* low = line_named(a, "IR Low(IR(09:00-09:30))");
  ASSERT_NE(high, nullptr);
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(high->color, "#FF9800");
  EXPECT_EQ(low->color, "#2196F3");
  EXPECT_EQ(high->id,
            zu225_vavivavu::chart_line_id::line_id(
                zu225_vavivavu::chart_line_id::ir_condition_key(1, "09:00", "09:30"), "high"));
  EXPECT_FALSE(high->data.empty());
  EXPECT_FALSE(low->data.empty());

  r.timeframe_minutes = 5;
  // A start without an end draws nothing; it is not completed from the default range.
  r.ir_start = "09:00";
  EXPECT_TRUE(build_chart_data(r, snap, nullptr).indicator_lines.empty());
  r.ir_end = "09:15";
  a = build_chart_data(r, snap, nullptr);
  ASSERT_EQ(a.indicator_lines.size(), 2u);
  EXPECT_EQ(a.indicator_lines[0].name, "IR High(IR(09:00-09:15))");

  // The range is still set in the request, yet no lines appear, because the entry signal decides
  // whether they are drawn.
  r.entry_signal = code_of(EntryKind::HlbandBreakout);
  EXPECT_TRUE(build_chart_data(r, snap, nullptr).indicator_lines.empty());
}

TEST(ChartData, DailyChartCutAtTo) {
  const auto bars = market_days();
  const DataSnapshot snap = snapshot_of(bars);
  ChartDataRequest r = tf_only(1440);
  r.to = "2024-03-07 12:00";
  // Both requests end at noon JST on the same day. The cut one builds its last daily bar from the
  // minutes before noon, the other shows the whole day, so they differ in the last bar's values
  // and not in the number of bars.
  r.cut_at_to = true;
  const ChartDataResponse cut = build_chart_data(r, snap, nullptr);
  r.cut_at_to = false;
  const ChartDataResponse full = build_chart_data(r, snap, nullptr);
  ASSERT_FALSE(cut.bars.empty());
  ASSERT_EQ(cut.bars.size(), full.bars.size());
  ASSERT_EQ(cut.trade_dates.size(), cut.bars.size());
  EXPECT_EQ(cut.trade_dates.back(), "2024-03-07");

  // Bars are stored in UTC, so noon JST is 03:00 here. partition_point needs the bars in time
  // order and returns the first one at or after noon; one less is the last minute the cut bar may
  // contain.
  const size_t before_noon =
      std::partition_point(bars.begin(), bars.end(),
                           [](const OhlcBar& b) {
                             return b.datetime < DateTime{{2024, 3, 7}, 3, 0, 0};
                           }) -
      bars.begin() - 1;
  EXPECT_EQ(cut.bars.back().close, decimal::to_f64_or_zero(bars[before_noon].close));
  const auto days = zu225_vavivavu::engine::aggregator::aggregate_bars(bars, 1440);
  const auto day = std::find_if(days.begin(), days.end(), [&](const OhlcBar& d) {
    return label_of(d) == full.latest_datetime;
  });
  ASSERT_NE(day, days.end());
  EXPECT_EQ(full.bars.back().close, decimal::to_f64_or_zero(day->close));
  // Guards the test itself: if the price at noon equalled the day's close, the checks above could
  // not tell a cut bar from a full one.
  EXPECT_NE(cut.bars.back().close, full.bars.back().close);
}

TEST(ChartData, ConditionAndHigherTimeframeLines) {
  const DataSnapshot snap = snapshot_of(market_days());
  ChartDataRequest r = tf_only(5);
  zu225_vavivavu::models::trading_rules::IndicatorFilterDef filter;
  filter.conditions.resize(2);
  filter.conditions[0].indicator = "rsi";
  filter.conditions[0].params = json::Value(json::Object{{"period1", json::Value(14)}});
  filter.conditions[0].condition = "above";
  filter.conditions[0].threshold = 50;
  // The second condition is a copy that differs only in its timeframe. The first follows the
  // 5-minute chart, while the 60-minute one is expected among the separate higher-timeframe lines.
  filter.conditions[1] = filter.conditions[0];
  filter.conditions[1].timeframe = 60;
  r.indicator_filters = filter;
  r.hl_band_length = 10;
  const ChartDataResponse a = build_chart_data(r, snap, nullptr);
  // At least one RSI line and the two band lines; the condition lines come first and the band
  // lines last.
  ASSERT_GE(a.indicator_lines.size(), 3u);
  EXPECT_EQ(a.indicator_lines.back().name, "HLBand Low(10)");
  EXPECT_NE(a.indicator_lines.front().name.find("RSI"), std::string::npos)
      << a.indicator_lines.front().name;
  EXPECT_FALSE(a.mtf_indicator_lines.empty());
}

TEST(ChartData, PbTrendBackgroundsFromTheSecondBars) {
  // One set of options feeds both generators, so the minute bars and the second bars cover the
  // same two days.
  const zu225_vavivavu::testing::synthetic_bars::Options days{.first = {2024, 3, 5},
                                                              .last = {2024, 3, 6}};
  const DataSnapshot snap = snapshot_of(zu225_vavivavu::testing::synthetic_bars::minute_bars(days));
  const Bars1sSource seconds = zu225_vavivavu::testing::bars_1s_image::source_of(
      zu225_vavivavu::testing::synthetic_bars::second_bars(days), 1);
  zu225_vavivavu::models::trading_rules::IndicatorFilterDef filter;
  filter.conditions.resize(1);
  filter.conditions[0].indicator = "pb_trend";
  filter.conditions[0].params = json::Value(json::Object{{"period1", json::Value(2)}});
  filter.conditions[0].condition = "uptrend";
  ChartDataRequest r = tf_only(5);
  r.indicator_filters = filter;
  const ChartDataResponse with_seconds = build_chart_data(r, snap, &seconds);
  ASSERT_FALSE(with_seconds.pb_trend_background_segments.empty());
  const auto& bands = with_seconds.pb_trend_background_segments;
  // Segments must join without gap or overlap, each starting where the previous one ends.
  for (size_t i = 1; i < bands.size(); ++i) EXPECT_EQ(bands[i].start_i14, bands[i - 1].end_i14);
  EXPECT_FALSE(with_seconds.indicator_lines.empty());
  // Without a source of second bars the backgrounds are simply left empty and the call still
  // answers.
  EXPECT_TRUE(build_chart_data(r, snap, nullptr).pb_trend_background_segments.empty());
}

TEST(ChartData, RouteAnswersFromOneSnapshot) {
  // Declared first so that it is destroyed last, after the router and the state that use the
  // directory.
  local_db::testing::TempDir dir;
  const LocalAppState state = local_state::testing::make_state(dir.path());
  const Router router = api_router(state);
  auto post = [&](std::string body) {
    Request req;
    req.method = Method::Post;
    req.target = req.path = "/api/chart/data";
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    Reply reply = router.dispatch(req);
    // This lambda returns a value, so a fatal ASSERT cannot be used in it. If no immediate reply
    // came, an empty Response is returned instead of dereferencing an empty optional.
    EXPECT_TRUE(reply.now.has_value());
    return reply.now ? std::move(*reply.now) : Response{};
  };
  // No market data is loaded yet, so a valid request gets 503. The two bad bodies still get 422
  // for the missing timeframe and 400 for broken JSON, so the body is checked before the data.
  EXPECT_EQ(post(R"({"timeframe_minutes":1})").status, 503);
  EXPECT_EQ(post(R"({"limit":5})").status, 422);
  EXPECT_EQ(post("not json").status, 400);

  // The router was built before this swap and still serves the new bars, so it shares the state
  // rather than keeping the data it started with.
  swap_market_data(state, Bars1mCache::from_bars(first_bars(30)), {}, {});
  const Response ok = post(R"({"timeframe_minutes":1,"limit":2})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with(R"({"bars":[{"datetime_jst":")")) << ok.body;
  // The start, middle and end of the body are compared as text, which fixes the order of the JSON
  // keys as well as their values. has_more is false because 30 bars do not fill 2 plus the
  // warm-up.
  EXPECT_NE(ok.body.find(R"("has_more":false,"has_more_right":false,"earliest_datetime":")"),
            std::string::npos);
  EXPECT_TRUE(ok.body.ends_with(R"("mtf_indicator_lines":[],"pb_trend_background_segments":[]})"))
      << ok.body;
}

}  // namespace
}  // namespace kovalin::server
