/*
 * Turns a Japan calendar date into a UTC instant and looks up cached timeframe bars, keeping no
 * state.
 */
#include "server/run_dates.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;

std::optional<DateTime> parse_date_jst(std::string_view text, int64_t day_offset) {
  auto date = civil_time::parse_date(text);
  if (!date) return std::nullopt;
  const civil_time::Date day = civil_time::add_days(*date, day_offset);
  // "2024-03-01" with offset 1 becomes 2024-03-02 00:00 in Japan, which is 2024-03-01 15:00 UTC.
  return civil_time::from_unix_seconds(civil_time::unix_seconds_from_jst(DateTime{day, 0, 0, 0}));
}

const std::vector<zu225_vavivavu::models::market_data::OhlcBar>* cached_timeframe(
    const local_state::TfMap& caches, uint32_t timeframe) {
  auto it = caches.find(timeframe);
  return it == caches.end() ? nullptr : &it->second;
}

}  // namespace kovalin::server
