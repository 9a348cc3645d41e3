#pragma once
// A unit's active trailing stop judged on one bar.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::trailing_check {

/// "trailing" at the snapshot's stop price when the trailing stop is active
/// and the bar reaches it; never on the entry minute or parent, nor when
/// `suppress` is set.
std::optional<types::R2ExitEvent> check_trailing(types::R2Direction direction,
                                                 const types::ExitCheckerSnapshot& checker,
                                                 const models::market_data::OhlcBar& bar,
                                                 types::R2BarKind kind, bool suppress,
                                                 uint64_t unit_index, int64_t exit_datetime_i14);

}  // namespace zu225_vavivavu::r2::checks::trailing_check
