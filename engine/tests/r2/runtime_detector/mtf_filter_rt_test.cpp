/*
 * Checks the gate that passes or blocks an entry by indicator conditions read on timeframes other
 * than its own. Most tests turn 1-minute bars into a state with one of the two build functions,
 * then ask evaluate_for with the side (true for a buy), a 14-digit moment and the entry price. The
 * rest assemble the state by hand, to reach values and PB-trend events without running the
 * indicators. Blocking reasons are compared as whole strings, because they show which value,
 * threshold and side the verdict used. No state is shared between tests.
 */
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/condition_sides.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::mtf_filter_rt;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
namespace cw = zu225_vavivavu::models::condition_words;
using zu225_vavivavu::testing::condition_sides::word_side;

// Two time forms are built on this date. Bar and event times have 12 digits, down to the minute
// (kDay * 10'000 + 950 is 09:50), while moments have 14, down to the second. Mixing them up would
// put every bar far before any moment.
constexpr int64_t kDay = 20240105;  // a Friday

// Flat 1-minute bars on 2024-01-05 from `first` (minutes after midnight), one
// close per minute.
std::vector<OhlcBar> flat_minutes(uint32_t first, const std::vector<int64_t>& closes) {
  // The bars follow one another without a gap, and the date is fixed, so `first` plus the number
  // of closes must stay within 1440 minutes.
  std::vector<OhlcBar> out;
  for (size_t i = 0; i < closes.size(); ++i) {
    const uint32_t m = first + static_cast<uint32_t>(i);
    out.push_back(synth::flat_bar(ct::DateTime{{2024, 1, 5}, m / 60, m % 60, 0}, closes[i]));
  }
  return out;
}

// Five equal closes per entry.
std::vector<int64_t> in_fives(const std::vector<int64_t>& per_bar, size_t width = 5) {
  std::vector<int64_t> out;
  for (int64_t c : per_bar) out.insert(out.end(), width, c);
  return out;
}

// Moments before ten o'clock are written without a leading zero, as in at(95500) for 09:55:00,
// since C++ would read a leading zero as the start of an octal number.
int64_t at(uint32_t hhmmss) { return kDay * 1'000'000 + hhmmss; }

json::Value params(std::initializer_list<std::pair<std::string, uint64_t>> kv) {
  json::Object o;
  for (const auto& [k, v] : kv) o.emplace(k, json::Value(v));
  return json::Value(std::move(o));
}

// A threshold left out stays unset here, so that the build has to supply the default of the
// indicator, such as 50 for rsi.
IndicatorCondition cond(std::string indicator, std::string condition, std::optional<uint32_t> tf,
                        std::optional<double> threshold = std::nullopt) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(condition);
  c.timeframe = tf;
  c.threshold = threshold;
  return c;
}

// A bar counts from the second its five minutes are over. At 10:04:59 the 10:00 bar is still
// forming and the value is the 110 of the 09:55 bar; at 10:05:00 it becomes 120. The 130 of the
// 10:05 bar must not show up at any of the moments.
TEST(MtfFilterRt, ValueIsTheLastClosedBarsAtTheMoment) {
  // 5-minute bars 09:50, 09:55, 10:00, 10:05 closing at 100, 110, 120, 130.
  const std::vector<OhlcBar> minutes = flat_minutes(9 * 60 + 50, in_fives({100, 110, 120, 130}));
  // With period 1 the average is the close itself, and no close lies below 0, so the condition
  // blocks and its reason reveals the value that was read.
  IndicatorCondition below = cond("sma", "below_value", 5, 0.0);
  below.params = params({{"period1", 1}});
  const auto state = MtfFilterRtState::try_build_from_conditions({&below, 1}, minutes, 1);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->timeframes.size(), 1u);
  EXPECT_EQ(state->timeframes[0].bar_times.front(), kDay * 10'000 + 950);

  struct Case {
    uint32_t moment;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{{95500, "100.000000"},
                                         {100459, "110.000000"},
                                         {100500, "120.000000"},
                                         {100959, "120.000000"}}) {
    const FilterGateVerdict v = state->evaluate_for(true, at(c.moment), 0.0);
    ASSERT_FALSE(v.passed) << c.moment;
    EXPECT_EQ(*v.reason, "mtf:sma(1):below_value:tf=5:value=" + c.value + ":threshold=0.000000")
        << c.moment;
  }
  // Before the first bar nothing is known.
  EXPECT_TRUE(state->evaluate_for(true, at(94959), 0.0).passed);
}

