/*
 * Works out at which price and time a break signal fills within a run of one-minute bars.
 * derive_intrabar_entry_fill walks the minutes in the given order and stops at the first that gaps
 * past or touches the level; with precision off, no minutes or no touch, it returns the signal's
 * own break price. Each of these results goes through fill_at, which also looks up the second that
 * reached the price.
 */
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"

#include <cmath>

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::checks::entry_derive {

namespace {

using types::R2Direction;

EntryFill fill_at(bool is_long, double price, std::string kind, bool on_open,
                  int64_t minute_i14, const SecondsByMinute* seconds) {
  EntryFill f;
  f.price = price;
  f.fill_kind = std::move(kind);
  f.entry_on_open = on_open;
  f.entry_datetime_i14 = minute_i14;
  f.entry_datetime_i14_1s = compute_entry_1s_datetime_i14(is_long, price, seconds, minute_i14);
  return f;
}

}  // namespace

int64_t ohlc_bar_to_datetime_i14(const OhlcBar& bar) {
  return platform::packed_time::utc_to_jst_datetime_i14(bar.datetime);
}

std::optional<int64_t> compute_entry_1s_datetime_i14(bool is_long, double price,
                                                     const SecondsByMinute* seconds,
                                                     int64_t minute_datetime_i14) {
  if (seconds == nullptr) return std::nullopt;
  const auto it = seconds->find(platform::packed_time::minute_of_i14(minute_datetime_i14));
  if (it == seconds->end()) return std::nullopt;
  // The first match wins, so the seconds must be in time order. Equality counts: a long at 38000
  // takes a second whose high is exactly 38000.
  for (const Bar1s& s : it->second) {
    const bool reached = is_long ? (s.open >= price || s.high >= price)
                                 : (s.open <= price || s.low <= price);
    if (reached) return s.datetime_i;
  }
  return std::nullopt;
}

EntryFill derive_intrabar_entry_fill(const RuntimeSignal& signal, const FillSettings& fill,
                                     bool /*strict_break*/) {
  const auto& [fallback_price, minutes, tick_size, intrabar_precision, ir_time_guard, ir_end_hhmm,
               has_ir, seconds] = fill;
  const bool signal_long = signal.direction == R2Direction::Long;
  const int64_t first_time = minutes.empty() ? 0 : ohlc_bar_to_datetime_i14(minutes.front());
  // Stamped with the first minute, or with time 0 when there are no minutes.
  const EntryFill fallback =
      fill_at(signal_long, signal.break_price, "intrabar_break", false, first_time, seconds);
  if (!intrabar_precision || minutes.empty()) return fallback;

  const double level = has_ir ? (signal_long ? signal.bar_high : signal.bar_low)
                              : signal.break_price;
  // Without has_ir the scan side comes from where the level lies against fallback_price, not from
  // the signal's direction.
  const bool side_long = has_ir ? signal_long : level >= fallback_price;
  for (const OhlcBar& bar : minutes) {
    const int64_t t = ohlc_bar_to_datetime_i14(bar);
    if (ir_time_guard) {
      const int64_t hhmm = platform::packed_time::hhmm_of_i14(t);
      // Both ends are included, and a guarded minute yields neither a gap nor a touch.
      if (hhmm >= 600 && hhmm <= int64_t{ir_end_hhmm}) continue;
    }
    const auto o = platform::decimal::to_double(bar.open);
    const auto h = platform::decimal::to_double(bar.high);
    const auto l = platform::decimal::to_double(bar.low);
    if (!o || !h || !l) continue;
    std::optional<double> touched;
    if (side_long) {
      if (*o > level) return fill_at(signal_long, *o, "gap_open", true, t, seconds);
      // With has_ir the level must be passed and the fill lies one tick beyond it: level 38000,
      // tick 5, high 38010 gives 38005. Without it, a high of exactly 38000 fills at 38000.
      if (has_ir ? *h > level : *h >= level) touched = has_ir ? level + tick_size : level;
    } else {
      if (*o < level) return fill_at(signal_long, *o, "gap_open", true, t, seconds);
      if (has_ir ? *l < level : *l <= level) touched = has_ir ? level - tick_size : level;
    }
    if (touched) {
      double price = *touched;
      // Testing tick_size first avoids dividing by zero.
      if (has_ir && tick_size > 0) price = std::round(price / tick_size) * tick_size;
      return fill_at(signal_long, price, "intrabar_break", false, t, seconds);
    }
  }
  return fallback;
}

}  // namespace zu225_vavivavu::r2::checks::entry_derive
