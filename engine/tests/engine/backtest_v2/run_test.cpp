/*
 * Runs whole backtests over synthetic bars and checks the trades, statistics, chart series and the
 * performance line that a run writes to stderr. Most tests build a request from a JSON fragment,
 * pass it to a helper that captures stderr around the run, and then look at fields of the result
 * or compare two results as JSON text. That comparison is how several entry points and column
 * sources are shown to agree. The last tests check the date window alone, on label texts and on
 * packed minutes. GoogleTest allows one stderr capture at a time, so each capture has to be closed
 * before the next run opens its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/backtest_v2/run.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace json = platform::json;
using fixtures::minutes;
using fixtures::request;

// Keeps a result next to the stderr text of the same run, so that a test can hold the counts in
// the performance line against the trades.
struct Ran {
  BacktestResult result;
  std::string perf;
};

/// A run over the fixture's 1-minute bars, aggregated by the run, with the
/// same bars as the run's 1-minute bars unless `with_minutes` is off.
Ran run(const BacktestRequest& req, bool with_minutes = true, bool diagnostics = false,
        std::span<const OhlcBar> bars = minutes()) {
  ::testing::internal::CaptureStderr();
  // perf starts empty and is filled once the run is over, because reading the captured text also
  // ends the capture.
  Ran r{
      run_backtest_v2_inner(
          {.bars = bars,
           .request = req,
           .bars_1m = with_minutes ? std::optional<std::span<const OhlcBar>>{bars} : std::nullopt},
          diagnostics),
      ""};
  r.perf = ::testing::internal::GetCapturedStderr();
  return r;
}

// Used with regex_match, so the whole stderr text has to be this one line, newline included. The
// three groups are the counts of bars, signals and trades; the times in milliseconds vary between
// runs and are matched without being captured.
const std::regex kPerfLine(
    R"(\[PERF-CALC\] bars=(\d+) signals=(\d+) trades=(\d+) \| convert=\d+ms )"
    R"(indicator\+signal=\d+ms build_trades=\d+ms post=\d+ms\n)");

TEST(BacktestRun, WithoutSignalsGivesAnEmptyResultAndStillThePerformanceLine) {
  // A band longer than the data never forms.
  BacktestRequest req = request();
  req.hl_band_length = 100'000;
  const Ran r = run(req);
  // The match holds iterators into r.perf, so r has to stay alive and unchanged for as long as m
  // is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.perf, m, kPerfLine)) << r.perf;
  EXPECT_EQ(m[1], std::to_string(minutes().size()));
  EXPECT_EQ(m[2], "0");
  EXPECT_EQ(m[3], "0");
  EXPECT_TRUE(r.result.trades.empty());
  EXPECT_TRUE(r.result.equity_curve.empty());
  // A default-constructed value is what the statistics of no trades have to equal, for all trades
  // and for each side alone.
  const models::backtest::TradeStatistics zero;
  EXPECT_EQ(r.result.stats_all, zero);
  EXPECT_EQ(r.result.stats_long, zero);
  EXPECT_EQ(r.result.stats_short, zero);
  EXPECT_FALSE(r.result.warning);
}

TEST(BacktestRun, FillsTheResultFromTheTradesItBuilt) {
  const BacktestRequest req = request(R"("stop_loss":100)");
  const Ran r = run(req);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.perf, m, kPerfLine)) << r.perf;
  const auto& trades = r.result.trades;
  ASSERT_FALSE(trades.empty());
  EXPECT_EQ(m[3], std::to_string(trades.size()));
  // Not every signal ends up as a trade: one that falls inside an open position is dropped by the
  // projection, so the signal count is an upper bound.
  EXPECT_LE(trades.size(), std::stoul(m[2]));

  // The curve has one point for each trade, the sum of profits up to and including it: profits of
  // 100, -50 and 30 give 100, 50 and 80.
  ASSERT_EQ(r.result.equity_curve.size(), trades.size());
  double sum = 0;
  uint64_t longs = 0;
  for (size_t i = 0; i < trades.size(); ++i) {
    sum += trades[i].profit;
    EXPECT_DOUBLE_EQ(r.result.equity_curve[i], sum);
    // The comparison adds 1 for a long trade and 0 otherwise. The short count is then checked as
    // the remainder, so a trade with neither direction would show up there.
    longs += trades[i].direction == "long";
  }
  EXPECT_EQ(r.result.stats_all.total_trades, trades.size());
  EXPECT_EQ(r.result.stats_long.total_trades, longs);
  EXPECT_EQ(r.result.stats_short.total_trades, trades.size() - longs);
  EXPECT_DOUBLE_EQ(r.result.stats_all.total_pnl, sum);

  // With intrabar data the trades are projected onto one position at a time.
  for (size_t i = 1; i < trades.size(); ++i) {
    // The exit label is cut to its first 16 characters, the minute, before the texts are compared.
    // An entry at "2024-11-05 09:10" after an exit at "2024-11-05 09:10:30" is allowed; uncut, the
    // longer text would compare as later and the check would fail.
    EXPECT_GE(trades[i].entry_datetime, trades[i - 1].exit_datetime.substr(0, 16)) << i;
  }
  EXPECT_EQ(json::to_text(r.result.params), json::to_text(req));
  // The request asks for no chart, no split units and no peaks and bottoms, and diagnostics are
  // off, so these parts of the result stay empty.
  EXPECT_TRUE(r.result.candidate_entries.empty());
  EXPECT_TRUE(r.result.projected_trades.empty());
  EXPECT_FALSE(r.result.projected_stats_all);
  EXPECT_FALSE(r.result.perf_debug);
  EXPECT_FALSE(r.result.pb_trend_turn_coverage);
  EXPECT_FALSE(r.result.unit_stats);
  EXPECT_TRUE(r.result.bars.empty());
  EXPECT_TRUE(r.result.peaks_bottoms.empty());
}

TEST(BacktestRun, TheTradeBuilderFollowsTheIntrabarData) {
  // Without intrabar data the grouped builder runs over the parent bars, the
  // same trades whether the 1-minute bars are left out or switched off.
  const BacktestRequest off = request(R"("stop_loss":100,"intrabar_precision":false)");
  // Both runs without intrabar data ask for diagnostics, so the missing entry funnel below comes
  // from the grouped builder and not from the flag being off.
  const Ran switched_off = run(off, true, true);
  const Ran left_out = run(request(R"("stop_loss":100)"), false, true);
  ASSERT_FALSE(left_out.result.trades.empty());
  // Only the trades are compared, since params repeats the request and the two requests differ in
  // intrabar_precision.
  EXPECT_EQ(json::to_text(switched_off.result.trades), json::to_text(left_out.result.trades));
  EXPECT_FALSE(switched_off.result.entry_funnel);
  EXPECT_FALSE(left_out.result.entry_funnel);
  EXPECT_FALSE(left_out.result.entry_rejections);
  // The performance line counts the 1-minute bars the run was given.
  EXPECT_TRUE(left_out.perf.starts_with("[PERF-CALC] bars=0 ")) << left_out.perf;

  // With them the independent trades are built and projected.
  const Ran with = run(request(R"("stop_loss":100)"));
  // If both builders gave the same trades on this data, the equality above could not tell which of
  // them had run.
  EXPECT_NE(json::to_text(with.result.trades), json::to_text(left_out.result.trades));
}

TEST(BacktestRun, EntryPointsAgree) {
  const BacktestRequest req = request(R"("stop_loss":100,"pb_enabled":true)");
  // The helper opens and closes a stderr capture of its own, so this run has to come before the
  // capture that spans the other entry points.
  const std::string expected = json::to_text(run(req).result);
  ::testing::internal::CaptureStderr();
  const std::optional<std::span<const OhlcBar>> m{minutes()};
  BacktestRunContext context{minutes(), req};
  context.bars_1m = m;
  const BacktestResult plain = run_backtest_v2(context);
  const BacktestResult from_context = run_with_context(context);
  // The backtest endpoint's run: the request's plan, with the diagnostics.
  const BacktestResult with_diagnostics = run_with_plan(context, plan_of(req), true);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(json::to_text(plain), expected);
  EXPECT_EQ(json::to_text(from_context), expected);
  // The comparison is limited to the trades because the diagnostics may fill further fields of the
  // result.
  EXPECT_EQ(json::to_text(with_diagnostics.trades), json::to_text(plain.trades));
  // pb_enabled fills the peaks and bottoms even for the HL band entry.
  EXPECT_FALSE(plain.peaks_bottoms.empty());
}

TEST(BacktestRun, BarsAtTheTimeframeAndReadyColumnsGiveTheSameRun) {
  // At a timeframe of 1 the parent bars are the 1-minute bars themselves, so one list can serve as
  // raw bars, as bars at the timeframe and as the source of ready columns.
  const BacktestRequest req = request(R"("stop_loss":100)", 1);
  // The reference run gets no 1-minute bars because the three runs below get none either; with
  // them it would take the other trade builder.
  const std::string expected = json::to_text(run(req, false).result);
  const RunColumns columns = make_run_columns(minutes(), 1, true, nullptr);
  // The view taken from ready, and the packed minutes taken from columns, point into storage of
  // this test, so both objects have to outlive the runs.
  OwnedColumns ready;
  ready.highs.assign(columns.highs.begin(), columns.highs.end());
  ready.lows.assign(columns.lows.begin(), columns.lows.end());
  ready.opens.assign(columns.opens.begin(), columns.opens.end());
  ready.closes.assign(columns.closes.begin(), columns.closes.end());
  ready.volumes.assign(columns.volumes.begin(), columns.volumes.end());
  ready.datetimes.assign(columns.datetimes.begin(), columns.datetimes.end());
  const PrecomputedColumns ready_view = ready.view();
  // The packed minutes without their texts: the run writes the texts itself.
  PrecomputedColumns minutes_only = ready_view;
  minutes_only.datetimes = {};
  minutes_only.minutes = columns.minutes;
  ::testing::internal::CaptureStderr();
  const BacktestResult at_timeframe =
      run_backtest_v2({.bars = minutes(), .request = req, .bars_at_timeframe = true});
  const BacktestResult precomputed =
      run_backtest_v2({.bars = minutes(), .request = req, .precomputed = ready_view});
  const BacktestResult from_minutes =
      run_backtest_v2({.bars = minutes(), .request = req, .precomputed = minutes_only});
  // One capture spans all three runs. The check at the end reads only the start of the text, which
  // is the line of the first run, the one with bars_at_timeframe set.
  const std::string perf = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(json::to_text(at_timeframe), expected);
  EXPECT_EQ(json::to_text(precomputed), expected);
  EXPECT_EQ(json::to_text(from_minutes), expected);
  // Bars at the timeframe are counted as given.
  EXPECT_TRUE(perf.starts_with("[PERF-CALC] bars=" + std::to_string(minutes().size()) + " "));
}

TEST(BacktestRun, OneUnitSplitsNothing) {
  // multi_unit is present, but one unit without rules leaves nothing to split, so the setting
  // alone does not bring per-unit statistics.
  const Ran r = run(request(R"("stop_loss":100,"multi_unit":{"num_units":1,"unit_rules":[]})"));
  ASSERT_FALSE(r.result.trades.empty());
  EXPECT_FALSE(r.result.unit_stats);
}

TEST(BacktestRun, JournalCandidatesAreProjectedInJournalOrder) {
  BacktestRequest req = request(R"("entry_signal":17,"stop_loss":100)");
  // Entry signal 17 takes its entries from this list. The third value of an entry is its time as
  // the digits of date and time, so 20241106100000 is 10:00:00 on 2024-11-06.
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  // 2024-11-06 10:00 and 10:01 Japan time: the second overlaps the first.
  entries->push_back({11, 38'000, 20241106100000, true, false});
  entries->push_back({12, 38'000, 20241106100100, false, false});
  // Between the sessions: kept as a signal without a bar, and makes no trade.
  entries->push_back({13, 38'000, 20241106160000, true, false});
  req.journal_candidates = entries;
  const Ran r = run(req);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.perf, m, kPerfLine)) << r.perf;
  EXPECT_EQ(m[2], "3");
  // Three signals leave one trade: entry 12 comes a minute after 11, whose position is still open,
  // and entry 13 has no bar to be filled on.
  ASSERT_EQ(r.result.trades.size(), 1u);
  EXPECT_EQ(r.result.trades[0].direction, "long");
  // Without intrabar data there is nothing to place the candidates on.
  EXPECT_TRUE(run(req, false).result.trades.empty());
}

// The endpoint compiles the request before the journal's candidates are
// attached to it: the run takes them from the request it is given, not
// from the plan.
TEST(BacktestRun, JournalCandidatesAttachedAfterTheRequestWasCompiled) {
  BacktestRequest req = request(R"("entry_signal":17,"stop_loss":100)");
  // The plan has to be compiled while the request has no candidates. Moved below the assignment,
  // this line would let the test pass even if the run read them from the plan.
  const RunPlan plan = plan_of(req);
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  entries->push_back({11, 38'000, 20241106100000, true, false});
  req.journal_candidates = entries;
  const BacktestRunContext context{.bars = minutes(), .request = req, .bars_1m = minutes()};
  ::testing::internal::CaptureStderr();
  const BacktestResult result = run_with_plan(context, plan, false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(result.trades.size(), 1u);
  // The reference run starts from a request that already holds the entry, so equal texts mean that
  // attaching it late changed nothing.
  EXPECT_EQ(json::to_text(result), json::to_text(run(req).result));
}

TEST(BacktestRun, ChartSeriesOnlyWhenAskedAndInsideTheDateWindow) {
  // Friday 2024-03-01: its night session runs past midnight.
  static const std::vector<OhlcBar> bars =
      testing::synthetic_bars::minute_bars({{2024, 2, 28}, {2024, 3, 2}, 3, 38'000});
  const std::string window = R"("start_date":"2024-02-29","end_date":"2024-03-01")";

  // The fragments are joined into the body of one JSON object, so the first has to end in a comma
  // when another follows it.
  const Ran off = run(request(R"("entry_signal":3,)" + window), true, false, bars);
  EXPECT_TRUE(off.result.bars.empty());
  EXPECT_TRUE(off.result.indicator_lines.empty());

  // At 1 minute the edges of the window can be seen exactly: the first bar is at 00:00 of the
  // start date, inside the night session that began the day before, and the last at 23:59 of the
  // end date.
  const Ran one_minute = run(request(R"("include_chart":true,)" + window, 1), true, false, bars);
  ASSERT_FALSE(one_minute.result.bars.empty());
  EXPECT_EQ(one_minute.result.bars.front().datetime_jst, "2024-02-29 00:00");
  EXPECT_EQ(one_minute.result.bars.back().datetime_jst, "2024-03-01 23:59");

  const Ran on =
      run(request(R"("entry_signal":3,"include_chart":true,)" + window), true, false, bars);
  ASSERT_EQ(on.result.indicator_lines.size(), 2u);
  const IndicatorLine& high = on.result.indicator_lines[0];
  const IndicatorLine& low = on.result.indicator_lines[1];
  // The request names no IR window and no timeframe, so the id shows the defaults in use: 5
  // minutes and 09:00-09:30.
  EXPECT_EQ(high.id, "5|ir|09:00-09:30|high");
  EXPECT_EQ(high.name, "IR High(IR(09:00-09:30))");
  EXPECT_EQ(high.color, "#FF9800");
  EXPECT_EQ(low.id, "5|ir|09:00-09:30|low");
  EXPECT_EQ(low.name, "IR Low(IR(09:00-09:30))");
  EXPECT_EQ(low.color, "#2196F3");
  for (const IndicatorLine* line : {&high, &low}) {
    EXPECT_EQ(line->pane, "price");
    EXPECT_EQ(line->line_type, "line");
    ASSERT_FALSE(line->data.empty());
    for (const auto& p : line->data) {
      EXPECT_GE(p.datetime_jst, "2024-02-29");
      // Labels are compared as text, and "99:99" sorts after every real time of that day.
      // "2024-03-01 23:55" is therefore within the bound and "2024-03-02 00:00" is not.
      EXPECT_LE(p.datetime_jst, "2024-03-01 99:99");
      EXPECT_FALSE(p.reveal_at_i14);
    }
  }
  // On 5-minute bars the last label of the end date is 23:55; the next bar starts at 00:00 of the
  // following day, outside the window.
  EXPECT_EQ(on.result.bars.back().datetime_jst, "2024-03-01 23:55");

  const Ran windowed = run(
      request(R"("entry_signal":13,"ir_start":"09:15","ir_end":"10:00","include_chart":true)", 15),
      true, false, bars);
  ASSERT_EQ(windowed.result.indicator_lines.size(), 2u);
  // The id follows the request: 15 for its timeframe, then the window from its ir_start and
  // ir_end.
  EXPECT_EQ(windowed.result.indicator_lines[0].id, "15|ir|09:15-10:00|high");
  EXPECT_EQ(windowed.result.indicator_lines[1].id, "15|ir|09:15-10:00|low");
}

TEST(BacktestRun, FilterLinesBeforeTheIrLinesAndHigherTimeframeLinesAlways) {
  // The same indicator is asked for twice, once on the run's own bars and once on 60-minute bars,
  // so the two lines differ in the list they land in and in the "1H" prefix.
  const std::string conditions =
      fixtures::filters({fixtures::condition("rsi", R"({"period1":14})", "above_value"),
                         fixtures::condition("rsi", R"({"period1":14})", "above_value", 60)});
  const Ran on = run(
      request(R"("entry_signal":3,"include_chart":true,"start_date":"2024-11-07",)" + conditions));
  std::vector<std::string> names;
  for (const IndicatorLine& l : on.result.indicator_lines) names.push_back(l.name);
  // The vectors are compared in order, so this fixes that the filter's line comes before the two
  // IR lines.
  EXPECT_EQ(names, (std::vector<std::string>{"RSI(14)", "IR High(IR(09:00-09:30))",
                                             "IR Low(IR(09:00-09:30))"}));
  ASSERT_FALSE(on.result.indicator_lines[0].data.empty());
  EXPECT_GE(on.result.indicator_lines[0].data.front().datetime_jst, "2024-11-07");
  ASSERT_EQ(on.result.mtf_indicator_lines.size(), 1u);
  EXPECT_EQ(on.result.mtf_indicator_lines[0].name, "1H RSI(14)");
  EXPECT_GE(on.result.mtf_indicator_lines[0].data.front().datetime_jst, "2024-11-07");

  const Ran off = run(request(R"("entry_signal":3,)" + conditions));
  EXPECT_TRUE(off.result.indicator_lines.empty());
  ASSERT_EQ(off.result.mtf_indicator_lines.size(), 1u);
  // No start date: the earlier days are drawn too.
  EXPECT_GT(off.result.mtf_indicator_lines[0].data.size(),
            on.result.mtf_indicator_lines[0].data.size());
}

TEST(BacktestRun, PeaksAndBottomsInsideTheWindow) {
  const Ran all = run(request(R"("entry_signal":5)"));
  ASSERT_FALSE(all.result.peaks_bottoms.empty());
  const Ran late = run(request(R"("entry_signal":5,"start_date":"2024-11-07")"));
  ASSERT_FALSE(late.result.peaks_bottoms.empty());
  // The strict comparison makes sure that the start date removed something; otherwise the loop
  // below could pass with the window ignored.
  EXPECT_LT(late.result.peaks_bottoms.size(), all.result.peaks_bottoms.size());
  for (const auto& p : late.result.peaks_bottoms) {
    EXPECT_GE(p.datetime_jst, "2024-11-07");
    EXPECT_TRUE(p.pb_type == "peak" || p.pb_type == "bottom");
  }
}

TEST(DateWindow, BoundsCoverWholeDays) {
  const BacktestRequest req = request(R"("start_date":"2024-02-29","end_date":"2024-03-01")");
  EXPECT_FALSE(in_date_window("2024-02-28 23:59", req));
  EXPECT_TRUE(in_date_window("2024-02-29 00:00", req));
  EXPECT_TRUE(in_date_window("2024-03-01 23:59", req));
  EXPECT_FALSE(in_date_window("2024-03-02 00:00", req));
  // With neither date in the request the window has no bounds, so a label from long before the
  // bars is inside.
  EXPECT_TRUE(in_date_window("1999-01-01 00:00", request()));
}

// The run bounds its chart by the labels' packed minutes: the same bars as
// the texts bound, seconds and a day's last minute included.
TEST(DateWindow, PackedMinutesBoundAsTheTextsDo) {
  // The four windows are bounded on both sides, from below only, from above only, and not at all.
  const std::vector<std::string> windows = {
      R"("start_date":"2024-02-29","end_date":"2024-03-01")", R"("start_date":"2024-02-29")",
      R"("end_date":"2024-03-01")", ""};
  // The labels sit on either side of each bound, so a bound that is off by one minute changes at
  // least one answer. With the end date, "2024-03-01 23:59:59" has to be inside and "2024-03-02
  // 00:00" outside.
  const std::vector<std::string> labels = {
      "2024-02-28 23:59", "2024-02-29 00:00", "2024-02-29 00:00:30", "2024-03-01 23:59",
      "2024-03-01 23:59:59", "2024-03-02 00:00", "1999-01-01 00:00", "2100-12-31 23:59"};
  for (const std::string& window : windows) {
    const BacktestRequest req = request(window);
    const RunPlan plan = plan_of(req);
    for (const std::string& label : labels) {
      EXPECT_EQ(in_test_period(models::bar_label::datetime_to_i64(label), plan),
                in_date_window(label, req))
          << window << " " << label;
    }
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