// At 09:57:30 the 09:55 bar exists but has not closed, so there is no value yet. A level lets the
// entry pass for want of a value, while a cross needs proof that it happened and blocks. The
// threshold of 1000 lies above all the closes, so above_value could not pass on a real value.
TEST(MtfFilterRt, InsideTheFirstBarLevelsPassAndCrossesBlock) {
  const std::vector<OhlcBar> minutes = flat_minutes(9 * 60 + 55, in_fives({100, 110, 120}));
  struct Case {
    std::string condition;
    bool passed;
  };
  for (const Case& c : std::vector<Case>{{"above_value", true},
                                         {"below_value", true},
                                         {"cross_up_value", false},
                                         {"cross_down_value", false}}) {
    IndicatorCondition ic = cond("sma", c.condition, 5, 1000.0);
    ic.params = params({{"period1", 1}});
    const auto state = MtfFilterRtState::try_build_from_conditions({&ic, 1}, minutes, 1);
    ASSERT_TRUE(state);
    const FilterGateVerdict v = state->evaluate_for(true, at(95730), 0.0);
    EXPECT_EQ(v.passed, c.passed) << c.condition;
    if (!c.passed) {
      EXPECT_EQ(*v.reason,
                "mtf:sma(1):" + c.condition + ":tf=5:value=None:threshold=1000.000000");
    }
  }
}

// At 10:07 the 10:00 bar is forming, so the average takes the two bars before it: (120 + 131) / 2
// = 125.5. Had the forming 90 been let in, the reason would show 110.5.
TEST(MtfFilterRt, SmaOnFifteenMinutesBlocksWithItsValue) {
  // 15-minute bars 09:30, 09:45, 10:00 closing at 120, 131, 90.
  const std::vector<OhlcBar> minutes =
      flat_minutes(9 * 60 + 30, in_fives({120, 131, 90}, 15));
  IndicatorCondition c = cond("sma", "below_value", 15, 100.0);
  c.params = params({{"period1", 2}});
  const auto state = MtfFilterRtState::try_build_from_conditions({&c, 1}, minutes, 5);
  ASSERT_TRUE(state);
  const FilterGateVerdict v = state->evaluate_for(true, at(100700), 0.0);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(*v.reason, "mtf:sma(2):below_value:tf=15:value=125.500000:threshold=100.000000");
}

// The 09:45 bar makes the cross and is closed from 09:50. With no lookback the cross must lie on
// the latest closed bar, which holds at 09:52 but no longer at 09:57. A lookback of n also accepts
// it up to n bars earlier: one bar back at 09:57, two at 10:02, so 1 is too short there. A
// lookback of 5 reaches past the four closed bars and must still work.
TEST(MtfFilterRt, CrossLooksBackOverClosedBarsOnly) {
  // Closes 100, 120, 120, 120, 90 on 5 minutes: the cross up lies between
  // the first two bars, the forming fifth bar falls back.
  const std::vector<OhlcBar> minutes =
      flat_minutes(9 * 60 + 40, in_fives({100, 120, 120, 120, 90}));
  struct Case {
    std::optional<uint64_t> lookback;
    uint32_t moment;
    bool passed;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 94700, false},
                                         {std::nullopt, 95200, true},
                                         {std::nullopt, 95700, false},
                                         {1, 95700, true},
                                         {1, 100200, false},
                                         {5, 100200, true}}) {
    IndicatorCondition ic = cond("sma", "cross_up_value", 5, 110.0);
    ic.params = params({{"period1", 1}});
    ic.cross_lookback = c.lookback;
    const auto state = MtfFilterRtState::try_build_from_conditions({&ic, 1}, minutes, 1);
    ASSERT_TRUE(state);
    // The 99 in the message just marks a case without a lookback.
    EXPECT_EQ(state->evaluate_for(true, at(c.moment), 0.0).passed, c.passed)
        << c.moment << " lookback " << c.lookback.value_or(99);
  }
}

