/*
 * Checks that a record prepared once from a request and its bars can serve many backtests, each
 * giving the figures a full run of its own request gives. prepare_shared_data settles what exit
 * settings leave alone, such as the signals, indicators and filter parts, and run_with_shared_data
 * or the statistics functions then build trades from it. The first tests hold these against
 * run_backtest_v2_inner over many settings, with reused buffers and with several threads. The
 * middle ones look at what the record views, owns or leaves empty. The last ones take the
 * independent trades before projection, and the one setting where shared and full runs are
 * expected to differ.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/backtest_v2/trade_inputs.hpp"
#include "engine/backtest_v2/trade_stage.hpp"
#include "engine/backtest_v2/warmup_start.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace json = platform::json;
using fixtures::condition;
using fixtures::filters;
using fixtures::minutes;
using fixtures::request;

// The fixture's four days to the second, for the PB trend-turn entries.
const Bars1sSource& seconds() {
  // Built on the first call and kept until the program ends, so the pointers that contexts and
  // runs take to it stay valid. C++ guards the set-up of a local static, so the first call may
  // also come from several threads at once.
  static const Bars1sSource source =
      testing::bars_1s_image::source_of(testing::synthetic_bars::second_bars({}), 1);
  return source;
}

// The 1-second source is set in either case, so with_minutes turns off the 1-minute bars alone.
// Tests that pass a temporary request use the context within the same expression, while that
// request is still alive.
BacktestRunContext context_of(const BacktestRequest& req, bool with_minutes) {
  return BacktestRunContext{
      .bars = minutes(),
      .request = req,
      .bars_1m = with_minutes ? std::optional<std::span<const OhlcBar>>{minutes()} : std::nullopt,
      .source_1s = &seconds(),
  };
}

// Gives the reference that the shared runs are held against. The capture only keeps the
// performance line out of the test's output, and it means this can't be called while another
// stderr capture is open.
BacktestResult full_run(const BacktestRunContext& c) {
  ::testing::internal::CaptureStderr();
  BacktestResult r = run_backtest_v2_inner(c, false);
  (void)::testing::internal::GetCapturedStderr();
  return r;
}

// The text ends without a comma, so a caller that adds more settings starts its own part with one.
// It also serves as a search key: the first test finds its turn case by looking for this exact
// text.
const char* const kTurns =
    R"("entry_signal":16,"pb_length":2,"pb_trend_turn_target":"with_effective",)"
    R"("pb_trend_turn_from_effective":true,"pb_trend_turn_from_trendless":true)";

// The runs on shared data build the full run's trades and statistics for
// every entry kind the optimiser searches, with and without intrabar data.
TEST(RunWithSharedData, GivesTheFullRunsTradesAndStatistics) {
  // The conditions given a last argument of 15 are judged on 15-minute bars, the others on the
  // run's own bars, so the cases below cover both paths through the filter.
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string ema15 = condition("ema", R"({"period1":20})", "below", 15);
  const std::string pb = condition("pb_trend", R"({"period1":3})", "above_value");
  const std::string pb7 = condition("pb_trend", R"({"period1":7})", "above_value");
  const std::string pb_cross = condition("pb_trend", R"({"period1":3})", "line4_cross_up_value");
  const std::string pb15 = condition("pb_trend", R"({"period1":3})", "above_value", 15);
  // A case added here has to give trades in all three modes below, or the condition that sets
  // traded has to name it as an exception.
  const std::string cases[] = {
      R"("stop_loss":100)",
      R"("entry_signal":1,"stop_loss":100,"trailing_start":100,"trailing_offset":50)",
      R"("entry_signal":3,"stop_loss":100,"ir_end":"09:15")",
      R"("entry_signal":6,"stop_loss":150)",
      R"("entry_signal":11,"stop_loss":100,"time_expire_bars":12)",
      std::string{kTurns} + R"(,"stop_loss":100)",
      R"("stop_loss":100,"session_exit_day":true,"session_exit_night":true)",
      R"("stop_loss":100,"exit_hl_band_length":10,)"
      R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600}]})",
      R"("stop_loss":100,"entry_weekday_filter":[1,2,4],"entry_time_filter_mode":"exclude",)"
      R"("entry_time_filters":[{"from":"09:00","to":"10:30"}],"trade_direction":"long")",
      R"("stop_loss":100,)" + filters({sma, ema15}),
      R"("entry_signal":6,"stop_loss":100,)" + filters({pb, sma}, "or"),
      // Judged on the PB-trend event in force at the entry's second.
      R"("stop_loss":100,)" + filters({pb7}),
      R"("entry_signal":6,"stop_loss":100,)" + filters({pb_cross}),
      // A higher timeframe's PB trend, judged on its event at the entry's second.
      R"("stop_loss":100,)" + filters({pb15}),
      R"("stop_loss":100,"start_date":"2024-11-06","end_date":"2024-11-07",)" + filters({sma}),
      // Entries filled at the close, the next open, a signal-bar break (on
      // either side) and the current open.
      R"("entry_execution":2,"stop_loss":100)",
      R"("entry_execution":3,"stop_loss":100)",
      R"("entry_signal":6,"entry_execution":4,"entry_expiry":3,"stop_loss":100)",
      R"("entry_signal":6,"entry_execution":6,"entry_expiry":3,"stop_loss":100)",
      R"("entry_execution":5,"stop_loss":100)",
      R"("entry_signal":7,"timed_entry_time":"09:30","stop_loss":100)",
      // Only a signal the filters pass may reverse a trade.
      R"("stop_loss":300,"reverse_signal_mode":"technical_filtered",)" + filters({sma}),
  };
  // precision_off hands over the 1-minute bars but switches their use off in the request, while
  // none leaves them out. The difference shows for the turn entries, which still need the bars to
  // find their turns.
  enum class Minutes { intrabar, precision_off, none };
  for (const std::string& extra : cases) {
    // The loop variable hides the fixture's function of the same name, so the bars reach the run
    // through context_of.
    for (const Minutes minutes : {Minutes::intrabar, Minutes::precision_off, Minutes::none}) {
      SCOPED_TRACE(extra + " / " + std::to_string(static_cast<int>(minutes)));
      BacktestRequest req = request(extra);
      if (minutes == Minutes::precision_off) req.intrabar_precision = false;
      const BacktestRunContext c = context_of(req, minutes != Minutes::none);
      const BacktestResult full = full_run(c);
      // Kind 16 finds no turns without 1-minute bars; kind 7 trades only
      // on intrabar data.
      const bool traded = (minutes != Minutes::none || extra.find(kTurns) == std::string::npos) &&
                          (minutes == Minutes::intrabar ||
                           extra.find(R"("entry_signal":7)") == std::string::npos);
      // Keeps two empty lists from passing as agreement, and fixes where no trades are expected.
      // The turn case is false only for none; the timed entry 7 is true only for intrabar, as the
      // second bracket fails in the other two modes.
      EXPECT_EQ(full.trades.empty(), !traded);
      const SharedBacktestData shared = prepare_shared_data(c);
      // The record holds intrabar data only when the 1-minute bars are given and
      // intrabar_precision is left on.
      EXPECT_EQ(shared.intrabar.has_value(), minutes == Minutes::intrabar);
      const BacktestResult r = run_with_shared_data(shared, req, &seconds());
      EXPECT_EQ(json::to_text(r.trades), json::to_text(full.trades));
      EXPECT_EQ(r.stats_all, full.stats_all);
      EXPECT_EQ(r.stats_long, full.stats_long);
      EXPECT_EQ(r.stats_short, full.stats_short);
      // The optimiser's figures, which build only the trades that count.
      EXPECT_EQ(detail::statistics_with_shared_data(shared, req, &seconds(), nullptr),
                full.stats_all);
      // These may be unset in both results, and comparing them as JSON text covers that case along
      // with the set one.
      EXPECT_EQ(json::to_text(r.effective_start), json::to_text(full.effective_start));
      EXPECT_EQ(json::to_text(r.pb_trend_turn_coverage),
                json::to_text(full.pb_trend_turn_coverage));
      // params repeats the request handed to the run, not the one the record was prepared from;
      // here the two are the same.
      EXPECT_EQ(json::to_text(r.params), json::to_text(req));
      // Only what the optimiser reads is filled.
      EXPECT_TRUE(r.equity_curve.empty());
      EXPECT_TRUE(r.mtf_indicator_lines.empty());
      EXPECT_TRUE(r.peaks_bottoms.empty());
      EXPECT_FALSE(r.unit_stats);
      EXPECT_FALSE(r.entry_funnel);
    }
  }
}

// One worker's storage serves runs of many exit settings in turn, larger
// and smaller, each giving its own full run's figures.
TEST(RunWithSharedData, OneStorageServesManyExitSettings) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string bases[] = {
      R"("stop_loss":100,"session_exit_day":true,)" + filters({sma}),
      R"("stop_loss":100,"reverse_signal_mode":"technical_filtered",)" + filters({sma}),
      R"("entry_execution":3,"stop_loss":100,"trailing_start":100,"trailing_offset":50)",
  };
  // Each base gets one record for all its stops. The bases differ in what the buffers have to
  // hold: a filter with session exits, signals marked for reversal, and a trailing stop entered at
  // the next open.
  for (const std::string& extra : bases) {
    for (const bool intrabar : {true, false}) {
      SCOPED_TRACE(extra + (intrabar ? " / intrabar" : ""));
      BacktestRequest base = request(extra);
      if (!intrabar) base.intrabar_precision = false;
      const SharedBacktestData shared = prepare_shared_data(context_of(base, true));
      const detail::SharedRuns runs = detail::shared_runs(shared, base, &seconds());
      // The same buffers go through every call below, so anything an earlier run left behind and a
      // later one failed to clear would show as a wrong figure.
      detail::SharedRunBuffers buffers;
      std::vector<detail::PlanRun> plans;
      std::vector<models::backtest::TradeStatistics> expected;
      // The stops go down, up and down again, so the buffers meet runs of changing size and not
      // only growing ones.
      for (const double stop : {400.0, 50.0, 150.0, 30.0}) {
        BacktestRequest req = base;
        req.stop_loss = stop;
        SCOPED_TRACE(stop);
        // The full run gets the 1-minute bars in both modes; req is copied from base, so a
        // switched-off intrabar_precision comes along with it.
        expected.push_back(full_run(context_of(req, true)).stats_all);
        EXPECT_EQ(detail::statistics_with_plan(shared, runs, plan_of(req), nullptr, buffers),
                  expected.back());
        // The plans are collected in the same order as the expected figures, since the joint call
        // below is checked position by position.
        plans.push_back({plan_of(req), nullptr});
      }
      // The same settings built side by side, each the run it is alone;
      // then a part of them, as the last task of a grid gets fewer.
      std::vector<models::backtest::TradeStatistics> together;
      detail::statistics_with_plans(shared, runs, plans, buffers, together);
      EXPECT_EQ(together, expected);
      // The last two plans are the stops of 150 and 30. together still holds four results from the
      // call before, so it has to come back with exactly two.
      detail::statistics_with_plans(shared, runs, std::span(plans).last(2), buffers, together);
      EXPECT_EQ(together, std::vector<models::backtest::TradeStatistics>(expected.end() - 2, expected.end()));
    }
  }
}

TEST(RunWithSharedData, ExitSettingsChangeTheTradesNotTheSignals) {
  const BacktestRequest tight = request(R"("stop_loss":50)");
  const BacktestRunContext c = context_of(tight, true);
  const SharedBacktestData shared = prepare_shared_data(c);
  ASSERT_FALSE(shared.signals.empty());
  // A copy taken before the runs, so that the check afterwards can show that neither run touched
  // the signals in the record.
  const std::vector<EntrySignal> before = shared.signals;

  // Only the stop differs from the request the record was prepared from, which is the kind of
  // change a record is meant to serve.
  BacktestRequest wide = tight;
  wide.stop_loss = 400;
  const BacktestResult a = run_with_shared_data(shared, tight, &seconds());
  const BacktestResult b = run_with_shared_data(shared, wide, &seconds());
  EXPECT_EQ(shared.signals, before);
  // Shows that the stop in the run's request took effect; runs that used the stop of the prepared
  // request would give equal trades.
  EXPECT_NE(json::to_text(a.trades), json::to_text(b.trades));
  // Each equals the full run of its own request.
  EXPECT_EQ(json::to_text(b.trades), json::to_text(full_run(context_of(wide, true)).trades));

  // A target of 0 or less is no target.
  BacktestRequest no_target = tight;
  no_target.target_profit = 0;
  // The loop reads the trades of a temporary result. Naming the member directly lets the range-for
  // keep the whole result alive until the loop ends.
  for (const TradeDetail& t : run_with_shared_data(shared, no_target, &seconds()).trades) {
    EXPECT_NE(t.exit_reason, "target") << t.entry_datetime;
  }
}

TEST(RunWithSharedData, AGivenEntryTimeFilterHoldsForThatRunOnly) {
  const BacktestRequest req = request(R"("stop_loss":100,"entry_time_filter_mode":"exclude",)"
                                      R"("entry_time_filters":[{"from":"09:00","to":"12:00"}])");
  const SharedBacktestData shared = prepare_shared_data(context_of(req, true));
  ASSERT_TRUE(shared.entry_time_filter);

  // This filter covers the same hours as the one in the record but with the opposite mode. Were
  // the two applied together, no entry could pass, and the check for trades below would fail.
  const BacktestRequest only_req =
      request(R"("stop_loss":100,"entry_time_filter_mode":"only",)"
              R"("entry_time_filters":[{"from":"09:00","to":"12:00"}])");
  const std::optional<EntryTimeFilter> only = entry_time_filter(only_req);
  ASSERT_TRUE(only);

  const BacktestResult shared_filter = run_with_shared_data(shared, req, &seconds());
  // The filter is passed as a pointer into the optional, so only has to stay alive during the
  // call. It takes the place of the record's filter and is not added to it.
  const BacktestResult given = run_with_shared_data(shared, req, &seconds(), &*only);
  // Repeats the first run after the one with its own filter, to show that the given filter was not
  // kept in the record.
  const BacktestResult again = run_with_shared_data(shared, req, &seconds());
  ASSERT_FALSE(given.trades.empty());
  for (const TradeDetail& t : given.trades) {
    const std::string_view time = t.entry_datetime.substr(11, 5);
    EXPECT_TRUE(time >= "09:00" && time < "12:00") << t.entry_datetime;
  }
  // The run with the given filter matches a full run whose request asks for that filter, although
  // its own request still says "exclude".
  EXPECT_EQ(json::to_text(given.trades),
            json::to_text(full_run(context_of(only_req, true)).trades));
  EXPECT_EQ(json::to_text(again.trades), json::to_text(shared_filter.trades));
  EXPECT_NE(json::to_text(again.trades), json::to_text(given.trades));
}

// One record read by eight runs at once gives each run what it gives alone.
TEST(RunWithSharedData, ManyThreadsShareOneRecord) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const BacktestRequest base = request(R"("stop_loss":100,)" + filters({sma}));
  const SharedBacktestData shared = prepare_shared_data(context_of(base, true));
  std::vector<BacktestRequest> requests;
  for (int k = 0; k < 8; ++k) {
    BacktestRequest r = base;
    // The eight runs get stops of 50, 75 and so on up to 225, and those with an odd k also split
    // into two units, so the threads work on differing requests at the same time.
    r.stop_loss = 50 + 25 * k;
    if (k % 2 == 1)
      r.multi_unit = request(R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600}]})")
                         .multi_unit;
    requests.push_back(r);
  }
  // The expected texts are made one after the other before any thread starts, so they can't be
  // affected by the runs side by side.
  std::vector<std::string> alone;
  for (const BacktestRequest& r : requests) {
    alone.push_back(json::to_text(run_with_shared_data(shared, r, &seconds()).trades));
  }
  // Sized before the threads start: each thread then writes only its own element, and the vector
  // never has to move them.
  std::vector<std::string> together(requests.size());
  {
    // The inner block is there for the join. The destructors of the jthreads wait for them at its
    // closing brace, so the comparison below reads finished texts.
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < requests.size(); ++k) {
      // k is captured by value because the loop goes on changing it; the objects captured by
      // reference are declared outside the block and outlive the threads.
      threads.emplace_back([&, k] {
        // The second round makes the runs overlap for longer and overwrites the text of the first,
        // so the text that is compared is the second's.
        for (int round = 0; round < 2; ++round) {
          together[k] = json::to_text(run_with_shared_data(shared, requests[k], &seconds()).trades);
        }
      });
    }
  }
  for (size_t k = 0; k < requests.size(); ++k) EXPECT_EQ(together[k], alone[k]) << k;
}

// Journal candidates are projected in journal order, as in the full run.
TEST(RunWithSharedData, JournalCandidatesAsInTheFullRun) {
  BacktestRequest req = request(R"("entry_signal":17,"stop_loss":100)");
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  entries->push_back({11, 38'000, 20241106100000, true, false});
  entries->push_back({12, 38'000, 20241106100100, false, false});
  // This entry is on the next day at 09:30, away from the overlapping pair on 2024-11-06, so the
  // projection has more than one position to put in order.
  entries->push_back({13, 38'000, 20241107093000, false, true});
  req.journal_candidates = entries;
  const BacktestRunContext c = context_of(req, true);
  const SharedBacktestData shared = prepare_shared_data(c);
  ASSERT_TRUE(shared.signal_records);
  // The overlapping entry still counts as a signal in the record; overlaps are settled later, when
  // the trades are projected.
  EXPECT_EQ(shared.signal_records->size(), 3u);
  EXPECT_EQ(shared.signals.size(), 3u);
  const BacktestResult full = full_run(c);
  ASSERT_FALSE(full.trades.empty());
  EXPECT_EQ(json::to_text(run_with_shared_data(shared, req, &seconds()).trades),
            json::to_text(full.trades));
}

// ---------------------------------------------------------------------------
// The record

// The replay's bridge builds the record from the request, the 1-minute bars
// and the stored session rows alone.
TEST(PrepareSharedData, BuildsFromMinutesAndSessionRowsAlone) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string ema15 = condition("ema", R"({"period1":20})", "below", 15);
  const BacktestRequest req = request(R"("stop_loss":100,)" + filters({sma, ema15}));
  // The session rows are derived from the same 1-minute bars, so the sessions and the bars can't
  // disagree.
  const std::vector<SessionBoundaryRow> rows = testing::session_rows::sessions_of(minutes());
  // No 1-second source is given here, unlike the contexts made by context_of, so the record has to
  // be complete without one.
  const SharedBacktestData d = prepare_shared_data(BacktestRunContext{
      .bars = minutes(),
      .request = req,
      .bars_1m = minutes(),
      .session_rows = rows,
  });
  EXPECT_FALSE(d.signals.empty());
  EXPECT_EQ(d.closes.size(), d.bar_times.size());
  // The filter finds its bars in these labels by binary search.
  EXPECT_TRUE(std::is_sorted(d.bar_times.begin(), d.bar_times.end()));
  EXPECT_TRUE(d.session_boundaries);
  EXPECT_TRUE(d.mtf_ctx);
  // Only the condition on the run's own bars is kept here; the 15-minute one is held in mtf_ctx.
  EXPECT_EQ(d.base_conditions.size(), 1u);
  EXPECT_EQ(d.filter_logic, "and");
  EXPECT_TRUE(d.use_reverse_signal);
  EXPECT_EQ(d.entry_execution, models::backtest::EntryFill::Intrabar);
}

// Precomputed columns are viewed where the context holds them; columns the
// preparation makes stay valid in a copy of the record that outlives it.
TEST(PrepareSharedData, ViewsPrecomputedColumnsAndOwnsTheColumnsItMakes) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const BacktestRequest req = request(R"("stop_loss":100,)" + filters({sma}), 1);
  BacktestRunContext given = context_of(req, false);
  // The record prepared from these columns points into them, and so do the later views, so made
  // has to live to the end of the test.
  const RunColumns made = make_run_columns(minutes(), 1, true, nullptr);
  given.precomputed = made.computed.view();
  const SharedBacktestData viewing = prepare_shared_data(given);
  // Addresses are compared, not contents: equal pointers show that the record reads the given
  // columns in place. It then owns nothing, which is why column_storage is null.
  EXPECT_EQ(viewing.bar_times.data(), given.precomputed->datetimes.data());
  EXPECT_EQ(viewing.closes.data(), given.precomputed->closes.data());
  EXPECT_EQ(viewing.column_storage, nullptr);

  // Held in an optional so that the test can destroy the first record at a chosen point and go on
  // with the copy.
  std::optional<SharedBacktestData> first = prepare_shared_data(context_of(req, false));
  ASSERT_NE(first->column_storage, nullptr);
  const SharedBacktestData copy = *first;
  // From here on the copy has to stand alone. If its column_storage did not keep the columns
  // alive, the views in it would point to freed memory.
  first.reset();
  EXPECT_EQ(copy.bar_times.size(), minutes().size());
  EXPECT_EQ(copy.bar_minutes.size(), minutes().size());
  const BacktestResult from_copy = run_with_shared_data(copy, req);
  const BacktestResult from_view = run_with_shared_data(viewing, req);
  ASSERT_FALSE(from_copy.trades.empty());
  EXPECT_EQ(json::to_text(from_copy.trades), json::to_text(from_view.trades));
  // Three sources of the same columns are tied together: made by the preparation, viewed from the
  // context, and read by the full run.
  EXPECT_EQ(json::to_text(from_copy.trades), json::to_text(full_run(given).trades));

  // Packed minutes without their texts: the texts written from them are kept
  // by the record, the prices still viewed.
  PrecomputedColumns minutes_only = made.computed.view();
  // Clearing the texts leaves the packed minutes and the prices in the view, so the labels are the
  // one part the preparation has to make itself.
  minutes_only.datetimes = {};
  given.precomputed = minutes_only;
  std::optional<SharedBacktestData> written = prepare_shared_data(given);
  ASSERT_NE(written->column_storage, nullptr);
  // Having storage for the texts does not mean that the prices were copied: these still point into
  // the caller's columns.
  EXPECT_EQ(written->closes.data(), made.computed.closes.data());
  ASSERT_EQ(written->bar_times.size(), made.datetimes.size());
  // Both sides are compared label by label, so the texts written from packed minutes have to match
  // those made from the bars.
  EXPECT_TRUE(std::equal(written->bar_times.begin(), written->bar_times.end(),
                         made.datetimes.begin()));
  const SharedBacktestData kept = *written;
  written.reset();
  EXPECT_EQ(json::to_text(run_with_shared_data(kept, req).trades), json::to_text(from_view.trades));
}

TEST(PrepareSharedData, JournalEntriesWithoutCandidatesHaveNoSignals) {
  const BacktestRequest req = request(R"("entry_signal":17)");
  const SharedBacktestData d = prepare_shared_data(context_of(req, true));
  EXPECT_TRUE(d.signals.empty());
  // The record of signals is set but empty. That differs from the turn entries without 1-minute
  // bars further down, where it is not set at all.
  ASSERT_TRUE(d.signal_records);
  EXPECT_TRUE(d.signal_records->empty());
  // A record without signals can still be run and gives an empty list of trades.
  EXPECT_TRUE(run_with_shared_data(d, req).trades.empty());
}

TEST(PrepareSharedData, ConditionsOnlyOnOtherTimeframesLeaveTheOwnFilterOff) {
  const std::string ema15 = condition("ema", R"({"period1":20})", "below", 15);
  const SharedBacktestData d =
      prepare_shared_data(context_of(request(filters({ema15}, "or")), true));
  EXPECT_TRUE(d.base_conditions.empty());
  // With no condition on the run's own bars there is no indicator context to make for them; the
  // 15-minute condition lives in mtf_ctx alone.
  EXPECT_FALSE(d.indicator_ctx_ready);
  EXPECT_EQ(d.filter_logic, "");
  EXPECT_TRUE(d.mtf_ctx);
}

TEST(PrepareSharedData, KeepsTheOwnTimeframesFilterParts) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string pb = condition("pb_trend", R"({"period1":3})", "above_value");
  const std::string ema15 = condition("ema", R"({"period1":20})", "below", 15);
  // The 15-minute condition is put between the other two on purpose. Taking it out has to close
  // the gap and keep the order, so pb_trend moves from place 2 to place 1.
  const SharedBacktestData d =
      prepare_shared_data(context_of(request(filters({sma, ema15, pb}, "or")), true));
  ASSERT_EQ(d.base_conditions.size(), 2u);
  EXPECT_EQ(d.base_conditions[0].indicator, "sma");
  EXPECT_EQ(d.base_conditions[1].indicator, "pb_trend");
  EXPECT_TRUE(d.indicator_ctx_ready);
  EXPECT_TRUE(d.has_pb_trend_condition);
  EXPECT_EQ(d.filter_logic, "or");
  EXPECT_EQ(d.computed_indicators.size(), 2u);
  // The per-condition lists run parallel to base_conditions, and a condition without PB-trend
  // events keeps an empty slot. Leaving the slot out would shift the events of pb_trend onto sma.
  ASSERT_EQ(d.pb_events_by_condition.size(), 2u);
  EXPECT_FALSE(d.pb_events_by_condition[0]);
  EXPECT_TRUE(d.pb_events_by_condition[1]);
  // With a 1-second source the PB-trend events are timed to the second too.
  ASSERT_EQ(d.pb_events_1s_by_condition.size(), 2u);
  EXPECT_FALSE(d.pb_events_1s_by_condition[0]);
  ASSERT_TRUE(d.pb_events_1s_by_condition[1]);
  EXPECT_FALSE(d.pb_events_1s_by_condition[1]->events.empty());
  // The filter finds its bars in these labels by binary search.
  EXPECT_TRUE(std::is_sorted(d.bar_times.begin(), d.bar_times.end()));
  EXPECT_EQ(d.highs.size(), d.bar_times.size());
  EXPECT_TRUE(d.mtf_ctx);
}

TEST(PrepareSharedData, TheIndicatorEntryKeepsItsDetectorsSeries) {
  const std::string sma = condition("sma", R"({"period1":5})", "above");
  const std::string ema15 = condition("ema", R"({"period1":20})", "below", 15);
  const SharedBacktestData d = prepare_shared_data(
      context_of(request(R"("entry_signal":4,)" + filters({sma, ema15})), true));
  // For entry signal 4 the conditions are the entry itself, so they are not applied again as a
  // filter on the run's own bars.
  EXPECT_FALSE(d.indicator_ctx_ready);
  EXPECT_EQ(d.filter_logic, "");
  // Here both conditions have a slot, the 15-minute one included, while the filter's lists in the
  // test above leave other timeframes out.
  EXPECT_EQ(d.computed_indicators.size(), 2u);
  EXPECT_EQ(d.pb_events_by_condition.size(), 2u);
  // This entry is filled at the close, whereas the entry of the default request, checked further
  // up, is filled intrabar.
  EXPECT_EQ(d.entry_execution, models::backtest::EntryFill::Close);
}

TEST(PrepareSharedData, TimedEntriesOnDayBarsHaveNone) {
  // A timeframe of 1440 minutes is 24 times 60, one bar for a whole day, so the bars can't place
  // an entry at 09:30.
  const SharedBacktestData d = prepare_shared_data(
      context_of(request(R"("entry_signal":7,"timed_entry_time":"09:30")", 1440), true));
  EXPECT_TRUE(d.signals.empty());
  // The records are set and empty, so a run can tell a timed entry that found nothing from an
  // entry of another kind.
  ASSERT_TRUE(d.timed_entry_records);
  EXPECT_TRUE(d.timed_entry_records->empty());
  EXPECT_FALSE(d.holiday_filter);
}

TEST(PrepareSharedData, TheTradingStartIsTheLaterOfWarmUpAndStartDate) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  // The warm-up of a 25-bar average ends on the first day.
  const SharedBacktestData late = prepare_shared_data(
      context_of(request(R"("start_date":"2024-11-07",)" + filters({sma})), true));
  EXPECT_FALSE(late.effective_start);
  EXPECT_EQ(late.trade_start, "2024-11-07");

  // This start date falls before the warm-up is over, so effective_start is set and the trading
  // start is taken from it.
  const SharedBacktestData early = prepare_shared_data(
      context_of(request(R"("start_date":"2024-11-05",)" + filters({sma})), true));
  ASSERT_TRUE(early.effective_start);
  EXPECT_EQ(early.trade_start, early.effective_start->effective_start);
}

TEST(PrepareSharedData, TurnEntriesWithoutMinutesCountFromTheTradingStart) {
  const BacktestRequest req = request(std::string{kTurns} + R"(,"start_date":"2024-11-06")");
  const SharedBacktestData d = prepare_shared_data(context_of(req, false));
  EXPECT_FALSE(d.signal_records);
  EXPECT_FALSE(d.intrabar);
  // Without 1-minute bars nothing is covered, from the start bar on.
  const size_t from = pb_turn_coverage_start(d.bar_times, "2024-11-06");
  // A start at index 0 would make the skipped count equal to all bars, and the test could not show
  // that earlier bars are left out.
  ASSERT_GT(from, 0u);
  EXPECT_EQ(d.pb_covered_bars, 0u);
  // Counted from the start bar: with 100 bars and a start at index 30, the skipped bars would be
  // 70 and not 100.
  EXPECT_EQ(d.pb_skipped_bars, d.bar_times.size() - from);
}

TEST(RunWithSharedData, TurnCoverageComesFromTheRecord) {
  // The record is made by hand with no bars and no signals, so the run has to get through empty
  // data and report the coverage from the two counts alone.
  SharedBacktestData d;
  d.entry_kind = models::backtest::EntryKind::PbTrendTurn;
  d.pb_covered_bars = 2;
  d.pb_skipped_bars = 1;
  BacktestResult r = run_with_shared_data(d, request());
  ASSERT_TRUE(r.pb_trend_turn_coverage);
  // 2 covered of 2 + 1 bars is 66.666 percent, rounded to two decimals. The total is the sum of
  // the two counts.
  EXPECT_EQ(r.pb_trend_turn_coverage->coverage_percent, 66.67);
  EXPECT_EQ(r.pb_trend_turn_coverage->total_parent_bars, 3u);

  // 3 covered and 1 skipped give 3 / 4, or 75 percent. The ranges added below do not enter this
  // figure.
  d.pb_covered_bars = 3;
  for (int k = 0; k < 25; ++k) {
    d.pb_turn_skipped_ranges.emplace_back("2024-11-05 09:00", "2024-11-05 09:05", 2);
  }
  r = run_with_shared_data(d, request());
  ASSERT_TRUE(r.pb_trend_turn_coverage);
  EXPECT_EQ(r.pb_trend_turn_coverage->coverage_percent, 75.0);
  // The list in the result stops at 20 ranges while the count beside it still gives all 25, so a
  // reader can tell that the list was cut.
  EXPECT_EQ(r.pb_trend_turn_coverage->skipped_ranges.size(), 20u);
  EXPECT_EQ(r.pb_trend_turn_coverage->skipped_range_count, 25u);

  // The counts stay in the record, but for an entry of another kind the result reports no
  // coverage.
  d.entry_kind = models::backtest::EntryKind::HlbandBreakout;
  EXPECT_FALSE(run_with_shared_data(d, request()).pb_trend_turn_coverage);
}

// ---------------------------------------------------------------------------
// Independent trades for the audit

platform::result::Result<std::vector<TradeDetail>> independent(const BacktestRequest& req,
                                                               bool with_minutes) {
  // Returns the trades before they are projected onto one position, so they may overlap, or an
  // error text when there is no intrabar data to build them on.
  const std::optional<std::span<const OhlcBar>> m =
      with_minutes ? std::optional<std::span<const OhlcBar>>{minutes()} : std::nullopt;
  return build_v2_independent_trades_for_layer_b_test_support(
      {.bars = minutes(), .request = req, .bars_1m = m, .source_1s = &seconds()});
}

TEST(IndependentTradesForAudit, RefusesWithoutIntrabarData) {
  // Switching the precision off and leaving the 1-minute bars out are refused with the same text,
  // which is compared character for character.
  const std::string text =
      "build_v2_independent_trades_for_layer_b_test_support: intrabar_data=None "
      "(= intrabar_precision=false) は本 test-support wrapper の scope 外";
  const auto off = independent(request(R"("intrabar_precision":false)"), true);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), text);
  const auto no_minutes = independent(request(), false);
  ASSERT_FALSE(no_minutes);
  EXPECT_EQ(no_minutes.error(), text);
}

TEST(IndependentTradesForAudit, KeepsOverlappingTradesWithTheirUnits) {
  // Without reverse exits a position stays open past the next signal.
  const BacktestRequest req =
      request(R"("stop_loss":300,"use_reverse_signal":false,)"
              R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":900}]})");
  const auto trades = independent(req, true);
  ASSERT_TRUE(trades);
  ASSERT_FALSE(trades->empty());
  // The request is chosen to give at least one overlap. Without one the projection would have
  // nothing to drop, and the comparison with the full run would show little.
  bool overlap = false;
  for (size_t i = 0; i < trades->size(); ++i) {
    ASSERT_TRUE((*trades)[i].unit_results) << i;
    EXPECT_EQ((*trades)[i].unit_results->size(), 2u) << i;
    // An entry before the minute of the previous exit is an overlap: entered at 09:10 while the
    // trade before it closes at 09:40. An entry in the same minute as the exit is not counted.
    if (i > 0 && (*trades)[i].entry_datetime < (*trades)[i - 1].exit_datetime.substr(0, 16)) {
      overlap = true;
    }
  }
  EXPECT_TRUE(overlap);
  // The projection of these trades is the full run's.
  const BacktestResult full = full_run(context_of(req, true));
  // Strictly fewer trades in the full run show that the projection dropped some of the overlapping
  // ones.
  EXPECT_LT(full.trades.size(), trades->size());
  EXPECT_EQ(
      json::to_text(stats::project_single_position_trades_inner(*trades, nullptr, std::nullopt)),
      json::to_text(full.trades));
}

TEST(IndependentTradesForAudit, TheMarkingPassLeavesNoTradesBehind) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  const BacktestRequest marked =
      request(R"("stop_loss":100,"reverse_signal_mode":"technical_filtered",)" + filters({sma}));
  // plain differs from marked only in having no reverse_signal_mode, so no marking pass runs and
  // its count is that of a single build.
  BacktestRequest plain = marked;
  plain.reverse_signal_mode.reset();
  const auto with_marks = independent(marked, true);
  const auto without = independent(plain, true);
  ASSERT_TRUE(with_marks && without);
  ASSERT_FALSE(with_marks->empty());
  // One build's worth of trades, each entered once.
  EXPECT_EQ(with_marks->size(), without->size());
  // The runs on shared data project the same trades.
  const SharedBacktestData shared = prepare_shared_data(context_of(marked, true));
  EXPECT_TRUE(shared.technical_filtered);
  EXPECT_EQ(json::to_text(run_with_shared_data(shared, marked, &seconds()).trades),
            json::to_text(
                stats::project_single_position_trades_inner(*with_marks, nullptr, std::nullopt)));
}

// After a "technical_filtered" marking pass the runs on shared data, like the
// audit's builder, let only the marked signals reverse a unit; the full run
// lets every opposite signal do so. An optimiser candidate with split units
// may therefore hold a unit the full backtest reverses, and only then.
TEST(RunWithSharedData, OnlyMarkedSignalsReverseASplitUnit) {
  const std::string sma = condition("sma", R"({"period1":5,"period2":25})", "above");
  // The fragment ends in a comma, so each case has to add at least one more setting after it.
  const std::string split =
      R"("stop_loss":300,"reverse_signal_mode":"technical_filtered",)"
      R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":900}]},)";
  // differs says whether the shared run is expected to part from the full run when intrabar data
  // is there.
  const struct {
    std::string extra;
    bool differs;
  } cases[] = {
      {split + filters({sma}), true},
      // Without reverse exits the marks screen nothing.
      {split + R"("use_reverse_signal":false,)" + filters({sma}), false},
  };
  enum class Minutes { intrabar, precision_off, none };
  for (const auto& c : cases) {
    for (const Minutes minutes : {Minutes::intrabar, Minutes::precision_off, Minutes::none}) {
      SCOPED_TRACE(c.extra + " / " + std::to_string(static_cast<int>(minutes)));
      BacktestRequest req = request(c.extra);
      if (minutes == Minutes::precision_off) req.intrabar_precision = false;
      const BacktestRunContext ctx = context_of(req, minutes != Minutes::none);
      const BacktestResult full = full_run(ctx);
      ASSERT_FALSE(full.trades.empty());
      const SharedBacktestData shared = prepare_shared_data(ctx);
      const BacktestResult r = run_with_shared_data(shared, req, &seconds());
      // The marking pass runs only on intrabar data.
      const bool differs = c.differs && minutes == Minutes::intrabar;
      // The inequality is compared with the flag, so the test fails both when the runs differ
      // unexpectedly and when they agree where they should not.
      EXPECT_EQ(json::to_text(r.trades) != json::to_text(full.trades), differs);
      // The audit's builder returns an error without intrabar data, so the comparison with it
      // makes sense only in the first mode.
      if (minutes != Minutes::intrabar) continue;
      const auto audit = independent(req, true);
      ASSERT_TRUE(audit);
      // Where the shared run parts from the full run, it still matches the projected trades of the
      // audit's builder, as both let only marked signals reverse a unit.
      EXPECT_EQ(json::to_text(r.trades),
                json::to_text(
                    stats::project_single_position_trades_inner(*audit, nullptr, std::nullopt)));
    }
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
