/*
 * Judges whether an entry may follow an exit under the same parent index. rescue_passes tries
 * three grounds in turn: equal prices, a target or stop exit resolved in the same minute, and a
 * signal-bar stop in the same minute.
 */
#include "zu225_vavivavu/r2/checks/same_parent_reentry_check.hpp"

#include "zu225_vavivavu/platform/packed_time.hpp"

#include <cmath>

namespace zu225_vavivavu::r2::checks::same_parent_reentry_check {

using types::R2Direction;

bool is_same_minute_resolved_reentry(const ReentryExitView& exit, const ReentryEntryView& entry) {
  if (exit.direction == entry.direction) return false;
  // Compares the full times, seconds included, unlike the signal_bar_stop case in rescue_passes,
  // which cuts both to the minute.
  if (exit.exit_datetime_i14 != entry.entry_datetime_i14) return false;
  if (exit.parent_index != entry.parent_index) return false;
  const bool target = exit.exit_reason == "target";
  if (!target && exit.exit_reason != "stop_loss") return false;
  if (entry.entry_fill_kind != "intrabar_break") return false;
  const double x = exit.exit_price;
  const double e = entry.entry_price;
  // The entry must lie at or beyond the exit in the direction price was moving. After a long's
  // target at 38350 the short must enter at 38350 or higher; after its stop at 38250, at 38250 or
  // lower.
  if (exit.direction == R2Direction::Long) return target ? e >= x : x >= e;
  return target ? x >= e : e >= x;
}

bool rescue_passes(const ReentryExitView& exit, const ReentryEntryView& entry) {
  const bool opposite = exit.direction != entry.direction;
  const bool same_parent = exit.parent_index == entry.parent_index;
  // Different doubles of 1 or more are at least this far apart, so for such prices the bound means
  // equality.
  if (opposite && same_parent &&
      std::fabs(exit.exit_price - entry.entry_price) < 2.220446049250313e-16) {
    return true;
  }
  if (is_same_minute_resolved_reentry(exit, entry)) return true;
  if (opposite && exit.exit_reason == "signal_bar_stop" && same_parent &&
      platform::packed_time::minute_of_i14(exit.exit_datetime_i14) ==
          platform::packed_time::minute_of_i14(entry.entry_datetime_i14)) {
    return exit.direction == R2Direction::Long ? exit.exit_price >= entry.entry_price
                                               : entry.entry_price >= exit.exit_price;
  }
  return false;
}

}  // namespace zu225_vavivavu::r2::checks::same_parent_reentry_check