// The last build argument is the entry's own timeframe, here 5. A condition is refused when its
// timeframe is that one, daily or unset, when it sets cross_within, when it names vwap or an
// unknown word, when a PB trend asks for a lookback, or when its sell word does not fit the
// indicator. If nothing usable remains there is no state at all.
TEST(MtfFilterRt, TakesOnlyConditionsOnAnotherIntradayTimeframe) {
  const std::vector<OhlcBar> minutes = flat_minutes(9 * 60, in_fives({100, 110, 120, 130}));
  IndicatorCondition own = cond("rsi", "above_value", 5);
  IndicatorCondition daily = cond("rsi", "above_value", 1440);
  IndicatorCondition none = cond("rsi", "above_value", std::nullopt);
  IndicatorCondition within = cond("rsi", "above_value", 15);
  within.cross_within = 3;
  IndicatorCondition vwap = cond("vwap", "above_value", 15);
  IndicatorCondition word = cond("rsi", "above", 15);
  IndicatorCondition pb_back = cond("pb_trend", "uptrend", 15);
  pb_back.cross_lookback = 2;
  IndicatorCondition bad_sell = cond("rsi", "above_value", 15);
  bad_sell.sell_condition = "uptrend";
  const std::vector<IndicatorCondition> refused = {own,  daily, none,    within,
                                                   vwap, word,  pb_back, bad_sell};
  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_FALSE(MtfFilterRtState::try_build_from_conditions({&refused[i], 1}, minutes, 5)) << i;
  }
  // Refused conditions are dropped one by one and do not fail the build, so the one usable
  // condition among nine still yields a state. A caller cannot tell from getting a state that all
  // its conditions were taken.
  std::vector<IndicatorCondition> mixed = refused;
  mixed.push_back(cond("rsi", "above_value", 15));
  const auto state = MtfFilterRtState::try_build_from_conditions(mixed, minutes, 5);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->timeframes.size(), 1u);
  EXPECT_EQ(state->timeframes[0].timeframe, 15u);
  EXPECT_EQ(state->timeframes[0].conditions.size(), 1u);
}

