/*
 * Signals range breaks tick by tick while a parent bar is still forming. At each boundary the
 * finished parent goes through the inner IrRtState, then the range for the new parent is picked
 * and kept as two armed levels. on_tick() compares against those levels only, so the boundary call
 * has to come before the new parent's ticks.
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_forming_entry_rt.hpp"

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_forming_entry_rt {

namespace ct = platform::civil_time;
using forming_entry::FormingEntrySignal;
using types::R2Direction;

IrFormingEntryRtState::IrFormingEntryRtState(double tick_size, uint16_t timeframe,
                                             std::string_view start_text,
                                             std::string_view end_text)
    : common_(tick_size), ir_(tick_size, timeframe, start_text, end_text) {}

bool IrFormingEntryRtState::on_parent_boundary(uint64_t new_index, const DateTime& new_start,
                                               const std::optional<IrCompletedParent>& completed) {
  if (completed) {
    // Only for its effect on the day's range and the inner fired flags.
    (void)ir_.on_parent_close(completed->index, completed->start, completed->open,
                              completed->high, completed->low);
  }
  common_.begin_parent(new_index);

  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(new_start));
  const auto s = static_cast<uint32_t>(jst.hour * 60 + jst.minute);
  const uint32_t end = ir_.range_end_minute();
  std::optional<std::pair<double, double>> range;
  // A parent that starts at or runs past the window's end uses its own date's range; one before
  // the end of the night session uses the latest earlier range. With end 570 and timeframe 5, a
  // start of 570 qualifies, while 565 ends exactly at 570 and gets none.
  if (s >= end || s + ir_.timeframe() > end) {
    range = ir_.confirmed_ir_for(jst.date);
  } else if (s < ir_rt::night_session_end_minute(jst.date)) {
    range = ir_.confirmed_ir_before(jst.date);
  }
  armed_high_.reset();
  armed_low_.reset();
  if (range) {
    armed_high_ = range->first;
    armed_low_ = range->second;
  }
  return range.has_value();
}

FormingEntrySignals IrFormingEntryRtState::on_tick(double high, double low, double open,
                                                   int64_t tick_time) {
  FormingEntrySignals out;
  // Without a range at the last boundary, ticks give nothing.
  if (!armed_high_ || !armed_low_) return out;
  const platform::packed_time::Fields t = platform::packed_time::split_i14(tick_time);
  const int64_t m = t.hour * 60 + t.minute;
  const ct::Date d{static_cast<int32_t>(t.year), static_cast<uint32_t>(t.month),
                   static_cast<uint32_t>(t.day)};
  // Inside the window the range is still being made.
  if (ir_rt::night_session_end_minute(d) <= m && m <= ir_.range_end_minute()) return out;

  const double hi = *armed_high_;
  const double lo = *armed_low_;
  // Two flags guard each side: the one in common_ is set by a tick here, the one in ir_ only by a
  // closed parent.
  const bool go_long = high > hi && !common_.long_fired && !ir_.long_fired();
  const bool go_short = low < lo && !common_.short_fired && !ir_.short_fired();
  const double tick = common_.tick_size;
  if (go_long) {
    // Both sides were decided before any flag is set, so a tick beyond both levels gives two
    // signals, long first, each marked as simultaneous.
    common_.long_fired = true;
    out.push({forming_entry::long_fill(hi, open, high, tick), tick_time, common_.parent_index,
              R2Direction::Long, go_short});
  }
  if (go_short) {
    common_.short_fired = true;
    out.push({forming_entry::short_fill(lo, open, low, tick), tick_time, common_.parent_index,
              R2Direction::Short, go_long && go_short});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_forming_entry_rt
