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

/// A session exit with its texts read: what the exit walks read per trade.
struct SessionExitRule {
  bool day = false;
  bool night = false;
  bool conditional = false;
  JudgeTiming timing = JudgeTiming::SessionEnd;
  /// None for a condition text of no kind: such a condition never holds.
  std::optional<ConditionType> condition{};
  double value1 = 0.0;
  double value2 = 0.0;
  SessionExitExecution execution = SessionExitExecution::SessionEnd;

  bool any() const { return day || night; }
  friend bool operator==(const SessionExitRule&, const SessionExitRule&) = default;
};

/// A session exit as the request (or a unit rule) gives it, its choices as
/// texts. Views only: the texts outlive the record's use.
struct SessionExitTexts {
  bool day = false;
  bool night = false;
  bool conditional = false;
  std::string_view timing{};
  std::string_view condition{};
  double value1 = 0.0;
  double value2 = 0.0;
  std::string_view execution{};
};

/// The rule of the session-exit texts, each read as judge_timing_of(),
/// condition_type_of() and session_exit_execution_of() read it.
constexpr SessionExitRule session_exit_rule_of(const SessionExitTexts& texts) {
  SessionExitRule r;
  r.day = texts.day;
  r.night = texts.night;
  r.conditional = texts.conditional;
  r.timing = judge_timing_of(texts.timing);
  r.condition = condition_type_of(texts.condition);
  r.value1 = texts.value1;
  r.value2 = texts.value2;
  r.execution = session_exit_execution_of(texts.execution);
  return r;
}

/// Whether the rule's condition holds for a gain of `gain`; the
/// unconditional exit is not asked.
constexpr bool session_exit_condition_holds(const SessionExitRule& rule, double gain) {
  return session_exit_condition_holds(rule.condition, gain, rule.value1, rule.value2);
}

/// What a session exit does at one session end of an open position.
enum class SessionEndVerdict : uint8_t {
  /// The rule does not exit at ends of this kind (day or night).
  Off,
  /// Conditional, judged one bar before, and no bar before the end lies
  /// inside the position: nothing can be judged.
  Unjudged,
  /// Conditional, and the condition fails.
  Held,
  /// The exit is due at this end; where it fills is the walk's to say.
  Due,
};

/// The one decision whether a session exit is due at a session end of kind
/// `is_day` (day or night) for a position of `is_long` entered at
/// `entry_price`. The judged price is `end_price`, or with "1bar_before" the
/// close of the bar before, `close_before` (none: no such bar inside the
/// position); neither is read for an unconditional exit.
constexpr SessionEndVerdict session_end_verdict(const SessionExitRule& rule, bool is_day,
                                                bool is_long, double entry_price, double end_price,
                                                std::optional<double> close_before) {
  if (!(is_day ? rule.day : rule.night)) return SessionEndVerdict::Off;
  if (!rule.conditional) return SessionEndVerdict::Due;
  double judged = end_price;
  if (rule.timing == JudgeTiming::OneBarBefore) {
    if (!close_before) return SessionEndVerdict::Unjudged;
    judged = *close_before;
  }
  const double gain = is_long ? judged - entry_price : entry_price - judged;
  return session_exit_condition_holds(rule, gain) ? SessionEndVerdict::Due
                                                  : SessionEndVerdict::Held;
}

}  // namespace zu225_vavivavu::models::backtest
