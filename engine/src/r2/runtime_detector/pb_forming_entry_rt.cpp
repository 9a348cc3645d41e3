/*
 * Turns a tick's high and low into entry signals when they pass the stored peak or bottom, each
 * side firing once until its flag in common is cleared.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_forming_entry_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_forming_entry_rt {

using types::R2Direction;

FormingEntrySignals PbFormingEntryRtState::on_tick(double high, double low, double open,
                                                   int64_t tick_time) {
  FormingEntrySignals out;
  // Both levels must be known, even to fire one side.
  if (!armed || !peak || !bottom) return out;
  const bool go_long = high > *peak && !common.long_fired;
  const bool go_short = low < *bottom && !common.short_fired;
  // Worked out before either flag is set, so both signals of such a tick carry the same mark.
  const bool both = go_long && go_short;
  const double tick = common.tick_size;
  if (go_long) {
    common.long_fired = true;
    out.push({forming_entry::long_fill(*peak, open, high, tick), tick_time, common.parent_index,
              R2Direction::Long, both});
  }
  if (go_short) {
    common.short_fired = true;
    out.push({forming_entry::short_fill(*bottom, open, low, tick), tick_time,
              common.parent_index, R2Direction::Short, both});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_forming_entry_rt
