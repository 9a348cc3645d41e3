/*
 * Checks from which day a run may trade once its indicators have enough bars behind them.
 * warmup_effective_start() computes the series, finds the bar at which the conditions are ready
 * and records the following day as the start, unless the requested start is already late enough.
 * effective_start_for_context() must reach the same record from each form in which a run's bars
 * can be supplied. trade_start() then chooses between that record and the requested date, and
 * pb_turn_coverage_start() turns a start text into a bar index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/backtest_v2/mtf_context.hpp"
#include "engine/backtest_v2/warmup_start.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace ct = platform::civil_time;
using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;

// An average over 20 bars has its first value at index 19, the number behind the ready bars
// expected below.
const std::string kSma20 = condition("sma", R"({"period1":20})", "above");

// The day after the date of a "%Y-%m-%d %H:%M" label.
std::string day_after(const std::string& label) {
  // Only the first ten characters, the date, are used, and they must parse because the result is
  // dereferenced. Month ends carry over: "2024-02-29 16:30" gives "2024-03-01".
  return ct::format_date(ct::add_days(*ct::parse_date(label.substr(0, 10)), 1));
}

// The record as its JSON text, "none" without one.
std::string text(const std::optional<EffectiveStart>& e) {
  // Comparing texts checks all serialized fields at once, and a missing record can be compared as
  // well.
  return e ? fixtures::json::to_text(*e) : "none";
}

// The minute bars are passed even when the columns are empty, and without mtf the run has no
// higher-timeframe context.
WarmupStart run(const BacktestRequest& req, uint8_t kind, const RunColumns& c,
                const MtfFilterCtx* mtf = nullptr) {
  return warmup_effective_start(req, models::backtest::entry_kind_of(kind),
                                {c.highs, c.lows, c.opens, c.closes}, c.volumes, c.datetimes,
                                minutes(), mtf);
}

// Covers the ready bar, the reason given for it and the effect of a requested start.
TEST(WarmupEffectiveStart, SmaOnFiveMinutesWaitsOneBarMoreExceptForTheIndicatorSignal) {
  const BacktestRequest req = request(filters({kSma20}));
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  // The checks index bars 19 and 20, so the fixture must be long enough.
  ASSERT_GT(c.datetimes.size(), 21u);

  struct Case {
    uint8_t kind;
    size_t ready_bar;
  };
  // The SMA needs bars 0 to 19. Kind 4 is ready at bar 19 itself, kind 1 one bar later at bar 20.
  for (const Case& k : {Case{1, 20}, Case{4, 19}}) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    const WarmupStart w = run(req, k.kind, c);
    ASSERT_TRUE(w.effective_start);
    const EffectiveStart& e = *w.effective_start;
    EXPECT_EQ(e.ready_at, c.datetimes[k.ready_bar]);
    // The start is a whole date, so the ready bar's own day would let in bars before it. The next
    // day is the first one that is ready throughout.
    EXPECT_EQ(e.effective_start, day_after(c.datetimes[k.ready_bar]));
    EXPECT_EQ(e.reason_condition, "sma above");
    EXPECT_EQ(e.reason_timeframe, 5u);
    EXPECT_EQ(e.reason_condition_index, 0u);
    EXPECT_FALSE(e.requested_start);
  }

  // A requested start already that late needs no record; an earlier one is kept.
  const std::string start = day_after(c.datetimes[20]);
  EXPECT_FALSE(run(request(filters({kSma20}) + R"(,"start_date":")" + start + R"(")"), 1, c)
                   .effective_start);
  const WarmupStart early = run(request(filters({kSma20}) + R"(,"start_date":"2024-01-01")"), 1, c);
  ASSERT_TRUE(early.effective_start);
  EXPECT_EQ(early.effective_start->requested_start, "2024-01-01");
  EXPECT_EQ(early.effective_start->effective_start, start);
}

TEST(WarmupEffectiveStart, NoConditionsGiveNeitherSeriesNorRecord) {
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  // Leaving the filters out and giving an empty condition list must behave alike.
  for (const std::string& extra : {std::string(), filters({})}) {
    const WarmupStart w = run(request(extra), 1, c);
    EXPECT_FALSE(w.computed);
    EXPECT_FALSE(w.effective_start);
  }
}

// Separates a warm-up that never ends, which still gives a record, from a run without bars, which
// gives none.
TEST(WarmupEffectiveStart, NeverReadyWaitsPastTheLastBarAndNoBarsGiveNoRecord) {
  const BacktestRequest req =
      request(filters({condition("sma", R"({"period1":100000})", "above")}));
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  const WarmupStart w = run(req, 1, c);
  ASSERT_TRUE(w.effective_start);
  EXPECT_FALSE(w.effective_start->ready_at);
  // With a period of 100000 no bar is ever ready, so the start is placed on the day after the last
  // bar and no bar of the run reaches it.
  EXPECT_EQ(w.effective_start->effective_start, day_after(c.datetimes.back()));

  const RunColumns none = make_run_columns({}, 5, false, nullptr);
  const WarmupStart empty = run(request(filters({kSma20})), 1, none);
  // The series are still returned, since there is a condition. Only the record is missing, having
  // no bar to take a date from.
  EXPECT_TRUE(empty.computed);
  EXPECT_FALSE(empty.effective_start);
}

TEST(WarmupEffectiveStart, KeepsOneSeriesPerConditionInRequestOrder) {
  // The 60-minute condition sits between two own-timeframe ones: the series
  // of all three come back untouched and in place.
  const BacktestRequest req =
      request(filters({kSma20, condition("rsi", R"({"period1":14})", "above_value", 60),
                       condition("ema", R"({"period1":5})", "above")}));
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  const std::optional<MtfFilterCtx> mtf =
      build_mtf_filter_ctx(req, minutes(), std::nullopt, std::nullopt, nullptr);
  const WarmupStart w = run(req, 1, c, mtf ? &*mtf : nullptr);
  ASSERT_TRUE(w.computed);
  // All conditions go in together, including the 60-minute one, so that the expected list has the
  // same order and length as the request.
  const std::vector<ComputedIndicator> expected =
      indicators::filter::compute_indicators(req.indicator_filters->conditions, c.closes, c.highs,
                                             c.lows, minutes(), c.datetimes, c.volumes);
  ASSERT_EQ(w.computed->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(w.computed->at(i).values, expected[i].values) << i;
  ASSERT_TRUE(w.effective_start);
  // The hourly RSI needs 15 hourly bars, longer than the 5-minute SMA.
  EXPECT_EQ(w.effective_start->reason_timeframe, 60u);
  // The index counts in the full request, where the RSI stands second, not within a list of one
  // timeframe.
  EXPECT_EQ(w.effective_start->reason_condition_index, 1u);
}

// The record made inside a run is the reference, and the same bars are then offered as minutes, as
// 5-minute bars and as precomputed columns.
TEST(EffectiveStartForContext, AgreesWithTheRunOnEveryFormOfItsBars) {
  const BacktestRequest req = request(filters({kSma20}));
  const RunColumns c = make_run_columns(minutes(), 5, false, nullptr);
  const std::string in_run = text(run(req, 1, c).effective_start);
  // Without this, two missing records would compare equal as "none" and the checks below would
  // prove nothing.
  ASSERT_NE(in_run, "none");

  const BacktestRunContext from_1m{.bars = minutes(), .request = req, .bars_1m = minutes()};
  EXPECT_EQ(text(effective_start_for_context(from_1m)), in_run);

  const std::vector<OhlcBar> five = aggregator::aggregate_bars(minutes(), 5);
  const BacktestRunContext at_tf{
      .bars = five, .request = req, .bars_1m = minutes(), .bars_at_timeframe = true};
  EXPECT_EQ(text(effective_start_for_context(at_tf)), in_run);

  // Owns copies of the run's columns. The view passed to the context refers to them, so this
  // object has to live until the last call that uses it.
  OwnedColumns given;
  given.highs.assign(c.highs.begin(), c.highs.end());
  given.lows.assign(c.lows.begin(), c.lows.end());
  given.opens.assign(c.opens.begin(), c.opens.end());
  given.closes.assign(c.closes.begin(), c.closes.end());
  given.volumes.assign(c.volumes.begin(), c.volumes.end());
  given.datetimes.assign(c.datetimes.begin(), c.datetimes.end());
  // No minute bars are given here, so the answer has to come from the columns alone.
  const BacktestRunContext precomputed{.bars = five, .request = req, .precomputed = given.view()};
  EXPECT_EQ(text(effective_start_for_context(precomputed)), in_run);

  // The indicator signal's shift reaches the context's answer too.
  const BacktestRequest kind4 = request(filters({kSma20}) + R"(,"entry_signal":4)");
  const BacktestRunContext ctx4{.bars = minutes(), .request = kind4};
  // Bar 19 and not 20, as for kind 4 within a run.
  EXPECT_EQ(effective_start_for_context(ctx4)->ready_at, c.datetimes[19]);
}

// A warm-up record takes precedence over the requested date, here 2024-03-05 over 2024-03-01.
// Without either there is no start.
TEST(TradeStart, RecordFirstThenTheRequestedStart) {
  const BacktestRequest req = request(R"("start_date":"2024-03-01")");
  EXPECT_EQ(trade_start(std::nullopt, plan_of(req)), "2024-03-01");
  EXPECT_FALSE(trade_start(std::nullopt, plan_of(request())));
  EffectiveStart e;
  e.effective_start = "2024-03-05";
  EXPECT_EQ(trade_start(e, plan_of(req)), "2024-03-05");
}

// Bar labels and the start are compared as text, so a bare date sorts before every label of that
// day, and "2024-03-01" selects the 08:45 bar at index 1.
TEST(PbTurnCoverageStart, FirstBarAtOrAfterTheStart) {
  const std::vector<std::string> times = {"2024-02-29 16:30", "2024-03-01 08:45"};
  struct Case {
    std::optional<std::string_view> start;
    // An index into times. The value 2, the number of bars, means that none is at or after the
    // start.
    size_t expected;
  };
  for (const Case& k : {Case{"2024-03-01", 1}, Case{"2024-03-02", 2}, Case{std::nullopt, 0},
                        Case{"2024-01-01", 0}, Case{"2024-02-29 16:30", 0},
                        // a bar text that is a prefix of the start is less
                        Case{"2024-03-01 08:45:00", 2}}) {
    EXPECT_EQ(pb_turn_coverage_start(times, k.start), k.expected) << k.start.value_or("none");
  }
  // Without bars the index is 0, which is again the number of bars.
  EXPECT_EQ(pb_turn_coverage_start({}, "2024-03-01"), 0u);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
