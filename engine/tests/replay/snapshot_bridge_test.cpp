/*
 * Checks how a strategy's exit settings become a flat snapshot, for the whole position or for one
 * unit of a split, and how that snapshot becomes the engine's TradeExitParams. A unit starts from
 * the position's values, its own rule replaces the ones it sets, and a shared stop loss overrides
 * the stop of them all. Choices that are enums in the strategy appear as strings in the snapshot.
 */
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
using namespace zu225_vavivavu::replay::snapshot_bridge;

StrategySpec spec() {
  StrategySpec s;
  s.instrument.tick_size = 5;
  s.exit.target_profit = {true, 100};
  s.exit.stop_loss = {true, 40};
  // Switched off but with values filled in, so a conversion that ignores the switch would let 60
  // and 20 through.
  s.exit.trailing = {false, 60, 20};
  s.exit.time_expire_bars = 12;
  s.exit.session_exit.day = true;
  return s;
}

// Unit 0 has no rule, so the number of units is one more than the number of rules, and
// unit_rules[0] belongs to unit 1.
sj::Split split_with(std::optional<double> shared, std::vector<sj::UnitExitRule> rules) {
  sj::Split split;
  split.num_units = static_cast<uint8_t>(rules.size() + 1);
  split.shared_stop_loss = shared;
  split.unit_rules = std::move(rules);
  return split;
}

TEST(TradeExitParamsSnapshotForUnit, WithoutASplitEveryUnitIsThePositions) {
  const StrategySpec s = spec();
  const TradeExitParamsSnapshot whole = trade_exit_params_snapshot_from_strategy(s);
  EXPECT_EQ(whole.target_profit, 100.0);
  EXPECT_EQ(whole.stop_loss, 40.0);
  // Trailing switched off: neither value, whatever the document carries.
  EXPECT_FALSE(whole.trailing_start);
  EXPECT_FALSE(whole.trailing_offset);
  for (uint64_t unit : {0u, 1u, 5u}) EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, unit), whole);
}

TEST(TradeExitParamsSnapshotForUnit, StopLossOfTheRuleAndTheSharedStop) {
  sj::UnitExitRule rule;
  rule.stop_loss = 50;
  struct Case {
    std::optional<double> shared;
    double unit0, unit1, unit2;
  };
  // Unit 2 has no rule: the position's stop, or the shared one.
  for (const Case c : {Case{30, 30, 30, 30}, Case{std::nullopt, 40, 50, 40}}) {
    StrategySpec s = spec();
    s.split = split_with(c.shared, {rule});
    EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, 0).stop_loss, c.unit0);
    EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, 1).stop_loss, c.unit1);
    EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, 2).stop_loss, c.unit2);
  }
}

TEST(TradeExitParamsSnapshotForUnit, ARuleChangesOnlyWhatItSets) {
  StrategySpec s = spec();
  sj::UnitExitRule only_type;
  only_type.session_exit_condition_type = sj::ConditionType::Range;
  sj::UnitExitRule many;
  many.target_profit = 250;
  // Trailing is off for the position, yet a start set by the rule is taken over; the offset, which
  // the rule leaves unset, stays empty.
  many.trailing_start = 80;
  many.time_of_day_exit = "14:30";
  many.session_exit_judge_timing = sj::JudgeTiming::OneBarBefore;
  many.session_exit_execution = sj::SessionExitExecution::NextSessionOpen;
  // An explicit false is a set value and must replace the position's true; only an absent value
  // means "inherit".
  many.session_exit_day = false;
  many.exit_hl_band_length = 7;
  many.use_reverse_signal = true;
  s.split = split_with(std::nullopt, {only_type, many});

  const TradeExitParamsSnapshot whole = trade_exit_params_snapshot_from_strategy(s);
  // Starting from a copy of the whole position's snapshot makes the comparison strict: a field
  // changed without being set in the rule breaks the equality.
  TradeExitParamsSnapshot expected1 = whole;
  expected1.session_exit_condition_type = "range";
  EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, 1), expected1);

  TradeExitParamsSnapshot expected2 = whole;
  expected2.target_profit = 250;
  expected2.trailing_start = 80;
  expected2.time_of_day_exit = "14:30";
  expected2.session_exit_judge_timing = "1bar_before";
  expected2.session_exit_execution = "next_session_open";
  expected2.session_exit_day = false;
  expected2.exit_hl_band_length = 7;
  expected2.use_reverse_signal = true;
  EXPECT_EQ(trade_exit_params_snapshot_for_unit(s, 2), expected2);
}

TEST(TradeExitParamsFromSnapshot, CarriesEveryValue) {
  StrategySpec s = spec();
  s.exit.time_of_day_exit = "11:00";
  s.exit.session_exit.condition_type = sj::ConditionType::Below;
  // Two conversions in a row, from strategy to snapshot to engine parameters, so a value lost in
  // either one shows up below.
  const TradeExitParams p = trade_exit_params_from_snapshot(trade_exit_params_snapshot_from_strategy(s));
  EXPECT_EQ(p.target_profit, 100.0);
  EXPECT_EQ(p.stop_loss, 40.0);
  EXPECT_FALSE(p.trailing_start);
  EXPECT_EQ(p.time_expire_bars, 12u);
  EXPECT_EQ(p.time_of_day_exit, "11:00");
  EXPECT_TRUE(p.session_exit_day);
  EXPECT_EQ(p.session_exit_condition_type, "below");
  // Not set in this test, so this is the default timing in its string form.
  EXPECT_EQ(p.session_exit_judge_timing, "session_end");
  // Comes from the instrument's tick size, not from the exit settings.
  EXPECT_EQ(p.mintick, 5.0);
  EXPECT_FALSE(p.multi_unit);
}

}  // namespace
