#include "zu225_vavivavu/models/backtest/session_exit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace zu225_vavivavu::models::backtest {
namespace {

TEST(SessionExit, TextsReadExactlyAndOtherTextsTakeTheEndOfTheSession) {
  EXPECT_EQ(judge_timing_of("1bar_before"), JudgeTiming::OneBarBefore);
  for (const std::string_view other : {"session_end", "", "1Bar_before", "1bar_before "}) {
    EXPECT_EQ(judge_timing_of(other), JudgeTiming::SessionEnd) << other;
  }
  EXPECT_EQ(session_exit_execution_of("next_session_open"), SessionExitExecution::NextSessionOpen);
  for (const std::string_view other : {"session_end", "", "Next_session_open"}) {
    EXPECT_EQ(session_exit_execution_of(other), SessionExitExecution::SessionEnd) << other;
  }
  EXPECT_EQ(condition_type_of("above"), ConditionType::Above);
  EXPECT_EQ(condition_type_of("below"), ConditionType::Below);
  EXPECT_EQ(condition_type_of("range"), ConditionType::Range);
  for (const std::string_view other : {"", "Above", "between", "range "}) {
    EXPECT_EQ(condition_type_of(other), std::nullopt) << other;
  }
}

TEST(SessionExit, ConditionHoldsOnItsBoundsAndAConditionOfNoKindNever) {
  struct Case {
    std::optional<ConditionType> type;
    double gain, value1, value2;
    bool holds;
  };
  const std::vector<Case> cases = {
      {ConditionType::Above, 100, 100, 0, true},
      {ConditionType::Above, 99.5, 100, 0, false},
      {ConditionType::Above, -50, -100, 0, true},
      {ConditionType::Below, 100, 100, 0, true},
      {ConditionType::Below, 100.5, 100, 0, false},
      // Both ends of a range are inside; value2 is read only by the range.
      {ConditionType::Range, -100, -100, 100, true},
      {ConditionType::Range, 100, -100, 100, true},
      {ConditionType::Range, 100.5, -100, 100, false},
      {ConditionType::Range, 0, 100, -100, false},
      {ConditionType::Below, -1e9, 0, -1e9 - 1, true},
      {std::nullopt, 0, -1e9, 1e9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_exit_condition_holds(c.type, c.gain, c.value1, c.value2), c.holds)
        << (c.type ? static_cast<int>(*c.type) : -1) << " " << c.gain << " " << c.value1 << " "
        << c.value2;
  }
}

// The rule reads each text as its reader does, and its condition is the one
// rule above.
TEST(SessionExit, RuleOfTextsReadsEachTextOnce) {
  const SessionExitRule rule = session_exit_rule_of(false, true, true, "1bar_before", "range", -50,
                                                    200, "next_session_open");
  EXPECT_FALSE(rule.day);
  EXPECT_TRUE(rule.night);
  EXPECT_TRUE(rule.conditional);
  EXPECT_TRUE(rule.any());
  EXPECT_EQ(rule.timing, JudgeTiming::OneBarBefore);
  EXPECT_EQ(rule.condition, ConditionType::Range);
  EXPECT_EQ(rule.execution, SessionExitExecution::NextSessionOpen);
  EXPECT_TRUE(session_exit_condition_holds(rule, 200));
  EXPECT_FALSE(session_exit_condition_holds(rule, 200.5));

  const SessionExitRule unread = session_exit_rule_of(false, false, true, "", "Above", 0, 0, "");
  EXPECT_FALSE(unread.any());
  EXPECT_EQ(unread.timing, JudgeTiming::SessionEnd);
  EXPECT_EQ(unread.condition, std::nullopt);
  EXPECT_EQ(unread.execution, SessionExitExecution::SessionEnd);
  EXPECT_FALSE(session_exit_condition_holds(unread, 1e9));
}

}  // namespace
}  // namespace zu225_vavivavu::models::backtest
