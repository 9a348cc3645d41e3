/*
 * Closes a position at the bar's close once it has been held for a given number of bars; without a
 * limit or a readable close there is no exit.
 */
#include "zu225_vavivavu/r2/checks/time_expire_check.hpp"

namespace zu225_vavivavu::r2::checks::time_expire_check {

std::optional<types::R2ExitEvent> check_time_expire(uint32_t bars_held,
                                                    std::optional<uint32_t> limit,
                                                    const models::market_data::OhlcBar& bar,
                                                    uint64_t unit_index,
                                                    int64_t exit_datetime_i14) {
  // With a limit of 5, bars_held of 4 passes and 5 exits. The zero test keeps a limit of 0 from
  // firing before the first bar is counted.
  if (!limit || bars_held == 0 || bars_held < *limit) return std::nullopt;
  const auto close = platform::decimal::to_double(bar.close);
  if (!close) return std::nullopt;
  types::R2ExitEvent e;
  e.exit_reason = "time_expire";
  e.unit_index = unit_index;
  e.intent_exit_price = *close;
  e.intent_exit_datetime_i14 = exit_datetime_i14;
  return e;
}

}  // namespace zu225_vavivavu::r2::checks::time_expire_check
