/*
 * Decides which entries to drop by time of day or by weekday, reading both straight from the
 * entry's datetime text. The time filter is built once from request ranges, turned into minutes of
 * the day, and then queried per entry; the weekday filter looks up the entry's date in a set. Text
 * that cannot be read never causes an entry to be skipped.
 */
#include <algorithm>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace ct = platform::civil_time;

namespace {

// "%Y-%m-%d" at the start of `text`, a real date. Read here rather than with
// the civil-time parser, whose failure builds a message: a query of a filter
// allocates nothing.
std::optional<Date> read_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  uint32_t fields[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lengths[3] = {4, 2, 2};
  for (size_t f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      fields[f] = fields[f] * 10 + static_cast<uint32_t>(text[i] - '0');
    }
  }
  return ct::make_date(static_cast<int32_t>(fields[0]), fields[1], fields[2]);
}

}  // namespace

EntryTimeFilter EntryTimeFilter::from_request(std::string_view mode,
                                              std::span<const models::backtest::TimeRange> ranges) {
  EntryTimeFilter out;
  out.mode = mode;
  out.ranges.reserve(ranges.size());
  for (const auto& range : ranges) {
    const auto from = parse_hhmm(range.from);
    const auto to = parse_hhmm(range.to);
    // A range with either end unreadable is dropped without an error, and the others still apply.
    if (from && to) out.ranges.emplace_back(*from, *to);
  }
  return out;
}

bool EntryTimeFilter::should_skip(std::string_view entry) const {
  if (entry.size() < 16) return false;
  // Characters 11 to 15 hold "HH:MM" in a "YYYY-MM-DD HH:MM" label, hence the length test of 16
  // before it.
  const auto minute = parse_hhmm(entry.substr(11, 5));
  if (!minute) return false;
  return should_skip_minute(*minute);
}

bool EntryTimeFilter::should_skip_minute(uint16_t minute_of_day) const {
  const uint16_t t = minute_of_day;
  const bool inside = std::any_of(ranges.begin(), ranges.end(), [t](const auto& range) {
    const auto [start, end] = range;
    // Both ends are inclusive, and a start after the end wraps past midnight: 22:00 to 02:00 is
    // 1320 to 120, so 1380 and 60 are inside and 600 is not.
    return start <= end ? start <= t && t <= end : t >= start || t <= end;
  });
  // With no ranges nothing is inside, so a mode that keeps the inside skips every entry and the
  // opposite mode skips none.
  return mode.keeps_inside ? !inside : inside;
}

WeekdayEntryFilter::WeekdayEntryFilter(std::span<const uint8_t> weekdays)
    : weekdays(weekdays.begin(), weekdays.end()) {}

bool WeekdayEntryFilter::should_skip(std::string_view entry) const {
  const auto date = read_date(entry);
  if (!date) return false;
  return !weekdays.contains(static_cast<uint8_t>(ct::weekday(*date)));
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
