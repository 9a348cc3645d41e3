/*
 * Checks how a strategy's exit settings become the flat snapshot for one unit of a position, and
 * how that snapshot leads to the first stop at entry. A disabled rule turns into a null, enums
 * turn into strings, and in a split position the unit index picks a rule that overrides part of
 * the settings. The snapshot is then followed onwards: into batch parameters, into the exit
 * checker's starting state with its stop price and reason, and through JSON and back.
 */
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;
using zu225_vavivavu::runtime::position::ExitCheckerSnapshot;
using zu225_vavivavu::runtime::position::init_checker_snapshot_for_entry;
using zu225_vavivavu::runtime::position::TradeExitParamsSnapshot;

// Target and signal bar stop carry numbers but are switched off, which shows that the flag and not
// the number decides. The night exit is not set and keeps its default.
sj::StrategySpec spec_with_exits() {
  sj::StrategySpec spec;
  spec.instrument.tick_size = 5;
  spec.exit.target_profit = {false, 80};
  spec.exit.stop_loss = {true, 30};
  spec.exit.signal_bar_stop = {false, 10};
  spec.exit.trailing = {true, 40, 20};
  spec.exit.time_expire_bars = 12;
  spec.exit.time_of_day_exit = "14:55";
  spec.exit.exit_hl_band_length = 20;
  spec.exit.session_exit.day = true;
  spec.exit.session_exit.conditional = true;
  spec.exit.session_exit.judge_timing = sj::JudgeTiming::OneBarBefore;
  spec.exit.session_exit.condition_type = sj::ConditionType::Range;
  spec.exit.session_exit.condition_value1 = -50;
  spec.exit.session_exit.condition_value2 = 50;
  spec.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
  spec.entry.use_reverse_signal = true;
  return spec;
}

TEST(TradeExitParamsSnapshot, TakesTheExitSectionForEveryUnit) {
  sj::StrategySpec spec = spec_with_exits();
  const auto s = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 0);
  EXPECT_EQ(s.target_profit, std::nullopt);  // disabled, whatever its value
  EXPECT_EQ(s.stop_loss, 30.0);
  EXPECT_EQ(s.signal_bar_stop_offset, std::nullopt);
  EXPECT_EQ(s.trailing_start, 40.0);
  EXPECT_EQ(s.trailing_offset, 20.0);
  // The snapshot holds these settings as text: OneBarBefore becomes 1bar_before, Range becomes
  // range and NextSessionOpen becomes next_session_open.
  EXPECT_EQ(s.session_exit_judge_timing, "1bar_before");
  EXPECT_EQ(s.session_exit_condition_type, "range");
  EXPECT_EQ(s.session_exit_execution, "next_session_open");
  EXPECT_EQ(s.time_of_day_exit, "14:55");
  EXPECT_EQ(s.time_expire_bars, 12u);
  EXPECT_EQ(s.exit_hl_band_length, 20u);
  EXPECT_EQ(s.tick_size, 5.0);
  EXPECT_EQ(s.session_exit_condition_value1, -50.0);
  EXPECT_EQ(s.session_exit_condition_value2, 50.0);
  EXPECT_TRUE(s.session_exit_day);
  EXPECT_FALSE(s.session_exit_night);
  EXPECT_TRUE(s.session_exit_conditional);
  EXPECT_TRUE(s.use_reverse_signal);

  // Without a split the unit index has no effect: unit 3 and no unit at all give the same snapshot
  // as unit 0.
  EXPECT_EQ(TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 3), s);
  EXPECT_EQ(TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, std::nullopt), s);

  // One flag governs both trailing values, so switching it off must clear the start and the offset
  // together, even though 40 and 20 are still in the spec.
  spec.exit.trailing.enabled = false;
  const auto off = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 0);
  EXPECT_EQ(off.trailing_start, std::nullopt);
  EXPECT_EQ(off.trailing_offset, std::nullopt);

  spec.exit.session_exit.judge_timing = sj::JudgeTiming::SessionEnd;
  spec.exit.session_exit.condition_type = sj::ConditionType::Below;
  spec.exit.session_exit.execution = sj::SessionExitExecution::SessionEnd;
  const auto plain = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 0);
  EXPECT_EQ(plain.session_exit_judge_timing, "session_end");
  EXPECT_EQ(plain.session_exit_condition_type, "below");
  EXPECT_EQ(plain.session_exit_execution, "session_end");
}

