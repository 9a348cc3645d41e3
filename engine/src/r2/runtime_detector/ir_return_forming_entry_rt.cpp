/*
 * Hands the range levels from one parent bar to the next for a watch that follows returns to them.
 * At a boundary the watch first takes in the finished parent, then gets the new parent's levels.
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_return_forming_entry_rt.hpp"

#include "zu225_vavivavu/engine/signal/ir_detector.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_return_forming_entry_rt {

namespace ct = platform::civil_time;

IrReturnFormingEntryRtState::IrReturnFormingEntryRtState(
    double tick_size, uint16_t timeframe, std::string_view start_text, std::string_view end_text,
    uint64_t confirm_bars, double offset, uint64_t reset_parent_index)
    : ir_(tick_size, timeframe, start_text, end_text),
      watch_(tick_size, confirm_bars, offset, reset_parent_index),
      timeframe_(timeframe) {}

void IrReturnFormingEntryRtState::on_parent_boundary(
    uint64_t new_index, const std::optional<IrReturnCompletedParent>& completed,
    std::span<const double> minute_closes) {
  // Without a finished parent the watch keeps the levels it already has.
  std::optional<double> upper = watch_.upper;
  std::optional<double> lower = watch_.lower;
  if (completed) {
    // This must come before begin_parent(), which passes in the next levels.
    watch_.on_completed(completed->index, completed->high, completed->low, completed->close,
                        minute_closes);
    const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(completed->start));
    const auto s = static_cast<uint16_t>(jst.hour * 60 + jst.minute);
    // The range is looked up for the finished bar's start and end, not the new bar's. A start at
    // 09:00 with timeframe 5 asks for minutes 540 to 545. Finding none clears both levels.
    const std::optional<engine::indicators::IrLevels> range =
        engine::signal::ir_detector::resolve_ir_for_bar(
            ct::format_date(jst.date), s, static_cast<uint16_t>(s + timeframe_),
            ir_.range_end_minute(), ir_.ir_by_date_as_string_map());
    upper.reset();
    lower.reset();
    if (range) {
      upper = range->ir_high;
      lower = range->ir_low;
    }
  }
  watch_.begin_parent(new_index, upper, lower);
}

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_return_forming_entry_rt
