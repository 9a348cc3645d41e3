/*
 * Gives at most one entry per calendar date, at the first minute at or after a set time of day,
 * filled at that minute's open. The entry time is read once; then each date in the minute series
 * is searched for its minute, which is mapped to the parent bar holding it. The searches rely on
 * minute times in ascending order. A time that cannot be read, or empty data, gives no signals.
 */
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"

#include <algorithm>

#include "contract.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::signal::timed_entry_detector {

namespace packed_time = platform::packed_time;

std::optional<int64_t> read_entry_time(std::string_view text) {
  // Only the first five characters matter; text after them is ignored.
  if (text.size() < 5 || text[2] != ':') return std::nullopt;
  int64_t digits[4];
  const size_t positions[4] = {0, 1, 3, 4};
  for (size_t k = 0; k < 4; ++k) {
    const char c = text[positions[k]];
    if (c < '0') return std::nullopt;
    digits[k] = c - '0';
  }
  const int64_t hour = digits[0] * 10 + digits[1];
  const int64_t minute = digits[2] * 10 + digits[3];
  if (hour > 23 || minute > 59) return std::nullopt;
  // Packs the time as hour times 100 plus minute, so "09:05" becomes 905.
  return hour * 100 + minute;
}

namespace {

constexpr const char* kWhere = "timed_entry_detector";

// YYYYMMDD of the first eight decimal digits of the text.
std::optional<int64_t> read_start_date(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  int64_t date = 0;
  int count = 0;
  for (const char c : *text) {
    // Separators are skipped, so "2024-03-05" and "20240305" both give 20240305. Text with fewer
    // than eight digits gives no date, and then no start limit applies.
    if (c < '0' || c > '9') continue;
    date = date * 10 + (c - '0');
    if (++count == 8) return date;
  }
  return std::nullopt;
}

// The first parent bar whose minute range holds minute `m`.
std::optional<size_t> parent_of(const IntrabarData& intrabar, size_t m, bool ranges_ascend) {
  const auto& ranges = intrabar.bar_ranges;
  const auto holds = [m](const std::pair<size_t, size_t>& r) {
    return r.first <= m && m < r.second;
  };
  if (ranges_ascend) {
    // Ranges as IntrabarData::build lays them out: the first range ending
    // after m is the only one that can hold it.
    const auto it = std::partition_point(ranges.begin(), ranges.end(),
                                         [m](const auto& r) { return r.second <= m; });
    for (auto r = it; r != ranges.end() && r->first <= m; ++r) {
      if (holds(*r)) return static_cast<size_t>(r - ranges.begin());
    }
    return std::nullopt;
  }
  // Unordered ranges cannot be bisected, so they are scanned from the front.
  const auto it = std::find_if(ranges.begin(), ranges.end(), holds);
  if (it == ranges.end()) return std::nullopt;
  return static_cast<size_t>(it - ranges.begin());
}

}  // namespace

std::vector<TimedEntrySignal> detect_timed_entry_signals(
    const IntrabarData& intrabar, std::string_view entry_time, bool is_long,
    std::optional<std::string_view> start_date) {
  std::vector<TimedEntrySignal> signals;
  const auto& times = intrabar.datetime_i;
  if (times.empty() || intrabar.bar_ranges.empty()) return signals;
  const std::optional<int64_t> hhmm = read_entry_time(entry_time);
  if (!hhmm) return signals;
  contract::require_length(kWhere, intrabar.opens.size(), times.size(), "opens");
  contract::require_length(kWhere, intrabar.highs.size(), times.size(), "highs");
  contract::require_length(kWhere, intrabar.lows.size(), times.size(), "lows");
  const std::optional<int64_t> start = read_start_date(start_date);
  // Starts and ends must both be non-descending for the bisection in parent_of; testing this once
  // here spares a check per date.
  const bool ranges_ascend =
      std::adjacent_find(intrabar.bar_ranges.begin(), intrabar.bar_ranges.end(),
                         [](const auto& a, const auto& b) {
                           return b.first < a.first || b.second < a.second;
                         }) == intrabar.bar_ranges.end();

  // Minute numbers ascend, so each date is met once, in one run of minutes.
  for (size_t i = 0; i < times.size(); ++i) {
    const int64_t day = packed_time::date_of_i12(times[i]);
    // Only the first minute of each date goes on, which limits a date to one signal.
    if (i > 0 && packed_time::date_of_i12(times[i - 1]) == day) continue;
    if (start && day < *start) continue;
    // If the exact minute is missing, the next one is used: for 900 with no bar before 903, the
    // entry is at 903.
    const auto at =
        std::lower_bound(times.begin(), times.end(), packed_time::i12_of_date(day, *hhmm));
    // The search may run on into a later date; that date gets its own turn, so this one gives
    // nothing.
    if (at == times.end() || packed_time::date_of_i12(*at) != day) continue;
    const auto m = static_cast<size_t>(at - times.begin());
    const std::optional<size_t> parent = parent_of(intrabar, m, ranges_ascend);
    if (!parent) continue;
    const double open = intrabar.opens[m];
    // The high and low are those of the entry minute, not of the parent bar, and the open serves
    // as both trigger and level.
    signals.push_back(TimedEntrySignal{
        m, EntrySignal{*parent, open, intrabar.highs[m], intrabar.lows[m], open,
                       is_long ? SignalDirection::Long : SignalDirection::Short, false}});
  }
  return signals;
}

}  // namespace zu225_vavivavu::engine::signal::timed_entry_detector
