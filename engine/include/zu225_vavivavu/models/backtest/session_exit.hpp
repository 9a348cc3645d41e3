#pragma once
// The session exit's vocabulary, shared by the request's texts and the
// strategy document's enumerations, and the one rule that decides whether a
// conditional session exit is taken.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zu225_vavivavu::models::backtest {

/// When the condition is judged: on the session's end, or on the close of
/// the bar before the one that holds it.
enum class JudgeTiming : uint8_t { SessionEnd, OneBarBefore };
/// What the judged gain must satisfy.
enum class ConditionType : uint8_t { Above, Below, Range };
/// Where the exit fills: at the session's end, or at the next session's open.
enum class SessionExitExecution : uint8_t { SessionEnd, NextSessionOpen };

/// "1bar_before" judges one bar before; every other text (none counts as
/// empty) at the session's end.
constexpr JudgeTiming judge_timing_of(std::string_view text) {
  return text == "1bar_before" ? JudgeTiming::OneBarBefore : JudgeTiming::SessionEnd;
}

/// "above", "below" or "range"; none for any other text, and a condition of
/// no kind never holds.
constexpr std::optional<ConditionType> condition_type_of(std::string_view text) {
  if (text == "above") return ConditionType::Above;
  if (text == "below") return ConditionType::Below;
  if (text == "range") return ConditionType::Range;
  return std::nullopt;
}

/// "next_session_open" fills at the next session's open; every other text at
/// the session's end.
constexpr SessionExitExecution session_exit_execution_of(std::string_view text) {
  return text == "next_session_open" ? SessionExitExecution::NextSessionOpen
                                     : SessionExitExecution::SessionEnd;
}

/// Whether a conditional session exit is taken for a position whose gain is
/// `gain` (price units, positive in the position's favour): at least `value1`
/// (Above), at most `value1` (Below), from `value1` to `value2` with both
/// ends included (Range).
constexpr bool session_exit_condition_holds(ConditionType type, double gain, double value1,
                                            double value2) {
  switch (type) {
    case ConditionType::Above:
      return gain >= value1;
    case ConditionType::Below:
      return gain <= value1;
    case ConditionType::Range:
      return value1 <= gain && gain <= value2;
  }
  return false;
}

constexpr bool session_exit_condition_holds(std::optional<ConditionType> type, double gain,
                                            double value1, double value2) {
  return type && session_exit_condition_holds(*type, gain, value1, value2);
}

}  // namespace zu225_vavivavu::models::backtest
