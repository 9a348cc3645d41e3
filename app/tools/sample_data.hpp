#pragma once
// The synthetic default market-data folder of development runs: two years of
// seeded 1-minute bars with their session boundaries, data metadata and
// manifest, and the 1-second bars of the last month, in the layout the
// program reads. Two years, so that every feature has room on it (a
// walk-forward needs four months at least, the US-holiday filter stays
// within its years); a month of seconds, so that the replay, the 1-second
// feed, intrabar precision and journal fills have seconds to read without
// making the folder large (some 65 MB for the month).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::sample_data {

using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;
template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// Japan dates of the 1-minute bars, both inclusive.
inline constexpr Date kFirstDate{2023, 12, 1};
inline constexpr Date kLastDate{2025, 11, 28};
/// The first trading day with 1-second bars; they run to the end of the
/// data. Its night session, opened the evening before, has them too.
inline constexpr Date kFirstSecondsDay{2025, 11, 4};
inline constexpr std::string_view kSecondBarFile = "de225d_1s.bin";

struct Written {
  size_t minute_bars = 0;
  size_t second_bars = 0;
  /// UTC time of the first 1-second bar: the open of the first session of
  /// kFirstSecondsDay.
  DateTime seconds_from;
};

/// Writes the folder under `root` (created when missing), the instrument's
/// files in `root`/zi225; files already there are replaced. The 1-minute
/// bars from `seconds_from` on are exactly the 1-minute summary of the
/// 1-second bars. The error text names the file that failed.
Result<Written> write(const std::filesystem::path& root);

}  // namespace kovalin::sample_data