// Defaults and mirrored words are fixed at build time, and the built conditions keep the order in
// which they were given, which the index-by-index comparison relies on.
TEST(MtfFilterRt, LabelsThresholdsAndSellSidesAreResolvedWhenBuilt) {
  synth::Options o;
  o.first = ct::Date{2024, 1, 9};
  o.last = ct::Date{2024, 1, 12};
  const std::vector<OhlcBar> minutes = synth::minute_bars(o);

  std::vector<IndicatorCondition> cs = {
      cond("rsi", "above_value", 15),       cond("macd", "above_value", 15),
      cond("stc", "below_value", 15),       cond("pb_trend", "above_value", 15),
      cond("pb_trend", "uptrend", 15),      cond("pb_trend", "uptrend_effective", 15),
      cond("sma", "cross_up_value", 15),    cond("stc", "above_value", 15),
  };
  // No sell word is set, so each sell side has to come from mirroring the buy word.
  for (IndicatorCondition& c : cs) c.direction_aware = true;
  cs[3].threshold2 = 0.3;
  // The period2 of 0 counts as not given: the label expected below is stc(9,5,2), with the default
  // 5 in the middle, while the other two numbers are taken over.
  cs[7].params = params({{"period1", 9}, {"period2", 0}, {"slowing", 2}});
  const auto state = MtfFilterRtState::try_build_from_conditions(cs, minutes, 5);
  ASSERT_TRUE(state);
  const std::vector<MtfConditionFixedData>& got = state->timeframes.at(0).conditions;
  ASSERT_EQ(got.size(), cs.size());

  struct Want {
    std::string label;
    std::string sell;
    double threshold;
  };
  // The mirror depends on the indicator and the word. The PB trend keeps uptrend for a sell as it
  // stands, but turns uptrend_effective into downtrend_effective.
  const std::vector<Want> want = {
      {"rsi(14)", "below_value", 50.0},           {"macd(14,26,9)", "below_value", 0.0},
      {"stc(14,5,4)", "above_value", 50.0},       {"pb_trend(3)", "below_value", 0.5},
      {"pb_trend(3)", "uptrend", 0.5},            {"pb_trend(3)", "downtrend_effective", 0.5},
      {"sma(14)", "cross_down_value", 0.0},       {"stc(9,5,2)", "below_value", 50.0},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << i;
    EXPECT_EQ(got[i].buy.word, cw::condition_kind_of(cs[i].condition)) << i;
    ASSERT_TRUE(got[i].sell.word) << i;
    EXPECT_EQ(cw::condition_text(*got[i].sell.word), want[i].sell) << i;
    EXPECT_EQ(got[i].buy.level, want[i].threshold) << i;
    // Only the fourth condition has a second threshold; the other sell sides fall back to the same
    // level as their buy side.
    EXPECT_EQ(got[i].sell.level, i == 3 ? 0.3 : want[i].threshold) << i;
    // A condition carries either PB-trend events or a series with one entry per bar time. The
    // series is looked up by the index of the bar, so the two lengths must agree.
    EXPECT_EQ(got[i].minute_events.has_value(), cs[i].indicator == "pb_trend") << i;
    EXPECT_FALSE(got[i].second_events) << i;
    if (!got[i].minute_events) {
      EXPECT_EQ(got[i].values.size(), state->timeframes[0].bar_times.size()) << i;
    }
  }
  EXPECT_EQ(got[3].sell.threshold, 0.3);

  // With 1-second bars the PB-trend conditions also get events to the second.
  std::vector<Bar1s> seconds;
  for (const OhlcBar& m : minutes) {
    synth::append_minute_seconds(seconds, datetime_jst_to_i12(m.datetime),
                                 dec::to_f64_or_zero(m.open), dec::to_f64_or_zero(m.high),
                                 dec::to_f64_or_zero(m.low), dec::to_f64_or_zero(m.close));
  }
  const auto timed =
      MtfFilterRtState::try_build_from_conditions_with_logic(cs, minutes, 5, "and", seconds);
  ASSERT_TRUE(timed);
  const MtfConditionFixedData& pb = timed->timeframes.at(0).conditions.at(3);
  // The two lists run in parallel: times[i] is the moment from which events[i] is in force.
  ASSERT_TRUE(pb.second_events);
  EXPECT_FALSE(pb.second_events->events.empty());
  EXPECT_EQ(pb.second_events->events.size(), pb.second_events->times.size());
}

