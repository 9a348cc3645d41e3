/*
 * Checks the pb_trend entry filter: which entries it lets through, what reason it gives for
 * refusing one, and how a filter is built from configured conditions. Most cases take a hand-made
 * path: events go into a condition, conditions go into a state over two 5-minute bars, and
 * evaluate_for is asked about one side, one second and one price. The verdict holds the outcome
 * and, on a refusal, a text that several tests compare in full. The last tests run the builder on
 * synthetic bars and check the word tables that decide which conditions it takes and how a sell
 * side is mirrored.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_trend_filter_rt.hpp"

#include <gtest/gtest.h>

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

using namespace zu225_vavivavu::r2::runtime_detector::pb_trend_filter_rt;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
namespace mtf = zu225_vavivavu::r2::runtime_detector::mtf_filter_rt;
using Word = zu225_vavivavu::models::condition_words::IndicatorConditionKind;
using zu225_vavivavu::testing::condition_sides::word_side;

// Kept in 64 bits because the stamps below are products of it: 20240105 * 10'000 is already past
// the 32-bit range.
constexpr int64_t kDay = 20240105;

// Minute stamps have twelve digits, so minute(1005) is 202401051005. They are used for bar starts
// and for the datetime_i of events.
int64_t minute(uint32_t hhmm) { return kDay * 10'000 + hhmm; }
// Second stamps have fourteen digits, so at(100200) is 20240105100200. A time before ten is
// written without its leading zero, as in at(95959), because a leading zero would make the literal
// octal.
int64_t at(uint32_t hhmmss) { return kDay * 1'000'000 + hhmmss; }

// The defaults describe an event without price levels. A last_peak or last_bottom of 0.0 does not
// act as a level: in the OR test below, a buy at 1.0 over a peak of 0.0 leaves the adjusted peak
// direction at 0.0.
PbTrendEvent event(int64_t m, double trend, double peak_dir, double bottom_dir,
                   bool wave_down = false, double last_peak = 0.0, double last_bottom = 0.0) {
  PbTrendEvent e;
  e.datetime_i = m;
  // The remainder keeps the bare hour and minute digits, so 10:00 reads "2024-01-05 1000". The
  // expected reasons quote this text as event_dt, so a change here must be repeated in them.
  e.datetime = "2024-01-05 " + std::to_string(m % 10'000);
  e.trend = trend;
  e.peak_dir = peak_dir;
  e.bottom_dir = bottom_dir;
  e.wave_down = wave_down;
  e.last_peak = last_peak;
  e.last_bottom = last_bottom;
  return e;
}

// Both sides get the same word and threshold, so a test may ask about either side unless it
// replaces sell itself. No second events are set, which leaves the filter working from
// minute_events.
PbTrendCond pb_cond(std::string condition, std::optional<double> threshold,
                    std::vector<PbTrendEvent> events) {
  PbTrendCond c;
  c.buy = word_side(condition, threshold);
  c.sell = c.buy;
  c.label = "pb_trend(7)";
  c.minute_events = std::move(events);
  return c;
}

// 5-minute bars at 10:00 and 10:05.
PbTrendFilterRtState state_of(std::vector<PbTrendCond> conditions, bool or_logic = false) {
  PbTrendFilterRtState s;
  // The bar starts must be as far apart as the timeframe set below. An evaluation at 10:07 then
  // belongs to the 10:05 bar, and one at 10:04 to the 10:00 bar.
  s.bar_times = {minute(1000), minute(1005)};
  s.conditions = std::move(conditions);
  s.timeframe = 5;
  s.or_logic = or_logic;
  return s;
}

TEST(PbTrendFilterRt, DefaultThresholdsDependOnTheWord) {
  struct Case {
    std::string condition;
    std::optional<double> threshold;
    double trend;  // the event's trend, kept as it is with flat directions
    bool passed;
  };
  // A missing threshold is not zero: above_value refuses 0.5 without one, yet accepts 0.5 against
  // 0.2. For between_value the threshold acts as a band around zero whatever its sign, so 0.2
  // shuts out 0.5 while -0.6 still takes in -0.5. The effective words go by the sign of the trend
  // and accept 0.5 or -0.5 with no threshold.
  const std::vector<Case> cases = {
      {"below_value", std::nullopt, -0.5, false}, {"below_value", std::nullopt, 0.0, false},
      {"above_value", std::nullopt, 0.5, false},  {"above_value", std::nullopt, 0.0, false},
      {"below_value", 0.2, 0.0, true},            {"above_value", 0.2, 0.0, false},
      {"above_value", 0.2, 0.5, true},            {"below_value", 0.2, 0.5, false},
      {"between_value", std::nullopt, 0.5, true}, {"between_value", std::nullopt, -0.5, true},
      {"between_value", 0.2, 0.5, false},         {"between_value", -0.6, -0.5, true},
      {"uptrend_effective", std::nullopt, 0.5, true},
      {"effective_down_only", std::nullopt, -0.5, true},
      {"effective_up_only", std::nullopt, -0.5, false},
  };
  for (const Case& c : cases) {
    const PbTrendFilterRtState s =
        state_of({pb_cond(c.condition, c.threshold, {event(minute(1000), c.trend, 0, 0)})});
    // The price of 0.0 and the zero levels of the event keep the price from turning a direction,
    // so the trend in the table is what gets judged.
    EXPECT_EQ(s.evaluate_for(true, at(100200), 0.0).passed, c.passed)
        << c.condition << " " << c.threshold.value_or(99) << " " << c.trend;
  }
}

TEST(PbTrendFilterRt, ReasonsNameTheAdjustedStateAndTheThreshold) {
  struct Case {
    std::optional<double> threshold;
    std::string text;
  };
  // The texts pin the number format: a whole number keeps its ".0", and 0.1 + 0.2 is printed with
  // the digits needed to read the same double back. The -1.0 row also shows that the comparison is
  // strict, since an adjusted trend of -1 is not above -1.
  for (const Case& c : std::vector<Case>{{std::nullopt, "None"},
                                         {0.2, "Some(0.2)"},
                                         {50.0, "Some(50.0)"},
                                         {-1.0, "Some(-1.0)"},
                                         {0.1 + 0.2, "Some(0.30000000000000004)"}}) {
    const PbTrendFilterRtState s = state_of(
        {pb_cond("above_value", c.threshold, {event(minute(1000), 0.5, 0, -1, false, 0, 90)})});
    // The sell price of 95 is not below the bottom level of 90, so price changes nothing here. The
    // adjusted trend of -1 comes from the event's own directions: with the peak flat and the
    // bottom at -1, the stored 0.5 gives way to -1.
    const FilterGateVerdict v = s.evaluate_for(false, at(100700), 95.0);
    ASSERT_FALSE(v.passed) << c.text;
    EXPECT_EQ(*v.reason,
              "pb_trend_single:pb_trend(7):above_value:tf=5:adjusted_trend=-1.0000:adjusted_pd=0.0:"
              "adjusted_bd=-1.0:entry_price=95.0000:event_dt=2024-01-05 1000:threshold=" +
                  c.text);
  }
}

TEST(PbTrendFilterRt, LineFourCrossComparesWithTheDirectionBeforeTheBar) {
  // The event in force at 10:07 is the one of 10:05, the bar's first minute;
  // the one before the bar is that of 09:58.
  struct Case {
    std::string condition;
    bool before_down;
    bool now_down;
    std::optional<std::string> reason;
  };
  // An event with wave_down set counts as -1 and one without it as 1, shown as seekpeak in the
  // reason. Going from -1 to 1 passes the default 0.5 and is an up cross; staying at 1 is above
  // the threshold but no cross, so it is refused. The down word mirrors this with -0.5.
  const std::vector<Case> cases = {
      {"line4_cross_up_value", true, false, std::nullopt},
      {"line4_cross_up_value", false, false,
       "pb_trend_single:pb_trend(7):line4_cross_up_value:tf=5:seekpeak=1.0:threshold=0.5000"},
      {"line4_cross_down_value", false, true, std::nullopt},
      {"line4_cross_down_value", true, true,
       "pb_trend_single:pb_trend(7):line4_cross_down_value:tf=5:seekpeak=-1.0:threshold=-0.5000"},
  };
  for (const Case& c : cases) {
    const PbTrendFilterRtState s = state_of({pb_cond(
        c.condition, std::nullopt,
        {event(minute(958), 0, 0, 0, c.before_down), event(minute(1005), 0, 0, 0, c.now_down)})});
    const FilterGateVerdict v = s.evaluate_for(true, at(100700), 0.0);
    EXPECT_EQ(v.reason, c.reason) << c.condition;
  }
  // No event before the bar: direction 0, so a first up break counts as a cross.
  const PbTrendFilterRtState first =
      state_of({pb_cond("line4_cross_up_value", std::nullopt, {event(minute(1005), 0, 0, 0)})});
  EXPECT_TRUE(first.evaluate_for(true, at(100700), 0.0).passed);
}

// The level words look at the current direction alone, with no event before the bar needed. A
// direction of 1 is not below the default -0.5, but it is above an explicit 0.9.
TEST(PbTrendFilterRt, LineFourLevels) {
  const PbTrendFilterRtState s = state_of(
      {pb_cond("line4_below_value", std::nullopt, {event(minute(1000), 0, 0, 0, false)})});
  const FilterGateVerdict v = s.evaluate_for(true, at(100100), 0.0);
  EXPECT_EQ(*v.reason,
            "pb_trend_single:pb_trend(7):line4_below_value:tf=5:seekpeak=1.0:threshold=-0.5000");
  const PbTrendFilterRtState up =
      state_of({pb_cond("line4_above_value", 0.9, {event(minute(1000), 0, 0, 0, false)})});
  EXPECT_TRUE(up.evaluate_for(true, at(100100), 0.0).passed);
}

TEST(PbTrendFilterRt, MinuteEventsCountFromTheStartOfTheCurrentBar) {
  // An event stamped inside the forming bar is not yet in force.
  const PbTrendFilterRtState s =
      state_of({pb_cond("above_value", std::nullopt, {event(minute(1000), 1.0, 1, 1),
                                                      event(minute(1002), -1.0, -1, -1)})});
  // At 10:04 the bar began at 10:00, so the falling event of 10:02 is ignored and the rising one
  // of 10:00 decides. One minute later the 10:05 bar has begun, the 10:02 event counts and the
  // same condition refuses.
  EXPECT_TRUE(s.evaluate_for(true, at(100400), 0.0).passed);
  EXPECT_FALSE(s.evaluate_for(true, at(100500), 0.0).passed);
  // Before the first bar, or before the first event: passed.
  EXPECT_TRUE(s.evaluate_for(true, at(95959), 0.0).passed);
  const PbTrendFilterRtState late =
      state_of({pb_cond("above_value", std::nullopt, {event(minute(1005), -1.0, -1, -1)})});
  EXPECT_TRUE(late.evaluate_for(true, at(100300), 0.0).passed);
}

TEST(PbTrendFilterRt, SecondEventsAreInForceFromTheirSecond) {
  PbTrendCond c = pb_cond("above_value", std::nullopt, {event(minute(1003), -1.0, -1, -1)});
  // Events and times are parallel lists: entry i of the second gives the second from which entry i
  // of the first holds. The minute event of 10:03 lies after the bar's start at 10:00 and could
  // not cause a refusal, so the failure at 10:03:27 shows that the second events are used. The
  // bound is inclusive, as 10:03:26 still passes.
  c.second_events = SecondEvents{{event(minute(1001), 1.0, 1, 1), event(minute(1003), -1.0, -1, -1)},
                                 {at(100115), at(100327)}};
  const PbTrendFilterRtState s = state_of({c});
  EXPECT_TRUE(s.evaluate_for(true, at(100326), 0.0).passed);
  EXPECT_FALSE(s.evaluate_for(true, at(100327), 0.0).passed);

  // The cross looks before the bar's first second.
  PbTrendCond cross = pb_cond("line4_cross_up_value", std::nullopt, {});
  cross.second_events = SecondEvents{
      {event(minute(1004), 0, 0, 0, true), event(minute(1005), 0, 0, 0, false)},
      {at(100459), at(100500)}};
  // The bar starts at 10:05:00. The down event of 10:04:59 is the direction before it, and the up
  // event in force at 10:05:01 completes the cross.
  EXPECT_TRUE(state_of({cross}).evaluate_for(true, at(100501), 0.0).passed);
  cross.second_events->times = {at(100459), at(100501)};
  cross.second_events->events[1] = event(minute(1005), 0, 0, 0, false);
  // With the earlier event turned up as well, the direction before the bar is already 1, so the
  // later event is no cross even though it arrives inside the bar.
  cross.second_events->events[0].wave_down = false;
  EXPECT_FALSE(state_of({cross}).evaluate_for(true, at(100502), 0.0).passed);
}

TEST(PbTrendFilterRt, PriceBeyondTheLatestLevelTurnsTheDirection) {
  struct Case {
    std::string condition;
    bool buy;
    double price;
    bool passed;
  };
  // A buy must be strictly above the latest peak of 100 and a sell strictly below the latest
  // bottom of 90; a price equal to the level leaves the direction flat. The line2 words read the
  // peak direction and the line3 words the bottom direction. The turn also reaches the trend, so a
  // plain above_value passes at 101 although the event's trend is 0.
  const std::vector<Case> cases = {
      {"line2_above_value", true, 101, true},  {"line2_above_value", true, 100, false},
      {"above_value", true, 101, true},        {"line3_below_value", false, 89, true},
      {"line3_below_value", false, 90, false}, {"below_value", false, 89, true},
  };
  for (const Case& c : cases) {
    const PbTrendFilterRtState s =
        state_of({pb_cond(c.condition, std::nullopt, {event(minute(1000), 0, 0, 0, false, 100, 90)})});
    EXPECT_EQ(s.evaluate_for(c.buy, at(100100), c.price).passed, c.passed)
        << c.condition << " " << c.price;
  }
}

TEST(PbTrendFilterRt, OrLogicNeedsOnePassingCondition) {
  // A trend of 0 fails both above_value and below_value but lies inside the between_value band,
  // which gives two failing conditions and one passing one.
  const std::vector<PbTrendEvent> flat = {event(minute(1000), 0.0, 0, 0)};
  const PbTrendCond up = pb_cond("above_value", std::nullopt, flat);
  const PbTrendCond down = pb_cond("below_value", std::nullopt, flat);
  const PbTrendCond mid = pb_cond("between_value", std::nullopt, flat);
  const std::string r_up =
      "pb_trend_single:pb_trend(7):above_value:tf=5:adjusted_trend=0.0000:adjusted_pd=0.0:"
      "adjusted_bd=0.0:entry_price=1.0000:event_dt=2024-01-05 1000:threshold=None";
  const std::string r_down =
      "pb_trend_single:pb_trend(7):below_value:tf=5:adjusted_trend=0.0000:adjusted_pd=0.0:"
      "adjusted_bd=0.0:entry_price=1.0000:event_dt=2024-01-05 1000:threshold=None";
  // When no condition passes under OR, the reasons are joined with "|" in the order of the
  // conditions.
  EXPECT_EQ(state_of({up, down}, true).evaluate_for(true, at(100100), 1.0).reason,
            "OR[" + r_up + "|" + r_down + "]");
  EXPECT_TRUE(state_of({up, mid}, true).evaluate_for(true, at(100100), 1.0).passed);
  // Without OR the first failing condition supplies the whole reason: mid passes, up fails, and
  // the failure of down is not reported.
  EXPECT_EQ(state_of({mid, up, down}).evaluate_for(true, at(100100), 1.0).reason, r_up);
}

TEST(PbTrendFilterRt, SellSideUsesItsConditionAndSecondThreshold) {
  // The buy word would refuse this trend too, so a failed verdict alone proves nothing. The word
  // and threshold in the reason show that the sell side was judged: -0.5 is not below -0.7.
  PbTrendCond c = pb_cond("above_value", 0.2, {event(minute(1000), -0.5, 0, 0)});
  c.sell = word_side("below_value", -0.7);
  const FilterGateVerdict v = state_of({c}).evaluate_for(false, at(100100), 1.0);
  EXPECT_FALSE(v.passed);
  EXPECT_NE(v.reason->find(":below_value:"), std::string::npos);
  EXPECT_NE(v.reason->find(":threshold=Some(-0.7)"), std::string::npos);
}

IndicatorCondition cond(std::string condition, std::optional<uint32_t> tf = std::nullopt) {
  IndicatorCondition c;
  c.indicator = "pb_trend";
  c.condition = std::move(condition);
  c.timeframe = tf;
  return c;
}

TEST(PbTrendFilterRt, BuildTakesOwnTimeframePbTrendConditions) {
  synth::Options o;
  o.first = ct::Date{2024, 1, 9};
  o.last = ct::Date{2024, 1, 10};
  const std::vector<OhlcBar> minutes = synth::minute_bars(o);

  IndicatorCondition other = cond("above_value");
  other.indicator = "rsi";
  IndicatorCondition within = cond("above_value");
  within.cross_from = 1;
  IndicatorCondition bad_sell = cond("above_value");
  bad_sell.sell_condition = "uptrend";
  // Each condition is offered alone, so an empty result means that this very condition was left
  // out: an unsupported word, another timeframe, another indicator, a cross_from, or an
  // unsupported sell word.
  for (const IndicatorCondition& c : {cond("uptrend"), cond("downtrend"), cond("above_value", 15),
                                      other, within, bad_sell}) {
    EXPECT_FALSE(PbTrendFilterRtState::try_build_from_conditions_with_logic({&c, 1}, minutes, 5,
                                                                           "and"));
  }
  // A usable condition is not enough; without minute bars nothing is built.
  const IndicatorCondition one = cond("above_value");
  EXPECT_FALSE(PbTrendFilterRtState::try_build_from_conditions_with_logic({&one, 1}, {}, 5, "and"));

  IndicatorCondition aware = cond("line4_cross_up_value");
  aware.direction_aware = true;
  aware.cross_lookback = 3;  // plays no part here
  IndicatorCondition longer = cond("between_value");
  longer.params = json::Value(json::Object{{"period1", json::Value(uint64_t{4})}});
  // The unsupported word sits between two usable ones to show that it is dropped by itself: the
  // build still succeeds and the other two keep their order.
  const std::vector<IndicatorCondition> cs = {aware, cond("uptrend"), longer};
  struct Logic {
    std::string text;
    bool or_logic;
  };
  // The match on "or" ignores case but nothing else. Every other text, even "or " with a trailing
  // space, gives AND logic.
  for (const Logic& l : std::vector<Logic>{{"or", true},
                                           {"OR", true},
                                           {"Or", true},
                                           {"oR", true},
                                           {"and", false},
                                           {"or ", false},
                                           {"xor", false}}) {
    const auto s =
        PbTrendFilterRtState::try_build_from_conditions_with_logic(cs, minutes, 5, l.text);
    ASSERT_TRUE(s) << l.text;
    EXPECT_EQ(s->or_logic, l.or_logic) << l.text;
  }
  const auto s = PbTrendFilterRtState::try_build_from_conditions_with_logic(cs, minutes, 5, "and");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeframe, 5u);
  EXPECT_EQ(s->bar_times.front(), mtf::datetime_jst_to_i12(minutes.front().datetime));
  ASSERT_EQ(s->conditions.size(), 2u);
  // The period in the label is 7 when the condition has no params; the second condition sets
  // period1 to 4 and gets "pb_trend(4)".
  EXPECT_EQ(s->conditions[0].label, "pb_trend(7)");
  EXPECT_EQ(s->conditions[0].buy.word, Word::Line4CrossUpValue);
  // No sell word was given, so direction_aware makes the sell side take the mirror of the buy
  // word.
  EXPECT_EQ(s->conditions[0].sell.word, Word::Line4CrossDownValue);
  EXPECT_FALSE(s->conditions[0].buy.threshold);
  EXPECT_FALSE(s->conditions[0].sell.threshold);
  EXPECT_FALSE(s->conditions[0].minute_events.empty());
  EXPECT_FALSE(s->conditions[0].second_events);
  EXPECT_EQ(s->conditions[1].label, "pb_trend(4)");
  // Neither named nor mirrored: the sell judges the buy word.
  EXPECT_EQ(s->conditions[1].sell.word, Word::BetweenValue);

  // Each minute is expanded into seconds from its own prices, so both builds describe the same
  // market and differ in whether second events are available.
  std::vector<Bar1s> seconds;
  for (const OhlcBar& m : minutes) {
    synth::append_minute_seconds(seconds, mtf::datetime_jst_to_i12(m.datetime),
                                 dec::to_f64_or_zero(m.open), dec::to_f64_or_zero(m.high),
                                 dec::to_f64_or_zero(m.low), dec::to_f64_or_zero(m.close));
  }
  const auto timed =
      PbTrendFilterRtState::try_build_from_conditions_with_logic(cs, minutes, 5, "and", seconds);
  ASSERT_TRUE(timed);
  ASSERT_TRUE(timed->conditions[0].second_events);
  // The two lists are read by the same index, so their sizes must agree.
  EXPECT_EQ(timed->conditions[0].second_events->events.size(),
            timed->conditions[0].second_events->times.size());
}

TEST(PbTrendFilterRt, MirrorTable) {
  struct Case {
    std::string in, mirror;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"above_value", "below_value", true},
      {"between_value", "between_value", true},
      {"line2_below_value", "line2_above_value", true},
      {"line3_above_value", "line3_below_value", true},
      {"line4_below_value", "line4_above_value", true},
      {"line4_cross_up_value", "line4_cross_down_value", true},
      {"line4_cross_down_value", "line4_cross_up_value", true},
      {"downtrend_effective", "uptrend_effective", true},
      {"effective_up_only", "effective_down_only", true},
      {"uptrend", "above_value", false},
      {"downtrend", "above_value", false},
      {"", "above_value", false},
  };
  for (const Case& c : cases) {
    // A word outside the table still gets a mirror, "above_value", so the result of the inversion
    // does not tell whether a word is supported. That is what the second check is for.
    EXPECT_EQ(invert_pb_trend_condition(c.in), c.mirror) << c.in;
    EXPECT_EQ(is_scope_condition_pb_trend(c.in), c.accepted) << c.in;
  }
}

}  // namespace
