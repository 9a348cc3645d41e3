/*
 * Checks how a backtest request becomes the inputs of a run: exit parameters, entry filters,
 * session boundaries, candle and indicator filters, and pb_trend events. Tests of a full setup go
 * through prepare(), which builds the columns, then the higher-timeframe context, then the warm-up
 * series, and passes all three to prepare_trade_setup(). Expected values are either literals or
 * the result of calling the underlying calculation directly on the same fixture minutes. Several
 * tests compare addresses as well as values, because the setup views the columns and the context
 * and does not own them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/backtest_v2/mtf_context.hpp"
#include "engine/backtest_v2/trade_inputs.hpp"
#include "engine/backtest_v2/warmup_start.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;
using indicators::mtf_pb_events::build_pb_trend_events;
using indicators::mtf_pb_events::build_pb_trend_events_hybrid_with_levels;
using models::backtest::EntryKind;

// Given no timeframe, this condition belongs to the run's own bars, while the 15 in the next one
// sends it to the higher-timeframe filter of a 5-minute run. Tests mix the two to see that they
// are split correctly.
const std::string kSma5 = condition("sma", R"({"period1":20})", "above");
const std::string kRsi15 = condition("rsi", R"({"period1":14})", "above_value", 15);

// prepare_trade_setup() on 5-minute bars made from the fixture's minutes,
// with the warm-up's series.
struct Prepared {
  // The setup points into these columns and into mtf, so a test that reads its views or mtf_ctx
  // has to keep the whole Prepared alive.
  RunColumns columns;
  std::optional<MtfFilterCtx> mtf;
  TradeSetup inputs;
};

// The entry kind comes from code alone and is not read from the request here, so a caller whose
// JSON sets entry_signal must pass the same number as code.
Prepared prepare(const BacktestRequest& req, uint8_t code,
                 std::optional<std::span<const SessionBoundaryRow>> rows = std::nullopt) {
  // False says the bars are not yet at the timeframe, so the minutes are aggregated to
  // req.timeframe_minutes.
  Prepared p{make_run_columns(minutes(), req.timeframe_minutes, false, nullptr),
             build_mtf_filter_ctx(req, minutes(), std::nullopt, std::nullopt, nullptr),
             {}};
  const models::backtest::EntryKind kind = models::backtest::entry_kind_of(code);
  const RunColumns& c = p.columns;
  // The warm-up runs before the setup because its series are handed on. It gets a null context
  // when the request yields no higher-timeframe filter.
  WarmupStart w = warmup_effective_start(req, kind, {c.highs, c.lows, c.opens, c.closes},
                                         c.volumes, c.datetimes, minutes(),
                                         p.mtf ? &*p.mtf : nullptr);
  // The series are moved out of w, which is not used again. A run without conditions has none and
  // passes an empty vector.
  p.inputs = prepare_trade_setup(
      req, kind, p.columns,
      {.bars_1m = minutes(), .session_rows = rows, .mtf = p.mtf ? &*p.mtf : nullptr},
      w.computed ? std::move(*w.computed) : std::vector<ComputedIndicator>{});
  return p;
}

// First a request with nothing optional set, then one with every exit option given, so that both
// the defaults and the copying of each value are pinned.
TEST(TradeExitParams, FilledFromTheRequestWithDefaults) {
  BacktestRequest no_target = request();
  // The fixture's request has a target of its own, the 300 expected further down, so it must be
  // zeroed to see that a target of 0 counts as none.
  no_target.target_profit = 0;
  const TradeExitParams bare = trade_exit_params(no_target);
  EXPECT_FALSE(bare.target_profit);
  EXPECT_FALSE(bare.stop_loss);
  EXPECT_FALSE(bare.time_expire_bars);
  EXPECT_FALSE(bare.session_exit_day);
  EXPECT_FALSE(bare.session_exit_conditional);
  EXPECT_EQ(bare.session_exit_judge_timing, "");
  EXPECT_EQ(bare.session_exit_condition_value1, 0.0);
  EXPECT_FALSE(bare.multi_unit);
  EXPECT_EQ(bare.mintick, 5.0);

  // The argument is a run of bare JSON members without outer braces. The adjacent literals join
  // into one text, so each piece except the last has to end with a comma.
  const TradeExitParams full = trade_exit_params(request(
      R"("stop_loss":150,"time_expire_bars":12,"time_of_day_exit":"14:55",)"
      R"("trailing_start":100,"trailing_offset":50,"signal_bar_stop_offset":10,)"
      R"("session_exit_day":true,"session_exit_night":false,"session_exit_conditional":true,)"
      R"("session_exit_judge_timing":"1bar_before","session_exit_condition_type":"range",)"
      R"("session_exit_condition_value1":-100,"session_exit_condition_value2":100,)"
      R"("session_exit_execution":"next_session_open",)"
      R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":500}]})"));
  // This is the fixture's own target. The 500 inside unit_rules stays with its unit and does not
  // replace it.
  EXPECT_EQ(full.target_profit, 300.0);
  EXPECT_EQ(full.stop_loss, 150.0);
  EXPECT_EQ(full.time_expire_bars, 12u);
  EXPECT_EQ(full.time_of_day_exit, "14:55");
  EXPECT_EQ(full.trailing_start, 100.0);
  EXPECT_EQ(full.trailing_offset, 50.0);
  EXPECT_EQ(full.signal_bar_stop_offset, 10.0);
  EXPECT_TRUE(full.session_exit_day);
  EXPECT_FALSE(full.session_exit_night);
  EXPECT_TRUE(full.session_exit_conditional);
  EXPECT_EQ(full.session_exit_judge_timing, "1bar_before");
  EXPECT_EQ(full.session_exit_condition_type, "range");
  EXPECT_EQ(full.session_exit_condition_value1, -100.0);
  EXPECT_EQ(full.session_exit_condition_value2, 100.0);
  EXPECT_EQ(full.session_exit_execution, "next_session_open");
  ASSERT_TRUE(full.multi_unit);
  EXPECT_EQ(full.multi_unit->num_units, 2u);
  EXPECT_TRUE(full.is_multi_unit());
}

// Holiday, US holiday and weekday filters depend on the timeframe, while the entry time filter
// does not. The same request is therefore tried at 5, 60 and 1440 minutes, and only the last loses
// the three day filters.
TEST(EntryFilters, DayFiltersAreNeverMadeForDailyBars) {
  const std::string all =
      R"("holiday_filter_mode":"exclude","us_holiday_filter":{"mode":"exclude","parts":["night"]},)"
      R"("entry_weekday_filter":[0,2,2],"entry_time_filter_mode":"only",)"
      R"("entry_time_filters":[{"from":"09:00","to":"10:30"}])";
  struct Case {
    uint32_t timeframe;
    // One flag serves three filters, since they are expected to appear and vanish together.
    bool day_filters;
  };
  for (const Case& k : {Case{5, true}, Case{60, true}, Case{1440, false}}) {
    SCOPED_TRACE(k.timeframe);
    const BacktestRequest req = request(all, k.timeframe);
    EXPECT_EQ(holiday_filter(req).has_value(), k.day_filters);
    EXPECT_EQ(us_holiday_filter(req).has_value(), k.day_filters);
    EXPECT_EQ(weekday_filter(req).has_value(), k.day_filters);
    // Built at 1440 minutes too, so the same result is expected in all three cases.
    const std::optional<EntryTimeFilter> times = entry_time_filter(req);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->mode, "only");
    // Clock texts become minutes of the day: 09:00 is 9 * 60 = 540 and 10:30 is 10 * 60 + 30 =
    // 630.
    EXPECT_EQ(times->ranges, (std::vector<std::pair<uint16_t, uint16_t>>{{540, 630}}));
  }
  // The default timeframe keeps the day filters, so the optionals below can be dereferenced.
  const BacktestRequest req = request(all);
  EXPECT_EQ(holiday_filter(req)->mode, "exclude");
  // The request lists weekday 2 twice, as [0,2,2], and the set keeps it once.
  EXPECT_EQ(weekday_filter(req)->weekdays, (std::set<uint8_t>{0, 2}));
  EXPECT_TRUE(us_holiday_filter(req)->parts_mask != 0);
}

// None is the answer both for a filter that was not asked for and for one whose settings are
// incomplete or not accepted.
TEST(EntryFilters, AbsentOrUnbuildableFiltersAreNone) {
  const BacktestRequest bare = request();
  EXPECT_FALSE(entry_time_filter(bare));
  EXPECT_FALSE(holiday_filter(bare));
  EXPECT_FALSE(us_holiday_filter(bare));
  EXPECT_FALSE(weekday_filter(bare));
  // The time filter needs both a mode and at least one range. Here the ranges are absent, and in
  // the next check the mode is.
  EXPECT_FALSE(entry_time_filter(request(R"("entry_time_filter_mode":"only")")));
  EXPECT_FALSE(
      entry_time_filter(request(R"("entry_time_filters":[{"from":"09:00","to":"10:00"}])")));
  // A US-holiday filter that cannot be built leaves the run without it.
  EXPECT_FALSE(
      us_holiday_filter(request(R"("us_holiday_filter":{"mode":"skip","parts":["night"]})")));
  // The mode is valid here, but an empty parts list leaves nothing to filter on, so no filter
  // results.
  EXPECT_FALSE(us_holiday_filter(request(R"("us_holiday_filter":{"mode":"only","parts":[]})")));
}

// Covers both the choice of source, stored rows before minute bars, and the condition under which
// a run asks for boundaries at all.
TEST(SessionBoundariesForRun, StoredRowsFirstThenTheOneMinuteBars) {
  models::market_data::SessionBoundaryRow row;
  row.session_type = "day";
  // The row begins at 23:45 on one date and ends at 06:45 on the next, so start and end do not
  // share a calendar day.
  row.start_datetime = {{2024, 11, 4}, 23, 45, 0};
  row.end_datetime = {{2024, 11, 5}, 6, 45, 0};
  row.open_price = *platform::decimal::parse("38000");
  row.close_price = *platform::decimal::parse("38100");
  const std::vector<SessionBoundaryRow> rows = {row};

  // One stored row gives one start and one end. Boundaries taken from bars have ends but no
  // starts, which lets the later checks tell the two sources apart.
  const auto stored = session_boundaries_for_run(rows, minutes());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ends.size(), 1u);
  EXPECT_EQ(stored->starts.size(), 1u);

  // Rows given but empty count as none.
  const auto from_bars =
      session_boundaries_for_run(std::span<const SessionBoundaryRow>(), minutes());
  ASSERT_TRUE(from_bars);
  EXPECT_GT(from_bars->ends.size(), 1u);
  EXPECT_TRUE(from_bars->starts.empty());

  // With neither rows nor bars there is no result at all, as opposed to an empty one.
  EXPECT_FALSE(session_boundaries_for_run(std::nullopt, std::nullopt));

  // In a run on bars at the timeframe without 1-minute bars there is no
  // 1-minute source.
  const std::vector<OhlcBar> five = aggregator::aggregate_bars(minutes(), 5);
  // True marks the bars as already aggregated, so they are not mistaken for minute bars.
  const RunColumns at_tf = make_run_columns(five, 5, true, nullptr);
  EXPECT_FALSE(
      prepare_trade_setup(request(), EntryKind::HlbandBreakout, at_tf, {}).session_boundaries);
  const BacktestRequest session_exit = request(R"("session_exit_day":true)");
  // Minute bars are passed as well, so exactly one start proves that the stored row was used and
  // not the bars.
  EXPECT_TRUE(prepare(session_exit, 1, rows).inputs.session_boundaries->starts.size() == 1);
  // Without a session exit nothing reads them.
  EXPECT_FALSE(prepare(request(), 1, rows).inputs.session_boundaries);
  // A session exit set only inside a unit rule is enough to have the boundaries built, even though
  // the request's top level has none.
  EXPECT_TRUE(prepare(request(R"("multi_unit":{"num_units":2,"unit_rules":[)"
                              R"({"session_exit_night":true}]})"),
                      1, rows)
                  .inputs.session_boundaries);
}

// Each row gives request members, the matching entry kind and the four settings expected from
// them.
TEST(TradeInputs, FlagsAndTextsFromTheRequest) {
  struct Case {
    std::string extra;
    // Must repeat the entry_signal in extra, or 1 where extra names none, because prepare() takes
    // the kind separately.
    uint8_t kind;
    bool candle_or;
    bool candle_break_reverse;
    bool use_reverse;
    std::optional<std::string> ir_end;
  };
  // The rows pin these rules: only lower-case "or" switches the candle logic; candle_break_reverse
  // counts only with candle_break_mode 2, not with 1 or without a mode; use_reverse_signal
  // defaults to true for kinds 1, 3, 4 and 13 and to false for 6, 7 and 17, and an explicit value
  // overrides either default; ir_end is filled for kinds 3 and 13, with "09:30" when the request
  // gives none.
  const std::vector<Case> cases = {
      {"", 1, false, false, true, std::nullopt},
      {R"("candle_filter_logic":"or")", 1, true, false, true, std::nullopt},
      {R"("candle_filter_logic":"OR")", 1, false, false, true, std::nullopt},
      {R"("candle_break_mode":1,"candle_break_reverse":true)", 1, false, false, true, std::nullopt},
      {R"("candle_break_reverse":true)", 1, false, false, true, std::nullopt},
      {R"("candle_break_mode":2,"candle_break_reverse":true)", 1, false, true, true, std::nullopt},
      {R"("entry_signal":1)", 1, false, false, true, std::nullopt},
      {R"("entry_signal":3)", 3, false, false, true, "09:30"},
      {R"("entry_signal":13,"ir_end":"10:00")", 13, false, false, true, "10:00"},
      {R"("entry_signal":4)", 4, false, false, true, std::nullopt},
      {R"("entry_signal":6)", 6, false, false, false, std::nullopt},
      {R"("entry_signal":7)", 7, false, false, false, std::nullopt},
      {R"("entry_signal":17)", 17, false, false, false, std::nullopt},
      {R"("entry_signal":7,"use_reverse_signal":true)", 7, false, false, true, std::nullopt},
      {R"("entry_signal":1,"use_reverse_signal":false)", 1, false, false, false, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra);
    // The Prepared is a temporary and is gone after this line, so only flags and texts that the
    // setup holds itself may be read below, not its views.
    const TradeSetup in = prepare(request(k.extra), k.kind).inputs;
    EXPECT_EQ(in.candle_filter_or, k.candle_or);
    EXPECT_EQ(in.candle_break_reverse, k.candle_break_reverse);
    EXPECT_EQ(in.use_reverse_signal, k.use_reverse);
    EXPECT_EQ(in.ir_end, k.ir_end);
  }
}

// Covers the parts of the setup that do not come from indicator series: candle filters, the exit
// band and the numbering of filter group cards.
TEST(TradeInputs, CandleFiltersExitBandAndCards) {
  const std::string one = R"("candle_filter":{"bars_ago":0,"bullish":true})";
  const std::string two =
      R"("candle_filters":[{"bars_ago":1,"bearish":true},{"bars_ago":2,"doji":true}])";
  EXPECT_TRUE(prepare(request(), 1).inputs.candle_filters.empty());
  EXPECT_EQ(prepare(request(one), 1).inputs.candle_filters.size(), 1u);
  // Two and not three: when the list is present, the single candle_filter is not added to it.
  EXPECT_EQ(prepare(request(one + "," + two), 1).inputs.candle_filters.size(), 2u);

  EXPECT_FALSE(prepare(request(), 1).inputs.exit_band);
  const Prepared banded = prepare(request(R"("exit_hl_band_length":10)"), 1);
  ASSERT_TRUE(banded.inputs.exit_band);
  // The band is computed over the run's aggregated highs and lows, with the requested length of
  // 10, not over the minute bars.
  const HlBandValues expected = hlband::calc_hlband(banded.columns.highs, banded.columns.lows, 10);
  EXPECT_EQ(banded.inputs.exit_band->upper, expected.upper);
  EXPECT_EQ(banded.inputs.exit_band->lower, expected.lower);

  // The cards count the candle filters after the indicator conditions.
  const Prepared carded =
      prepare(request(filters({kSma5, kRsi15}) + "," + two +
                      R"(,"filter_groups":[{"logic":"and","indicators":[1],"candles":[1]}])"),
              1);
  ASSERT_TRUE(carded.inputs.filter_groups);
  // Cards 0 and 1 are the two indicator conditions and cards 2 and 3 the two candle filters.
  // Indicator 1 stays card 1, and candle 1 becomes 2 + 1 = 3.
  EXPECT_EQ(carded.inputs.filter_groups->groups[0].cards, (std::vector<size_t>{1, 3}));
  // Card 1 is the 15-minute RSI, which makes this a group with a higher-timeframe card in a
  // 5-minute run.
  EXPECT_TRUE(carded.inputs.filter_groups->has_mtf_cards());
}

TEST(TradeInputs, IndicatorFilterTakesTheOwnTimeframesWarmupSeries) {
  // The 15-minute condition comes first on purpose of position: the SMA has index 1 in the request
  // but index 0 in the own filter, so taking the first warm-up series would give the RSI's values.
  const BacktestRequest req = request(filters({kRsi15, kSma5}, "or"));
  const Prepared p = prepare(req, 1);
  ASSERT_TRUE(p.inputs.indicator_ctx);
  const IndicatorFilterCtx& ctx = *p.inputs.indicator_ctx;
  // The 15-minute condition belongs to the higher-timeframe filter.
  ASSERT_EQ(ctx.conditions.size(), 1u);
  EXPECT_EQ(ctx.conditions[0].indicator, "sma");
  EXPECT_EQ(ctx.logic, "or");
  ASSERT_EQ(ctx.computed.size(), 1u);
  // Computed afresh from the same columns, as a check that the series passed on from the warm-up
  // is the one belonging to this condition.
  const std::vector<ComputedIndicator> sma = indicators::filter::compute_indicators(
      ctx.conditions, p.columns.closes, p.columns.highs, p.columns.lows, minutes(),
      p.columns.datetimes, p.columns.volumes);
  EXPECT_EQ(ctx.computed[0].values, sma[0].values);
  // Equal addresses show that the context views the run's columns and holds no copy of them.
  EXPECT_EQ(ctx.closes.data(), p.columns.closes.data());
  // Bars are found in the run's own labels, not in a map made of them.
  EXPECT_EQ(ctx.bar_labels.data(), p.columns.datetimes.data());
  EXPECT_EQ(ctx.bar_labels.size(), p.columns.datetimes.size());
  EXPECT_TRUE(ctx.bar_index_by_datetime.empty());
  EXPECT_FALSE(ctx.use_pb_events);
  // This vector runs parallel to conditions, so the SMA has a slot, and the slot is empty because
  // only pb_trend conditions get events.
  ASSERT_EQ(ctx.pb_events.size(), 1u);
  EXPECT_FALSE(ctx.pb_events[0]);
  // The setup keeps the address of the caller's context, so that context must outlive it.
  EXPECT_EQ(p.inputs.mtf_ctx, &*p.mtf);

  // The views stay valid in a copy of the inputs.
  const TradeSetup copy = p.inputs;
  // The copied context must view the conditions held by the copy's own indicator_parts. If copying
  // duplicated the parts without renewing the views, these addresses would differ.
  EXPECT_EQ(copy.indicator_ctx->conditions.data(), copy.indicator_parts->conditions.data());

  // Only higher-timeframe conditions still make an (empty) own filter.
  const Prepared higher_only = prepare(request(filters({kRsi15})), 1);
  ASSERT_TRUE(higher_only.inputs.indicator_ctx);
  EXPECT_TRUE(higher_only.inputs.indicator_ctx->conditions.empty());
}

// For entry kind 4 the setup leaves out both filters, even though the request has conditions for
// each and the higher-timeframe context was built.
TEST(TradeInputs, IndicatorSignalGetsNeitherFilterNorHigherTimeframe) {
  const Prepared p = prepare(request(filters({kRsi15, kSma5}) + R"(,"entry_signal":4)"), 4);
  ASSERT_TRUE(p.mtf);
  EXPECT_FALSE(p.inputs.indicator_ctx);
  EXPECT_FALSE(p.inputs.indicator_parts);
  EXPECT_EQ(p.inputs.mtf_ctx, nullptr);
  EXPECT_FALSE(prepare(request(), 1).inputs.indicator_ctx);
  // An empty condition list gives no context, unlike a list holding only higher-timeframe
  // conditions, which gives a context without conditions.
  EXPECT_FALSE(prepare(request(filters({})), 1).inputs.indicator_ctx);
}

// Events are built from the run's 5-minute bars together with the minute bars, and the period is
// taken from the condition's parameters.
TEST(TradeInputs, PbTrendConditionsGetEventsOnTheirOwnParentBars) {
  const std::vector<OhlcBar> five = aggregator::aggregate_bars(minutes(), 5);
  struct Case {
    std::string params;
    uint64_t period;
  };
  // A fractional, negative or missing period1 falls back to 3, while the whole number 5 is used as
  // given.
  for (const Case& k : {Case{R"({"period1":2.5})", 3}, Case{R"({"period1":-1})", 3}, Case{"{}", 3},
                        Case{R"({"period1":5})", 5}}) {
    SCOPED_TRACE(k.params);
    const BacktestRequest req =
        request(filters({kSma5, condition("pb_trend", k.params, "uptrend")}));
    const Prepared p = prepare(req, 1);
    const IndicatorFilterCtx& ctx = *p.inputs.indicator_ctx;
    EXPECT_TRUE(ctx.use_pb_events);
    // There is one slot per own-timeframe condition in request order: slot 0 is the SMA and stays
    // empty, slot 1 is the pb_trend condition.
    ASSERT_EQ(ctx.pb_events.size(), 2u);
    EXPECT_FALSE(ctx.pb_events[0]);
    ASSERT_TRUE(ctx.pb_events[1]);
    EXPECT_FALSE(ctx.pb_events[1]->empty());
    EXPECT_EQ(*ctx.pb_events[1], build_pb_trend_events(five, minutes(), k.period));
    ASSERT_EQ(ctx.pb_events_1s.size(), 2u);
    // prepare() passes no one-second source, so the slot exists but holds nothing.
    EXPECT_FALSE(ctx.pb_events_1s[1]);
  }

  // The same events from bars at the timeframe with 1-minute bars, from the
  // input 1-minute bars alone, and none beside precomputed columns without
  // 1-minute bars.
  const BacktestRequest req = request(filters({condition("pb_trend", "{}", "uptrend")}));
  const std::vector<PbTrendEvent> expected = build_pb_trend_events(five, minutes(), 3);
  // Returns a copy of the first condition's slot, so the result outlives the temporary parts. It
  // needs a request with at least one own-timeframe condition, because the parts are dereferenced
  // unchecked.
  const auto events = [&](const RunColumns& c, std::optional<std::span<const OhlcBar>> m) {
    return indicator_filter_parts(req, EntryKind::HlbandBreakout, c, m, {})->pb_events.at(0);
  };
  EXPECT_EQ(events(make_run_columns(five, 5, true, nullptr), minutes()), expected);
  EXPECT_EQ(events(make_run_columns(minutes(), 5, false, nullptr), std::nullopt), expected);
  // Nothing is filled in. Passing its address instead of null is what makes the run count as one
  // on precomputed columns.
  PrecomputedColumns given;
  const RunColumns precomputed = make_run_columns(five, 5, true, &given);
  EXPECT_FALSE(events(make_run_columns(minutes(), 5, false, &given), std::nullopt));
  EXPECT_EQ(events(precomputed, minutes()), expected);
}

// With a one-second source, a pb_trend condition gets a second set of events that carries its own
// times beside the minute-timed set.
TEST(TradeInputs, PbTrendConditionsGetSecondTimedEventsWithAOneSecondSource) {
  // The fixture must hold at least 600 minutes, as first() requires. The seconds, the 5-minute
  // bars and the columns are all made from this same stretch, so their events can be compared.
  const std::span<const OhlcBar> day = std::span<const OhlcBar>(minutes()).first(600);
  const bars_1s::Bars1sSource source = fixtures::seconds_of(day);
  const std::vector<OhlcBar> five = aggregator::aggregate_bars(day, 5);
  const BacktestRequest req =
      request(filters({kSma5, condition("pb_trend", "{}", "uptrend"), kRsi15}));
  const RunColumns columns = make_run_columns(day, 5, false, nullptr);
  const std::optional<IndicatorFilterParts> parts =
      indicator_filter_parts(req, EntryKind::HlbandBreakout, columns, day, {}, &source);
  ASSERT_TRUE(parts);
  // Two slots for three conditions: the 15-minute RSI is not part of the own filter.
  ASSERT_EQ(parts->pb_events_1s.size(), 2u);
  EXPECT_FALSE(parts->pb_events_1s[0]);
  ASSERT_TRUE(parts->pb_events_1s[1]);
  // The range from 0 to the largest int64 takes in the whole source, and 3 is the period used when
  // the parameters are empty.
  const auto expected = build_pb_trend_events_hybrid_with_levels(
      five, day, bars_1s::slice_1s(source, 0, std::numeric_limits<int64_t>::max()), 3);
  EXPECT_EQ(parts->pb_events_1s[1]->events, expected.events);
  EXPECT_EQ(parts->pb_events_1s[1]->times, expected.times);

  // Through the trade inputs, into the filter context.
  const TradeSetup in = prepare_trade_setup(req, EntryKind::HlbandBreakout, columns,
                                            {.bars_1m = day, .source_1s = &source});
  ASSERT_TRUE(in.indicator_ctx);
  ASSERT_EQ(in.indicator_ctx->pb_events_1s.size(), 2u);
  EXPECT_TRUE(in.indicator_ctx->pb_events_1s[1]);
  // Without a source the events stay minute-timed only.
  EXPECT_FALSE(
      indicator_filter_parts(req, EntryKind::HlbandBreakout, columns, day, {})->pb_events_1s[1]);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