// At 09:32 the latest closed bars are the 09:25 one on 5 minutes and the 09:15 one on 15 minutes.
// Each timeframe forms a group of its own, and all the groups must pass whatever the logic word
// is.
TEST(MtfFilterRt, LogicCombinesWithinATimeframeOnly) {
  // 5 and 15 minutes from 09:00; every closed value is 100.
  const std::vector<OhlcBar> minutes = flat_minutes(9 * 60, in_fives({100, 100, 100, 100, 100, 100, 100}));
  auto sma = [](std::string condition, uint32_t tf, double threshold) {
    IndicatorCondition c = cond("sma", std::move(condition), tf, threshold);
    c.params = params({{"period1", 1}});
    return c;
  };
  const int64_t m = at(93200);
  const std::string r5a = "mtf:sma(1):above_value:tf=5:value=100.000000:threshold=150.000000";
  const std::string r5b = "mtf:sma(1):below_value:tf=5:value=100.000000:threshold=50.000000";
  const std::string r15 = "mtf:sma(1):above_value:tf=15:value=100.000000:threshold=150.000000";

  struct Case {
    std::string logic;
    std::vector<IndicatorCondition> conditions;
    std::optional<std::string> reason;
  };
  // The word is matched by case: "OR" is not "or", so it gives the plain reason of the first
  // failure, as "and" does. In the last case the 15-minute condition is listed first, yet the
  // 5-minute reason is reported, so the shorter timeframe is judged first.
  const std::vector<Case> cases = {
      // "or" inside 5 minutes: one passing condition is enough, but the
      // 15-minute group must pass on its own.
      {"or", {sma("above_value", 5, 50), sma("above_value", 5, 150), sma("above_value", 15, 150)},
       "OR[" + r15 + "]"},
      {"or", {sma("above_value", 5, 50), sma("above_value", 15, 50)}, std::nullopt},
      {"or", {sma("above_value", 5, 150), sma("below_value", 5, 50)}, "OR[" + r5a + "|" + r5b + "]"},
      {"OR", {sma("above_value", 5, 150), sma("below_value", 5, 50)}, r5a},
      {"and", {sma("above_value", 15, 150), sma("above_value", 5, 150)}, r5a},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto state = MtfFilterRtState::try_build_from_conditions_with_logic(
        cases[i].conditions, minutes, 1, cases[i].logic);
    ASSERT_TRUE(state) << i;
    const FilterGateVerdict v = state->evaluate_for(true, m, 0.0);
    EXPECT_EQ(v.passed, !cases[i].reason) << i;
    EXPECT_EQ(v.reason, cases[i].reason) << i;
  }
}

// The closed 09:00 bar stands at 100. A buy asks for more than 90 and passes; a sell asks for less
// than the second threshold of 95 and is blocked. The sell would fail against 90 too, so it is the
// reason string that proves which threshold was used.
TEST(MtfFilterRt, SellSideUsesSellConditionAndSecondThreshold) {
  const std::vector<OhlcBar> minutes = flat_minutes(9 * 60, in_fives({100, 100, 100}));
  IndicatorCondition c = cond("sma", "above_value", 5, 90.0);
  c.params = params({{"period1", 1}});
  c.direction_aware = true;
  c.threshold2 = 95.0;
  const auto state = MtfFilterRtState::try_build_from_conditions({&c, 1}, minutes, 1);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->evaluate_for(true, at(90700), 0.0).passed);
  const FilterGateVerdict sell = state->evaluate_for(false, at(90700), 0.0);
  EXPECT_FALSE(sell.passed);
  EXPECT_EQ(*sell.reason, "mtf:sma(1):below_value:tf=5:value=100.000000:threshold=95.000000");
}

