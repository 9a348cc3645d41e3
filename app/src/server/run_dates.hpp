#pragma once
// Dates and timeframe series shared by the run and chart endpoints.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "local_state.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

using zu225_vavivavu::platform::civil_time::DateTime;

/// The UTC instant of 00:00 Japan time on the "%Y-%m-%d" date `text` moved
/// by `day_offset` days, or nothing when the text is no such date. A bar at
/// or after the instant is not earlier than it, so counting the earlier bars
/// gives the first bar of the day.
std::optional<DateTime> parse_date_jst(std::string_view text, int64_t day_offset);

/// The cached series of `timeframe`, or null when none is cached; valid as
/// long as `caches`. Callers that keep it take a copy.
const std::vector<zu225_vavivavu::models::market_data::OhlcBar>* cached_timeframe(
    const local_state::TfMap& caches, uint32_t timeframe);

}  // namespace kovalin::server
