/*
 * Decides whether a bar reaches a reverse level and, if so, builds the exit event for it. Only
 * regular bars count, and a bar with an unreadable open, high or low gives no exit.
 */
#include "zu225_vavivavu/r2/checks/reverse_check.hpp"

namespace zu225_vavivavu::r2::checks::reverse_check {

using types::R2BarKind;
using types::R2Direction;
using types::R2ExitEvent;

std::optional<R2ExitEvent> check_reverse(R2Direction direction, bool has_reverse, double level,
                                         const models::market_data::OhlcBar& bar, R2BarKind kind,
                                         uint64_t unit_index, int64_t exit_datetime_i14) {
  if (kind != R2BarKind::Regular || !has_reverse) return std::nullopt;
  const auto o = platform::decimal::to_double(bar.open);
  const auto h = platform::decimal::to_double(bar.high);
  const auto l = platform::decimal::to_double(bar.low);
  if (!o || !h || !l) return std::nullopt;
  const bool is_long = direction == R2Direction::Long;
  R2ExitEvent e;
  e.exit_reason = "reverse_signal";
  e.unit_index = unit_index;
  e.intent_exit_datetime_i14 = exit_datetime_i14;
  // A long exits downwards, a short upwards. The open is tested first: for a long with level
  // 38200, an open of 38180 exits at 38180, while an open of 38220 with a low of 38190 exits at
  // 38200.
  if (is_long ? *o <= level : *o >= level) {
    e.intent_exit_price = *o;
    e.exit_on_open = true;
    return e;
  }
  if (is_long ? *l <= level : *h >= level) {
    e.intent_exit_price = level;
    return e;
  }
  return std::nullopt;
}

}  // namespace zu225_vavivavu::r2::checks::reverse_check
