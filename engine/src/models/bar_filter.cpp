/*
 * Filters minute bars by Japan time of day and price band, and pages through the displayed bars
 * that contain a match. validate() turns the wire form into a checked filter, kept_minutes() sets
 * one flag per minute bar, matched_bars() maps the flags to indexes of displayed bars, and page()
 * cuts one page out of those. day_ranges() supplies the days that the day-wise units are judged
 * by. The lookups are binary searches, so bars, displayed starts and hits are expected in
 * ascending time order.
 */
#include "zu225_vavivavu/models/bar_filter.hpp"

#include <algorithm>
#include <cmath>

#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::bar_filter {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
using platform::result::fail;

namespace {

// Japan is 9 hours ahead of UTC all year, 9 * 60 minutes.
constexpr uint32_t kJstOffsetMinutes = 540;
constexpr uint32_t kMinutesPerDay = 1440;

// Goes through Unix seconds so that a step over midnight or a month end carries into the date.
DateTime add_seconds(const DateTime& t, int64_t seconds) {
  return ct::from_unix_seconds(ct::to_unix_seconds(t) + seconds);
}

// The start is included and the end is not. A start after the end wraps past midnight: 1320 to 120
// (22:00 to 02:00) takes 1320 and 119 but not 120. Equal ends match nothing, and validate()
// refuses them beforehand.
bool in_window(uint32_t minute, uint32_t start, uint32_t end) {
  if (start < end) return start <= minute && minute < end;
  if (start > end) return minute >= start || minute < end;
  return false;
}

// A price band in which either end may be open; an open end never rules a bar out. With a band of
// 100 to 110, a bar ranging from 108 to 115 satisfies met_by() but not holds().
struct Band {
  bool has_low;
  double low;
  bool has_high;
  double high;

  explicit Band(const ValidatedFilter& f)
      : has_low(f.band == PriceBand::WithLow), low(f.low), has_high(f.has_high), high(f.high) {}

  // The bar's range and the band overlap, ends included.
  bool met_by(double bar_high, double bar_low) const {
    return !(has_low && low > bar_high) && !(has_high && high < bar_low);
  }
  // The bar's whole range lies in the band.
  bool holds(double bar_high, double bar_low) const {
    return !(has_high && bar_high > high) && !(has_low && bar_low < low);
  }
};

// Both argument orders are needed: lower_bound compares bar with time, upper_bound time with bar.
struct TimeLess {
  bool operator()(const OhlcBar& bar, const DateTime& t) const { return bar.datetime < t; }
  bool operator()(const DateTime& t, const OhlcBar& bar) const { return t < bar.datetime; }
};

size_t first_at_or_after(std::span<const OhlcBar> bars, const DateTime& t) {
  return static_cast<size_t>(std::lower_bound(bars.begin(), bars.end(), t, TimeLess{}) -
                             bars.begin());
}

size_t first_after(std::span<const OhlcBar> bars, const DateTime& t) {
  return static_cast<size_t>(std::upper_bound(bars.begin(), bars.end(), t, TimeLess{}) -
                             bars.begin());
}

// first_at_or_after() for a time expected close to the front: exponential
// steps, then a bisection of the last step.
size_t first_at_or_after_from(std::span<const OhlcBar> bars, const DateTime& t) {
  size_t lo = 0;
  size_t step = 1;
  // Everything before lo is known to be earlier than t. If the answer is index 5 of 20 bars, lo
  // goes 0, 1, 3 while step goes 1, 2, 4; bar 6 is not earlier, so the bisection covers only 3 to
  // 6.
  while (lo + step <= bars.size() && bars[lo + step - 1].datetime < t) {
    lo += step;
    step *= 2;
  }
  const size_t hi = std::min(bars.size(), lo + step);
  return lo + first_at_or_after(bars.subspan(lo, hi - lo), t);
}

}  // namespace

Result<ValidatedFilter> validate(const FilterWire& wire) {
  ValidatedFilter out;
  if (wire.time) {
    if (wire.time->start.empty() || wire.time->end.empty())
      return fail("時間帯は 開始と終了の両方を入れる");
    const auto start = minutes_of_hhmm(wire.time->start);
    const auto end = minutes_of_hhmm(wire.time->end);
    if (!start || !end) return fail("時刻は 00:00〜23:59 の形で入れる");
    if (*start == *end) return fail("開始と終了が同じ");
    out.has_window = true;
    out.window_start = *start;
    out.window_end = *end;
  }
  if (wire.price) {
    const auto& low = wire.price->low;
    const auto& high = wire.price->high;
    if ((low && !std::isfinite(*low)) || (high && !std::isfinite(*high)))
      return fail("価格は 数で入れる");
    if (low && high && *low > *high) return fail("下限が 上限より大きい");
    // WithLow also covers a band with both ends; has_high is what tells whether an upper end
    // exists.
    if (low) {
      out.band = PriceBand::WithLow;
      out.low = *low;
    } else if (high) {
      out.band = PriceBand::HighOnly;
    }
    if (high) {
      out.has_high = true;
      out.high = *high;
    }
  }
  // A price entry with neither end leaves the band at None and so counts as no condition.
  if (!out.has_window && out.band == PriceBand::None)
    return fail("条件が空です（時間帯か価格帯を入れてください）");
  // A day can only be judged by its prices.
  out.unit = out.band == PriceBand::None ? FilterUnit::Bar : wire.unit;
  return out;
}

