// Slot lookup of the parent-bar grid and the per-date memo the builder and
// the series precompute share; the builder itself lives beside it.

#include <algorithm>

#include "parent_bar_day.hpp"
#include "zu225_vavivavu/models/parent_bar.hpp"

namespace zu225_vavivavu::models::parent_bar {

namespace ct = platform::civil_time;

namespace detail {

const std::vector<uint32_t>& starts_of(Date date, uint32_t timeframe, StartsCache& cache) {
  auto it = cache.lower_bound(date);
  if (it == cache.end() || it->first != date) {
    it = cache.emplace_hint(it, date, tv_rules::build_starts_for_day(date, timeframe));
  }
  return it->second;
}

bool trading_slot_slow(DayLookup& d, const SlotSource& source, Date date, uint32_t minute,
                       ParentGroupSlot& slot) {
  if (!d.known || d.date != date) {
    d = DayLookup{};
    d.known = true;
    d.date = date;
    // 08:45 is in the day session only and 00:00 in the early morning only,
    // so these two probes tell the date's own sessions from the night
    // carried over from the day before.
    d.open = tv_rules::is_trading_minute(date, tv_rules::kDaySessionFirstMinute, source.calendar);
    d.open_before = tv_rules::is_trading_minute(date, 0, source.calendar);
    d.night_open = tv_rules::night_open_for_date(date);
  }
  if (!trades(d, minute)) return false;
  if (!d.starts_known) {
    d.starts = starts_of(date, source.timeframe, source.cache);
    d.starts_known = true;
    d.cursor = 0;
  }
  const std::vector<uint32_t>& starts = d.starts;
  if (starts.empty()) return false;
  if (!cursor_holds(d, minute)) ++d.cursor;  // mostly the next slot
  if (!cursor_holds(d, minute)) {
    const auto after = std::upper_bound(starts.begin(), starts.end(), minute);
    d.cursor = after == starts.begin() ? starts.size()  // before the first start
                                       : static_cast<size_t>(after - starts.begin()) - 1;
  }
  if (d.cursor < starts.size()) {
    slot = ParentGroupSlot{date, starts[d.cursor]};
    return true;
  }
  // Before the first start of the date: the early morning still belongs to
  // the last bar opened the evening before.
  if (minute > tv_rules::kNightSessionLastMinute) return false;
  if (!d.morning_known) {
    const Date before = ct::add_days(date, -1);
    const std::vector<uint32_t>& previous = starts_of(before, source.timeframe, source.cache);
    if (!previous.empty()) d.morning = ParentGroupSlot{before, previous.back()};
    d.morning_known = true;
  }
  if (!d.morning) return false;
  slot = *d.morning;
  return true;
}

}  // namespace detail

std::optional<ParentGroupSlot> bar_slot_for_minute(Date date, uint32_t minute, uint32_t timeframe,
                                                   const HolidayCalendar& /*calendar*/,
                                                   StartsCache& cache) {
  const std::vector<uint32_t>& starts = detail::starts_of(date, timeframe, cache);
  if (starts.empty()) return std::nullopt;
  if (auto start = tv_rules::find_bar_start(starts, minute)) return ParentGroupSlot{date, *start};
  // Before the first start of the date: the early morning still belongs to
  // the last bar opened the evening before.
  if (minute > tv_rules::kNightSessionLastMinute) return std::nullopt;
  const Date previous = ct::add_days(date, -1);
  const std::vector<uint32_t>& previous_starts = detail::starts_of(previous, timeframe, cache);
  if (previous_starts.empty()) return std::nullopt;
  return ParentGroupSlot{previous, previous_starts.back()};
}

std::vector<std::optional<ParentGroupSlot>> precompute_parent_group_slots(
    uint32_t timeframe, std::span<const Date> dates, std::span<const uint32_t> minutes) {
  const size_t count = std::min(dates.size(), minutes.size());
  std::vector<std::optional<ParentGroupSlot>> slots;
  slots.reserve(count);
  if (timeframe <= 1) {
    for (size_t i = 0; i < count; ++i) slots.push_back(ParentGroupSlot{dates[i], minutes[i]});
    return slots;
  }
  const HolidayCalendar calendar = tv_rules::build_holiday_calendar();
  StartsCache cache;
  const detail::SlotSource source{timeframe, calendar, cache};
  // A series holds runs of minutes of one date: the memo does the calendar
  // work once per date, and the slot found last mostly answers the next
  // minute too.
  DayLookup day;
  for (size_t i = 0; i < count; ++i) {
    ParentGroupSlot slot;
    if (detail::trading_slot(day, source, dates[i], minutes[i], slot)) {
      slots.push_back(slot);
    } else {
      slots.push_back(std::nullopt);
    }
  }
  return slots;
}

}  // namespace zu225_vavivavu::models::parent_bar