// Comparisons with NaN are false both ways, so above_value and below_value both block at 10:06,
// when the 10:00 bar is the latest closed. An absent value means nothing is known and passes. The
// fourth bar time has no value because that bar is still forming at 10:16.
TEST(MtfFilterRt, AValueThatIsNotANumberBlocksALevelButAnAbsentOnePasses) {
  MtfConditionFixedData c;
  c.buy = word_side("above_value", 0.0);
  c.label = "rci(9)";
  c.values = {std::nan(""), std::nullopt, 1.0};
  MtfTimeframeData tf;
  tf.logic = "and";
  tf.timeframe = 5;
  tf.bar_times = {kDay * 10'000 + 1000, kDay * 10'000 + 1005, kDay * 10'000 + 1010,
                  kDay * 10'000 + 1015};
  tf.conditions.push_back(c);
  const MtfFilterRtState s{{tf}};
  EXPECT_FALSE(s.evaluate_for(true, at(100600), 0.0).passed);
  EXPECT_TRUE(s.evaluate_for(true, at(101100), 0.0).passed);
  EXPECT_TRUE(s.evaluate_for(true, at(101600), 0.0).passed);
  MtfFilterRtState below = s;
  below.timeframes[0].conditions[0].buy = word_side("below_value", 0.0);
  EXPECT_FALSE(below.evaluate_for(true, at(100600), 0.0).passed);
  EXPECT_FALSE(below.evaluate_for(true, at(101600), 0.0).passed);
}

// The buy side blocks in both records, as 1 and -1 are not above 5. This shows that the data is
// really read and that the sell passes for lack of a word alone.
TEST(MtfFilterRt, ASideWithoutAWordPasses) {
  // A record the build did not make may hold a word outside the vocabulary
  // on either side: the series and the PB trend let it pass alike.
  MtfConditionFixedData series;
  series.buy = word_side("above_value", 5.0);
  series.sell = word_side("not_a_word", 5.0);
  series.label = "rsi(14)";
  series.values = {1.0, 1.0, 1.0};
  MtfConditionFixedData pb = series;
  pb.values.clear();
  // Having minute events is what makes this a PB-trend record; the label copied from the series
  // plays no part in that.
  pb.minute_events = std::vector<PbTrendEvent>{};
  PbTrendEvent e;
  e.datetime_i = kDay * 10'000 + 1000;
  e.trend = -1.0;
  pb.minute_events->push_back(e);
  for (const MtfConditionFixedData& c : {series, pb}) {
    MtfTimeframeData tf;
    tf.logic = "and";
    tf.timeframe = 5;
    tf.bar_times = {kDay * 10'000 + 1000, kDay * 10'000 + 1005, kDay * 10'000 + 1010};
    tf.conditions.push_back(c);
    const MtfFilterRtState s{{tf}};
    EXPECT_FALSE(s.evaluate_for(true, at(101100), 0.0).passed) << c.label;
    EXPECT_TRUE(s.evaluate_for(false, at(101100), 0.0).passed) << c.label;
  }
}

// The minute is stored both as a number, which decides when the event comes into force, and as
// text, which the blocking reason prints.
PbTrendEvent event(int64_t minute, double trend, double peak_dir, double bottom_dir,
                   bool wave_down = false, double last_peak = 0.0, double last_bottom = 0.0) {
  PbTrendEvent e;
  e.datetime_i = minute;
  e.datetime = std::to_string(minute);
  e.trend = trend;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.wave_down = wave_down;
  e.last_peak = last_peak;
  e.last_bottom = last_bottom;
  return e;
}

// Both sides get the same word and level, without mirroring. Events take effect by their own time
// and not by bar close, so two bar times are enough.
MtfFilterRtState pb_state(std::string condition, double threshold, std::vector<PbTrendEvent> events,
                          std::optional<SecondEvents> seconds = std::nullopt) {
  MtfConditionFixedData c;
  c.buy = word_side(condition, threshold);
  c.sell = c.buy;
  c.label = "pb_trend(3)";
  c.minute_events = std::move(events);
  c.second_events = std::move(seconds);
  MtfTimeframeData tf;
  tf.logic = "and";
  tf.timeframe = 5;
  tf.bar_times = {kDay * 10'000 + 1000, kDay * 10'000 + 1005};
  tf.conditions.push_back(std::move(c));
  return MtfFilterRtState{{std::move(tf)}};
}

// The directions overrule a stored full trend: 1.0 with opposed directions, or with none, drops to
// 0, and 0 with a rising peak becomes 1. The half trends of 0.5 and -0.5 stay as stored in these
// cases. The price comparison is strict, so a buy at exactly the peak of 100 changes nothing, and
// a bottom of 0 is not taken as a level, so a sell at -5 stays unchanged.
TEST(MtfFilterRt, AdjustedTrendFromTheEventAndThePrice) {
  struct Case {
    PbTrendEvent e;
    bool buy;
    double price;
    AdjustedPbTrend want;
  };
  const std::vector<Case> cases = {
      {event(0, 0.0, 1, 0), true, 0, {1.0, 1, 0}},
      {event(0, 0.0, 1, 1), true, 0, {1.0, 1, 1}},
      {event(0, 1.0, 1, -1), true, 0, {0.0, 1, -1}},
      {event(0, 0.5, 1, -1), true, 0, {0.5, 1, -1}},
      {event(0, 0.0, -1, -1), true, 0, {-1.0, -1, -1}},
      {event(0, 1.0, 0, 0), true, 0, {0.0, 0, 0}},
      {event(0, -0.5, 0, 1), true, 0, {-0.5, 0, 1}},
      // Past the latest peak on a buy, below the latest bottom on a sell.
      {event(0, 0.0, 0, 0, false, 100, 90), true, 101, {1.0, 1, 0}},
      {event(0, 0.0, 0, 0, false, 100, 90), true, 100, {0.0, 0, 0}},
      {event(0, 0.0, 0, 0, false, 100, 90), false, 89, {-1.0, 0, -1}},
      {event(0, 0.0, 0, 0, false, 100, 0), false, -5, {0.0, 0, 0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const AdjustedPbTrend a = adjust_pb_trend(cases[i].e, cases[i].buy, cases[i].price);
    EXPECT_EQ(a.trend, cases[i].want.trend) << i;
    EXPECT_EQ(a.peak_dir, cases[i].want.peak_dir) << i;
    EXPECT_EQ(a.bottom_dir, cases[i].want.bottom_dir) << i;
  }
}

// An event acts within its own minute, here at 10:02:30. Levels are strict, so a trend of 0.5 is
// not above 0.5, though between_value still accepts it. Line2 reads the peak direction, line3 the
// bottom direction, and line4 counts as low while wave_down is set. The "effective" words accept a
// half trend, but the "only" forms refuse a full one: a trend of 0 with a peak direction of 1 is
// first adjusted to 1, so effective_up_only blocks.
TEST(MtfFilterRt, PbTrendWordsOnTheEventInForce) {
  const int64_t e_min = kDay * 10'000 + 1002;
  struct Case {
    std::string condition;
    double threshold;
    PbTrendEvent e;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"uptrend", 0.5, event(e_min, 1.0, 1, 1), true},
      {"uptrend", 0.5, event(e_min, 0.5, 1, -1), false},
      {"downtrend", 0.5, event(e_min, 0.0, -1, -1), true},
      {"above_value", 0.5, event(e_min, 0.5, 0, 0), false},
      {"below_value", -0.5, event(e_min, -0.5, 1, -1), false},
      {"between_value", -0.5, event(e_min, 0.5, 0, 0), true},
      {"line2_below_value", -0.5, event(e_min, 0.0, -1, 0), true},
      {"line3_above_value", 0.5, event(e_min, 0.0, 0, 1), true},
      {"line4_above_value", 0.5, event(e_min, 0.0, 0, 0, true), false},
      {"line4_below_value", -0.5, event(e_min, 0.0, 0, 0, true), true},
      {"uptrend_effective", 0.5, event(e_min, 0.5, 0, 0), true},
      {"effective_up_only", 0.5, event(e_min, 0.0, 1, 0), false},
      {"downtrend_effective", 0.5, event(e_min, -0.5, 0, 0), true},
      {"effective_down_only", 0.5, event(e_min, 0.0, 0, -1), false},
  };
  for (const Case& c : cases) {
    const MtfFilterRtState s = pb_state(c.condition, c.threshold, {c.e});
    EXPECT_EQ(s.evaluate_for(true, at(100230), 0.0).passed, c.passed) << c.condition;
    // Before the event nothing is known: the entry passes.
    EXPECT_TRUE(s.evaluate_for(true, at(100159), 0.0).passed) << c.condition;
  }
}

// The stored peak direction is 0, so it is the price that decides: 100.5 is past the peak of 100
// and lifts the direction to 1, above the 0.5 asked for, while 99 leaves it at 0.
TEST(MtfFilterRt, BuyAboveTheLatestPeakRaisesThePeakDirection) {
  const MtfFilterRtState s =
      pb_state("line2_above_value", 0.5, {event(kDay * 10'000 + 1001, 0.0, 0, 0, false, 100, 0)});
  EXPECT_TRUE(s.evaluate_for(true, at(100200), 100.5).passed);
  const FilterGateVerdict v = s.evaluate_for(true, at(100200), 99.0);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(*v.reason,
            "mtf:pb_trend(3):line2_above_value:tf=5:direction=Upbreak:event_datetime=202401051001:"
            "entry_price=99.000000:threshold=0.500000");
}

// Second events take precedence over minute events. By the minute list the downward event would
// already block at 10:03:00, but by the second list the upward one holds until 10:03:26 and the
// change comes exactly at 10:03:27. The reason still prints the event's minute, not its second.
TEST(MtfFilterRt, SecondEventsAreInForceFromTheirSecond) {
  const int64_t minute = kDay * 10'000 + 1003;
  SecondEvents seconds{{event(kDay * 10'000 + 1001, 1.0, 1, 1), event(minute, -1.0, -1, -1, true)},
                       {at(100115), at(100327)}};
  const MtfFilterRtState s = pb_state("uptrend", 0.5, {event(minute, -1.0, -1, -1)}, seconds);
  EXPECT_TRUE(s.evaluate_for(true, at(100300), 0.0).passed);
  EXPECT_TRUE(s.evaluate_for(true, at(100326), 0.0).passed);
  const FilterGateVerdict v = s.evaluate_for(true, at(100327), 0.0);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(*v.reason,
            "mtf:pb_trend(3):uptrend:tf=5:direction=Downbreak:event_datetime=202401051003:"
            "entry_price=0.000000:threshold=0.500000");
}

// The two mirrors share the swap of above_value and below_value and differ elsewhere. A word that
// a table does not know comes back as above_value, so the result alone does not tell whether the
// word was valid; for the PB trend that is answered by the separate acceptance check in the last
// column.
TEST(MtfFilterRt, MirrorTables) {
  struct Case {
    std::string in, indicator, pb;
    bool pb_accepted;
  };
  const std::vector<Case> cases = {
      {"above_value", "below_value", "below_value", true},
      {"below_value", "above_value", "above_value", true},
      {"cross_up_value", "cross_down_value", "above_value", false},
      {"cross_down_value", "cross_up_value", "above_value", false},
      {"uptrend", "above_value", "uptrend", true},
      {"downtrend", "above_value", "downtrend", true},
      {"between_value", "above_value", "between_value", true},
      {"line2_above_value", "above_value", "line2_below_value", true},
      {"line3_below_value", "above_value", "line3_above_value", true},
      {"line4_above_value", "above_value", "line4_below_value", true},
      {"line4_cross_up_value", "above_value", "above_value", false},
      {"uptrend_effective", "above_value", "downtrend_effective", true},
      {"effective_down_only", "above_value", "effective_up_only", true},
      {"nonsense", "above_value", "above_value", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invert_scope_condition(c.in), c.indicator) << c.in;
    EXPECT_EQ(invert_scope_condition_pb_trend(c.in), c.pb) << c.in;
    EXPECT_EQ(is_scope_condition_pb_trend(c.in), c.pb_accepted) << c.in;
  }
}

// Japan is nine hours ahead of UTC all year. 23:59:30 on 4 January becomes 08:59 on the 5th with
// the seconds cut off, not rounded, and 15:00 on 31 December is midnight of the new year, so day,
// month and year must all carry.
TEST(MtfFilterRt, JapanMinuteOfAUtcTime) {
  EXPECT_EQ(datetime_jst_to_i12(ct::DateTime{{2024, 1, 4}, 23, 59, 30}), 202401050859);
  EXPECT_EQ(datetime_jst_to_i12(ct::DateTime{{2024, 12, 31}, 15, 0, 0}), 202501010000);
}

}  // namespace
