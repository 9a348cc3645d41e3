#pragma once
// N-minute parent bars on the session grid: which parent-bar slot a 1-minute
// bar falls into.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::parent_bar {

using platform::civil_time::Date;
using tv_rules::HolidayCalendar;

/// One parent bar: the Japan date and minute of day of its start. A bar that
/// began before midnight carries the previous calendar day.
struct ParentGroupSlot {
  Date date;
  uint32_t minute = 0;
  friend constexpr auto operator<=>(const ParentGroupSlot&, const ParentGroupSlot&) = default;
};

/// The bar starts of each date already built, for one timeframe only. It
/// only grows; its owner keeps it as long as it looks slots up.
using StartsCache = std::map<Date, std::vector<uint32_t>>;

/// The slot of minute `minute` of `date`: the latest bar start at or before
/// it, reaching back to the last start of the day before for early-morning
/// minutes that precede the date's first start. Nothing for timeframe 0.
/// It does not check that the minute is a trading minute; the calendar is
/// taken for symmetry with the callers that do and does not change the
/// result. `cache` must belong to `timeframe`.
std::optional<ParentGroupSlot> bar_slot_for_minute(Date date, uint32_t minute, uint32_t timeframe,
                                                   const HolidayCalendar& calendar,
                                                   StartsCache& cache);

/// The slot of every (dates[i], minutes[i]) of a 1-minute series, over the
/// shorter of the two lists. For timeframes of 2 or more, minutes outside
/// the sessions get no slot; timeframes 0 and 1 give every bar its own
/// (date, minute).
std::vector<std::optional<ParentGroupSlot>> precompute_parent_group_slots(
    uint32_t timeframe, std::span<const Date> dates, std::span<const uint32_t> minutes);

}  // namespace zu225_vavivavu::engine::parent_bar
