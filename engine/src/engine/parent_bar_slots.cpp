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
  for (size_t i = 0; i < count; ++i) {
    if (tv_rules::is_trading_minute(dates[i], minutes[i], calendar)) {
      slots.push_back(bar_slot_for_minute(dates[i], minutes[i], timeframe, calendar, cache));
    } else {
      slots.push_back(std::nullopt);
    }
  }
  return slots;
}

}  // namespace zu225_vavivavu::engine::parent_bar