// Strict two-digit form: "9:00" and "24:00" both give nothing. The length test comes first because
// the fixed positions are read after it.
std::optional<uint32_t> minutes_of_hhmm(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const uint32_t hour = static_cast<uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
  const uint32_t minute = static_cast<uint32_t>((text[3] - '0') * 10 + (text[4] - '0'));
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

uint32_t jst_minute_of_day(const DateTime& utc) {
  // The remainder brings times past midnight back into the day: 15:30 UTC is 930 + 540 = 1470,
  // which gives 30, or 00:30 in Japan.
  return (utc.hour * 60 + utc.minute + kJstOffsetMinutes) % kMinutesPerDay;
}

// Gives one index range per day, in the order of the days. A bar exactly at day.end is included,
// hence the search for the first bar after it.
std::vector<IndexRange> day_ranges(std::span<const OhlcBar> bars, std::span<const DaySpan> days) {
  std::vector<IndexRange> out;
  out.reserve(days.size());
  for (const DaySpan& day : days) {
    if (day.end < day.start) {
      // A reversed day still gets an entry, so that ranges and days stay aligned by index.
      out.push_back({});
      continue;
    }
    const size_t begin = first_at_or_after(bars, day.start);
    // Out-of-order bars must not give a range that runs backwards.
    const size_t end = std::max(begin, first_after(bars, day.end));
    out.push_back({begin, end});
  }
  return out;
}

// The result has one flag per bar. For the day-wise units a whole day is judged by its bars inside
// the time window, and then just those bars are marked; bars outside every range stay 0.
std::vector<uint8_t> kept_minutes(std::span<const OhlcBar> bars, std::span<const IndexRange> days,
                                  const ValidatedFilter& filter) {
  std::vector<uint8_t> kept(bars.size(), 0);
  const Band band(filter);
  const bool has_band = filter.band != PriceBand::None;
  const auto in_time = [&](size_t i) {
    return !filter.has_window ||
           in_window(jst_minute_of_day(bars[i].datetime), filter.window_start, filter.window_end);
  };
  const auto high_of = [&](size_t i) { return dec::to_f64_or_zero(bars[i].high); };
  const auto low_of = [&](size_t i) { return dec::to_f64_or_zero(bars[i].low); };

  if (has_band && filter.unit != FilterUnit::Bar) {
    const bool any = filter.unit == FilterUnit::DayAny;
    for (const IndexRange& day : days) {
      // Clamped so that ranges made for a longer series cannot read past these bars.
      const size_t end = std::min(day.end, bars.size());
      const size_t begin = std::min(day.begin, end);
      // The verdict when no bar decides otherwise: DayAny needs one bar that meets the band, while
      // the other unit holds until one bar leaves it. A day without bars in the window may end up
      // kept, but the marking loop then finds nothing to mark.
      bool keep = !any;
      for (size_t i = begin; i < end; ++i) {
        if (!in_time(i)) continue;
        if (any ? band.met_by(high_of(i), low_of(i)) : !band.holds(high_of(i), low_of(i))) {
          keep = any;
          break;
        }
      }
      if (!keep) continue;
      for (size_t i = begin; i < end; ++i)
        if (in_time(i)) kept[i] = 1;
    }
    return kept;
  }

  for (size_t i = 0; i < bars.size(); ++i)
    kept[i] = in_time(i) && (!has_band || band.met_by(high_of(i), low_of(i)));
  return kept;
}

// A displayed bar owns the minutes from its start up to the next start, the last one those up to
// the end, and is a hit if one of them is flagged. Minutes before the first start belong to no
// bar.
std::vector<size_t> matched_bars(std::span<const DateTime> displayed_starts,
                                 std::span<const OhlcBar> bars, std::span<const uint8_t> kept) {
  std::vector<size_t> hits;
  const size_t n = std::min(bars.size(), kept.size());
  const std::span<const OhlcBar> marked_bars = bars.first(n);
  size_t begin = displayed_starts.empty() ? n : first_at_or_after(marked_bars, displayed_starts[0]);
  for (size_t k = 0; k < displayed_starts.size(); ++k) {
    size_t end = n;
    if (k + 1 < displayed_starts.size()) {
      const DateTime& next = displayed_starts[k + 1];
      // Display bars come in time order: gallop on from this bar's first
      // minute; a start out of order falls back to a full search.
      end = displayed_starts[k] <= next
                ? begin + first_at_or_after_from(marked_bars.subspan(begin), next)
                : first_at_or_after(marked_bars, next);
    }
    if (begin < end && std::any_of(kept.begin() + begin, kept.begin() + end,
                                   [](uint8_t flag) { return flag != 0; }))
      hits.push_back(k);
    // The next bar starts where this one ended, so each search can go on from there.
    begin = end;
  }
  return hits;
}

// Returns up to page_size hits next to the cursor, in ascending order, with the cursors for moving
// on in both directions.
Page page(std::span<const DateTime> displayed_starts, std::span<const size_t> hits,
          const Cursor& cursor, size_t page_size) {
  // Hits come from matched_bars(); any that name no displayed bar are left out.
  std::vector<size_t> valid;
  if (std::any_of(hits.begin(), hits.end(),
                  [&](size_t h) { return h >= displayed_starts.size(); })) {
    for (size_t h : hits)
      if (h < displayed_starts.size()) valid.push_back(h);
    // The span now views the filtered copy, which is why that vector is declared outside this
    // block.
    hits = valid;
  }
  const auto start_of = [&](size_t hit) { return displayed_starts[hit]; };
  const size_t total = hits.size();

  size_t begin = 0;
  size_t end = 0;
  std::optional<DateTime> empty_left;
  std::optional<DateTime> empty_right;
  if (const auto* before = std::get_if<CursorBefore>(&cursor)) {
    // Counts the hits strictly before the cursor and takes the last page_size of them. With 10
    // hits, 6 of them earlier, and a page size of 4, the page is 2 to 5 and more remain on both
    // sides.
    end = static_cast<size_t>(
        std::partition_point(hits.begin(), hits.end(),
                             [&](size_t h) { return start_of(h) < before->time; }) -
        hits.begin());
    begin = end - std::min(end, page_size);
    empty_left = before->time;
    // For an empty page: both cursor kinds exclude their own time, so stepping back a minute lets
    // a CursorAfter with this value still find a bar that starts at before->time.
    empty_right = add_seconds(before->time, -60);
  } else if (const auto* after = std::get_if<CursorAfter>(&cursor)) {
    begin = static_cast<size_t>(
        std::partition_point(hits.begin(), hits.end(),
                             [&](size_t h) { return !(after->time < start_of(h)); }) -
        hits.begin());
    end = begin + std::min(total - begin, page_size);
    empty_left = add_seconds(after->time, 60);
    empty_right = after->time;
  } else {
    // Without a cursor the page is the newest one, taken from the end.
    end = total;
    begin = total - std::min(total, page_size);
    if (!displayed_starts.empty()) {
      empty_left = add_seconds(displayed_starts.back(), 60);
      empty_right = displayed_starts.back();
    }
  }

  Page out;
  out.hits.assign(hits.begin() + begin, hits.begin() + end);
  out.has_more_left = begin > 0;
  out.has_more_right = end < total;
  if (out.hits.empty()) {
    out.cursor_left = empty_left;
    out.cursor_right = empty_right;
  } else {
    out.cursor_left = start_of(out.hits.front());
    out.cursor_right = start_of(out.hits.back());
  }
  return out;
}

// Minute times mark starts, so the data ends 60 seconds after the last entry.
std::optional<DateTime> data_end(std::span<const DateTime> minute_times) {
  if (minute_times.empty()) return std::nullopt;
  return add_seconds(minute_times.back(), 60);
}

std::optional<DateTime> bar_content_end(std::span<const OhlcBar> displayed,
                                        std::span<const DateTime> minute_times, size_t index) {
  // The first test also keeps index + 1 from wrapping for the largest possible index. The last
  // displayed bar has no successor and ends with the minute data.
  if (index < displayed.size() && index + 1 < displayed.size())
    return displayed[index + 1].datetime;
  return data_end(minute_times);
}

}  // namespace zu225_vavivavu::models::bar_filter

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::bar_filter::TimeWire>;
template struct Compiled<models::bar_filter::PriceWire>;
template struct Compiled<models::bar_filter::FilterWire>;

}  // namespace zu225_vavivavu::platform::json
