// Slot lookup of the parent-bar grid; the builder itself lives beside it.

#include <algorithm>

#include "zu225_vavivavu/engine/parent_bar.hpp"

namespace zu225_vavivavu::engine::parent_bar {

namespace ct = platform::civil_time;

namespace {

const std::vector<uint32_t>& starts_of(Date date, uint32_t timeframe, StartsCache& cache) {
  auto it = cache.lower_bound(date);
  if (it == cache.end() || it->first != date) {
    it = cache.emplace_hint(it, date, tv_rules::build_starts_for_day(date, timeframe));
  }
  return it->second;
}

}  // namespace

std::optional<ParentGroupSlot> bar_slot_for_minute(Date date, uint32_t minute, uint32_t timeframe,
                                                   const HolidayCalendar& /*calendar*/,
                                                   StartsCache& cache) {
  const std::vector<uint32_t>& starts = starts_of(date, timeframe, cache);
  if (starts.empty()) return std::nullopt;
  if (auto start = tv_rules::find_bar_start(starts, minute)) return ParentGroupSlot{date, *start};
  // Before the first start of the date: the early morning still belongs to
  // the last bar opened the evening before.
  if (minute > tv_rules::kNightSessionLastMinute) return std::nullopt;
  const Date previous = ct::add_days(date, -1);
  const std::vector<uint32_t>& previous_starts = starts_of(previous, timeframe, cache);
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
  // A series holds runs of minutes of one date; keep that date's starts at
  // hand instead of looking the date up in the cache for every minute.
  Date run_date;
  const std::vector<uint32_t>* run_starts = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const Date date = dates[i];
    const uint32_t minute = minutes[i];
    if (!tv_rules::is_trading_minute(date, minute, calendar)) {
      slots.push_back(std::nullopt);
      continue;
    }
    if (run_starts == nullptr || date != run_date) {
      run_date = date;
      run_starts = &starts_of(date, timeframe, cache);
    }
    if (auto start = tv_rules::find_bar_start(*run_starts, minute)) {
      slots.push_back(ParentGroupSlot{date, *start});
    } else {
      // Early morning before the date's first start: the day before decides.
      slots.push_back(bar_slot_for_minute(date, minute, timeframe, calendar, cache));
    }
  }
  return slots;
}

}  // namespace zu225_vavivavu::engine::parent_bar