// A unit of a split position takes the split's shared stop and, from the
// second unit on, its own rule over the exit section; the position without a
// unit index, and a unit beyond the rules, keep what they had.
TEST(TradeExitParamsSnapshot, AUnitOfASplitPositionTakesItsOwnRule) {
  sj::StrategySpec spec = spec_with_exits();
  spec.exit.target_profit.enabled = true;
  sj::UnitExitRule wide;
  wide.target_profit = 300;
  wide.stop_loss = 90;
  wide.session_exit_judge_timing = sj::JudgeTiming::SessionEnd;
  wide.session_exit_condition_type = sj::ConditionType::Below;
  wide.exit_hl_band_length = 3;
  wide.use_reverse_signal = false;
  spec.split = sj::Split{};
  spec.split->num_units = 3;
  // The rules begin with the second unit, so unit n reads entry n - 1: unit 1 gets wide and unit 2
  // gets an empty rule, which overrides nothing. Unit 0 has no entry.
  spec.split->unit_rules = {wide, sj::UnitExitRule{}};
  const auto whole = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, std::nullopt);
  EXPECT_EQ(whole.target_profit, 80.0);
  EXPECT_EQ(whole.stop_loss, 30.0);

  struct Case {
    std::optional<uint64_t> unit;
    std::optional<double> shared_stop;
    double target, stop;
    std::string judge_timing, condition_type;
    uint32_t band;
    bool reverse;
  };
  // For the stop, the shared value comes before the unit's rule, and the rule before the exit
  // section. Unit 1 with a shared stop of 60 gets 60 instead of its own 90 but keeps its target of
  // 300. Unit 7 has no rule and so keeps 80 as target, yet still takes the shared 60. With no unit
  // index the shared stop is ignored and 30 stays.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 80, 30, "1bar_before", "range", 20, true},
      {std::nullopt, 60, 80, 30, "1bar_before", "range", 20, true},
      {0, std::nullopt, 80, 30, "1bar_before", "range", 20, true},
      {0, 60, 80, 60, "1bar_before", "range", 20, true},
      {1, std::nullopt, 300, 90, "session_end", "below", 3, false},
      {1, 60, 300, 60, "session_end", "below", 3, false},
      {2, std::nullopt, 80, 30, "1bar_before", "range", 20, true},
      {7, 60, 80, 60, "1bar_before", "range", 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << (c.unit ? std::to_string(*c.unit) : "none")
                                    << ", shared stop " << c.shared_stop.value_or(0));
    // Written on each pass, also when null, so that a stop from the row before does not linger.
    spec.split->shared_stop_loss = c.shared_stop;
    const auto s = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, c.unit);
    EXPECT_EQ(s.target_profit, c.target);
    EXPECT_EQ(s.stop_loss, c.stop);
    EXPECT_EQ(s.session_exit_judge_timing, c.judge_timing);
    EXPECT_EQ(s.session_exit_condition_type, c.condition_type);
    EXPECT_EQ(s.exit_hl_band_length, c.band);
    EXPECT_EQ(s.use_reverse_signal, c.reverse);
    // What no rule names stays the exit section's.
    EXPECT_EQ(s.trailing_start, 40.0);
    EXPECT_EQ(s.time_of_day_exit, "14:55");
  }
}

TEST(TradeExitParamsSnapshot, StandByHasNoExitRule) {
  const auto s = TradeExitParamsSnapshot::minimal_for_test(5);
  EXPECT_EQ(s.target_profit, std::nullopt);
  EXPECT_EQ(s.stop_loss, std::nullopt);
  EXPECT_EQ(s.signal_bar_stop_offset, std::nullopt);
  EXPECT_EQ(s.trailing_start, std::nullopt);
  EXPECT_EQ(s.trailing_offset, std::nullopt);
  EXPECT_EQ(s.time_of_day_exit, std::nullopt);
  EXPECT_EQ(s.time_expire_bars, std::nullopt);
  EXPECT_EQ(s.exit_hl_band_length, std::nullopt);
  // The session texts are filled in even without an exit rule; it is the day, night and
  // conditional flags below that are off.
  EXPECT_EQ(s.session_exit_judge_timing, "session_end");
  EXPECT_EQ(s.session_exit_condition_type, "above");
  EXPECT_EQ(s.session_exit_execution, "session_end");
  EXPECT_EQ(s.session_exit_condition_value1, 0.0);
  EXPECT_EQ(s.session_exit_condition_value2, 0.0);
  EXPECT_FALSE(s.session_exit_day);
  EXPECT_FALSE(s.session_exit_night);
  EXPECT_FALSE(s.session_exit_conditional);
  EXPECT_TRUE(s.use_reverse_signal);
  EXPECT_EQ(s.tick_size, 5.0);
}

