/*
 * Works out which stretch of a bar series must be read so that the opening-range windows of a
 * visible chart can be found, and how far back a fetch must reach. ir_windows_of takes the window
 * texts from the conditions, and ir_slice_range parses them and walks back over earlier Japan
 * dates until every window has been met or the bars run out. Times are held in UTC and turned into
 * Japan time for date and minute tests. The binary searches need the bars in rising time order.
 */
#include "zu225_vavivavu/chart_ir_range.hpp"

#include <algorithm>

#include "zu225_vavivavu/chart_line_id.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::chart_ir_range {

namespace ct = platform::civil_time;
namespace json = platform::json;

namespace {

bool is_ir(std::string_view indicator) {
  return indicator.size() == 2 && (indicator[0] == 'i' || indicator[0] == 'I') &&
         (indicator[1] == 'r' || indicator[1] == 'R');
}

// A value that is not text counts as absent, just like a missing key, so both give the fallback.
std::string text_param(const json::Value& params, std::string_view key, std::string_view fallback) {
  const json::Value* v = params.find(key);
  const std::string* s = v == nullptr ? nullptr : v->as_string();
  return s == nullptr ? std::string(fallback) : *s;
}

// Index of the first bar whose Japan date is `date` or later. Japan dates
// never fall along bars in time order.
size_t first_index_on_or_after(std::span<const OhlcBar> bars, Date date) {
  const auto it = std::partition_point(
      bars.begin(), bars.end(), [&](const OhlcBar& b) { return date_of(b.datetime) < date; });
  return static_cast<size_t>(it - bars.begin());
}

// Both ends are minutes of the Japan day and belong to the window. The defaulted ordering compares
// start, then end, which the sort and the removal of duplicates in ir_slice_range rely on.
struct ParsedWindow {
  uint32_t start = 0;
  uint32_t end = 0;
  friend constexpr auto operator<=>(const ParsedWindow&, const ParsedWindow&) = default;
};

}  // namespace

std::vector<IrWindow> ir_windows_of(std::span<const IndicatorCondition> conditions) {
  std::vector<IrWindow> windows;
  for (const IndicatorCondition& c : conditions) {
    if (!is_ir(c.indicator)) continue;
    windows.emplace_back(
        text_param(c.params, "ir_start", models::condition_words::kOpeningRangeStart),
        text_param(c.params, "ir_end", models::condition_words::kOpeningRangeEnd));
  }
  return windows;
}

std::optional<BarRange> ir_slice_range(std::span<const OhlcBar> bars, const DateTime& first_visible,
                                       const DateTime& last_visible,
                                       std::span<const IrWindow> windows) {
  if (bars.empty()) return std::nullopt;
  // One past the last bar at or before last_visible, so the result is a half-open range.
  const size_t hi = static_cast<size_t>(
      std::partition_point(bars.begin(), bars.end(),
                           [&](const OhlcBar& b) { return b.datetime <= last_visible; }) -
      bars.begin());
  if (hi == 0) return std::nullopt;
  const Date first_date = date_of(first_visible);

  std::vector<ParsedWindow> pending;
  pending.reserve(windows.size());
  for (const auto& [start_text, end_text] : windows) {
    const auto start = chart_line_id::parse_hhmm(start_text);
    const auto end = chart_line_id::parse_hhmm(end_text);
    // A window whose text does not parse is dropped here, so it can never hold the walk back open.
    if (start && end) pending.push_back({*start, *end});
  }
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());

  // Walk back one earlier date at a time; each date that meets a window
  // still pending moves the start back to it.
  std::optional<Date> start_date;
  size_t f = first_index_on_or_after(bars, first_date);
  // f is the first bar of the date handled last, so bars[f - 1] lies on the nearest earlier date
  // that has bars. With Friday in bars 0 to 9 and Monday from 10, a Monday start gives f = 10,
  // then m = 0 and day_bars 0 to 9.
  while (!pending.empty() && f > 0) {
    const Date day = date_of(bars[f - 1].datetime);
    const size_t m = first_index_on_or_after(bars.first(f), day);
    const auto day_bars = bars.subspan(m, f - m);
    const auto met = std::remove_if(pending.begin(), pending.end(), [&](const ParsedWindow& w) {
      return day_has_minute_in(day_bars, w.start, w.end);
    });
    if (met != pending.end()) {
      pending.erase(met, pending.end());
      // The dates only fall during the walk, so the last one stored is the earliest needed. A
      // window that is never met does not move the start.
      start_date = day;
    }
    if (m == 0) break;
    f = m;
  }

  const size_t lo = first_index_on_or_after(bars, start_date.value_or(first_date));
  if (lo >= hi) return std::nullopt;
  return BarRange{lo, hi};
}

// Expects the bars of one Japan date in time order, since the search is by minute of day. For
// 08:45 to 09:00 the limits are 525 and 540: if the first bar at or after 525 is at 541, the
// answer is no. A window whose end comes before its start is never met.
bool day_has_minute_in(std::span<const OhlcBar> day_bars, uint32_t start, uint32_t end) {
  if (end < start) return false;
  const auto it = std::partition_point(day_bars.begin(), day_bars.end(), [&](const OhlcBar& b) {
    return minute_of_day(b.datetime) < start;
  });
  return it != day_bars.end() && minute_of_day(it->datetime) <= end;
}

uint32_t minute_of_day(const DateTime& utc) {
  const DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(utc));
  return jst.hour * 60 + jst.minute;
}

Date date_of(const DateTime& utc) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc)).date;
}

DateTime jst_midnight(const DateTime& utc) {
  // Worked out in seconds so that a Japan date beyond the last year a Date
  // holds still has its midnight found, and one before the first is caught.
  const int64_t jst_seconds = ct::to_unix_seconds(utc) + ct::kJstOffsetSeconds;
  int64_t day = jst_seconds / ct::kSecondsPerDay;
  // Integer division rounds toward zero, so times before the epoch need one step down: -1 second
  // gives day 0 with remainder -1, and must become day -1.
  if (jst_seconds % ct::kSecondsPerDay < 0) --day;
  const int64_t midnight = day * ct::kSecondsPerDay - ct::kJstOffsetSeconds;
  const DateTime out = ct::from_unix_seconds(midnight);
  // A midnight that does not survive the round trip cannot be held by a DateTime, so the time
  // passed in is returned unchanged.
  if (ct::to_unix_seconds(out) != midnight) return utc;
  return out;
}

// One EndSearch entry leaves the whole bound unknown, whatever the other entries hold. With no
// entries the bound is the Japan midnight of `start`.
std::optional<DateTime> ir_fetch_lower_bound(const DateTime& start,
                                             std::span<const FetchEntry> entries) {
  DateTime earliest = start;
  for (const FetchEntry& entry : entries) {
    if (std::holds_alternative<EndSearch>(entry)) return std::nullopt;
    if (const DateTime* t = std::get_if<DateTime>(&entry)) earliest = std::min(earliest, *t);
  }
  return jst_midnight(earliest);
}

}  // namespace zu225_vavivavu::chart_ir_range
