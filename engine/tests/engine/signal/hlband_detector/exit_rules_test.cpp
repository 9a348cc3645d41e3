/*
 * Checks that exit_rules_of turns the texts and optional numbers of a TradeExitParams into typed
 * ExitRules. The first and third tests start from the fully filled settings of every_exit,
 * converted directly or through for_unit, while the others set just the fields they need. The last
 * test runs the converted rules and the settings' own stop calculation on the same prices, so a
 * change to one side alone fails there.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace zu225_vavivavu::engine::signal::hlband_detector {
namespace {

using models::backtest::ConditionType;
using models::backtest::JudgeTiming;
using models::backtest::SessionExitExecution;

// The numbers all differ, so a value that lands in the wrong field is noticed. The night session
// exit stays at its default, which the first test expects to read as false.
TradeExitParams every_exit() {
  TradeExitParams p;
  p.target_profit = 300;
  p.stop_loss = 100;
  p.signal_bar_stop_offset = 10;
  p.trailing_start = 80;
  p.trailing_offset = 30;
  p.time_expire_bars = 12;
  p.time_of_day_exit = "14:55";
  p.session_exit_day = true;
  p.session_exit_conditional = true;
  p.session_exit_judge_timing = "1bar_before";
  p.session_exit_condition_type = "below";
  p.session_exit_condition_value1 = 50;
  p.session_exit_execution = "next_session_open";
  p.mintick = 5;
  return p;
}

TEST(ExitRules, ReadEveryTextOnceAndKeepTheDistances) {
  const ExitRules r = exit_rules_of(every_exit());
  EXPECT_EQ(r.target_profit, 300);
  EXPECT_EQ(r.stop_loss, 100);
  EXPECT_EQ(r.signal_bar_stop_offset, 10);
  EXPECT_TRUE(r.trails());
  EXPECT_EQ(r.time_expire_bars, 12u);
  // Hour and minute become one number, hour * 100 + minute: "14:55" is 14 * 100 + 55 = 1455.
  EXPECT_EQ(r.time_of_day_exit, 1455);
  EXPECT_EQ(r.mintick, 5);
  EXPECT_TRUE(r.session_exit.day);
  EXPECT_FALSE(r.session_exit.night);
  EXPECT_TRUE(r.session_exit.conditional);
  EXPECT_EQ(r.session_exit.timing, JudgeTiming::OneBarBefore);
  EXPECT_EQ(r.session_exit.condition, ConditionType::Below);
  EXPECT_EQ(r.session_exit.value1, 50);
  EXPECT_EQ(r.session_exit.execution, SessionExitExecution::NextSessionOpen);
}

// A time text too short to read is no time of day, as the exit checker takes
// it; a trailing stop needs both of its values.
TEST(ExitRules, UnreadableTimeAndHalfATrailingStopAreOff) {
  TradeExitParams p;
  p.time_of_day_exit = "9:5";
  p.trailing_start = 80;
  const ExitRules r = exit_rules_of(p);
  EXPECT_EQ(r.time_of_day_exit, std::nullopt);
  EXPECT_FALSE(r.trails());
  EXPECT_FALSE(r.session_exit.any());
}

// The unit's rules are those of its own settings.
TEST(ExitRules, OfAUnitAreThoseOfItsSettings) {
  TradeExitParams p = every_exit();
  models::backtest::MultiUnitConfig config;
  config.num_units = 2;
  models::backtest::UnitExitRule rule;
  rule.time_of_day_exit = "02:00";
  rule.session_exit_condition_type = "range";
  config.unit_rules.push_back(rule);
  p.multi_unit = config;
  const ExitRules second = exit_rules_of(p.for_unit(1, false));
  EXPECT_EQ(second.time_of_day_exit, 200);
  EXPECT_EQ(second.session_exit.condition, ConditionType::Range);
  // The unit's rule sets no judge timing, so "1bar_before" of the base settings stays in force.
  EXPECT_EQ(second.session_exit.timing, JudgeTiming::OneBarBefore);
  EXPECT_EQ(exit_rules_of(p.for_unit(1, true)).session_exit.condition, ConditionType::Range);
  // With true as the second argument the unit keeps its session exit, but the base target of 300
  // is not carried over.
  EXPECT_EQ(exit_rules_of(p.for_unit(1, true)).target_profit, std::nullopt);
}

// The rules' stop and the record's stop are one rule: the same price, and
// the reason's text.
TEST(ExitRules, StopAgreesWithTheRecordsStop) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> stop_loss, offset;
    bool is_long;
    double high, low;
  };
  // Cases three and four differ only in the low, 29950 against 29850, on either side of 30000 -
  // 100 = 29900; the two shorts do the same with highs around 30100. With an offset of 50, 29950 -
  // 50 is 29900 too, a tie.
  const std::vector<Case> cases = {
      {100, std::nullopt, true, 30100, 29950},
      {std::nullopt, 10, true, 30100, 29950},
      {100, 10, true, 30100, 29950},
      {100, 10, true, 30100, 29850},
      {100, 10, false, 30050, 29900},
      {100, 10, false, 30150, 29900},
      {100, 50, true, 30100, 29950},
      {100, 10, true, 30100, kNan},
      {std::nullopt, std::nullopt, true, 0, 0},
  };
  for (const Case& c : cases) {
    TradeExitParams p;
    p.stop_loss = c.stop_loss;
    p.signal_bar_stop_offset = c.offset;
    const auto want = p.compute_stop_price_with_reason(c.is_long, 30000, c.high, c.low);
    const auto got = exit_rules_of(p).stop_of(c.is_long, 30000, c.high, c.low);
    // Ends the test when just one side has a stop, before either optional is dereferenced.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->price, want->price);
    EXPECT_EQ(models::backtest::text_of(got->reason), want->reason);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::signal::hlband_detector
