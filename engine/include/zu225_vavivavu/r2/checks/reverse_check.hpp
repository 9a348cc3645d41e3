#pragma once
// A unit's exit on a reverse signal judged on one bar.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::reverse_check {

/// "reverse_signal" at `level`, or at the open when the bar gaps past it;
/// never on the entry minute or parent, nor without a reverse signal.
std::optional<types::R2ExitEvent> check_reverse(types::R2Direction direction, bool has_reverse,
                                                double level,
                                                const models::market_data::OhlcBar& bar,
                                                types::R2BarKind kind, uint64_t unit_index,
                                                int64_t exit_datetime_i14);

}  // namespace zu225_vavivavu::r2::checks::reverse_check
