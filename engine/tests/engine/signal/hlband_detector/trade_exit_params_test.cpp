/*
 * Checks how exit settings turn into a stop price, how they are split over the units of a
 * position, and that a resolved exit owns its text. The stop tests build small settings through
 * one helper and compare price and reason together. The split tests start from one fully filled
 * set of settings and derive the expected result by editing a copy, so a field that for_unit drops
 * or adds by accident shows up as inequality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::models::backtest::MultiUnitConfig;
using zu225_vavivavu::models::backtest::UnitExitRule;

// Either distance may be nullopt, which leaves that stop out. The tick of 5 is set so the cases
// can show that the stop price is not rounded to it.
TradeExitParams stops(std::optional<double> stop_loss, std::optional<double> offset) {
  TradeExitParams p;
  p.stop_loss = stop_loss;
  p.signal_bar_stop_offset = offset;
  p.mintick = 5;
  return p;
}

// The fixed stop is measured from the entry and the other from the signal bar's far end. For a
// long with 100 and 20 they are 30000 - 100 = 29900 and 29950 - 20 = 29930; the higher is nearer,
// so 29930 wins. Shorts mirror this from the high: 30050 + 20 = 30070 beats 30100.
TEST(TradeExitParams, StopNearerTheEntryWinsAndATieGoesToTheSignalBar) {
  struct Case {
    bool is_long;
    std::optional<double> stop_loss, offset;
    std::optional<StopPriceWithReason> want;
  };
  // Long at 30000 / short at 30000; signal bar high 30050, low 29950.
  const Case cases[] = {
      {true, 100, 20, StopPriceWithReason{29930, "signal_bar_stop"}},
      {true, 100, 50, StopPriceWithReason{29900, "signal_bar_stop"}},  // tie
      {true, 100, 80, StopPriceWithReason{29900, "stop_loss"}},
      {false, 100, 20, StopPriceWithReason{30070, "signal_bar_stop"}},
      {false, 100, 50, StopPriceWithReason{30100, "signal_bar_stop"}},
      {false, 100, 80, StopPriceWithReason{30100, "stop_loss"}},
      {true, 100, std::nullopt, StopPriceWithReason{29900, "stop_loss"}},
      {false, std::nullopt, 10, StopPriceWithReason{30060, "signal_bar_stop"}},
      {true, 33.3, std::nullopt, StopPriceWithReason{29966.7, "stop_loss"}},  // not rounded
      {true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got =
        stops(c.stop_loss, c.offset).compute_stop_price_with_reason(c.is_long, 30000, 30050, 29950);
    // Equality covers the reason too, which is all that tells a tie from a plain fixed stop at
    // 29900. In the message -1 stands for an unset distance.
    EXPECT_EQ(got, c.want) << c.is_long << " " << c.stop_loss.value_or(-1) << " "
                           << c.offset.value_or(-1);
  }
}

// A comparison with NaN is false, so the signal bar stop cannot win when either price is NaN. The
// fixed stop then stays, even if it is itself the NaN.
TEST(TradeExitParams, NanOnEitherSideKeepsTheFixedStop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto a = stops(100, nan).compute_stop_price_with_reason(true, 30000, 30050, 29950);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->price, 29900);
  EXPECT_EQ(a->reason, "stop_loss");
  const auto b = stops(nan, 20).compute_stop_price_with_reason(true, 30000, 30050, 29950);
  ASSERT_TRUE(b);
  // NaN never equals itself, so the price needs isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(b->price));
  EXPECT_EQ(b->reason, "stop_loss");
}

TEST(TradeExitParams, MultiUnitNeedsTwoUnits) {
  TradeExitParams p;
  EXPECT_FALSE(p.is_multi_unit());
  p.multi_unit = MultiUnitConfig{1, {}, std::nullopt};
  EXPECT_FALSE(p.is_multi_unit());
  p.multi_unit->num_units = 2;
  EXPECT_TRUE(p.is_multi_unit());
}

// Rules start at the second unit: unit 1 reads the first rule (target 300) and unit 2 the second
// one (stop 70, no day session exit, 10:00). Unit 0 has no rule.
TradeExitParams split_base() {
  TradeExitParams p;
  p.target_profit = 100;
  p.stop_loss = 50;
  p.signal_bar_stop_offset = 10;
  p.trailing_start = 40;
  p.trailing_offset = 20;
  p.time_expire_bars = 12;
  p.time_of_day_exit = "14:55";
  p.session_exit_day = true;
  p.session_exit_night = true;
  p.session_exit_conditional = true;
  p.session_exit_judge_timing = "1bar_before";
  p.session_exit_condition_type = "range";
  p.session_exit_condition_value1 = 1.5;
  p.session_exit_condition_value2 = 2.5;
  p.session_exit_execution = "next_session_open";
  p.mintick = 5;
  UnitExitRule second;
  second.target_profit = 300;
  UnitExitRule third;
  third.stop_loss = 70;
  third.session_exit_day = false;
  third.time_of_day_exit = "10:00";
  p.multi_unit = MultiUnitConfig{3, {second, third}, std::nullopt};
  return p;
}

TEST(TradeExitParams, FirstUnitAndUnitsWithoutRulesKeepTheRunsSettings) {
  TradeExitParams p = split_base();
  // Unit 0 comes before the rules, while 3 and 7 lie past the two that exist. Strict mode changes
  // nothing for them, because there is no rule to be strict about.
  for (const uint64_t unit : {0, 3, 7}) {
    TradeExitParams want = p;
    want.multi_unit.reset();
    EXPECT_EQ(p.for_unit(unit, false), want) << unit;
    EXPECT_EQ(p.for_unit(unit, true), want) << unit;
  }
  // The shared stop replaces the run's 50 even for the first unit. It has to end up in stop_loss,
  // since the result no longer carries multi_unit.
  p.multi_unit->shared_stop_loss = 25;
  TradeExitParams want = p;
  want.multi_unit.reset();
  want.stop_loss = 25;
  EXPECT_EQ(p.for_unit(0, false), want);

  // Not split at all: a plain copy.
  TradeExitParams single = split_base();
  single.multi_unit.reset();
  EXPECT_EQ(single.for_unit(1, false), single);
}

TEST(TradeExitParams, InheritingUnitTakesItsRuleOverTheRunsSettings) {
  const TradeExitParams p = split_base();
  TradeExitParams want = p;
  want.multi_unit.reset();
  want.target_profit = 300;
  EXPECT_EQ(p.for_unit(1, false), want);

  want = p;
  want.multi_unit.reset();
  want.stop_loss = 70;
  want.session_exit_day = false;
  want.time_of_day_exit = "10:00";
  EXPECT_EQ(p.for_unit(2, false), want);
}

// With the strict flag a unit starts from default settings plus the tick, not from the run's
// settings. Only its own rule and the shared stop are then added.
TEST(TradeExitParams, StrictUnitLeavesWhatItsRuleDoesNotSetOff) {
  TradeExitParams p = split_base();
  TradeExitParams want;
  want.mintick = 5;
  want.target_profit = 300;
  EXPECT_EQ(p.for_unit(1, true), want);  // no stop, trailing, expiry or session exits

  want = TradeExitParams{};
  want.mintick = 5;
  want.stop_loss = 70;
  want.time_of_day_exit = "10:00";
  EXPECT_EQ(p.for_unit(2, true), want);

  p.multi_unit->shared_stop_loss = 25;
  want = TradeExitParams{};
  want.mintick = 5;
  want.target_profit = 300;
  want.stop_loss = 25;
  EXPECT_EQ(p.for_unit(1, true), want);
  // Unit 2's rule asks for 70, yet 25 is expected, so the shared stop is applied after the rule.
  want.stop_loss = 25;
  want.target_profit.reset();
  want.time_of_day_exit = "10:00";
  EXPECT_EQ(p.for_unit(2, true), want);  // the shared stop over the unit's own
}

TEST(ResolvedTradeExit, KeepsItsOwnCopies) {
  std::string reason = "target";
  std::string kind = "target_intrabar";
  const ResolvedTradeExit exit(30100, true, reason, 7, std::string("2024-11-05 10:03"), false,
                               kind);
  // Overwriting the source strings after construction would change what the exit reports if it
  // only referred to them.
  reason.assign("changed");
  kind.assign("changed");
  EXPECT_EQ(exit.exit_reason, "target");
  EXPECT_EQ(exit.exit_fill_kind, "target_intrabar");
  EXPECT_EQ(exit.exit_datetime, "2024-11-05 10:03");
  EXPECT_EQ(exit.exit_price, 30100);
  EXPECT_EQ(exit.exit_bar_index, 7u);
  EXPECT_TRUE(exit.target_reached);
  EXPECT_FALSE(exit.exit_on_open);
}

}  // namespace
