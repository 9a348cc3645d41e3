/*
 * Joins pb_, which finds peaks and bottoms, with watch_, which takes them as upper and lower
 * levels, at each parent boundary. A finished parent goes first to watch_, then to pb_, whose
 * newest points become the levels for the parent that begins.
 */
#include "zu225_vavivavu/r2/runtime_detector/pb_return_forming_entry_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pb_return_forming_entry_rt {

PbReturnFormingEntryRtState::PbReturnFormingEntryRtState(uint32_t length, uint64_t confirm_bars,
                                                         double offset, double tick_size,
                                                         uint64_t reset_parent_index)
    : pb_(length, tick_size), watch_(tick_size, confirm_bars, offset, reset_parent_index) {}

void PbReturnFormingEntryRtState::on_parent_boundary(
    uint64_t new_index, const std::optional<PbReturnCompletedParent>& completed,
    std::span<const double> minute_closes) {
  // With no completed parent, the new one starts with the levels already in force.
  std::optional<double> upper = watch_.upper;
  std::optional<double> lower = watch_.lower;
  if (completed) {
    watch_.on_completed(completed->index, completed->high, completed->low, completed->close,
                        minute_closes);
    // Only for the points it confirms.
    (void)pb_.on_parent_close(completed->index, completed->open, completed->high,
                              completed->low);
    // From here the levels come from pb_ alone; a side with no point yet is left empty.
    upper.reset();
    lower.reset();
    if (pb_.last_peak()) upper = pb_.last_peak()->value;
    if (pb_.last_bottom()) lower = pb_.last_bottom()->value;
  }
  watch_.begin_parent(new_index, upper, lower);
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pb_return_forming_entry_rt
