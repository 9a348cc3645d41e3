/*
 * Puts entries through technical_filters_pass and checks both the answer and what is booked in
 * EntryDiagnostics. Fixture holds the bars, conditions and candle filters, and its run judges an
 * entry at bar 4 with whichever filters a test hands in. Filter groups, when given, replace the
 * other filters; without them a failing indicator filter ends the judgement before the higher
 * timeframe is asked. A refusal is booked either as a rejection with a row or, when only data is
 * lacking, as an exclusion without one. Debug lines go to a shared sink, which CaptureLines swaps
 * and puts back.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::indicators::filter::bar_index_by_datetime_of;
using zu225_vavivavu::engine::indicators::filter::ComputedIndicator;
using zu225_vavivavu::engine::indicators::mtf_filter::MtfTimeframeData;
using zu225_vavivavu::engine::indicators::mtf_filter::MtfValueProvider;
using zu225_vavivavu::models::backtest::FilterGroupDef;
using zu225_vavivavu::models::backtest::IndicatorConditionMiss;
using zu225_vavivavu::models::backtest::RejectStage;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

// Shared by all tests in this file; CaptureLines empties it on construction, so a test sees only
// its own lines.
std::vector<std::string> g_lines;
void capture(std::string_view line) {
  g_lines.emplace_back(line);
}

// Captures the debug lines of one test.
struct CaptureLines {
  // The sink that was set before, put back by the destructor. Keep the object in a named local,
  // since capture ends with its scope.
  DebugLineSink before;
  CaptureLines() : before(set_debug_line_sink(&capture)) { g_lines.clear(); }
  ~CaptureLines() { set_debug_line_sink(before); }
};

// No indicator is calculated from the name: the tests write the values by hand, so against a
// threshold of 50 a 60 passes and a 40 fails.
IndicatorCondition above(double threshold) {
  IndicatorCondition c;
  c.indicator = "rsi";
  c.condition = "above_value";
  c.threshold = threshold;
  return c;
}

CandleFilterDef bullish() {
  CandleFilterDef d;
  d.bars_ago = 0;
  d.bullish = true;
  return d;
}
// Fails on the fixture's bar 4, which opens at 30000 and closes at 30020, just as bullish() passes
// there.
CandleFilterDef bearish() {
  CandleFilterDef d;
  d.bars_ago = 0;
  d.bearish = true;
  return d;
}

// Five bars from 09:00; the entry is judged at bar 4, so the indicator
// filter judges bar 3, and the candle filters bar 4 (bullish: close above
// open). Condition 0 is 60 at bar 3, condition 1 has no value there yet.
struct Fixture {
  std::vector<std::string> datetimes = {"2024-11-05 09:00", "2024-11-05 09:05", "2024-11-05 09:10",
                                        "2024-11-05 09:15", "2024-11-05 09:20"};
  std::vector<double> opens = {30000, 30000, 30000, 30000, 30000};
  std::vector<double> closes = {30010, 30010, 30010, 30010, 30020};
  std::vector<double> highs = {30020, 30020, 30020, 30020, 30030};
  std::vector<double> lows = {29990, 29990, 29990, 29990, 29990};
  std::vector<IndicatorCondition> conditions = {above(50), above(50)};
  std::vector<ComputedIndicator> computed;
  IndicatorFilterCtx filter;
  std::vector<CandleFilterDef> candles = {bearish(), bullish()};
  EntryDiagnostics diagnostics;

  // value0 is what condition 0 shows at bar 3, the judged bar: the default 60 passes the threshold
  // of 50, and tests pass 40 to make it fail.
  explicit Fixture(std::string logic = "and", std::optional<double> value0 = 60.0) {
    computed.resize(2);
    computed[0].values = {50.0, 50.0, 50.0, value0, 50.0};
    // The 70 at bar 4 would pass, so an indicator filter that judged the entry bar instead of bar
    // 3 would find a value and change the results.
    computed[1].values = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 70.0};
    logic_text = std::move(logic);
    filter.conditions = conditions;
    filter.logic = logic_text;
    filter.computed = computed;
    filter.closes = closes;
    filter.highs = highs;
    filter.lows = lows;
    filter.bar_index_by_datetime = bar_index_by_datetime_of(datetimes);
    diagnostics.begin_signal(3, true);
  }
  // Not copyable, so filter stays in the same object as the columns, conditions and text it was
  // filled from.
  Fixture(const Fixture&) = delete;

  // The moment is fixed at bar 4, 09:20 and its close of 30020, so results differ only through the
  // filters handed in. A null pointer or an empty list leaves that filter out, and diag may be
  // null when only the answer matters.
  bool run(const IndicatorFilterCtx* ind, const MtfFilterCtx* mtf,
           std::span<const CandleFilterDef> candle_list, bool candle_or,
           const FilterGroupsCtx* groups, EntryDiagnostics* diag,
           std::optional<std::string_view> label = std::nullopt) {
    return technical_filters_pass(GateFilters{ind, mtf, {}, candle_list, candle_or, groups},
                                  {highs, lows, opens, closes}, datetimes,
                                  GateMoment{4, 202411050920, true, 30020}, label, diag);
  }

  // Cards are numbered across both kinds, conditions first: with two conditions and two candle
  // filters, cards 0 and 1 are the conditions, 2 the bearish and 3 the bullish candle.
  FilterGroupsCtx groups(std::vector<FilterGroupDef> defs, const MtfFilterCtx* mtf = nullptr) {
    return FilterGroupsCtx::build(defs, conditions, candles.size(), 5, mtf);
  }

 private:
  // filter.logic is set from this member because the constructor's parameter is gone once the
  // constructor returns.
  std::string logic_text;
};

// The two lists count separately, each from 0 within its own kind, so candle 1 is the fixture's
// second candle filter.
FilterGroupDef group(std::string logic, std::vector<uint64_t> indicators,
                     std::vector<uint64_t> candles) {
  return FilterGroupDef{std::move(logic), std::move(indicators), std::move(candles)};
}

// An entry that passes must leave every one of these tallies as it found them.
bool nothing_booked(const EntryDiagnostics& d) {
  return d.rows.empty() && d.total_rows == 0 && d.funnel.rejected_indicator == 0 &&
         d.funnel.rejected_mtf == 0 && d.funnel.rejected_candle == 0 &&
         d.funnel.rejected_filter_group == 0 && d.funnel.excluded_insufficient_data == 0 &&
         d.funnel.indicator_condition_misses.empty();
}

TEST(TechnicalFiltersPass, PassingFilterGroupsReplaceTheOtherFilters) {
  CaptureLines lines;
  Fixture f("and", 40.0);  // the indicator filter fails on condition 0
  // The plain candle list fails under "and" (bar 4 is not bearish), the
  // group's bullish card passes.
  ASSERT_FALSE(f.run(nullptr, nullptr, f.candles, false, nullptr, nullptr));
  // Both plain filters refuse this entry on their own, so the pass below can come only from the
  // group.
  ASSERT_FALSE(f.run(&f.filter, nullptr, {}, false, nullptr, nullptr));
  g_lines.clear();
  const FilterGroupsCtx groups = f.groups({group("and", {}, {1})});
  EXPECT_TRUE(f.run(&f.filter, nullptr, f.candles, false, &groups, &f.diagnostics, "long"));
  EXPECT_TRUE(nothing_booked(f.diagnostics));
  // The plain indicator filter was not asked: it would have written its line.
  EXPECT_TRUE(g_lines.empty());
}

TEST(TechnicalFiltersPass, IndicatorFilterFailingOnlyForLackingDataIsExcluded) {
  Fixture f("and");  // condition 0 passes, condition 1 has no value yet
  EXPECT_FALSE(f.run(&f.filter, nullptr, {}, false, nullptr, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.excluded_insufficient_data, 1u);
  EXPECT_EQ(f.diagnostics.funnel.rejected_indicator, 0u);
  EXPECT_TRUE(f.diagnostics.rows.empty());
  EXPECT_TRUE(f.diagnostics.funnel.indicator_condition_misses.empty());

  // Under "or" one lacking condition is enough to call it lacking data.
  Fixture o("or", 40.0);
  // Condition 0 fails on its value too, 40 against 50, which under "and" would make this a
  // rejection. Under "or" a value for condition 1 could still have let the entry through, so the
  // lack decides.
  EXPECT_FALSE(o.run(&o.filter, nullptr, {}, false, nullptr, &o.diagnostics));
  EXPECT_EQ(o.diagnostics.funnel.excluded_insufficient_data, 1u);
  EXPECT_EQ(o.diagnostics.funnel.rejected_indicator, 0u);
}

TEST(TechnicalFiltersPass, IndicatorRejectionBooksTheFailedConditions) {
  // "OR" is not "or": judged as "and", condition 0 fails on its value, so
  // the lack of condition 1 does not excuse the entry.
  Fixture f("OR", 40.0);
  // A leftover list of one entry, which does not fit two conditions and must be replaced rather
  // than added to.
  f.diagnostics.funnel.indicator_condition_misses = {{"a", 7}};
  EXPECT_FALSE(f.run(&f.filter, nullptr, {}, false, nullptr, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.excluded_insufficient_data, 0u);
  EXPECT_EQ(f.diagnostics.funnel.rejected_indicator, 1u);
  ASSERT_EQ(f.diagnostics.rows.size(), 1u);
  EXPECT_EQ(f.diagnostics.rows[0].stage, RejectStage::Indicator);
  // The row names every condition that did not pass, including condition 1, which had no value,
  // while the miss counts below leave that one out.
  EXPECT_EQ(f.diagnostics.rows[0].failed_conditions, (std::vector<uint16_t>{0, 1}));
  EXPECT_FALSE(f.diagnostics.rows[0].drop_reason);
  EXPECT_FALSE(f.diagnostics.rows[0].blocked_by);
  // Laid out afresh, one per condition; only the condition that failed on
  // its value counts a miss.
  const auto& misses = f.diagnostics.funnel.indicator_condition_misses;
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(misses[0].misses, 1u);
  EXPECT_EQ(misses[0].label, "");
  EXPECT_EQ(misses[1].misses, 0u);
  // A second rejection adds to the same entries.
  EXPECT_FALSE(f.run(&f.filter, nullptr, {}, false, nullptr, &f.diagnostics));
  // The list now has one entry per condition, so it is kept and condition 0 goes from 1 to 2.
  EXPECT_EQ(f.diagnostics.funnel.indicator_condition_misses[0].misses, 2u);

  // Without diagnostics the answer is the same and nothing else happens.
  EXPECT_FALSE(f.run(&f.filter, nullptr, {}, false, nullptr, nullptr));
}

TEST(TechnicalFiltersPass, DebugLineForEachIndicatorJudgement) {
  CaptureLines lines;
  // Under "or" the 60 of condition 0 is enough, although condition 1 has no value.
  Fixture pass("or");
  EXPECT_TRUE(pass.run(&pass.filter, nullptr, {}, false, nullptr, nullptr, "long"));
  Fixture fail("and", 40.0);
  EXPECT_FALSE(fail.run(&fail.filter, nullptr, {}, false, nullptr, nullptr, "short"));
  // The time is that of the entry bar, 09:20, not of bar 3 at 09:15, whose values were judged.
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "[ir_filter_inline] long bar=2024-11-05 09:20 → PASS",
                         "[ir_filter_inline] short bar=2024-11-05 09:20 → SKIP→next signal"}));
}

TEST(TechnicalFiltersPass, HigherTimeframeFailureHasNoConditionList) {
  Fixture f;
  MtfValueProvider::Series series;
  series.times = {202411050800, 202411050900};
  // Both values are below 50, so the filter fails whichever of the two hourly bars it reads;
  // raising both to 60 further down makes it pass in the same way.
  series.computed.values = {10.0, 10.0};
  series.prices = {30000, 30000};
  MtfFilterCtx mtf;
  mtf.timeframes.push_back(MtfTimeframeData{{above(50)}, "and", {MtfValueProvider{series}}, 60});
  EXPECT_FALSE(f.run(nullptr, &mtf, {}, false, nullptr, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.rejected_mtf, 1u);
  ASSERT_EQ(f.diagnostics.rows.size(), 1u);
  EXPECT_EQ(f.diagnostics.rows[0].stage, RejectStage::Mtf);
  EXPECT_TRUE(f.diagnostics.rows[0].failed_conditions.empty());
  EXPECT_TRUE(f.diagnostics.funnel.indicator_condition_misses.empty());

  // The indicator filter is asked first and ends the judgement.
  Fixture g("and", 40.0);
  // Both filters would refuse here, but only the first one asked is counted, so an entry is never
  // booked under two stages.
  EXPECT_FALSE(g.run(&g.filter, &mtf, {}, false, nullptr, &g.diagnostics));
  EXPECT_EQ(g.diagnostics.funnel.rejected_mtf, 0u);
  EXPECT_EQ(g.diagnostics.funnel.rejected_indicator, 1u);

  std::get<MtfValueProvider::Series>(mtf.timeframes[0].providers[0].data).computed.values = {60.0,
                                                                                             60.0};
  Fixture h;
  EXPECT_TRUE(h.run(nullptr, &mtf, {}, false, nullptr, &h.diagnostics));
  EXPECT_TRUE(nothing_booked(h.diagnostics));
}

TEST(TechnicalFiltersPass, CandleLogic) {
  Fixture f;
  const std::vector<CandleFilterDef> bear_bull_bear = {bearish(), bullish(), bearish()};
  EXPECT_TRUE(f.run(nullptr, nullptr, bear_bull_bear, true, nullptr, &f.diagnostics));
  // An empty list passes under "or" as well, where a plain search for one passing filter would
  // find none.
  EXPECT_TRUE(f.run(nullptr, nullptr, {}, true, nullptr, &f.diagnostics));
  EXPECT_TRUE(f.run(nullptr, nullptr, {}, false, nullptr, &f.diagnostics));
  const std::vector<CandleFilterDef> bulls = {bullish(), bullish()};
  EXPECT_TRUE(f.run(nullptr, nullptr, bulls, false, nullptr, &f.diagnostics));
  EXPECT_TRUE(nothing_booked(f.diagnostics));

  const std::vector<CandleFilterDef> bears = {bearish(), bearish()};
  // Under "or" the entry is refused because no filter passes, and in the next call under "and"
  // because two of the three fail; each adds one candle rejection and one row.
  EXPECT_FALSE(f.run(nullptr, nullptr, bears, true, nullptr, &f.diagnostics));
  EXPECT_FALSE(f.run(nullptr, nullptr, bear_bull_bear, false, nullptr, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.rejected_candle, 2u);
  ASSERT_EQ(f.diagnostics.rows.size(), 2u);
  EXPECT_TRUE(f.diagnostics.rows[1].failed_conditions.empty());
}

TEST(TechnicalFiltersPass, FilterGroupRejectionBlamesOnlyCardsWithData) {
  // Cards: 0 and 1 the conditions (0 fails on its value at 40, 1 lacks
  // data), 2 the bearish and 3 the bullish candle.
  Fixture f("and", 40.0);
  f.diagnostics.funnel.indicator_condition_misses = {{"x", 5}};
  // The first group joins cards 0, 1 and 3 and fails on card 0; the second holds only card 2, the
  // bearish candle, and fails as well. Since cards with data fail, this is a rejection and not an
  // exclusion.
  const FilterGroupsCtx groups = f.groups({group("and", {0, 1}, {1}), group("or", {}, {0})});
  EXPECT_FALSE(f.run(&f.filter, nullptr, f.candles, false, &groups, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.rejected_filter_group, 1u);
  EXPECT_EQ(f.diagnostics.funnel.excluded_insufficient_data, 0u);
  ASSERT_EQ(f.diagnostics.rows.size(), 1u);
  EXPECT_EQ(f.diagnostics.rows[0].stage, RejectStage::FilterGroup);
  // Card 1 lacks data and is not blamed; card 2 fails its OR group.
  EXPECT_EQ(f.diagnostics.rows[0].failed_conditions, (std::vector<uint16_t>{0, 2}));
  std::vector<uint32_t> misses;
  for (const auto& m : f.diagnostics.funnel.indicator_condition_misses) misses.push_back(m.misses);
  // One count per card in card order, for cards 0 to 3; the leftover entry of 5 is gone because
  // its list did not fit four cards.
  EXPECT_EQ(misses, (std::vector<uint32_t>{1, 0, 1, 0}));

  EXPECT_FALSE(f.run(&f.filter, nullptr, f.candles, false, &groups, nullptr));
}

TEST(TechnicalFiltersPass, FilterGroupsFailingOnlyForLackingDataAreExcluded) {
  Fixture f("and");  // condition 0 passes, condition 1 lacks data
  // Cards 0 and 3 pass and only card 1, without a value, holds the group back, so the entry is
  // excluded and no card is blamed.
  const FilterGroupsCtx groups = f.groups({group("and", {0, 1}, {1})});
  EXPECT_FALSE(f.run(&f.filter, nullptr, f.candles, false, &groups, &f.diagnostics));
  EXPECT_EQ(f.diagnostics.funnel.excluded_insufficient_data, 1u);
  EXPECT_EQ(f.diagnostics.funnel.rejected_filter_group, 0u);
  EXPECT_TRUE(f.diagnostics.rows.empty());
  EXPECT_TRUE(f.diagnostics.funnel.indicator_condition_misses.empty());

  // Without the indicator filter no card lacks data, and the missing
  // results pass.
  Fixture g("and");
  EXPECT_TRUE(g.run(nullptr, nullptr, g.candles, false, &groups, &g.diagnostics));
}

TEST(WriteDebugLine, GoesToStandardErrorUnlessASinkIsSet) {
  // A null sink selects standard error. The previous sink is kept and put back at the end, so
  // later tests are not affected.
  const DebugLineSink before = set_debug_line_sink(nullptr);
  testing::internal::CaptureStderr();
  write_debug_line("[ir_trade] long");
  // The newline is added by write_debug_line, while a sink receives the bare line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ir_trade] long\n");
  {
    CaptureLines lines;
    testing::internal::CaptureStderr();
    write_debug_line("one");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_lines, std::vector<std::string>{"one"});
  }
  // The call returns the sink it replaces; null here shows that CaptureLines restored what it
  // found at the end of its block.
  EXPECT_EQ(set_debug_line_sink(before), nullptr);
}

}  // namespace
