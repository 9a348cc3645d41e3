/*
 * Turns the shared high-low band into a long and a short trigger for the parent bar that is just
 * opening, after the bar that ended has been run through the same band.
 */
#include "zu225_vavivavu/r2/runtime_detector/hl_band_forming_entry_rt.hpp"

#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::hl_band_forming_entry_rt {

HlBandFormingEntryRtState::HlBandFormingEntryRtState(uint32_t band_length, double tick_size)
    : common(tick_size), band_(band_length, tick_size) {}

bool HlBandFormingEntryRtState::on_parent_boundary(
    uint64_t new_index, double new_open, const std::optional<HlBandCompletedParent>& completed) {
  last_signal.reset();
  if (completed) {
    // The finished bar must go in before current_band() is read below, or the new triggers would
    // lag one bar behind.
    last_signal =
        band_.on_parent_close(completed->index, completed->open, completed->high, completed->low);
  }
  common.begin_parent(new_index);
  long_trigger.reset();
  short_trigger.reset();
  band_high.reset();
  band_low.reset();
  armed_side.reset();
  const std::optional<std::pair<double, double>> band = band_.current_band();
  // Until the band is full, the triggers, levels and side stay empty and false is returned.
  if (!band) return false;
  const double tick = common.tick_size;
  const auto [high, low] = *band;
  band_high = high;
  band_low = low;
  armed_side = band_.seeks_short() ? types::R2Direction::Short : types::R2Direction::Long;
  // With high 100 and tick 5, an open of 98 gives 105; an open of 110 is already past the band and
  // gives 110.
  long_trigger = ir_rt::round_to_tick(new_open > high ? new_open : high + tick, tick);
  short_trigger = ir_rt::round_to_tick(new_open < low ? new_open : low - tick, tick);
  return true;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::hl_band_forming_entry_rt
