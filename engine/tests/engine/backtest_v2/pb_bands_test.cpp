/*
 * Checks how PB trend events timed to the second become coloured background bands, and how such
 * events are built from 1-second bars for the chart, the filter and the MTF filter. The band tests
 * send hand-made events and constant series through segments() into build_pb_trend_bg_segments, so
 * the expected bounds, states and colours can be worked out by hand. The event tests run the
 * builders on the first 600 fixture minutes and compare with direct(), which calls the underlying
 * event builder with the parents, period and second range the test expects. The chart test joins
 * both halves by drawing bands from built events. The labels and waves are constant and the
 * 1-second source is built once on first use, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "engine/backtest_v2/mtf_context.hpp"
#include "engine/backtest_v2/pb_bands.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace ct = platform::civil_time;
namespace mtf = indicators::mtf_filter;
using bars_1s::Bar1s;
using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;
using indicators::IndicatorSeries;
using indicators::mtf_pb_events::build_pb_trend_events_hybrid_with_levels;

// Goes through a full request, so the conditions have been parsed as a run would see them. They
// are returned by value and outlast the request.
std::vector<IndicatorCondition> conditions_of(const std::vector<std::string>& json) {
  return request(filters(json)).indicator_filters->conditions;
}

std::string pb(const std::string& word, const std::string& extra = "") {
  std::string c = condition("pb_trend", "{}", word);
  // The extra members go in just before the last character, which must be the closing brace of the
  // condition's JSON: {...} becomes {...,"timeframe":60}.
  if (!extra.empty()) c.insert(c.size() - 1, "," + extra);
  return c;
}

// ---------------------------------------------------------------------------
// Bands from hand-made events

const std::vector<std::string> kLabels = {"2024-03-01 09:00", "2024-03-01 09:05",
                                          "2024-03-01 09:10", "2024-03-01 09:15"};

ComputedIndicator present(size_t n) {
  ComputedIndicator c;
  c.values = IndicatorSeries(n, 0.0);
  c.line4 = IndicatorSeries(n, 1.0);
  return c;
}

// Events at the given seconds; `down` sets the wave down (line 4 = -1).
TimedPbTrendEvents events(const std::vector<std::pair<int64_t, bool>>& at) {
  TimedPbTrendEvents e;
  for (const auto& [time, down] : at) {
    PbTrendEvent ev;
    ev.wave_down = down;
    // Dropping the two second digits leaves the minute: 20240301090210 / 100 = 202403010902. The
    // full time is kept beside the event in times, at the same index.
    ev.datetime_i = time / 100;
    e.events.push_back(ev);
    e.times.push_back(time);
  }
  return e;
}

// Up at 09:02:10, down at 09:07:00, down again at 09:07:30 and up at 09:15:00. The repeated down
// wave is there to show that an unchanged state does not start a new band, and the last event
// falls exactly on the start of bar 3.
const TimedPbTrendEvents kWaves = events({{20240301090210, false},
                                          {20240301090700, true},
                                          {20240301090730, true},
                                          {20240301091500, false}});

// The part of a segment that most expectations compare, with both bounds as YYYYMMDDhhmmss
// integers. Card index and condition key are left out and checked separately where they matter.
struct Band {
  int64_t start;
  int64_t end;
  int8_t state;
  std::string color;
  friend bool operator==(const Band&, const Band&) = default;
};

std::vector<Band> bands_of(const std::vector<PbTrendBgSegment>& segments) {
  std::vector<Band> out;
  for (const PbTrendBgSegment& s : segments)
    out.push_back({s.start_i14, s.end_i14, s.state, s.color});
  return out;
}

std::vector<PbTrendBgSegment> segments(const std::vector<IndicatorCondition>& conditions,
                                       const std::vector<ComputedIndicator>& computed,
                                       const PbEvents1s& entries, size_t first_visible,
                                       uint32_t timeframe = 5) {
  return build_pb_trend_bg_segments(conditions, computed, kLabels, {}, entries, timeframe,
                                    first_visible);
}

// Buy and sell colours of card 0. Later cards have other colours, so these two only fit
// expectations for the first PB condition.
constexpr std::string_view kBuy0 = "rgba(59,130,246,0.10)";
constexpr std::string_view kSell0 = "rgba(239,68,68,0.10)";

// Four events give three bands, since 09:07:30 repeats the state set at 09:07:00. Each band ends
// on the very second the next one starts, and the last one ends at 09:15 plus 5 minutes, 09:20.
// With direction_aware the down wave counts as the sell state -1.
TEST(BuildPbTrendBgSegments, BandsChangeAtEventsAndTouch) {
  const std::vector<IndicatorCondition> c =
      conditions_of({pb("line4_above_value", R"("direction_aware":true)")});
  const std::vector<ComputedIndicator> computed(1, present(4));
  const std::vector<PbTrendBgSegment> out = segments(c, computed, {kWaves}, 0);
  // No band before the first event; the last closes one bar after 09:15.
  EXPECT_EQ(bands_of(out), (std::vector<Band>{
                               {20240301090210, 20240301090700, 1, std::string(kBuy0)},
                               {20240301090700, 20240301091500, -1, std::string(kSell0)},
                               {20240301091500, 20240301092000, 1, std::string(kBuy0)},
                           }));
  for (const PbTrendBgSegment& s : out) {
    EXPECT_EQ(s.card_index, 0u);
    EXPECT_EQ(s.condition_key, chart_line_id::condition_key(c[0], 5));
  }

  // From 09:10 the band opens at the bar with the state of the last event
  // before it.
  EXPECT_EQ(bands_of(segments(c, computed, {kWaves}, 2)),
            (std::vector<Band>{
                {20240301091000, 20240301091500, -1, std::string(kSell0)},
                {20240301091500, 20240301092000, 1, std::string(kBuy0)},
            }));

  // Without a sell side the sell state is never reached: state 0, no colour.
  const std::vector<IndicatorCondition> buy_only = conditions_of({pb("line4_above_value")});
  // The stretch of the down wave is still returned, as a band with state 0 and an empty colour, so
  // the bands keep touching.
  EXPECT_EQ(bands_of(segments(buy_only, computed, {kWaves}, 0)),
            (std::vector<Band>{
                {20240301090210, 20240301090700, 1, std::string(kBuy0)},
                {20240301090700, 20240301091500, 0, ""},
                {20240301091500, 20240301092000, 1, std::string(kBuy0)},
            }));
}

TEST(BuildPbTrendBgSegments, StartStateFromTheSeriesWhenNoEventCameBefore) {
  const std::vector<IndicatorCondition> c = conditions_of({pb("line4_above_value")});
  const TimedPbTrendEvents late = events({{20240301091500, false}});
  // The series before bar 1 holds the buy side: a band from 09:05 on, not
  // cut by the event that confirms it.
  EXPECT_EQ(bands_of(segments(c, {present(4)}, {late}, 1)),
            (std::vector<Band>{{20240301090500, 20240301092000, 1, std::string(kBuy0)}}));
  // Bar 0 has no earlier bar: nothing until the event.
  EXPECT_EQ(bands_of(segments(c, {present(4)}, {late}, 0)),
            (std::vector<Band>{{20240301091500, 20240301092000, 1, std::string(kBuy0)}}));
  // Events inside a bar without a value are not judged.
  ComputedIndicator gap = present(4);
  // Bar 3 starts at 09:15, so it is the bar that contains the only event. Without its value that
  // event opens no band, and nothing else could.
  gap.values[3].reset();
  EXPECT_TRUE(segments(c, {gap}, {late}, 0).empty());
  // Past the last bar: nothing.
  EXPECT_TRUE(segments(c, {present(4)}, {kWaves}, 4).empty());
}

// A cross is true only from its event to the end of the bar that contains it: the one at 09:02:10
// lasts until 09:05, then state 0 runs on to the next cross. The down wave at 09:07 leaves the
// state at 0 and so adds no boundary.
TEST(BuildPbTrendBgSegments, AMomentaryCrossHoldsOnlyInsideItsBar) {
  const std::vector<IndicatorCondition> c = conditions_of({pb("line4_cross_up_value")});
  // 09:02:10 crosses up from 0; 09:15 crosses up from the down wave of 09:07.
  EXPECT_EQ(bands_of(segments(c, {present(4)}, {kWaves}, 0)),
            (std::vector<Band>{
                // The first bar start opens a band with nothing holding yet.
                {20240301090000, 20240301090210, 0, ""},
                {20240301090210, 20240301090500, 1, std::string(kBuy0)},
                {20240301090500, 20240301091500, 0, ""},
                {20240301091500, 20240301092000, 1, std::string(kBuy0)},
            }));
}

// Two counters run side by side. Entries advance for every condition on the chart timeframe, the
// rsi one included, while cards advance only for the PB conditions among them. The last condition
// therefore reads entry 3 but is card 2, and the PB condition without events uses up card 1
// without drawing anything.
TEST(BuildPbTrendBgSegments, CardIndexCountsChartPbConditionsOnly) {
  const std::vector<IndicatorCondition> c = conditions_of({
      pb("line4_above_value"),
      pb("line4_above_value", R"("timeframe":60)"),  // neither entry nor card
      condition("rsi", "{}", "above_value"),
      pb("line4_above_value"),  // no events: still a card
      pb("line4_above_value", R"("timeframe":5)"),
  });
  const std::vector<ComputedIndicator> computed(c.size(), present(4));
  // Entries per chart-timeframe condition: pb, rsi, pb, pb.
  const std::vector<PbTrendBgSegment> out =
      segments(c, computed, {kWaves, std::nullopt, std::nullopt, kWaves}, 0);
  // Without bands the loop below would check no colour at all, so an empty result has to stop the
  // test here.
  ASSERT_FALSE(out.empty());
  std::vector<uint32_t> cards;
  for (const PbTrendBgSegment& s : out) {
    // Records a card only when it changes, so the list also shows that the bands of one card stay
    // together and come in card order.
    if (cards.empty() || cards.back() != s.card_index) cards.push_back(s.card_index);
    if (s.state > 0) {
      EXPECT_EQ(s.color, s.card_index == 0 ? kBuy0 : "rgba(99,102,241,0.10)");
    }
  }
  EXPECT_EQ(cards, (std::vector<uint32_t>{0, 2}));

  // Two conditions with events: cards 0 and 1, rows 0 and 1.
  const std::vector<IndicatorCondition> two =
      conditions_of({pb("line4_above_value"), pb("line4_above_value")});
  const std::vector<PbTrendBgSegment> pair =
      segments(two, std::vector<ComputedIndicator>(2, present(4)), {kWaves, kWaves}, 0);
  // kWaves gives three bands per condition, so indexes 0 and 3 are the first bands of the two
  // cards. Stopping on a wrong size keeps the indexing below in range.
  ASSERT_EQ(pair.size(), 6u);
  EXPECT_EQ(pair[0].card_index, 0u);
  EXPECT_EQ(pair[0].color, kBuy0);
  EXPECT_EQ(pair[3].card_index, 1u);
  EXPECT_EQ(pair[3].color, "rgba(14,165,233,0.10)");

  // Times that do not match the events one to one: not drawn.
  TimedPbTrendEvents broken = kWaves;
  // Leaves four events with three times. The entry is then dropped as a whole, not drawn up to the
  // shorter length.
  broken.times.pop_back();
  EXPECT_TRUE(segments(two, std::vector<ComputedIndicator>(2, present(4)), {broken}, 0).empty());
  EXPECT_TRUE(segments(two, std::vector<ComputedIndicator>(2, present(4)), {}, 0).empty());
}

// The event at 22:40 opens a band that nothing closes, so its end comes from the last label plus
// the timeframe: 23:30 on 31 December plus 60 minutes is 00:30 on 1 January.
TEST(BuildPbTrendBgSegments, TheLastBandEndsOneTimeframeAfterTheLastBar) {
  const std::vector<IndicatorCondition> c = conditions_of({pb("line4_above_value")});
  const std::vector<std::string> labels = {"2024-12-31 22:30", "2024-12-31 23:30"};
  const PbEvents1s e = {events({{20241231224000, false}})};
  const std::vector<ComputedIndicator> computed = {present(2)};
  // Returns 0 when there are no bands, a value neither expectation accepts, so a missing band
  // fails instead of reading the back of an empty vector.
  const auto last_end = [&](const std::vector<std::string>& l) {
    const std::vector<PbTrendBgSegment> out =
        build_pb_trend_bg_segments(c, computed, l, {}, e, 60, 0);
    return out.empty() ? int64_t{0} : out.back().end_i14;
  };
  // Plain calendar arithmetic across the year end.
  EXPECT_EQ(last_end(labels), 20250101003000);
  // A last label that is not a minute text: the band stays open to the end of time.
  EXPECT_EQ(last_end({"2024-12-31 22:30", "2024-12-31 23:30:00"}),
            std::numeric_limits<int64_t>::max());
}

// ---------------------------------------------------------------------------
// Second-timed events from a 1-second source

std::span<const OhlcBar> first_minutes() {
  // The 1-second source covers just these 600 minutes, which lets a later test pick parents that
  // lie outside it.
  return std::span<const OhlcBar>(minutes()).first(600);
}

// Builders receive the address of this source, and the static keeps one object alive for all of
// them while the seconds are generated only once.
const bars_1s::Bars1sSource& source() {
  static const bars_1s::Bars1sSource s = fixtures::seconds_of(first_minutes());
  return s;
}

// The expected side of the comparisons: period and second range are spelled out by the test
// instead of being taken from conditions and bars by the code under test. An empty result becomes
// an absent entry, so that it can be compared with the optional entries of the builders.
std::optional<TimedPbTrendEvents> direct(std::span<const OhlcBar> parents,
                                         std::span<const OhlcBar> minute_bars, uint64_t period,
                                         int64_t from, int64_t to) {
  auto built = build_pb_trend_events_hybrid_with_levels(
      parents, minute_bars, bars_1s::slice_1s(source(), from, to), period);
  if (built.events.empty()) return std::nullopt;
  return TimedPbTrendEvents{built.events, built.times};
}

// The offset is added in Unix seconds before formatting, so it carries into minutes, hours and
// days. Adding 60 to the 14-digit number itself would give a seconds field of 60.
int64_t jst_i14(const OhlcBar& bar, int64_t plus = 0) {
  return bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(bar.datetime) + plus);
}

void expect_same(const std::optional<TimedPbTrendEvents>& a,
                 const std::optional<TimedPbTrendEvents>& b) {
  // A failed assertion leaves only this helper, which is enough to protect the dereferences below.
  // Two absent entries count as equal, so callers first assert that the entry exists where events
  // are expected.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->events, b->events);
  EXPECT_EQ(a->times, b->times);
}

// The condition on 60 minutes gets no entry, so four conditions give three entries: PB with period
// 2, rsi, and PB with empty parameters, which is expected to run with period 3.
TEST(BuildPbBgEventsForChart, OneEntryPerChartConditionWithEventsForPbTrendOnly) {
  const std::vector<OhlcBar> parents = aggregator::aggregate_bars(first_minutes(), 5);
  const std::vector<IndicatorCondition> c = conditions_of({
      condition("pb_trend", R"({"period1":2})", "uptrend"),
      condition("rsi", "{}", "above_value"),
      pb("uptrend", R"("timeframe":60)"),
      pb("uptrend"),
  });
  const PbEvents1s out = build_pb_bg_events_1s_for_chart(c, parents, first_minutes(), &source(), 5);
  ASSERT_EQ(out.size(), 3u);
  const int64_t from = jst_i14(parents.front());
  // The spacing of the last two parents is the length of the last bar, so the range of seconds
  // reaches its end and not merely its start.
  const int64_t interval = ct::to_unix_seconds(parents.back().datetime) -
                           ct::to_unix_seconds(parents[parents.size() - 2].datetime);
  const int64_t to = jst_i14(parents.back(), interval);
  ASSERT_TRUE(out[0]);
  expect_same(out[0], direct(parents, first_minutes(), 2, from, to));
  EXPECT_FALSE(out[1]);
  ASSERT_TRUE(out[2]);
  expect_same(out[2], direct(parents, first_minutes(), 3, from, to));

  // No source, no bars, or a daily chart: every entry absent.
  for (const PbEvents1s& none :
       {build_pb_bg_events_1s_for_chart(c, parents, first_minutes(), nullptr, 5),
        build_pb_bg_events_1s_for_chart(c, {}, first_minutes(), &source(), 5),
        build_pb_bg_events_1s_for_chart(c, parents, first_minutes(), &source(), 1440)}) {
    ASSERT_EQ(none.size(), 3u);
    for (const auto& e : none) EXPECT_FALSE(e);
  }
  // And so no bands.
  const RunColumns chart = make_run_columns(parents, 5, true, nullptr);
  // Computed indicators are matched to all conditions, including the one on 60 minutes, so there
  // are four of them although the events have three entries.
  const std::vector<ComputedIndicator> computed(c.size(), present(chart.datetimes.size()));
  EXPECT_TRUE(build_pb_trend_bg_segments(
                  c, computed, chart.datetimes, chart.closes,
                  build_pb_bg_events_1s_for_chart(c, parents, first_minutes(), nullptr, 5), 5, 0)
                  .empty());
  // With events, bands of one condition follow each other without overlap.
  const std::vector<PbTrendBgSegment> bands =
      build_pb_trend_bg_segments(c, computed, chart.datetimes, chart.closes, out, 5, 0);
  ASSERT_FALSE(bands.empty());
  for (size_t i = 1; i < bands.size(); ++i) {
    // The next card starts again from its own first event, so touching bounds can only be expected
    // within one card.
    if (bands[i].card_index != bands[i - 1].card_index) continue;
    EXPECT_EQ(bands[i].start_i14, bands[i - 1].end_i14);
    EXPECT_LT(bands[i].start_i14, bands[i].end_i14);
  }
}

// Whether the minute events are present decides about an entry, not how many there are: the first
// condition has an empty list and still gets second-timed events, while the third has no list and
// gets none. If parents, minute bars or the source are absent, the result keeps its three
// positions with every entry absent.
TEST(BuildPbEventsForFilter, EntriesForPbConditionsWithMinuteEvents) {
  const std::vector<OhlcBar> parents = aggregator::aggregate_bars(first_minutes(), 5);
  const std::vector<IndicatorCondition> c =
      conditions_of({pb("uptrend"), condition("rsi", "{}", "above_value"), pb("uptrend")});
  const std::vector<std::optional<std::vector<PbTrendEvent>>> minute_events = {
      std::vector<PbTrendEvent>{}, std::vector<PbTrendEvent>{}, std::nullopt};
  const PbEvents1s out =
      build_pb_events_1s_for_filter(c, minute_events, parents, first_minutes(), &source());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0]);
  EXPECT_FALSE(out[1]);  // not PB trend
  EXPECT_FALSE(out[2]);  // no minute events
  for (const PbEvents1s& none :
       {build_pb_events_1s_for_filter(c, minute_events, std::nullopt, first_minutes(), &source()),
        build_pb_events_1s_for_filter(c, minute_events, parents, std::nullopt, &source()),
        build_pb_events_1s_for_filter(c, minute_events, parents, first_minutes(), nullptr)}) {
    ASSERT_EQ(none.size(), 3u);
    for (const auto& e : none) EXPECT_FALSE(e);
  }
  // Parents outside the 1-second file: no slice, no entries.
  const std::vector<OhlcBar> later =
      aggregator::aggregate_bars(std::span<const OhlcBar>(minutes()).subspan(2000), 5);
  for (const auto& e :
       build_pb_events_1s_for_filter(c, minute_events, later, minutes(), &source())) {
    EXPECT_FALSE(e);
  }
}

// The outer index is the timeframe and the inner one the condition within it: 15 minutes holds PB
// and rsi, 60 minutes holds a single PB. The rsi keeps its place as an absent entry, so positions
// still line up with the providers.
TEST(BuildMtfFilterEvents, PerTimeframeOneEntryPerProvider) {
  const BacktestRequest req =
      request(filters({pb("uptrend", R"("timeframe":15)"), condition("rsi", "{}", "above", 15),
                       pb("uptrend", R"("timeframe":60)")}));
  const std::optional<MtfFilterCtx> ctx =
      build_mtf_filter_ctx(req, first_minutes(), std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->timeframes.size(), 2u);
  const std::vector<TimeframeEvents1s> out = build_mtf_filter_events_1s(
      ctx->timeframes, first_minutes(), std::nullopt, std::nullopt, nullptr, &source());
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].size(), 2u);
  ASSERT_EQ(out[1].size(), 1u);
  const std::vector<OhlcBar> m15 = aggregator::aggregate_bars(first_minutes(), 15);
  // The range comes from the minute bars of the run, from the first bar's start to 60 seconds
  // after the start of the last, and not from the parents as on the chart.
  const int64_t from = jst_i14(first_minutes().front());
  const int64_t to = jst_i14(first_minutes().back(), 60);
  ASSERT_TRUE(out[0][0]);
  expect_same(out[0][0], direct(m15, first_minutes(), 3, from, to));
  EXPECT_FALSE(out[0][1]);

  // A cache of the timeframe's bars is used instead of aggregating.
  TimeframeBarCache cache;
  // Cut to the first 20 bars on purpose: the expected events are built from the shortened list, so
  // the comparison is tied to the cached bars and not to a full aggregation.
  cache[15] = std::vector<OhlcBar>(m15.begin(), m15.begin() + 20);
  const std::vector<TimeframeEvents1s> cached = build_mtf_filter_events_1s(
      ctx->timeframes, first_minutes(), std::nullopt, std::nullopt, &cache, &source());
  expect_same(cached[0][0], direct(cache[15], first_minutes(), 3, from, to));

  // Without a source the nested shape stays, two timeframes with two entries in the first, so
  // callers can index it as usual and find the entry absent.
  const std::vector<TimeframeEvents1s> none = build_mtf_filter_events_1s(
      ctx->timeframes, first_minutes(), std::nullopt, std::nullopt, nullptr, nullptr);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].size(), 2u);
  EXPECT_FALSE(none[0][0]);
}

TEST(BuildMtfFilterEvents, OneMinuteBarGivesASixtySecondWindow) {
  // Daily parents with their events stepped on every minute; the run itself
  // holds one minute, whose 60 seconds decide whether there is 1-second data.
  testing::synthetic_bars::Options weeks;
  weeks.first = {2024, 9, 2};
  const std::vector<OhlcBar> all = testing::synthetic_bars::minute_bars(weeks);
  const std::vector<OhlcBar> daily = aggregator::aggregate_bars(all, 1440);
  const BacktestRequest req = request(filters({pb("uptrend", R"("timeframe":1440)")}));
  const std::optional<MtfFilterCtx> ctx = build_mtf_filter_ctx(req, all, daily, all, nullptr);
  ASSERT_TRUE(ctx);
  const std::span<const OhlcBar> one = std::span<const OhlcBar>(all).first(1);
  // Builds a source holding a single 1-second bar, the given number of seconds after the start of
  // the run's only minute, and returns the events by value because the source ends with the call.
  const auto with_second_at = [&](int64_t offset) {
    Bar1s b;
    b.datetime_i = jst_i14(one.front(), offset);
    b.open = b.high = b.low = b.close = 100.0;
    auto src = bars_1s::Bars1sSource::from_bars({b});
    EXPECT_TRUE(src.has_value());
    return build_mtf_filter_events_1s(ctx->timeframes, one, daily, all, nullptr, &*src);
  };
  ASSERT_EQ(with_second_at(59).size(), 1u);
  // The window runs from the minute's start up to, but not including, 60 seconds later. A bar at
  // second 59 is inside and gives an entry; one at second 60 belongs to the next minute and gives
  // none.
  EXPECT_TRUE(with_second_at(59)[0][0]);
  EXPECT_FALSE(with_second_at(60)[0][0]);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
