#pragma once
// Whether an opposite-direction entry may follow an exit within the same
// parent bar.

#include <cstdint>
#include <optional>
#include <string>

#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::same_parent_reentry_check {

/// The last exit of a position.
struct ReentryExitView {
  std::string exit_reason;
  double exit_price = 0.0;
  int64_t exit_datetime_i14 = 0;
  uint64_t parent_index = 0;
  /// The side of the exited position.
  types::R2Direction direction = types::R2Direction::Long;
};

/// A planned entry.
struct ReentryEntryView {
  double entry_price = 0.0;
  int64_t entry_datetime_i14 = 0;
  uint64_t parent_index = 0;
  std::optional<std::string> entry_fill_kind{};
  types::R2Direction direction = types::R2Direction::Long;
};

/// An opposite entry at the same time and parent as a "stop_loss" or
/// "target" exit, filled by an intrabar break on the re-entry side of the
/// exit price. A comparison with NaN is false.
bool is_same_minute_resolved_reentry(const ReentryExitView& exit, const ReentryEntryView& entry);

/// The entry passes when its price equals the exit price (within machine
/// epsilon) in the same parent, when it is a same-minute resolved re-entry,
/// or when it follows a "signal_bar_stop" exit in the same parent and minute
/// on the re-entry side.
bool rescue_passes(const ReentryExitView& exit, const ReentryEntryView& entry);

}  // namespace zu225_vavivavu::r2::checks::same_parent_reentry_check