TEST(TradeExitParamsSnapshot, ConvertsToOneUnitsBatchParameters) {
  auto spec = spec_with_exits();
  spec.exit.target_profit.enabled = true;
  const auto s = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 0);
  const auto p = s.to_trade_exit_params();
  EXPECT_EQ(p.target_profit, 80.0);
  EXPECT_EQ(p.stop_loss, 30.0);
  EXPECT_EQ(p.signal_bar_stop_offset, std::nullopt);
  EXPECT_EQ(p.trailing_start, 40.0);
  EXPECT_EQ(p.trailing_offset, 20.0);
  EXPECT_EQ(p.time_expire_bars, 12u);
  EXPECT_EQ(p.time_of_day_exit, "14:55");
  EXPECT_EQ(p.session_exit_judge_timing, "1bar_before");
  EXPECT_EQ(p.session_exit_condition_type, "range");
  EXPECT_EQ(p.session_exit_execution, "next_session_open");
  EXPECT_EQ(p.session_exit_condition_value1, -50.0);
  EXPECT_EQ(p.session_exit_condition_value2, 50.0);
  EXPECT_TRUE(p.session_exit_day);
  EXPECT_FALSE(p.session_exit_night);
  EXPECT_TRUE(p.session_exit_conditional);
  EXPECT_EQ(p.mintick, 5.0);
  // One snapshot describes one unit, so the multi-unit part stays unset and is_multi_unit() is
  // false.
  EXPECT_EQ(p.multi_unit, std::nullopt);
  EXPECT_FALSE(p.is_multi_unit());

}

TEST(InitCheckerSnapshotForEntry, StopFromTheRulesAndTheEntryMinute) {
  TradeExitParamsSnapshot params = TradeExitParamsSnapshot::minimal_for_test(5);
  params.stop_loss = 30;
  const ExitCheckerSnapshot fixed =
      init_checker_snapshot_for_entry(true, 38000, params, std::nullopt, 20260901093015);
  // A long stops below its entry: 38000 - 30 = 37970.
  EXPECT_EQ(fixed.stop_price, 37970.0);
  EXPECT_EQ(fixed.stop_reason, "stop_loss");
  // The hour and minute of the entry time as one number: 093015 loses its seconds and its leading
  // zero and gives 930.
  EXPECT_EQ(fixed.last_1m_time_i, 930);
  EXPECT_EQ(fixed.mfe, 0.0);
  EXPECT_EQ(fixed.mae, 0.0);
  EXPECT_FALSE(fixed.trailing_active);
  EXPECT_FALSE(fixed.trailing_pending);

  params.signal_bar_stop_offset = 10;
  // The pair is the signal bar's high and low. A long takes the low less the offset, 37990 - 10 =
  // 37980, which is nearer to the entry than the fixed stop of 37970.
  const ExitCheckerSnapshot bar = init_checker_snapshot_for_entry(
      true, 38000, params, std::pair{38010.0, 37990.0}, 20260901093015);
  EXPECT_EQ(bar.stop_price, 37980.0);
  EXPECT_EQ(bar.stop_reason, "signal_bar_stop");

  // Mirrored for a short: the high plus the offset, 38010 + 10 = 38020, against 38030 for the
  // fixed stop.
  const ExitCheckerSnapshot short_side = init_checker_snapshot_for_entry(
      false, 38000, params, std::pair{38010.0, 37990.0}, 20260901093015);
  EXPECT_EQ(short_side.stop_price, 38020.0);
  EXPECT_EQ(short_side.stop_reason, "signal_bar_stop");

  // An entry at 00:00:40 would give the number 0, which comes out as null instead.
  const ExitCheckerSnapshot midnight =
      init_checker_snapshot_for_entry(true, 38000, params, std::nullopt, 20260901000040);
  EXPECT_EQ(midnight.last_1m_time_i, std::nullopt);

  const ExitCheckerSnapshot none = init_checker_snapshot_for_entry(
      true, 38000, TradeExitParamsSnapshot::minimal_for_test(5), std::nullopt, 20260901235959);
  // With no stop rule the price is null but the reason still reads stop_loss, so whether a stop
  // exists must be read from the price.
  EXPECT_EQ(none.stop_price, std::nullopt);
  EXPECT_EQ(none.stop_reason, "stop_loss");
  EXPECT_EQ(none.last_1m_time_i, 2359);
}

TEST(TradeExitParamsSnapshot, ReadsBackAndNamesItselfInErrors) {
  const auto s = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec_with_exits(), 0);
  const auto back = json::from_text<TradeExitParamsSnapshot>(json::to_text(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  // A bare number is valid JSON of the wrong type, so the refusal is a type error that names the
  // struct.
  const auto refused = json::from_text<TradeExitParamsSnapshot>("5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid type: integer `5`, expected struct TradeExitParamsSnapshot");
}

}  // namespace
