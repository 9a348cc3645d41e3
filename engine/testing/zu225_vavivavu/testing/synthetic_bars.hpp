#pragma once
// Synthetic Nikkei 225 mini bars for tests and benchmarks: a seeded random
// walk in 5-yen ticks over the real sessions and exchange calendar.
//
// A minute is generated when the exchange trades in it (tv_rules'
// is_trading_minute) and it lies within the session hours in force: the day
// session 08:45 to 15:15 (15:45 from 2024-11-05), the night session from the
// night open 16:30 (17:00) to 05:30 (06:00) the next morning, the closing
// hour following the date the night session opened on. The last minute of
// each session is its closing auction: a single print. The walk may gap at
// every session open and is pulled gently back towards the start price so
// that years of bars stay in a plausible range.
//
// The same options always give the same bars, and minute_bars() is exactly
// the 1-minute summary of second_bars(): open of the first second, high and
// low over the seconds, close of the last, volumes summed.

#include <cstdint>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::testing::synthetic_bars {

using models::market_data::OhlcBar;
using platform::civil_time::Date;
using platform::civil_time::DateTime;

inline constexpr int64_t kTickYen = 5;

struct Options {
  /// Japan dates whose minutes are generated, both inclusive. The early
  /// morning of `first` belongs to a night session opened the day before
  /// and is generated too when that session took place.
  Date first{2024, 11, 5};
  Date last{2024, 11, 8};
  uint64_t seed = 1;
  /// Yen; rounded down to a whole tick.
  int64_t start_price = 38'000;
};

/// 1-minute bars, UTC times, in time order.
std::vector<OhlcBar> minute_bars(const Options& options);
/// 1-second bars, UTC times, in time order: 60 per minute, one for a
/// closing auction minute. Mind the size: about 72,000 per trading day.
std::vector<OhlcBar> second_bars(const Options& options);
/// The 1-second bars of second_bars(options) whose minute starts at or after
/// `from` (UTC): the same walk, so minute_bars(options) is still their exact
/// summary, without holding the seconds before `from`.
std::vector<OhlcBar> second_bars(const Options& options, const DateTime& from);

/// A hand-made bar at a Japan time, prices in whole yen.
OhlcBar make_bar(const DateTime& jst, int64_t open, int64_t high, int64_t low, int64_t close,
                 int32_t volume = 1);
/// A bar at a Japan time whose four prices are `price`.
OhlcBar flat_bar(const DateTime& jst, int64_t price, int32_t volume = 1);

/// Sixty 1-second bars over the minute `minute_i` (YYYYMMDDhhmm), appended to
/// `out`: from the open to the nearer extreme, then the other extreme, then
/// the close, in whole ticks.
void append_minute_seconds(std::vector<engine::bars_1s::Bar1s>& out, int64_t minute_i, double open,
                           double high, double low, double close);

}  // namespace zu225_vavivavu::testing::synthetic_bars
