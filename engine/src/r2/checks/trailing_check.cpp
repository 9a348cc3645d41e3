/*
 * Exits a position when a regular bar reaches its active trailing stop. The stop is read from the
 * checker snapshot and never moved here.
 */
#include "zu225_vavivavu/r2/checks/trailing_check.hpp"

namespace zu225_vavivavu::r2::checks::trailing_check {

using types::R2BarKind;
using types::R2Direction;
using types::R2ExitEvent;

std::optional<R2ExitEvent> check_trailing(R2Direction direction,
                                          const types::ExitCheckerSnapshot& checker,
                                          const models::market_data::OhlcBar& bar, R2BarKind kind,
                                          bool suppress, uint64_t unit_index,
                                          int64_t exit_datetime_i14) {
  if (suppress || kind != R2BarKind::Regular || !checker.trailing_active || !checker.stop_price) {
    return std::nullopt;
  }
  const double stop = *checker.stop_price;
  const bool is_long = direction == R2Direction::Long;
  // Only the extreme on the losing side matters, the low for a long and the high for a short, and
  // touching the stop is enough. The open is not consulted, so a bar that gaps through a stop at
  // 38250 still exits at 38250.
  const auto extreme = platform::decimal::to_double(is_long ? bar.low : bar.high);
  if (!extreme || !(is_long ? *extreme <= stop : *extreme >= stop)) return std::nullopt;
  R2ExitEvent e;
  e.exit_reason = "trailing";
  e.unit_index = unit_index;
  e.intent_exit_price = stop;
  e.intent_exit_datetime_i14 = exit_datetime_i14;
  return e;
}

}  // namespace zu225_vavivavu::r2::checks::trailing_check
