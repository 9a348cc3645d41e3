/*
 * Builds a daily high-low range from one-minute bars inside a fixed window and reports parent bars
 * that break it. The running range becomes confirmed when the date changes, on a flush, or when a
 * closing parent reaches past the window, and breaks are judged on confirmed ranges only. A
 * parent's minute bars therefore have to be fed before its on_parent_close().
 */
#include "zu225_vavivavu/r2/runtime_detector/ir_rt.hpp"

#include <cmath>
#include <iterator>

#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"

namespace zu225_vavivavu::r2::runtime_detector::ir_rt {

namespace ct = platform::civil_time;
using types::R2Direction;

// With tick 5, 103 becomes 105, and a half step such as 102.5 goes away from zero, also to 105.
// The tick must not be 0.
double round_to_tick(double x, double tick) { return std::round(x / tick) * tick; }

uint16_t night_session_end_minute(const Date& date) {
  // These are minutes of the day: 330 is 05:30 and 360 is 06:00.
  return date < Date{2024, 11, 5} ? 330 : 360;
}

namespace {

DateTime to_jst(const DateTime& utc, int64_t offset) {
  return ct::from_unix_seconds(ct::to_unix_seconds(utc) + offset);
}

uint16_t minute_of_day(const DateTime& t) { return static_cast<uint16_t>(t.hour * 60 + t.minute); }

}  // namespace

IrRtState::IrRtState(double tick_size, uint16_t timeframe, std::string_view start_text,
                     std::string_view end_text)
    : tick_size_(tick_size > 0 ? tick_size : 1.0),
      timeframe_(timeframe),
      start_minute_(engine::signal::hlband_detector::parse_hhmm(start_text).value_or(540)),
      end_minute_(engine::signal::hlband_detector::parse_hhmm(end_text).value_or(570)) {}

void IrRtState::on_1m_bar(const models::market_data::OhlcBar& bar) {
  const DateTime jst = to_jst(bar.datetime, offset_seconds_);
  const Date d = jst.date;
  const uint16_t m = minute_of_day(jst);
  // Any bar of another date closes the former range, even one outside the window.
  if (running_ && running_->date != d) {
    confirmed_[running_->date] = {running_->high, running_->low};
    running_.reset();
  }
  // Both ends belong to the window, so with an end of 570 the 09:30 bar still counts.
  if (start_minute_ <= m && m <= end_minute_) {
    const double h = platform::decimal::to_f64_or_zero(bar.high);
    const double l = platform::decimal::to_f64_or_zero(bar.low);
    if (!running_) {
      running_ = RunningRange{d, h, l};
    } else {
      if (h > running_->high) running_->high = h;
      if (l < running_->low) running_->low = l;
    }
  }
  last_date_seen_ = d;
}

void IrRtState::flush_running() {
  if (!running_) return;
  confirmed_[running_->date] = {running_->high, running_->low};
  running_.reset();
}

std::optional<std::pair<double, double>> IrRtState::confirmed_ir_for(const Date& date) const {
  const auto it = confirmed_.find(date);
  if (it == confirmed_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<double, double>> IrRtState::confirmed_ir_before(const Date& date) const {
  // lower_bound() finds the first date not before the given one, so the entry ahead of it is the
  // latest earlier range, however many days back.
  const auto it = confirmed_.lower_bound(date);
  if (it == confirmed_.begin()) return std::nullopt;
  return std::prev(it)->second;
}

void IrRtState::fixate_running_if_parent_includes_ir_end(const DateTime& parent_start) {
  const DateTime jst = to_jst(parent_start, offset_seconds_);
  const uint16_t s = minute_of_day(jst);
  // With end 570 and timeframe 5, a parent from 565 reaches 570 and leaves the range running,
  // while one from 570 reaches 575 and confirms it. A window bar fed after that would start a new
  // range for the same date and later replace this one.
  if (running_ && running_->date == jst.date &&
      static_cast<uint16_t>(s + timeframe_) >= static_cast<uint16_t>(end_minute_ + 1)) {
    confirmed_[running_->date] = {running_->high, running_->low};
    running_.reset();
  }
}

std::vector<RuntimeSignal> IrRtState::on_parent_close(uint64_t parent_index,
                                                      const DateTime& parent_start, double open,
                                                      double high, double low) {
  fixate_running_if_parent_includes_ir_end(parent_start);
  const DateTime jst = to_jst(parent_start, offset_seconds_);
  const Date p = jst.date;
  const uint16_t s = minute_of_day(jst);

  std::optional<std::pair<double, double>> range;
  if (static_cast<uint16_t>(s + timeframe_) > end_minute_ || s >= end_minute_) {
    range = confirmed_ir_for(p);
  } else if (s < night_session_end_minute(p)) {
    range = confirmed_ir_before(p);
  }
  std::vector<RuntimeSignal> out;
  if (!range) {
    // A parent without a range arms both sides again.
    long_fired_ = false;
    short_fired_ = false;
    return out;
  }
  const auto [H, L] = *range;
  // A changed range is a new level to break, so earlier breaks no longer count against it.
  if (!last_range_used_ || !(last_range_used_->first == H && last_range_used_->second == L)) {
    long_fired_ = false;
    short_fired_ = false;
    last_range_used_ = *range;
  } else {
    // A side is armed again only by a bar strictly inside its edge. With H at 100, a high of 99
    // clears the flag and a high of 100 keeps it.
    if (H > high) long_fired_ = false;
    if (low > L) short_fired_ = false;
  }
  const bool long_breaks = high > H && !long_fired_;
  const bool short_breaks = low < L && !short_fired_;
  auto signal = [&](R2Direction d, double price, bool both) {
    RuntimeSignal r;
    r.bar_index = parent_index;
    r.break_price = price;
    // These two carry the edges of the range, not the parent's own high and low.
    r.bar_high = H;
    r.bar_low = L;
    r.aux_price = price;
    r.direction = d;
    r.has_simultaneous_break = both;
    return r;
  };
  if (long_breaks) {
    long_fired_ = true;
    // With H 100 and tick 5, an open of 98 gives 105; an open of 110 has jumped the edge and is
    // the price itself.
    const double price = open > H ? open : round_to_tick(H + tick_size_, tick_size_);
    out.push_back(signal(R2Direction::Long, price, short_breaks));
  }
  if (short_breaks) {
    short_fired_ = true;
    const double price = L > open ? open : round_to_tick(L - tick_size_, tick_size_);
    out.push_back(signal(R2Direction::Short, price, long_breaks));
  }
  return out;
}

engine::indicators::IrLevelsByDate IrRtState::ir_by_date_as_string_map() const {
  engine::indicators::IrLevelsByDate out;
  // A range still running is left out until it is confirmed.
  for (const auto& [date, hl] : confirmed_) {
    out.emplace(ct::format_date(date), engine::indicators::IrLevels{hl.first, hl.second});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::ir_rt
