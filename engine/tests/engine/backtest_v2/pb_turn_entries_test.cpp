/*
 * Checks how turns of a trend are found on 1-second bars, turned into entry signals and reported
 * as coverage of the parent bars. The early tests feed hand-written tables to the request reader,
 * the per-event pass test and the sell-side resolver. The later ones build a synthetic day once
 * per test, with minutes, seconds and 5-minute parents from the same options, and pass it to the
 * detector, to the coverage record and to a whole run. Expected values in the run tests come from
 * calling the detector directly with the same length, interval and options, so those tests compare
 * two routes through the code and hold no fixed signal counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/backtest_v2/pb_turn_entries.hpp"
#include "engine/backtest_v2/signals.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::backtest_v2;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::backtest::PbTrendTurnCoverage;
using zu225_vavivavu::models::backtest::PbTrendTurnSkippedRange;
namespace bars_1s = zu225_vavivavu::engine::bars_1s;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace fixtures = zu225_vavivavu::engine::backtest_v2::fixtures;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace turn = zu225_vavivavu::engine::signal::pb_trend_turn_detector;

// Gives a bar the form the 1-second source holds: the time as a 14-digit integer and the prices as
// doubles. Only the time and the four prices are set. Dividing such a time by 100 drops the
// seconds, which the last test uses to compare bars by minute: 20241105093042 becomes
// 202411050930.
Bar1s second_of(const OhlcBar& bar) {
  Bar1s s;
  s.datetime_i = bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(bar.datetime));
  s.open = dec::to_f64_or_zero(bar.open);
  s.high = dec::to_f64_or_zero(bar.high);
  s.low = dec::to_f64_or_zero(bar.low);
  s.close = dec::to_f64_or_zero(bar.close);
  return s;
}

// Builds a source that owns its bars, so the vector passed in need not outlive it.
Bars1sSource source_of(const std::vector<OhlcBar>& seconds) {
  std::vector<Bar1s> bars;
  bars.reserve(seconds.size());
  for (const OhlcBar& b : seconds) bars.push_back(second_of(b));
  auto built = Bars1sSource::from_bars(std::move(bars));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// One label per bar at the same index. The coverage record takes parents and labels as parallel
// lists, so both must come from the same bars.
std::vector<std::string> labels_of(std::span<const OhlcBar> bars) {
  std::vector<std::string> out;
  for (const OhlcBar& b : bars) out.push_back(turn::fmt_jst_minute(b));
  return out;
}

// The target word is matched case-sensitively: "with_effective" gives 1, while "With_Effective"
// and an unknown word give the defaults and no error. A flag missing from the request keeps its
// default as well.
TEST(PbTrendTurnParamsFrom, TargetIsReadExactlyAndFlagsDefaultOff) {
  struct Case {
    std::string extra;
    PbTrendTurnParams expected;
  };
  const Case cases[] = {
      {"", {}},
      {R"("pb_trend_turn_target":"with_effective")", {.target = 1}},
      {R"("pb_trend_turn_target":"With_Effective")", {}},
      {R"("pb_trend_turn_target":"effective_only")", {.target = 2}},
      {R"("pb_trend_turn_target":"plain")", {}},
      {R"("pb_trend_turn_from_effective":true,"pb_trend_turn_from_trendless":true,)"
       R"("pb_trend_turn_reverse":true)",
       {.from_effective = true, .from_trendless = true, .reverse = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pb_trend_turn_params_from(fixtures::request(c.extra)), c.expected) << c.extra;
  }
}

// ---------------------------------------------------------------------------
// The pass test on one event

// An event of effective trend `g` (set through the peak and bottom sides,
// or the trend itself for the effective levels) with last peak 30000 and
// last bottom 29000.
PbTrendEvent event_of(double peak_dir, double bottom_dir, double trend, bool wave_down = false) {
  PbTrendEvent e;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.trend = trend;
  e.last_peak = 30000;
  e.last_bottom = 29000;
  e.wave_down = wave_down;
  return e;
}

TEST(ClassifyPbEventPass, WordsLevelsAndThePriceLift) {
  const PbTrendEvent up = event_of(1, 0, 1);            // G = 1
  const PbTrendEvent down = event_of(0, -1, -1);        // G = -1
  const PbTrendEvent eff_up = event_of(0, 0, 0.5);      // G = 0.5
  const PbTrendEvent eff_down = event_of(0, 0, -0.5);   // G = -0.5
  const PbTrendEvent flat = event_of(0, 0, 0);          // G = 0
  const PbTrendEvent mixed = event_of(1, -1, 1, true);  // G = 0, line4 -1
  const double inside = 29500;  // neither above the peak nor below the bottom
  struct Case {
    const char* word;
    std::optional<double> value;
    const PbTrendEvent* event;
    double prev_line4;
    bool buy;
    double price;
    bool expected;
  };
  const Case cases[] = {
      // "between_value" with -1 spans every trend.
      {"between_value", -1.0, &down, 1, true, inside, true},
      {"between_value", -1.0, &eff_down, 1, true, inside, true},
      {"between_value", -1.0, &flat, 1, true, inside, true},
      {"between_value", -1.0, &eff_up, 1, true, inside, true},
      {"between_value", -1.0, &up, 1, true, inside, true},
      {"between_value", std::nullopt, &up, 1, true, inside, false},
      {"between_value", std::nullopt, &eff_up, 1, true, inside, true},
      // Buy side above the last peak: line 2 counts as 1 whatever it is.
      {"line2_above_value", std::nullopt, &down, 1, true, 30005, true},
      {"line2_above_value", std::nullopt, &down, 1, true, 30000, false},
      {"line2_above_value", std::nullopt, &down, 1, false, 30005, false},
      {"above_value", std::nullopt, &flat, 1, true, 30005, true},
      // Sell side below the last bottom: line 3 counts as -1.
      {"line3_below_value", std::nullopt, &up, 1, false, 28995, true},
      {"line3_below_value", std::nullopt, &up, 1, true, 28995, false},
      {"below_value", std::nullopt, &eff_up, 1, false, 28995, true},
      {"above_value", std::nullopt, &up, 1, true, inside, true},
      {"above_value", std::nullopt, &eff_up, 1, true, inside, false},
      {"above_value", 0.25, &eff_up, 1, true, inside, true},
      {"below_value", std::nullopt, &eff_down, 1, false, inside, false},
      {"below_value", std::nullopt, &down, 1, false, inside, true},
      {"above_value", std::nullopt, &mixed, 1, true, inside, false},
      {"line4_below_value", std::nullopt, &mixed, 1, true, inside, true},
      {"line4_above_value", std::nullopt, &up, 1, true, inside, true},
      {"line4_cross_up_value", std::nullopt, &up, -1, true, inside, true},
      {"line4_cross_up_value", std::nullopt, &up, 1, true, inside, false},
      {"line4_cross_down_value", std::nullopt, &mixed, 1, false, inside, true},
      {"line4_cross_down_value", std::nullopt, &mixed, -1, false, inside, false},
      {"uptrend_effective", std::nullopt, &eff_up, 1, true, inside, true},
      {"downtrend_effective", std::nullopt, &eff_up, 1, false, inside, false},
      {"effective_up_only", std::nullopt, &up, 1, true, inside, false},
      {"effective_down_only", std::nullopt, &eff_down, 1, false, inside, true},
      // Outside the table: always.
      {"uptrend", std::nullopt, &down, 1, true, inside, true},
      {"no_such_word", std::nullopt, &down, 1, false, inside, true},
  };
  // The streamed fields identify the failing row, as one assertion serves the whole table.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_pb_event_pass(c.word, c.value, *c.event, c.prev_line4, c.buy, c.price),
              c.expected)
        << c.word << " trend " << c.event->trend << " buy " << c.buy << " price " << c.price;
  }
}

// One condition is changed step by step, so each expectation depends on the fields set or reset
// before it. Moving a block changes what the later ones test.
TEST(ResolveSellPbCondition, OwnWordMirrorOrNone) {
  IndicatorCondition c;
  c.indicator = "pb_trend";
  c.condition = "above_value";
  c.threshold = 0.25;
  // With neither a sell word nor the direction flag there is no sell condition at all, which is
  // different from a condition without a threshold.
  EXPECT_EQ(resolve_sell_pb_condition(c), std::nullopt);

  c.direction_aware = true;
  // Mirroring swaps the word and negates the threshold: above 0.25 becomes below -0.25.
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"below_value", -0.25}));
  c.threshold2 = 0.75;
  // A second threshold is taken as written for the sell side, without negation, and wins over the
  // mirrored first one.
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"below_value", 0.75}));
  c.threshold2.reset();
  c.threshold.reset();
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"below_value", std::nullopt}));

  // The flag is still on here, so this also shows that an explicit sell word comes before the
  // mirror. With an explicit word the first threshold is used unnegated (0.5 stays 0.5), and the
  // second one still replaces it when present.
  c.sell_condition = "line3_below_value";
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"line3_below_value", std::nullopt}));
  c.threshold = 0.5;
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"line3_below_value", 0.5}));
  c.threshold2 = -0.5;
  EXPECT_EQ(resolve_sell_pb_condition(c), (SideCondition{"line3_below_value", -0.5}));
}

// ---------------------------------------------------------------------------
// Detection on the 1-second source

void expect_uncovered(const PbTrendTurnResult& r, size_t parents) {
  EXPECT_TRUE(r.signals.empty());
  EXPECT_EQ(r.covered, std::vector<bool>(parents, false));
  EXPECT_EQ(r.covered_parent_bars, 0u);
  EXPECT_EQ(r.skipped_parent_bars, parents);
  EXPECT_TRUE(r.skipped_ranges.empty());
}

// Goes through each way the input can be lacking: no source, no minutes, an empty minute list, no
// parents, and seconds from another day. A missing minute list and an empty one must give the same
// result, and with no parents the flag list is empty too.
TEST(DetectPbTrendTurnForV2, MissingDataGivesTheUncoveredResult) {
  const std::vector<OhlcBar> parents{synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 30000),
                                     synthetic::flat_bar({{2024, 11, 5}, 9, 5, 0}, 30000)};
  const std::vector<OhlcBar> minutes{synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 30000)};
  const Bars1sSource elsewhere = source_of({synthetic::flat_bar({{2024, 11, 6}, 9, 0, 0}, 30000)});
  const std::vector<OhlcBar> none;

  expect_uncovered(detect_pb_trend_turn_for_v2_inner(parents, minutes, nullptr, 7, 5, {}, nullptr),
                   2);
  expect_uncovered(
      detect_pb_trend_turn_for_v2_inner(parents, std::nullopt, &elsewhere, 7, 5, {}, nullptr), 2);
  expect_uncovered(detect_pb_trend_turn_for_v2_inner(parents, none, &elsewhere, 7, 5, {}, nullptr),
                   2);
  expect_uncovered(detect_pb_trend_turn_for_v2_inner({}, minutes, &elsewhere, 7, 5, {}, nullptr),
                   0);
  // Every parent lies outside the 1-second file's period.
  expect_uncovered(
      detect_pb_trend_turn_for_v2_inner(parents, minutes, &elsewhere, 7, 5, {}, nullptr), 2);

  // Without a source the run's coverage counts every parent as skipped.
  const PbTrendTurnCoverage coverage = pb_trend_turn_coverage(
      detect_pb_trend_turn_for_v2_inner(parents, minutes, nullptr, 7, 5, {}, nullptr), parents,
      labels_of(parents), std::nullopt);
  EXPECT_EQ(coverage.covered_parent_bars, 0u);
  EXPECT_EQ(coverage.skipped_parent_bars, 2u);
  EXPECT_EQ(coverage.coverage_percent, 0.0);
}

// The span of 1-second bars: from the first parent to one parent interval
// after the last, four hours for a single parent. A second outside it leaves
// the detector unasked (no ranges); one inside lets it judge the parents
// (its minute is not reproduced, so a skipped range appears).
TEST(DetectPbTrendTurnForV2, SecondsAreCutToOneIntervalAfterTheLastParent) {
  const std::vector<OhlcBar> one{synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 30000)};
  const std::vector<OhlcBar> two{synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 30000),
                                 synthetic::flat_bar({{2024, 11, 5}, 9, 15, 0}, 30000)};
  struct Case {
    const std::vector<OhlcBar>* parents;
    ct::DateTime second;
    bool judged;
  };
  // The start is included and the end is not. For one parent at 09:00 the window runs from
  // 09:00:00 up to but excluding 13:00:00; for parents at 09:00 and 09:15 it ends just before
  // 09:30:00. The rows sit one second either side of these edges.
  const Case cases[] = {
      {&one, {{2024, 11, 5}, 8, 59, 59}, false}, {&one, {{2024, 11, 5}, 12, 59, 59}, true},
      {&one, {{2024, 11, 5}, 13, 0, 0}, false},  {&two, {{2024, 11, 5}, 9, 29, 59}, true},
      {&two, {{2024, 11, 5}, 9, 30, 0}, false},
  };
  for (const Case& c : cases) {
    // The second is priced at 29000 against parents and minutes at 30000, so it cannot reproduce
    // its minute. Equal prices could let the minute match and remove the skipped range that shows
    // the detector was asked.
    const Bars1sSource source = source_of({synthetic::flat_bar(c.second, 29000)});
    const PbTrendTurnResult r =
        detect_pb_trend_turn_for_v2_inner(*c.parents, *c.parents, &source, 7, 5, {}, nullptr);
    EXPECT_EQ(r.covered_parent_bars, 0u);
    EXPECT_EQ(r.skipped_ranges.empty(), !c.judged)
        << c.parents->size() << " parents, second " << c.second.hour << ":" << c.second.minute;
  }
}

// One day of synthetic minutes and seconds under 5-minute parents.
struct TurnDay {
  synthetic::Options options;
  std::vector<OhlcBar> minutes;
  std::vector<OhlcBar> seconds;
  std::vector<OhlcBar> parents;
  Bars1sSource source;

  // The order matters: the parents are aggregated from the minutes and the source is built from
  // the seconds, so both lists have to be filled first.
  TurnDay() {
    options.first = {2024, 11, 5};
    options.last = {2024, 11, 5};
    options.seed = 3;
    minutes = synthetic::minute_bars(options);
    seconds = synthetic::second_bars(options);
    parents = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    source = source_of(seconds);
  }
};

// Runs the detector once on the plain list of seconds and once through the source wrapper, and
// expects the same signals, times and coverage. This shows that cutting the seconds to the
// parents' span loses nothing the detector needs.
TEST(DetectPbTrendTurnForV2, DetectsOnTheSourceAsOnItsSeconds) {
  const TurnDay day;
  const PbTrendTurnParams options{.from_effective = true, .from_trendless = true, .target = 1};
  std::vector<Bar1s> all;
  for (const OhlcBar& b : day.seconds) all.push_back(second_of(b));
  const PbTrendTurnResult direct =
      turn::detect_pb_trend_turn_signals(day.parents, day.minutes, all, 2, 5, options);

  std::vector<PbTrendTurnTrace> trace;
  const PbTrendTurnResult traced = detect_pb_trend_turn_for_v2_inner(
      day.parents, day.minutes, &day.source, 2, 5, options, &trace);
  // Stops the test if the day has no turns, since two empty signal lists would compare equal and
  // prove nothing.
  ASSERT_FALSE(traced.signals.empty());
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(traced.signals, direct.signals);
  EXPECT_EQ(traced.signal_times, direct.signal_times);
  EXPECT_EQ(traced.covered, direct.covered);
  EXPECT_EQ(traced.covered_parent_bars, day.parents.size());
  // The trace only watches: without it the signals are the same.
  EXPECT_EQ(detect_pb_trend_turn_for_v2_inner(day.parents, day.minutes, &day.source, 2, 5, options,
                                              nullptr)
                .signals,
            direct.signals);

  const PbTrendTurnCoverage coverage =
      pb_trend_turn_coverage(traced, day.parents, labels_of(day.parents), std::nullopt);
  EXPECT_EQ(coverage.covered_parent_bars, day.parents.size());
  EXPECT_EQ(coverage.skipped_parent_bars, 0u);
  EXPECT_EQ(coverage.coverage_percent, 100.0);
}

// ---------------------------------------------------------------------------
// The coverage record

// `flags.size()` parents, five minutes apart from 09:00, covered as flagged.
struct Flags {
  std::vector<OhlcBar> parents;
  std::vector<std::string> labels;
  PbTrendTurnResult result;

  explicit Flags(const std::vector<bool>& flags) {
    for (size_t i = 0; i < flags.size(); ++i) {
      const int64_t t =
          ct::unix_seconds_from_jst({{2024, 11, 5}, 9, 0, 0}) + static_cast<int64_t>(i) * 300;
      // Steps are 300 seconds from 09:00, so index 1 is labelled 09:05 and index 2 is 09:10.
      parents.push_back(synthetic::flat_bar(ct::jst_from_unix_seconds(t), 30000));
    }
    labels = labels_of(parents);
    result.covered = flags;
  }
};

// Each block isolates one rule of the record: counting with ranges, rounding and the trading
// start, the cap on listed ranges, and the fallback when flags and parents differ in number. The
// end covers no parents at all.
TEST(PbTrendTurnCoverageRecord, CountsPercentAndRanges) {
  {
    const Flags f({true, false, true, true});
    const PbTrendTurnCoverage c = pb_trend_turn_coverage(f.result, f.parents, f.labels, {});
    EXPECT_EQ(c.covered_parent_bars, 3u);
    EXPECT_EQ(c.skipped_parent_bars, 1u);
    EXPECT_EQ(c.total_parent_bars, 4u);
    EXPECT_EQ(c.coverage_percent, 75.0);
    // A range names its first and last skipped parent, both included, so a single skipped bar has
    // the same label twice and a count of 1.
    EXPECT_EQ(c.skipped_ranges,
              (std::vector<PbTrendTurnSkippedRange>{{"2024-11-05 09:05", "2024-11-05 09:05", 1}}));
    EXPECT_EQ(c.skipped_range_count, 1u);
  }
  {
    const Flags f({false, true, false});
    const PbTrendTurnCoverage c = pb_trend_turn_coverage(f.result, f.parents, f.labels, {});
    // 1 of 3 is 33.333..., kept to two decimals.
    EXPECT_EQ(c.coverage_percent, 33.33);
    EXPECT_EQ(c.total_parent_bars, 3u);
    // From the trading start on: the second and third parents only.
    const PbTrendTurnCoverage from =
        pb_trend_turn_coverage(f.result, f.parents, f.labels, "2024-11-05 09:05");
    EXPECT_EQ(from.covered_parent_bars, 1u);
    EXPECT_EQ(from.skipped_parent_bars, 1u);
    EXPECT_EQ(from.coverage_percent, 50.0);
  }
  {
    std::vector<bool> flags;
    // Alternating flags keep skipped parents from joining, so 25 pairs give 25 ranges of one bar
    // each, at the even indices 0 to 48.
    for (int i = 0; i < 25; ++i) flags.insert(flags.end(), {false, true});
    const Flags f(flags);
    const PbTrendTurnCoverage c = pb_trend_turn_coverage(f.result, f.parents, f.labels, {});
    // The list stops at 20 ranges while the count still reports all 25. The first ones are kept:
    // the twentieth skipped parent is at index 2 * 19 = 38.
    EXPECT_EQ(c.skipped_ranges.size(), 20u);
    EXPECT_EQ(c.skipped_range_count, 25u);
    EXPECT_EQ(c.skipped_ranges.back().from, f.labels[38]);
    EXPECT_EQ(c.coverage_percent, 50.0);
  }
  {
    // Flags that do not fit the parents: the detector's own totals.
    Flags f({true, true, true, false});
    // With no flags for four parents, the detector's counters are used instead: 2 covered and 1
    // skipped give a total of 3, not 4, and 2 / 3 is 66.67 percent.
    f.result.covered.clear();
    f.result.covered_parent_bars = 2;
    f.result.skipped_parent_bars = 1;
    const PbTrendTurnCoverage c = pb_trend_turn_coverage(f.result, f.parents, f.labels, {});
    EXPECT_EQ(c.coverage_percent, 66.67);
    EXPECT_EQ(c.total_parent_bars, 3u);
  }
  // With nothing to count the percentage is 0, so the division by the total must be avoided.
  const Flags none({});
  const PbTrendTurnCoverage empty = pb_trend_turn_coverage(none.result, none.parents, {}, {});
  EXPECT_EQ(empty.total_parent_bars, 0u);
  EXPECT_EQ(empty.coverage_percent, 0.0);
}

// ---------------------------------------------------------------------------
// Entry kind 16 in the run

const char* const kTurnRequest =
    R"("entry_signal":16,"pb_length":2,"pb_trend_turn_target":"with_effective",)"
    R"("pb_trend_turn_from_effective":true,"pb_trend_turn_from_trendless":true)";

// Keeps the run's result together with the text it wrote to stderr, which is where the tests read
// the signal and trade counts.
struct TurnRun {
  BacktestResult result;
  std::string perf;
};

// The same minutes serve as the bars to aggregate and as the 1-minute data. A null source means a
// run without seconds.
TurnRun run_turns(const BacktestRequest& request, std::span<const OhlcBar> minutes,
                  const Bars1sSource* source) {
  ::testing::internal::CaptureStderr();
  // The run has to finish between the start of the capture and its reading, so the text starts
  // empty and is filled afterwards.
  TurnRun r{
      run_backtest_v2_inner(
          {.bars = minutes, .request = request, .bars_1m = minutes, .source_1s = source}, false),
      ""};
  r.perf = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(PbTrendTurnRun, WithoutSecondsNothingIsCoveredAndNothingTraded) {
  const TurnDay day;
  const TurnRun r = run_turns(fixtures::request(kTurnRequest), day.minutes, nullptr);
  // The spaces around the searched text make the match exact: without the last one, "trades=0"
  // would also match the start of a longer field value.
  EXPECT_NE(r.perf.find(" signals=0 trades=0 "), std::string::npos) << r.perf;
  ASSERT_TRUE(r.result.pb_trend_turn_coverage);
  const PbTrendTurnCoverage& c = *r.result.pb_trend_turn_coverage;
  EXPECT_EQ(c.covered_parent_bars, 0u);
  EXPECT_EQ(c.skipped_parent_bars, day.parents.size());
  EXPECT_EQ(c.total_parent_bars, day.parents.size());
  EXPECT_EQ(c.coverage_percent, 0.0);
  // Another kind has no coverage record.
  EXPECT_FALSE(run_turns(fixtures::request(), day.minutes, nullptr).result.pb_trend_turn_coverage);
}

// The detector is asked first, with parameters read from the same request, and the run must then
// report that number of signals. The early stop on an empty list keeps the comparison from passing
// with zero on both sides.
TEST(PbTrendTurnRun, TradesTheTurnsOnTheirMinutes) {
  const TurnDay day;
  const BacktestRequest request = fixtures::request(kTurnRequest);
  const PbTrendTurnResult turns = detect_pb_trend_turn_for_v2_inner(
      day.parents, day.minutes, &day.source, 2, 5, pb_trend_turn_params_from(request), nullptr);
  ASSERT_FALSE(turns.signals.empty());

  const TurnRun r = run_turns(request, day.minutes, &day.source);
  EXPECT_NE(r.perf.find(" signals=" + std::to_string(turns.signals.size()) + " "),
            std::string::npos)
      << r.perf;
  EXPECT_FALSE(r.result.trades.empty());
  ASSERT_TRUE(r.result.pb_trend_turn_coverage);
  EXPECT_EQ(r.result.pb_trend_turn_coverage->coverage_percent, 100.0);
  EXPECT_TRUE(r.result.pb_trend_turn_coverage->skipped_ranges.empty());

  // Without intrabar data the detector's signals are the run's.
  BacktestRequest plain = request;
  // Only this switch differs from the first run, so an equal count shows that placing the signals
  // on their minutes dropped none of them.
  plain.intrabar_precision = false;
  const TurnRun p = run_turns(plain, day.minutes, &day.source);
  EXPECT_NE(p.perf.find(" signals=" + std::to_string(turns.signals.size()) + " "),
            std::string::npos)
      << p.perf;
}

// A turn whose minute has no 1-minute bar in the intrabar data is dropped;
// the others keep their order, each on the bar of its trigger minute.
TEST(PbTrendTurnRun, ATurnWithoutItsMinuteIsDropped) {
  const TurnDay day;
  const BacktestRequest request = fixtures::request(kTurnRequest);
  // The parents are the run's own columns here, so the direct call and the entry detection work on
  // the same bars.
  const RunColumns columns = make_run_columns(day.minutes, 5, false, nullptr);
  const PbTrendTurnResult turns = detect_pb_trend_turn_for_v2_inner(
      columns.bars, day.minutes, &day.source, 2, 5, pb_trend_turn_params_from(request), nullptr);
  // The second signal is read next, so at least two are needed. Losing the second one leaves an
  // earlier signal in place, which lets the test see that the order holds around the gap.
  ASSERT_GE(turns.signals.size(), 2u);
  const int64_t lost_minute = turns.signal_times[1] / 100;
  std::vector<OhlcBar> minutes;
  for (const OhlcBar& m : day.minutes) {
    if (second_of(m).datetime_i / 100 != lost_minute) minutes.push_back(m);
  }
  // Only the intrabar data lacks the minute. The detector below still gets the full list of
  // minutes, so it finds every turn, and the loss happens when a turn is looked up in the intrabar
  // data.
  const IntrabarData intrabar = IntrabarData::build(columns.bars, minutes);

  DetectInputs in;
  in.bars_1m = day.minutes;
  in.source_1s = &day.source;
  in.intrabar = &intrabar;
  const EntrySignals found = detect_entry_signals(plan_of(request), columns, in);
  std::vector<EntrySignal> kept;
  // Filters by minute instead of removing index 1, because another signal could share the lost
  // minute and would have to go as well.
  for (size_t k = 0; k < turns.signals.size(); ++k) {
    if (turns.signal_times[k] / 100 != lost_minute) kept.push_back(turns.signals[k]);
  }
  // Makes sure a signal was really lost and that the located list exists before it is read.
  ASSERT_LT(kept.size(), turns.signals.size());
  ASSERT_TRUE(found.located);
  EXPECT_EQ(found.signals, kept);
  // The located entries match the kept signals in number.
  ASSERT_EQ(found.located->size(), kept.size());
  for (const JournalEntrySignal& l : *found.located) {
    // The intrabar times are minutes without seconds, so the 14-digit entry time is divided by 100
    // before comparing.
    EXPECT_EQ(intrabar.datetime_i[l.minute_index], l.entry_time_i14 / 100);
    EXPECT_FALSE(l.minute_only);
  }
  ASSERT_TRUE(found.pb_coverage);
  // Coverage is decided by the seconds and minutes given to the detector, so dropping a turn
  // afterwards leaves every parent covered.
  EXPECT_EQ(found.pb_coverage->covered_parent_bars, columns.bars.size());
}

}  // namespace
