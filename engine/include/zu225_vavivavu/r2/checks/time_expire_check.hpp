#pragma once
// A unit's holding-time limit.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::time_expire_check {

/// "time_expire" at the bar's close once `bars_held` (at least 1) reaches
/// `limit`; a limit of 0 exits at every bar from the first.
std::optional<types::R2ExitEvent> check_time_expire(uint32_t bars_held,
                                                    std::optional<uint32_t> limit,
                                                    const models::market_data::OhlcBar& bar,
                                                    uint64_t unit_index,
                                                    int64_t exit_datetime_i14);

}  // namespace zu225_vavivavu::r2::checks::time_expire_check
