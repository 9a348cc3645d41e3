#pragma once
// One entry a day at a fixed clock time, taken from the 1-minute bars under
// the run's bars.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"

namespace zu225_vavivavu::engine::signal::timed_entry_detector {

using intrabar::IntrabarData;

/// One timed entry and the 1-minute bar it came from.
struct TimedEntrySignal {
  /// The triggering 1-minute bar in the columns of the IntrabarData.
  uint64_t minute_index = 0;
  /// The bar whose range holds that minute; priced at the minute's open,
  /// with the minute's high and low.
  EntrySignal signal;

  friend bool operator==(const TimedEntrySignal&, const TimedEntrySignal&) = default;
};

/// hour * 100 + minute of an entry time "HH:MM" (00:00 to 23:59, two-digit
/// hour; characters past the fifth are ignored); none for a time that does
/// not read.
std::optional<int64_t> read_entry_time(std::string_view text);

/// Per date of the 1-minute bars (from the first date of `start_date`'s
/// digits YYYYMMDD on, when it has eight), the first 1-minute bar of that
/// same date at or after `entry_time` ("HH:MM", 00:00 to 23:59, two-digit
/// hour), when a bar of the run holds it. Nothing for a time that does not
/// read. The minute numbers must ascend, and the price columns be as long as
/// them; a shorter column stops the process.
std::vector<TimedEntrySignal> detect_timed_entry_signals(
    const IntrabarData& intrabar, std::string_view entry_time, bool is_long,
    std::optional<std::string_view> start_date);

}  // namespace zu225_vavivavu::engine::signal::timed_entry_detector
