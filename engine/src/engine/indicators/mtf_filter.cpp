#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_filter {

namespace {

using platform::civil_time::Date;

constexpr size_t kMaxCachedDates = 4'096;

// The slot starts this thread has met, for one timeframe. The only state
// that outlives a call; per thread, so no lock.
struct SlotCache {
  uint32_t timeframe = 0;
  parent_bar::StartsCache starts;
};

int64_t minute_label(Date date, uint32_t minute_of_day) {
  return ((static_cast<int64_t>(date.year) * 100 + date.month) * 100 + date.day) * 10'000 +
         static_cast<int64_t>(minute_of_day / 60) * 100 + minute_of_day % 60;
}

}  // namespace

std::optional<int64_t> tf_bar_open_i12(uint32_t timeframe, int64_t t) {
  if (timeframe == 0 || t <= 0) return std::nullopt;
  const int64_t minute = t % 100;
  const int64_t hour = t / 100 % 100;
  const int64_t day = t / 10'000 % 100;
  const int64_t month = t / 1'000'000 % 100;
  const int64_t year = t / 100'000'000;
  if (hour >= 24 || minute >= 60 || year < 1900 || year > 2200) return std::nullopt;
  const std::optional<Date> date = platform::civil_time::make_date(
      static_cast<int32_t>(year), static_cast<uint32_t>(month), static_cast<uint32_t>(day));
  if (!date) return std::nullopt;
  if (timeframe == 1) return t;
  const auto minute_of_day = static_cast<uint32_t>(hour * 60 + minute);
  if (timeframe >= tv_rules::kMinutesPerDay) {
    const auto [open_date, open_minute] = tv_rules::trading_day_start_of(*date, minute_of_day);
    return minute_label(open_date, open_minute);
  }
  thread_local SlotCache cache;
  if (cache.timeframe != timeframe || cache.starts.size() > kMaxCachedDates) {
    cache.starts.clear();
    cache.timeframe = timeframe;
  }
  // The slot lookup takes a calendar without reading it.
  static const tv_rules::HolidayCalendar kNoCalendar{};
  const std::optional<parent_bar::ParentGroupSlot> slot =
      parent_bar::bar_slot_for_minute(*date, minute_of_day, timeframe, kNoCalendar, cache.starts);
  if (!slot) return std::nullopt;
  return minute_label(slot->date, slot->minute);
}

}  // namespace zu225_vavivavu::engine::indicators::mtf_filter
