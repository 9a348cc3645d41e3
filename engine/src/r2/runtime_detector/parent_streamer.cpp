/*
 * Feeds 1-minute bars to a builder and hands out the parent bars it confirms, in order and one at
 * a time. The builder keeps confirmed bars as parallel columns, and emitted_count_ marks the next
 * row to hand out. A minute close and a flush end in the same emit step, so neither repeats a row
 * the other has returned.
 */
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::runtime_detector::parent_streamer {

namespace ct = platform::civil_time;

int64_t dt_utc_to_dt_i14_jst(const ct::DateTime& utc) {
  return platform::packed_time::utc_to_jst_datetime_i14(utc);
}

std::optional<ConfirmedParentOutput> ParentBarStreamer::on_1m_close(
    const models::market_data::OhlcBar& bar) {
  builder_.push_1m(bar, static_cast<size_t>(fed_count_));
  ++fed_count_;
  return emit_if_new();
}

ConfirmedParentOutput ParentBarStreamer::record(uint64_t i) const {
  const engine::parent_bar::ConfirmedBars& c = builder_.confirmed;
  ConfirmedParentOutput out;
  out.parent_index = i;
  out.open = c.open[i];
  out.high = c.high[i];
  out.low = c.low[i];
  out.close = c.close[i];
  out.volume = c.volume[i];
  out.start_datetime_i14 = dt_utc_to_dt_i14_jst(c.start_time[i]);
  out.first_1m_index = c.first_index[i];
  out.last_1m_index = c.last_index[i];
  out.timeframe = timeframe_;
  out.start_time = c.start_time[i];
  return out;
}

std::optional<ConfirmedParentOutput> ParentBarStreamer::emit_if_new() {
  // At most one row leaves per call; further confirmed rows wait for later calls.
  if (emitted_count_ >= builder_.confirmed.size()) return std::nullopt;
  return record(emitted_count_++);
}

std::optional<ConfirmedParentOutput> ParentBarStreamer::last_confirmed_parent_output() const {
  if (emitted_count_ == 0) return std::nullopt;
  // Repeats the last row handed out, which may be older than the newest confirmed one.
  return record(emitted_count_ - 1);
}

std::optional<ConfirmedParentOutput> ParentBarStreamer::flush() {
  builder_.finalize();
  return emit_if_new();
}

}  // namespace zu225_vavivavu::r2::runtime_detector::parent_streamer
