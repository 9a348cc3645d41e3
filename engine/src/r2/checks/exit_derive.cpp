/*
 * Derives two facts about an exit from its reason text: whether it happened on the bar's open, and
 * which fill kind label it gets. Both are plain lookups without state.
 */
#include "zu225_vavivavu/r2/checks/exit_derive.hpp"

namespace zu225_vavivavu::r2::checks::exit_derive {

bool derive_exit_on_open(std::string_view reason, double exit_price, double bar_open) {
  if (reason == "next_open_day" || reason == "next_open_night" || reason == "time_of_day") {
    return true;
  }
  if (reason == "data_end" || reason == "time_expire" || reason == "immediate_stop" ||
      reason == "session_end_day" || reason == "session_end_night") {
    return false;
  }
  // Other reasons, such as target or stop_loss, can fill either way, so the price decides. The
  // comparison is exact: it holds when exit_price was copied from the open.
  return exit_price == bar_open;
}

std::optional<std::string_view> derive_exit_fill_kind(std::string_view reason, bool on_parent) {
  if (!on_parent) return std::nullopt;
  if (reason == "target" || reason == "stop_loss" || reason == "signal_bar_stop" ||
      reason == "hlband_reverse" || reason == "reverse_signal") {
    return "bar_level_exit";
  }
  if (reason == "trailing") return "trailing_bar_level";
  if (reason == "data_end" || reason == "time_expire") return "bar_close";
  if (reason == "time_of_day") return "time_of_day_open";
  if (reason == "next_open_day" || reason == "next_open_night") return "session_next_open";
  if (reason == "session_end_day" || reason == "session_end_night") return "session_close";
  if (reason == "immediate_stop") return "immediate_stop";
  // An unlisted reason gives no label, the same result as an exit that is not on_parent.
  return std::nullopt;
}

}  // namespace zu225_vavivavu::r2::checks::exit_derive
