#pragma once
// A unit's target and stop judged on one parent bar.

#include <cstdint>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::target_stop_check {

using models::market_data::OhlcBar;
using types::ExitCheckerSnapshot;
using types::R2BarKind;
using types::R2Direction;
using types::R2ExitEvent;

/// "target" at the level, or at the open when a Regular bar gaps past it;
/// never in the entry minute. `strict` is not read.
std::optional<R2ExitEvent> check_target(R2Direction direction, double entry_price,
                                        std::optional<double> target_distance,
                                        const OhlcBar& bar, R2BarKind kind, uint64_t unit_index,
                                        int64_t exit_datetime_i14, bool strict);

/// The snapshot's stop reason at the stop level (the snapshot's stop price,
/// else the distance from the entry), or at the open when a Regular bar
/// gaps past it; never in the entry minute. `strict` is not read.
std::optional<R2ExitEvent> check_stop(R2Direction direction, double entry_price,
                                      std::optional<double> stop_distance,
                                      const ExitCheckerSnapshot& checker, const OhlcBar& bar,
                                      R2BarKind kind, uint64_t unit_index,
                                      int64_t exit_datetime_i14, bool strict);

}  // namespace zu225_vavivavu::r2::checks::target_stop_check
