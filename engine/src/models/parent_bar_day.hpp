#pragma once
// The per-date memo behind every slot lookup of a series: the builder keeps
// one for its pushes and the series precompute one for its walk, so that the
// calendar is consulted once per date instead of once per minute. Internal to
// the engine.

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/models/parent_bar.hpp"
#include "zu225_vavivavu/models/tv_rules.hpp"

namespace zu225_vavivavu::models::parent_bar::detail {

/// The starts of `date` from the cache, built and inserted when missing.
const std::vector<uint32_t>& starts_of(Date date, uint32_t timeframe, StartsCache& cache);

/// The answer of is_trading_minute() for a minute of the memo's date. The
/// rule is that of is_trading_minute(): the date's day session and evening
/// when the date trades, the early morning when the day before did.
inline bool trades(const DayLookup& d, uint32_t minute) {
  if (minute >= tv_rules::kMinutesPerDay) return false;
  if (d.open &&
      ((minute >= tv_rules::kDaySessionFirstMinute && minute <= tv_rules::kDaySessionLastMinute) ||
       minute >= d.night_open)) {
    return true;
  }
  return d.open_before && minute <= tv_rules::kNightSessionLastMinute;
}

/// Whether the start found last is still the latest one at or before `minute`.
inline bool cursor_holds(const DayLookup& d, uint32_t minute) {
  return d.cursor < d.starts.size() && d.starts[d.cursor] <= minute &&
         (d.cursor + 1 == d.starts.size() || minute < d.starts[d.cursor + 1]);
}

/// What a slot lookup needs beside the memo; all three belong to one
/// timeframe.
struct SlotSource {
  uint32_t timeframe;
  const HolidayCalendar& calendar;
  StartsCache& cache;
};

/// The slot of a trading minute, as is_trading_minute() followed by
/// bar_slot_for_minute() give it: false (and `slot` untouched) for a minute
/// outside the sessions or without a slot. Moves the memo to `date` first
/// when it holds another date. Any order of dates and minutes is answered
/// correctly; time order is the fast one.
bool trading_slot_slow(DayLookup& d, const SlotSource& source, Date date, uint32_t minute,
                       ParentGroupSlot& slot);

/// trading_slot_slow() with the common case, a minute of the memo's date in
/// the slot found last, answered inline. Plain values in and out rather than
/// optionals: this runs for every bar.
inline bool trading_slot(DayLookup& d, const SlotSource& source, Date date, uint32_t minute,
                         ParentGroupSlot& slot) {
  if (d.starts_known && d.date == date) {
    if (!trades(d, minute)) return false;
    if (cursor_holds(d, minute)) {
      slot = ParentGroupSlot{d.date, d.starts[d.cursor]};
      return true;
    }
    // The next slot of a series in time order.
    if (d.cursor + 1 < d.starts.size()) {
      ++d.cursor;
      if (cursor_holds(d, minute)) {
        slot = ParentGroupSlot{d.date, d.starts[d.cursor]};
        return true;
      }
      --d.cursor;
    }
  }
  return trading_slot_slow(d, source, date, minute, slot);
}

}  // namespace zu225_vavivavu::models::parent_bar::detail
