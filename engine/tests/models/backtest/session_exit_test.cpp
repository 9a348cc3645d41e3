/*
 * Checks how the settings of a session exit are read from texts, how the condition compares a
 * gain, and how both lead to one verdict at a session's end. The texts are read once into a rule,
 * and the condition and the verdict then work on that rule alone. Unknown texts fall back to a
 * default for timing and execution, but leave the condition without a kind, and such a condition
 * never holds.
 */
#include "zu225_vavivavu/models/backtest/session_exit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace zu225_vavivavu::models::backtest {
namespace {

// Case and trailing spaces count, so near misses are treated as unknown. Only the condition reader
// returns nothing for an unknown text, so that a misspelt word cannot turn into some comparison.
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
  // The columns are kind, gain, value1, value2 and the expected answer. The bounds of a reversed
  // range are not swapped: with 100 and -100 a gain of 0 is already below the first bound and
  // fails.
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
  // The fields in order are day, night, conditional, timing, condition, value1, value2 and
  // execution.
  const SessionExitRule rule = session_exit_rule_of(
      {false, true, true, "1bar_before", "range", -50, 200, "next_session_open"});
  EXPECT_FALSE(rule.day);
  EXPECT_TRUE(rule.night);
  EXPECT_TRUE(rule.conditional);
  // Night alone is enough for any() to be true.
  EXPECT_TRUE(rule.any());
  EXPECT_EQ(rule.timing, JudgeTiming::OneBarBefore);
  EXPECT_EQ(rule.condition, ConditionType::Range);
  EXPECT_EQ(rule.execution, SessionExitExecution::NextSessionOpen);
  // A gain of 200 sits on the upper bound and is inside; 200.5 is not.
  EXPECT_TRUE(session_exit_condition_holds(rule, 200));
  EXPECT_FALSE(session_exit_condition_holds(rule, 200.5));

  const SessionExitRule unread = session_exit_rule_of({false, false, true, "", "Above", 0, 0, ""});
  // The conditional flag does not count towards any(); with neither day nor night set the rule
  // applies to no session end.
  EXPECT_FALSE(unread.any());
  EXPECT_EQ(unread.timing, JudgeTiming::SessionEnd);
  EXPECT_EQ(unread.condition, std::nullopt);
  EXPECT_EQ(unread.execution, SessionExitExecution::SessionEnd);
  // "Above" with a capital is not a known kind, so even a huge gain does not satisfy it.
  EXPECT_FALSE(session_exit_condition_holds(unread, 1e9));
}

// One decision for every walk: the end's kind, then the condition on the
// judged price, the end's or the bar before's; no bar before, no judgement.
TEST(SessionExit, VerdictAtASessionEnd) {
  using V = SessionEndVerdict;
  // Without the conditional flag the price plays no part: the exit is due even at an end price of
  // 0.
  const SessionExitRule day_only = session_exit_rule_of({true, false, false, "", "", 0, 0, ""});
  const SessionExitRule above = session_exit_rule_of({true, true, true, "", "above", 100, 0, ""});
  const SessionExitRule before =
      session_exit_rule_of({false, true, true, "1bar_before", "above", 100, 0, ""});
  const SessionExitRule range = session_exit_rule_of({true, true, true, "", "range", -50, 50, ""});
  const SessionExitRule no_kind = session_exit_rule_of({true, true, true, "", "between", 0, 0, ""});
  // The gain is price minus 1000 for a long and 1000 minus price for a short. With "above" 100, a
  // long at 1100 is due and at 1099 is held, whatever the bar before closed at; a short is due at
  // 900. With "1bar_before" only the earlier close counts, so 1050 is held although the end price
  // is 2000. For the range of -50 to 50, a price of 950 is -50 for a long and 50 for a short, both
  // inside.
  struct Case {
    const SessionExitRule* rule;
    bool is_day;
    bool is_long;
    double end_price;
    std::optional<double> close_before;
    V verdict;
  };
  // Entered at 1000 in every case.
  const Case cases[] = {
      {&day_only, false, true, 1000, std::nullopt, V::Off},
      {&day_only, true, true, 0, std::nullopt, V::Due},
      {&above, true, true, 1100, std::nullopt, V::Due},
      {&above, true, true, 1099, 2000, V::Held},
      {&above, false, false, 900, std::nullopt, V::Due},
      {&above, false, false, 901, std::nullopt, V::Held},
      {&before, true, true, 2000, 2000, V::Off},
      {&before, false, true, 2000, std::nullopt, V::Unjudged},
      {&before, false, true, 2000, 1050, V::Held},
      {&before, false, true, 0, 1100, V::Due},
      {&before, false, false, 2000, 900, V::Due},
      {&range, true, true, 950, std::nullopt, V::Due},
      {&range, true, false, 950, std::nullopt, V::Due},
      {&range, true, true, 1050.5, std::nullopt, V::Held},
      {&no_kind, true, true, 1000, std::nullopt, V::Held},
  };
  for (const Case& c : cases) {
    // The pointer difference prints the index of the failing row.
    EXPECT_EQ(session_end_verdict(*c.rule, c.is_day, c.is_long, 1000, c.end_price, c.close_before),
              c.verdict)
        << (&c - cases);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::models::backtest
