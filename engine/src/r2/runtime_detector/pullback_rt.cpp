/*
 * Runs one pullback detector over closed parent bars, with its upper and lower levels supplied by
 * one of three bases held in a variant: a high-low ring, an opening range or the last peak and
 * bottom. At each parent close the levels are read first, the detector is run on the bar, and only
 * then is the base updated with that same bar. A bar is therefore measured against levels fixed
 * before it closed. The opening-range base must also be fed minute bars between parent closes.
 */
#include "zu225_vavivavu/r2/runtime_detector/pullback_rt.hpp"

#include "zu225_vavivavu/engine/signal/ir_detector.hpp"

namespace zu225_vavivavu::r2::runtime_detector::pullback_rt {

namespace ct = platform::civil_time;
namespace pd = engine::signal::pullback_detector;
using types::R2Direction;

namespace {

// Gathers the settings common to the three bases. They differ in moved_level, which tells the
// detector what to do when a level changes while it is watching.
pd::PullbackRtDetector make_detector(uint64_t confirm_bars, double offset, double tick_size,
                                     uint64_t reset_parent_index,
                                     pd::MovedLevel moved_level) {
  pd::PullbackRtDetector d;
  d.confirm_bars = confirm_bars;
  d.offset = offset;
  d.tick_size = tick_size;
  d.reset_bar_index = reset_parent_index;
  d.moved_level = moved_level;
  return d;
}

}  // namespace

PullbackRtState PullbackRtState::new_hl_band(uint32_t band_length, uint64_t confirm_bars,
                                             double offset, double tick_size,
                                             uint64_t reset_parent_index) {
  hl_band_rt::HighLowRing ring;
  // A length of zero is raised to one, so the ring has room for at least one bar.
  ring.length = band_length == 0 ? 1 : band_length;
  // The band moves on the very parent that breaks it: the watch waits for
  // the band as it stood at the break, as the backtest's does.
  return PullbackRtState(make_detector(confirm_bars, offset, tick_size, reset_parent_index,
                                       pd::MovedLevel::Kept),
                         std::move(ring), 0);
}

// The timeframe is used twice: the range state takes it, and this object keeps it to work out each
// parent's end minute.
PullbackRtState PullbackRtState::new_ir(uint64_t confirm_bars, double offset, double tick_size,
                                        uint16_t timeframe, std::string_view start_text,
                                        std::string_view end_text, uint64_t reset_parent_index) {
  return PullbackRtState(make_detector(confirm_bars, offset, tick_size, reset_parent_index,
                                       pd::MovedLevel::Resets),
                         IrBase{ir_rt::IrRtState(tick_size, timeframe, start_text, end_text)},
                         timeframe);
}

PullbackRtState PullbackRtState::new_pb(uint32_t length, uint64_t confirm_bars, double offset,
                                        double tick_size, uint64_t reset_parent_index) {
  return PullbackRtState(make_detector(confirm_bars, offset, tick_size, reset_parent_index,
                                       pd::MovedLevel::Resets),
                         pb_rt::PbRtState(length, tick_size), 0);
}

void PullbackRtState::on_1m_bar(const models::market_data::OhlcBar& bar) {
  if (IrBase* ir = std::get_if<IrBase>(&base_)) ir->ir.on_1m_bar(bar);
}

// Returns zero, one or two signals for the parent. Parents must come in order, each once, because
// every call advances both the detector and the base.
std::vector<types::RuntimeSignal> PullbackRtState::on_parent_close(
    uint64_t parent_index, double open, double high, double low, double close,
    const ct::DateTime& parent_start, std::optional<std::span<const double>> minute_closes) {
  IrBase* ir = std::get_if<IrBase>(&base_);
  if (ir != nullptr) ir->ir.fixate_running_if_parent_includes_ir_end(parent_start);

  std::optional<double> upper;
  std::optional<double> lower;
  std::optional<pd::InnerCloseWindow> inner;
  if (const auto* ring = std::get_if<hl_band_rt::HighLowRing>(&base_)) {
    // Until the ring holds its full length both levels stay empty, so a band of 20 gives the
    // detector no levels for its first 20 parents.
    if (ring->full()) {
      upper = ring->highest();
      lower = ring->lowest();
    }
  } else {
    if (ir != nullptr) {
      // These were stored at the end of the previous call, so they are the levels resolved for the
      // parent before this one.
      upper = ir->upper;
      lower = ir->lower;
    } else {
      const pb_rt::PbRtState& pb = std::get<pb_rt::PbRtState>(base_);
      // Peak and bottom are taken separately: one level may be set while the other is still
      // missing.
      if (pb.last_peak()) upper = pb.last_peak()->value;
      if (pb.last_bottom()) lower = pb.last_bottom()->value;
    }
    // The window covers all the minute closes handed in. The ring base has no such window, even if
    // closes are passed.
    if (minute_closes) inner = pd::InnerCloseWindow{*minute_closes, 0, minute_closes->size()};
  }

  const pd::PullbackBarResult r =
      detector_.on_confirmed_bar({parent_index, high, low, open, close}, upper, lower, inner);

  if (auto* ring = std::get_if<hl_band_rt::HighLowRing>(&base_)) {
    // Pushed after the detector has run. Pushed earlier, the bar's own high would be part of the
    // band, and it could never exceed it.
    ring->push(high, low);
  } else if (ir != nullptr) {
    const ct::DateTime jst =
        ct::jst_from_unix_seconds(ct::to_unix_seconds(parent_start));
    // Minutes since midnight, Japan time: 08:45 gives 525, and a 5-minute parent ends at 530. The
    // end is not wrapped at midnight, so 23:58 gives 1438 and 1443.
    const auto s = static_cast<uint16_t>(jst.hour * 60 + jst.minute);
    const auto levels = engine::signal::ir_detector::resolve_ir_for_bar(
        ct::format_date(jst.date), s, static_cast<uint16_t>(s + timeframe_),
        ir->ir.range_end_minute(), ir->ir.ir_by_date_as_string_map());
    // When no range applies to this parent the levels are cleared, so the next parent is not
    // measured against old ones.
    ir->upper = levels ? std::optional<double>(levels->ir_high) : std::nullopt;
    ir->lower = levels ? std::optional<double>(levels->ir_low) : std::nullopt;
  } else {
    // Called to move the last peak and bottom forward; what it returns is not used.
    std::get<pb_rt::PbRtState>(base_).on_parent_close(parent_index, open, high, low);
  }

  std::vector<types::RuntimeSignal> out;
  auto add = [&](R2Direction d, double price) {
    types::RuntimeSignal s;
    s.bar_index = parent_index;
    s.break_price = price;
    s.bar_high = high;
    s.bar_low = low;
    s.aux_price = price;
    s.direction = d;
    out.push_back(s);
  };
  // Both sides can trigger on one bar, and the short signal then comes first. The order matters,
  // as signals are later numbered in the order of this list.
  if (r.short_trigger) add(R2Direction::Short, *r.short_trigger);
  if (r.long_trigger) add(R2Direction::Long, *r.long_trigger);
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::pullback_rt
