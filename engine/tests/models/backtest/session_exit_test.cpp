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

}  // namespace
}  // namespace zu225_vavivavu::models::backtest
