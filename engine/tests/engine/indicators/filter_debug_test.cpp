/*
 * Pins the exact text that the filter debug formatters produce and checks that its verdicts match
 * the filter itself. Small builders make conditions, computed series and trend events, and each
 * test passes them with a bar index, a side and price columns to a formatter. Some tests compare
 * the whole string, so spacing, decimals and signs all count. Two others run the filter and the
 * formatter on identical inputs and compare only the ending. Conditions, computed series and event
 * lists are matched by position, so their order must stay in step.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"

namespace {

namespace filter = zu225_vavivavu::engine::indicators::filter;
using filter::ComputedIndicator;
using filter::format_filter_debug;
using filter::format_filter_debug_with_events;
using filter::PbTrendEvent;
using zu225_vavivavu::engine::indicators::IndicatorSeries;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

// Marks a bar whose indicator value is missing, as during warm-up. It differs from 0.0, which is a
// real value and would be printed.
constexpr std::optional<double> kNone = std::nullopt;
using Events = std::vector<std::optional<std::vector<PbTrendEvent>>>;

// Sets only the word pair and the buy-side threshold. Fields for a sell, such as the second
// threshold, keep their defaults until a test fills them in. Without a threshold the text has no
// TH part.
IndicatorCondition condition(std::string indicator, std::string word,
                             std::optional<double> threshold = std::nullopt) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.threshold = threshold;
  return c;
}

// Fills the first line only. Tests that need the second or third line assign them afterwards, and
// the text shows L2 or L3 only then.
ComputedIndicator line1(IndicatorSeries values) {
  ComputedIndicator c;
  c.values = std::move(values);
  return c;
}

// The time is given twice, as text for printing and as a yyyymmddhhmm integer for comparing, and
// nothing here checks that they agree. Keep both in step when editing: "2024-11-06 10:01" goes
// with 202411061001. The peak and bottom prices default to 0.0 for tests whose text doesn't show
// them.
PbTrendEvent event(std::string datetime, int64_t minute, double trend, double peak_dir,
                   double bottom_dir, bool wave_down, double last_peak = 0.0,
                   double last_bottom = 0.0) {
  PbTrendEvent e;
  e.datetime = std::move(datetime);
  e.datetime_i = minute;
  e.trend = trend;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.wave_down = wave_down;
  e.last_peak = last_peak;
  e.last_bottom = last_bottom;
  return e;
}

// Two bars; the judged bar is bar 1, closing at 38000.
struct Bars {
  // All three columns need the same length, since one bar index reads across them. Bar 0 exists so
  // that the judged bar has a predecessor.
  std::vector<double> closes = {37990, 38000};
  std::vector<double> highs = {38010, 38020};
  std::vector<double> lows = {37980, 37970};
};

TEST(FilterDebug, OneTextPerConditionWithItsValuesAndVerdict) {
  const Bars b;
  // At bar 1 the RSI value 61.27 is above 50, giving OK, while the close of 38000 is not above the
  // SMA at 38012.5, giving NG. One pass and one failure show that each condition carries its own
  // verdict and that no combined result is printed.
  const std::vector<IndicatorCondition> conditions = {condition("rsi", "above_value", 50.0),
                                                      condition("sma", "above")};
  const std::vector<ComputedIndicator> computed = {line1({kNone, 61.27}), line1({kNone, 38012.5})};
  const std::string expected =
      "[AND] RSI L1=61.27 TH=50.0 [above_value] → OK / SMA L1=38012.50 [above] → NG";
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "and"}, computed, 1,
          true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      expected);
  // Only the exact word "or" is an OR filter.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "Or"}, computed, 1,
          true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      expected);
  // All capitals are no match either, so the label stays [AND] although it is itself printed in
  // capitals.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "OR"}, computed, 1,
          true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      expected);
  // Only the label changes under OR. The failing SMA still reads NG even though the RSI alone
  // would satisfy the filter.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "or"}, computed, 1,
          true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[OR] RSI L1=61.27 TH=50.0 [above_value] → OK / SMA L1=38012.50 [above] → NG");
  // Pairs up to the shorter list; nothing to judge gives no text.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "and"},
          std::span(computed).first(1), 1, true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] RSI L1=61.27 TH=50.0 [above_value] → OK");
  // Two computed series remain but there are no conditions, so not even the [AND] label is
  // written.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{{}, "and"}, computed, 1, true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "");
}

TEST(FilterDebug, MissingValuesAreLeftOutOfTheParts) {
  const Bars b;
  // Warm-up: no L1, and a missing value passes.
  const std::vector<IndicatorCondition> rsi = {condition("rsi", "below_value", 30.0)};
  // Both bars are missing, so bar 1 has no L1 to print. The same series serves the RSI case and
  // the SMA case below.
  const std::vector<ComputedIndicator> warm = {line1({kNone, kNone})};
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{rsi, "and"}, warm, 1, true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] RSI TH=30.0 [below_value] → OK");
  // No parts at all leave two spaces.
  const std::vector<IndicatorCondition> sma = {condition("sma", "above")};
  // The name and the word are each set off by a space from the parts between them. With neither L1
  // nor TH, those two spaces meet, and the expected string must keep both.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{sma, "and"}, warm, 1, true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] SMA  [above] → OK");

  // Line 2 and line 3 print when their series and element exist.
  ComputedIndicator macd = line1({kNone, 12.3456});
  // Two decimals are printed, so 12.3456 becomes 12.35 and -3.0 becomes -3.00.
  macd.line2 = IndicatorSeries{kNone, -3.0};
  // The series exists but its element at bar 1 is missing, which must leave L3 out just as an
  // absent series would. The stochastic below has the element and prints L3=60.50.
  macd.line3 = IndicatorSeries{kNone, kNone};
  ComputedIndicator stoch = line1({kNone, 80.0});
  stoch.line2 = IndicatorSeries{kNone, 70.0};
  stoch.line3 = IndicatorSeries{kNone, 60.5};
  const std::vector<IndicatorCondition> lines = {condition("macd", "line1_above_line2"),
                                                 condition("stoch", "line2_above_line3")};
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{lines, "and"},
          std::vector{macd, stoch}, 1, true,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] MACD L1=12.35 L2=-3.00 [line1_above_line2] → OK / "
      "STOCH L1=80.00 L2=70.00 L3=60.50 [line2_above_line3] → OK");
}

TEST(FilterDebug, ASellPrintsItsOwnWordAndThreshold) {
  const Bars b;
  // This condition names its own sell word and sell threshold. On a sell both replace the buy
  // pair, so 48 is tested as below 45 and fails.
  IndicatorCondition own = condition("rsi", "above_value", 50.0);
  own.sell_condition = "below_value";
  own.threshold2 = 45.0;
  // Here the sell word is derived: above_value flips to below_value while the threshold stays at
  // 50, so the same 48 passes.
  IndicatorCondition mirrored = condition("rsi", "above_value", 50.0);
  mirrored.direction_aware = true;
  const std::vector<ComputedIndicator> computed = {line1({kNone, 48.0}), line1({kNone, 48.0})};
  // The false argument selects the sell side. The text must show the word and threshold really
  // applied, not the ones configured for a buy, or the printed verdict would seem to contradict
  // its numbers.
  EXPECT_EQ(
      format_filter_debug(
          zu225_vavivavu::engine::indicators::filter::ConditionList{std::vector{own, mirrored},
                                                                    "and"},
          computed, 1, false,
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] RSI L1=48.00 TH=45.0 [below_value] → NG / RSI L1=48.00 TH=50.0 "
      "[below_value] → OK");
}

// The text's verdict is the filter's, condition by condition, for every word
// at every bar, warm-up included.
TEST(FilterDebug, VerdictAgreesWithTheFilter) {
  const std::vector<double> closes = {100, 104, 98, 103, 101};
  const std::vector<double> highs = {101, 106, 100, 105, 102};
  const std::vector<double> lows = {99, 100, 97, 101, 100};
  ComputedIndicator ci = line1({kNone, 102, 99, 101, 102});
  ci.line2 = IndicatorSeries{kNone, kNone, 100, 100, 103};
  ci.line3 = IndicatorSeries{kNone, 101, kNone, 99, 99};
  // The last word is deliberately not a known one. The test doesn't fix what its verdict is, only
  // that filter and text agree on it.
  const std::vector<std::string> words = {"above",
                                          "below",
                                          "cross_up",
                                          "cross_down",
                                          "above_line2",
                                          "below_line2",
                                          "above_value",
                                          "below_value",
                                          "between_value",
                                          "cross_up_value",
                                          "line1_above_line2",
                                          "line1_cross_up_line2",
                                          "line2_below_line3",
                                          "unknown_word"};
  for (const std::string& word : words) {
    for (const bool is_buy : {true, false}) {
      // Bar 0 is included because the cross words have no previous bar there.
      for (size_t idx = 0; idx < closes.size(); ++idx) {
        const std::vector<IndicatorCondition> one = {condition("sma", word, 101.0)};
        const std::vector<ComputedIndicator> computed = {ci};
        const bool passed = filter::evaluate_conditions(
            zu225_vavivavu::engine::indicators::filter::ConditionList{one, "and"}, computed, idx,
            is_buy,
            zu225_vavivavu::engine::indicators::filter::PriceColumns{highs, lows, {}, closes});
        const std::string text = format_filter_debug(
            zu225_vavivavu::engine::indicators::filter::ConditionList{one, "and"}, computed, idx,
            is_buy,
            zu225_vavivavu::engine::indicators::filter::PriceColumns{highs, lows, {}, closes});
        // The streamed word, side and bar identify the failing combination, since the loops run
        // 140 of them and an EXPECT failure doesn't stop the rest.
        EXPECT_TRUE(text.ends_with(passed ? "→ OK" : "→ NG"))
            << word << " buy=" << is_buy << " idx=" << idx << ": " << text;
      }
    }
  }
}

TEST(FilterDebugWithEvents, PbTrendBeforeAnyEventIsWarmUp) {
  const Bars b;
  const std::vector<IndicatorCondition> conditions = {condition("pb_trend", "uptrend_effective")};
  const std::vector<ComputedIndicator> computed = {line1({kNone, kNone})};
  const std::string expected =
      "[AND] PB_TREND ev=warmup entry=38120 src=events "
      "[uptrend_effective] → OK";
  // No list, an empty list, a list only of later events and no entry at all.
  const std::vector<Events> cases = {
      Events{std::nullopt}, Events{std::vector<PbTrendEvent>{}},
      Events{std::vector{event("2024-11-06 10:06", 202411061006, -1, -1, -1, true)}}, Events{}};
  // The entry is judged at 10:05, so the 10:06 event must not be used yet. The completely empty
  // outer list checks that a condition without an event slot is still printed, not dropped.
  for (const Events& events : cases) {
    EXPECT_EQ(format_filter_debug_with_events(
                  zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "and"},
                  computed, events, 1,
                  zu225_vavivavu::engine::indicators::filter::JudgedEntry{
                      true, 38120.0, 202411061005, 202411061000, std::nullopt},
                  zu225_vavivavu::engine::indicators::filter::PriceColumns{
                      b.highs, b.lows, {}, b.closes}),
              expected);
  }
}

TEST(FilterDebugWithEvents, PbTrendPrintsTheCurrentEvent) {
  const Bars b;
  // The second series belongs to the RSI condition that the lambda appends. The event lists below
  // have one slot only, for the trend condition, so the RSI text comes from its series at bar 1.
  const std::vector<ComputedIndicator> computed = {line1({kNone, kNone}), line1({kNone, 61.0})};
  // Judged at 10:05, the 10:01 event is current and the 10:09 one is still in the future. The
  // 09:58 event precedes the 10:00 bar open and supplies the previous direction for cross words.
  const Events events = {
      std::vector{event("2024-11-06 09:58", 202411060958, -1, -1, -1, true, 38300, 37800),
                  event("2024-11-06 10:01", 202411061001, 0.5, 0, 1, false, 38200, 37900),
                  event("2024-11-06 10:09", 202411061009, 1, 1, 1, false, 38400, 37900)}};
  const auto text = [&](IndicatorCondition c, bool is_buy, double price) {
    return format_filter_debug_with_events(
        zu225_vavivavu::engine::indicators::filter::ConditionList{
            std::vector{c, condition("rsi", "above_value", 50.0)}, "and"},
        computed, events, 1,
        zu225_vavivavu::engine::indicators::filter::JudgedEntry{is_buy, price, 202411061005,
                                                                202411061000, std::nullopt},
        zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes});
  };
  // Below the last peak the trend stays effective; past it, it is full.
  EXPECT_EQ(text(condition("pb_trend", "effective_up_only", 0.5), true, 38120.0),
            "[AND] PB_TREND ev=2024-11-06 10:01 dir=up T=+0.5 PD=+0 BD=+1 peak=38200 bot=37900 "
            "entry=38120 TH=+0.5 src=events [effective_up_only] → OK / "
            "RSI L1=61.00 TH=50.0 [above_value] → OK");
  // The price 38210 lies beyond the last peak of 38200, so the effective-only word fails where
  // 38120 passed. No threshold is given, so TH disappears as well.
  EXPECT_EQ(text(condition("pb_trend", "effective_up_only"), true, 38210.0),
            "[AND] PB_TREND ev=2024-11-06 10:01 dir=up T=+0.5 PD=+0 BD=+1 peak=38200 bot=37900 "
            "entry=38210 src=events [effective_up_only] → NG / "
            "RSI L1=61.00 TH=50.0 [above_value] → OK");
  // The line-4 words show the wave direction instead; the cross words also
  // the direction before the bar opened.
  EXPECT_EQ(text(condition("pb_trend", "line4_cross_up_value"), true, 38120.0),
            "[AND] PB_TREND ev=2024-11-06 10:01 sp=+1 prev_sp@P_open=-1 src=events "
            "[line4_cross_up_value] → OK / RSI L1=61.00 TH=50.0 [above_value] → OK");
  // The wave is not down, so its direction is +1, which is not below -0.5. This word is no cross,
  // so prev_sp is left out.
  EXPECT_EQ(text(condition("pb_trend", "line4_below_value", -0.5), true, 38120.0),
            "[AND] PB_TREND ev=2024-11-06 10:01 sp=+1 TH=-0.5 src=events "
            "[line4_below_value] → NG / RSI L1=61.00 TH=50.0 [above_value] → OK");
}

TEST(FilterDebugWithEvents, CrossWithOnlyTheCurrentEventHasNoPreviousDirection) {
  const Bars b;
  const std::vector<IndicatorCondition> conditions = {
      condition("pb_trend", "line4_cross_up_value")};
  const std::vector<ComputedIndicator> computed = {line1({kNone, kNone})};
  // The only event comes at 10:02, after the bar opened at 10:00 but before the judged minute
  // 10:05. It is therefore current, yet there is no direction before the open; that prints as +0
  // and the condition passes.
  const Events events = {std::vector{event("2024-11-06 10:02", 202411061002, 1, 1, 1, false)}};
  EXPECT_EQ(
      format_filter_debug_with_events(
          zu225_vavivavu::engine::indicators::filter::ConditionList{conditions, "and"}, computed,
          events, 1,
          zu225_vavivavu::engine::indicators::filter::JudgedEntry{true, 38120.0, 202411061005,
                                                                  202411061000, std::nullopt},
          zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes}),
      "[AND] PB_TREND ev=2024-11-06 10:02 sp=+1 prev_sp@P_open=+0 src=events "
      "[line4_cross_up_value] → OK");
}

TEST(FilterDebugWithEvents, VerdictAgreesWithTheFilter) {
  const Bars b;
  // Both events have the wave down, so the direction before the bar open and the current one are
  // equal and the line-4 cross word sees no change.
  const Events events = {
      std::vector{event("2024-11-06 09:58", 202411060958, -1, -1, -1, true, 38300, 37800),
                  event("2024-11-06 10:01", 202411061001, -0.5, -1, 0, true, 38200, 37900)}};
  const std::vector<ComputedIndicator> computed = {line1({kNone, kNone})};
  for (const std::string word :
       {"uptrend_effective", "downtrend_effective", "effective_down_only", "above_value",
        "below_value", "line2_below_value", "line4_cross_down_value", "line4_above_value"}) {
    for (const bool is_buy : {true, false}) {
      // The prices lie below the last bottom of 37900, between it and the last peak of 38200, and
      // above that peak, so the words that depend on price are tried on each side of both levels.
      for (const double price : {37850.0, 38000.0, 38250.0}) {
        const std::vector<IndicatorCondition> one = {condition("pb_trend", word)};
        // Entry, bar index and prices must stay identical to those in the formatter call below,
        // otherwise a mismatch would say nothing about the formatter.
        const bool passed = filter::evaluate_conditions_on_events(
            zu225_vavivavu::engine::indicators::filter::ConditionList{one, "and"}, computed,
            zu225_vavivavu::engine::indicators::filter::PbEventLists{events, {}}, 1,
            zu225_vavivavu::engine::indicators::filter::JudgedEntry{is_buy, price, 202411061005,
                                                                    202411061000, std::nullopt},
            zu225_vavivavu::engine::indicators::filter::PriceColumns{b.highs, b.lows, {}, b.closes},
            nullptr);
        const std::string text = format_filter_debug_with_events(
            zu225_vavivavu::engine::indicators::filter::ConditionList{one, "and"}, computed, events,
            1,
            zu225_vavivavu::engine::indicators::filter::JudgedEntry{is_buy, price, 202411061005,
                                                                    202411061000, std::nullopt},
            zu225_vavivavu::engine::indicators::filter::PriceColumns{
                b.highs, b.lows, {}, b.closes});
        EXPECT_TRUE(text.ends_with(passed ? "→ OK" : "→ NG"))
            << word << " buy=" << is_buy << " price=" << price << ": " << text;
      }
    }
  }
}

}  // namespace
