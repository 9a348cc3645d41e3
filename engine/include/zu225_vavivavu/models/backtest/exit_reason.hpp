#pragma once
// Why a trade or a unit ended. The trade builders decide by the enumeration
// and write its text once, into the trade record (`exit_reason`), whose
// texts stored results and callers read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu225_vavivavu::models::backtest {

enum class ExitReason : uint8_t {
  StopLoss,
  SignalBarStop,
  Target,
  Trailing,
  TimeOfDay,
  TimeExpire,
  HlbandReverse,
  ReverseSignal,
  SessionEndDay,
  SessionEndNight,
  NextOpenDay,
  NextOpenNight,
  DataEnd,
  /// The reverse signal stands on the entry bar: the single-position
  /// builder passes over it.
  EntryBarReverseSkip,
};

namespace detail {
inline constexpr std::array<std::string_view, 14> kExitReasonTexts = {
    "stop_loss",     "signal_bar_stop", "target",         "trailing",        "time_of_day",
    "time_expire",   "hlband_reverse",  "reverse_signal", "session_end_day", "session_end_night",
    "next_open_day", "next_open_night", "data_end",       "q4_3_skip",
};
}  // namespace detail

/// The record's text of a reason; static.
constexpr std::string_view text_of(ExitReason reason) {
  return detail::kExitReasonTexts[static_cast<size_t>(reason)];
}

/// The reason a record's text names; none for a text that names no reason.
constexpr std::optional<ExitReason> exit_reason_of(std::string_view text) {
  for (size_t i = 0; i < detail::kExitReasonTexts.size(); ++i) {
    if (detail::kExitReasonTexts[i] == text) return static_cast<ExitReason>(i);
  }
  return std::nullopt;
}

/// The session-end exit of a day or a night session, filled at its end or at
/// the next session's open.
constexpr ExitReason session_end_reason(bool is_day) {
  return is_day ? ExitReason::SessionEndDay : ExitReason::SessionEndNight;
}
constexpr ExitReason next_open_reason(bool is_day) {
  return is_day ? ExitReason::NextOpenDay : ExitReason::NextOpenNight;
}

}  // namespace zu225_vavivavu::models::backtest
