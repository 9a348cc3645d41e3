/*
 * Turns a stream of 1-second bars into closed minutes and parent bars, and hands each closed
 * minute to the runner. A second first goes to the bar builder; once that confirms a minute, the
 * minute is stored, fed to the parent streamer and passed on with the minutes of its parent.
 * Minute bars are kept for the driver's lifetime and addressed by index, while the per-second data
 * is pruned as parents are confirmed. At the end of the data `flush` closes what is still forming.
 */
#include "zu225_vavivavu/r2/realtime_driver.hpp"

#include <span>
#include <utility>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::realtime_driver {

using models::market_data::OhlcBar;

std::string display_text(const RealtimeDriverError& e) {
  if (const auto* b = std::get_if<error::BarBuild>(&e)) {
    return "realtime_driver bar build error: " + bar_builder_1s::display_text(b->inner);
  }
  return "realtime_driver r2 runtime error: " +
         errors::debug_text(std::get<error::R2Runtime>(e).inner);
}

std::string debug_text(const RealtimeDriverError& e) {
  if (const auto* b = std::get_if<error::BarBuild>(&e)) {
    return "BarBuild(" + bar_builder_1s::debug_text(b->inner) + ")";
  }
  return "R2Runtime(" + errors::debug_text(std::get<error::R2Runtime>(e).inner) + ")";
}

RealtimeDriver::RealtimeDriver(uint32_t timeframe, runner::R2Runner runner)
    : runner_(std::move(runner)), streamer_(timeframe), timeframe_(timeframe) {}

// Drops the seconds of minutes before the last confirmed parent. If that parent began at 09:00,
// keys below 09:00 go and 09:00 itself stays, since `lower_bound` stops at it. Nothing is dropped
// until a first parent is confirmed.
void RealtimeDriver::prune_seconds() {
  const std::optional<ConfirmedParentOutput> last = streamer_.last_confirmed_parent_output();
  if (!last || last->first_1m_index >= bars_1m_.size()) return;
  const int64_t keep_from =
      platform::packed_time::utc_to_jst_datetime_i12(bars_1m_[last->first_1m_index].datetime);
  seconds_by_minute_.erase(seconds_by_minute_.begin(), seconds_by_minute_.lower_bound(keep_from));
}

std::expected<DriverStep, RealtimeDriverError> RealtimeDriver::process_minute_confirmed(
    MinuteConfirmed minute) {
  bars_1m_.push_back(minute.bar);
  const uint64_t l = bars_1m_.size() - 1;
  // This has to be a copy, because `minute.seconds` is moved into the runner input further down. A
  // repeated minute key replaces the earlier seconds.
  seconds_by_minute_.insert_or_assign(minute.minute_key, minute.seconds);
  if (!forming_parent_first_index_) forming_parent_first_index_ = l;

  // The count is read before `count_fed` raises it, so it is the index of this minute. The
  // parent's first and last indexes are later used on `bars_1m_`, so both numberings must stay in
  // step.
  streamer_.builder().push_1m(bars_1m_[l], static_cast<size_t>(streamer_.fed_count()));
  streamer_.count_fed();
  const std::optional<ConfirmedParentOutput> handed = streamer_.emit_if_new();
  // After the parent is known, so that a month or year change in the packed
  // minute keys cannot drop the seconds this step reads.
  prune_seconds();

  const engine::parent_bar::ParentBarBuilder& builder = streamer_.builder();
  uint64_t parent_index = 0;
  double parent_open = 0.0;
  uint64_t first = l, last = l;
  if (handed) {
    parent_index = handed->parent_index;
    parent_open = handed->open;
    first = handed->first_1m_index;
    last = handed->last_1m_index;
    // The parent now in progress starts at its builder's first minute (this
    // one from 2-minute parents up); with 1-minute parents none is in
    // progress and the next minute starts the next parent.
    forming_parent_first_index_ =
        builder.building ? static_cast<uint64_t>(builder.building->first_index) : l + 1;
  } else {
    // No parent was completed, so the minute belongs to the one in progress, whose index is the
    // number of parents confirmed so far.
    parent_index = builder.confirmed.size();
    parent_open = builder.building ? builder.building->open
                                   : platform::decimal::to_f64_or_zero(bars_1m_[l].open);
    first = *forming_parent_first_index_;
  }
  std::span<const OhlcBar> parent_minutes;
  // Both ends are inclusive: first 3 and last 7 give five minutes. A range that does not fit
  // leaves the span empty. The span points into `bars_1m_`, so that vector must not grow before
  // the runner returns.
  if (first <= last && last < bars_1m_.size()) {
    parent_minutes = std::span<const OhlcBar>(bars_1m_).subspan(first, last - first + 1);
  }

  const int64_t t = checks::entry_derive::ohlc_bar_to_datetime_i14(bars_1m_[l]);
  runner::MinuteCloseInput input;
  input.observed_signals = std::move(pending_signals_);
  // A moved-from vector has no guaranteed content; clearing it makes sure that old signals are not
  // delivered again with the next minute.
  pending_signals_.clear();
  input.minute_seconds = std::move(minute.seconds);
  input.closed_bar = bars_1m_[l];
  input.parent_minutes = parent_minutes;
  input.next_open_price = parent_open;
  input.bar_index = static_cast<int64_t>(parent_index);
  input.minute_datetime_i14 = t;
  input.seconds_lookup = &seconds_by_minute_;
  input.parent_exits = false;
  input.bar_kind = types::R2BarKind::Regular;
  if (auto ran = runner_.handle_minute_close(std::move(input)); !ran) {
    return std::unexpected(error::R2Runtime{ran.error()});
  }
  // A minute that completes a parent is reported only as `ParentClosed`, so callers must take that
  // step as a minute close too.
  if (handed) return step::ParentClosed{handed->parent_index, handed->start_datetime_i14};
  return step::MinuteClosed{t};
}

// The forming minute goes first, as it may still belong to the parent flushed after it. The result
// can hold no step, one or two; the leftover parent is reported without another runner call.
std::expected<std::vector<DriverStep>, RealtimeDriverError> RealtimeDriver::flush() {
  std::vector<DriverStep> steps;
  auto forming = bar_builder_.flush();
  if (!forming) return std::unexpected(error::BarBuild{forming.error()});
  if (*forming) {
    auto s = process_minute_confirmed(std::move(**forming));
    if (!s) return std::unexpected(s.error());
    steps.push_back(*s);
  }
  if (const auto parent = streamer_.flush()) {
    steps.push_back(step::ParentClosed{parent->parent_index, parent->start_datetime_i14});
    forming_parent_first_index_.reset();
  }
  return steps;
}

std::expected<DriverStep, RealtimeDriverError> RealtimeDriver::on_second_close(
    const bar_builder_1s::Bar1s& bar) {
  auto closed = bar_builder_.push(bar);
  if (!closed) return std::unexpected(error::BarBuild{closed.error()});
  if (!*closed) return step::Idle{};
  return process_minute_confirmed(std::move(**closed));
}

// Both ends are inclusive, so 2 to 4 gives three closes. A reversed range or one past the stored
// minutes gives an empty list, not a shortened one.
std::vector<double> RealtimeDriver::bars_1m_closes_in_range(uint64_t first, uint64_t last) const {
  if (last < first || last >= bars_1m_.size()) return {};
  std::vector<double> out;
  out.reserve(last - first + 1);
  for (uint64_t i = first; i <= last; ++i) {
    out.push_back(platform::decimal::to_f64_or_zero(bars_1m_[i].close));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::realtime_driver
