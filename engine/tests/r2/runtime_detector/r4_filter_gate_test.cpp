/*
 * Checks how a filter gate sorts indicator conditions into filters and whether it then lets a
 * signal pass. Conditions on the gate's own timeframe are judged on the parents fed through
 * on_parent_close, while those on another timeframe go to a filter built from minute bars handed
 * over at construction. evaluate() then returns a verdict for a direction, a moment and a price,
 * with a reason text when it blocks. Parents therefore have to be fed before evaluate() when an
 * own-timeframe indicator is to have a value.
 */
#include "zu225_vavivavu/r2/runtime_detector/r4_filter_gate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::r4_filter_gate;
using zu225_vavivavu::r2::types::R2Direction;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace synth = zu225_vavivavu::testing::synthetic_bars;

constexpr ct::Date kFri{2024, 1, 5};
// Moments are civil times written as fourteen digits, here 2024-01-05 09:50:00.
constexpr int64_t kMoment = 20240105095000;

// One rising flat minute after another from 09:00: every RSI is 100.
std::vector<OhlcBar> rising_minutes() {
  // Minute m has the price 100 + m, from 100 at 09:00 to 159 at 09:59. No close falls, so the RSI
  // has no losses to weigh and stands at its upper end.
  std::vector<OhlcBar> out;
  for (uint32_t m = 0; m < 60; ++m) {
    out.push_back(synth::flat_bar(ct::DateTime{kFri, 9, m, 0}, 100 + m));
  }
  return out;
}

IndicatorCondition cond(std::string indicator, std::string condition, double threshold,
                        std::optional<uint32_t> tf = std::nullopt, uint64_t period = 2) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(condition);
  c.threshold = threshold;
  c.timeframe = tf;
  // The period travels as JSON under "period1". Its default of 2 gives an indicator a value after
  // very few parents.
  c.params = json::Value(json::Object{{"period1", json::Value(period)}});
  return c;
}

int64_t utc_seconds(uint32_t h, uint32_t m) {
  return ct::unix_seconds_from_jst(ct::DateTime{kFri, h, m, 0});
}

// Five-minute parents of the rising minutes, fed as the driver does.
void feed_parents(R4FilterGate& gate) {
  for (uint32_t p = 0; p < 12; ++p) {
    // Parent p covers the prices 100 + 5p to 104 + 5p: the first closes at 104, the last at 159.
    // The call takes high, low, close, volume and the start in Unix seconds, and the high equals
    // the close because prices only rise.
    const double close = 100 + p * 5 + 4;
    gate.on_parent_close(close, close - 4, close, 10, utc_seconds(9, p * 5));
  }
}

TEST(R4FilterGate, WithoutConditionsEverythingPasses) {
  const std::vector<IndicatorCondition> none;
  // Absent and empty conditions must act alike, with or without bars. No parent is fed, so passing
  // may not depend on any indicator having a value.
  for (const R4FilterGate& gate :
       {R4FilterGate::from_conditions(std::nullopt), R4FilterGate::from_conditions(none),
        R4FilterGate::from_conditions_with_bars(std::nullopt, rising_minutes(), 5, "and"),
        R4FilterGate::from_conditions_with_bars(none, rising_minutes(), 5, "and")}) {
    EXPECT_EQ(gate.evaluate(R2Direction::Long, kMoment, 100), (FilterGateVerdict{true, {}}));
    EXPECT_TRUE(gate.evaluate(R2Direction::Short, kMoment, 100).passed);
  }
}

