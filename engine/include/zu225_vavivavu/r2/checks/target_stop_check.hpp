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

/// The unit judged and the bar it is judged on.
struct UnitOnBar {
  R2Direction direction = R2Direction::Long;
  double entry_price = 0;
  R2BarKind kind = R2BarKind::Regular;
  uint64_t unit_index = 0;
  /// The time an exit found on the bar carries.
  int64_t exit_datetime_i14 = 0;
};

/// "target" at the level, or at the open when a Regular bar gaps past it;
/// never in the entry minute. `strict` is not read.
std::optional<R2ExitEvent> check_target(const UnitOnBar& unit,
                                        std::optional<double> target_distance, const OhlcBar& bar,
                                        bool strict);

/// The snapshot's stop reason at the stop level (the snapshot's stop price,
/// else the distance from the entry), or at the open when a Regular bar
/// gaps past it; never in the entry minute. `strict` is not read.
std::optional<R2ExitEvent> check_stop(const UnitOnBar& unit, std::optional<double> stop_distance,
                                      const ExitCheckerSnapshot& checker, const OhlcBar& bar,
                                      bool strict);

}  // namespace zu225_vavivavu::r2::checks::target_stop_check