TEST(R4FilterGate, OwnTimeframeThenOtherTimeframesAllMustPass) {
  const std::string own_blocks = "filter:rsi:below_value:value=100.000000:threshold=50.000000";
  const std::string mtf_blocks =
      "mtf:rsi(2):below_value:tf=15:value=100.000000:threshold=50.000000";
  struct Case {
    IndicatorCondition own, other;
    std::optional<std::string> reason;
  };
  // With the RSI at 100, "above 50" passes and "below 50" blocks. When both conditions fail, as in
  // the first row, the reason is that of the own timeframe, so that filter is judged first.
  const std::vector<Case> cases = {
      {cond("rsi", "below_value", 50), cond("rsi", "below_value", 50, 15), own_blocks},
      {cond("rsi", "above_value", 50), cond("rsi", "below_value", 50, 15), mtf_blocks},
      {cond("rsi", "below_value", 50), cond("rsi", "above_value", 50, 15), own_blocks},
      {cond("rsi", "above_value", 50), cond("rsi", "above_value", 50, 15), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<IndicatorCondition> cs = {cases[i].own, cases[i].other};
    // "or" combines inside the other-timeframe filter only.
    R4FilterGate gate = R4FilterGate::from_conditions_with_bars(cs, rising_minutes(), 5, "or");
    ASSERT_EQ(gate.indicator_filters.size(), 1u) << i;
    ASSERT_TRUE(gate.mtf_filter) << i;
    feed_parents(gate);
    // Three whole 15-minute spans end by 09:50, closing at 114, 129 and 144. Their two rises are
    // what an RSI of period 2 needs.
    const FilterGateVerdict v = gate.evaluate(R2Direction::Long, kMoment, 160);
    // The other-timeframe filter wraps its reason in "OR[...]" even around a single condition,
    // while the own-timeframe reason stays bare. Were "or" applied across both filters, the rows
    // with one passing condition would not block.
    const std::optional<std::string> want =
        cases[i].reason == mtf_blocks ? std::optional<std::string>("OR[" + mtf_blocks + "]")
                                      : cases[i].reason;
    EXPECT_EQ(v.reason, want) << i;
    // A reason is present exactly when the verdict blocks.
    EXPECT_EQ(v.passed, !want) << i;
  }
}

TEST(R4FilterGate, ShortsReadTheMirroredCondition) {
  IndicatorCondition c = cond("rsi", "above_value", 70);
  c.direction_aware = true;
  R4FilterGate gate = R4FilterGate::from_conditions(std::vector<IndicatorCondition>{c});
  feed_parents(gate);
  // A long reads "above 70" and passes at 100. A short reads "below 70" and is blocked: the
  // comparison flips, but the threshold stays 70 rather than turning into 30.
  EXPECT_TRUE(gate.evaluate(R2Direction::Long, kMoment, 160).passed);
  EXPECT_EQ(gate.evaluate(R2Direction::Short, kMoment, 160).reason,
            "filter:rsi:below_value:value=100.000000:threshold=70.000000");
}

TEST(R4FilterGate, AConditionWrittenWithTheOwnTimeframeIsJudgedOnTheParents) {
  const std::vector<IndicatorCondition> cs = {cond("sma", "above_value", 100, 5)};
  R4FilterGate gate = R4FilterGate::from_conditions_with_bars(cs, rising_minutes(), 5, "and");
  ASSERT_EQ(gate.indicator_filters.size(), 1u);
  EXPECT_FALSE(gate.mtf_filter);
  // These parents are priced apart from the minutes on purpose. Their average is (90 + 95) / 2 =
  // 92.5 and fails "above 100", whereas the same two spans of the rising minutes close at 104 and
  // 109, average 106.5, and would pass.
  gate.on_parent_close(90, 90, 90, 1, utc_seconds(9, 0));
  gate.on_parent_close(95, 95, 95, 1, utc_seconds(9, 5));
  const FilterGateVerdict v = gate.evaluate(R2Direction::Long, 20240105091200, 95);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.reason, "filter:sma:above_value:value=92.500000:threshold=100.000000");

  // Without the bars the gate cannot tell it is the own timeframe.
  const R4FilterGate plain = R4FilterGate::from_conditions(cs);
  EXPECT_TRUE(plain.indicator_filters.empty());
}

TEST(R4FilterGate, TheStochasticAndVwapAreFedWholeBars) {
  const std::vector<IndicatorCondition> cs = {cond("stc", "above_value", 50),
                                              cond("vwap", "below_value", 1)};
  R4FilterGate gate = R4FilterGate::from_conditions(cs);
  ASSERT_EQ(gate.indicator_filters.size(), 2u);
  // High 110, low 90 and close 90 put the close at the bottom of the range, so the stochastic is
  // 0. The typical price is (110 + 90 + 90) / 3 = 96.666667, which the VWAP could not reach from
  // closes of 90 alone.
  gate.on_parent_close(110, 90, 90, 10, utc_seconds(10, 0));
  gate.on_parent_close(110, 90, 90, 10, utc_seconds(10, 5));
  EXPECT_EQ(gate.evaluate(R2Direction::Long, kMoment, 90).reason,
            "filter:stc:above_value:value=0.000000:threshold=50.000000");
  // Both conditions fail, but just the first reason is reported. Removing the stochastic filter
  // brings the VWAP's reason to light.
  gate.indicator_filters.erase(gate.indicator_filters.begin());
  EXPECT_EQ(gate.evaluate(R2Direction::Long, kMoment, 90).reason,
            "filter:vwap:below_value:value=96.666667:threshold=1.000000");
}

TEST(R4FilterGate, OwnTimeframePbTrendConditionsGoToThePbTrendFilter) {
  synth::Options o;
  o.first = ct::Date{2024, 1, 9};
  o.last = ct::Date{2024, 1, 10};
  const std::vector<OhlcBar> minutes = synth::minute_bars(o);
  IndicatorCondition a = cond("pb_trend", "above_value", 0.5);
  IndicatorCondition b = cond("pb_trend", "below_value", -0.5, 5);
  IndicatorCondition c = cond("pb_trend", "uptrend", 0.5, 15);
  // Here `a` names no timeframe and `b` names the gate's own 5, so both land in the PB-trend
  // filter. `c` asks for 15 and goes to the other-timeframe filter.
  const std::vector<IndicatorCondition> cs = {a, b, c};
  const R4FilterGate gate = R4FilterGate::from_conditions_with_bars(cs, minutes, 5, "and");
  EXPECT_TRUE(gate.indicator_filters.empty());
  ASSERT_TRUE(gate.pb_trend_filter);
  EXPECT_EQ(gate.pb_trend_filter->conditions.size(), 2u);
  ASSERT_TRUE(gate.mtf_filter);
  EXPECT_EQ(gate.mtf_filter->timeframes.at(0).timeframe, 15u);

  // No trend is above 2: once an event is in force the PB-trend filter
  // blocks, with its own reason.
  const std::vector<IndicatorCondition> never = {cond("pb_trend", "above_value", 2.0)};
  const R4FilterGate strict = R4FilterGate::from_conditions_with_bars(never, minutes, 5, "and");
  ASSERT_TRUE(strict.pb_trend_filter);
  const FilterGateVerdict v = strict.evaluate(R2Direction::Long, 20240110140000, 38000);
  ASSERT_FALSE(v.passed);
  // rfind from position 0 tests for a prefix, leaving the value in the rest of the text open. The
  // reason is read after the assertion above has established that the gate blocked.
  EXPECT_EQ(v.reason->rfind("pb_trend_single:pb_trend(2):above_value:tf=5:", 0), 0u) << *v.reason;
}

}  // namespace
