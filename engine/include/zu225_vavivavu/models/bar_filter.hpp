#pragma once
// Finding the chart bars in which the market traded inside a time-of-day
// window and/or a price band, judged minute by minute or per trading day,
// and paging through the hits. The steps: read and check the filter, mark
// the 1-minute bars that pass, map the marks onto the displayed bars and cut
// one page of hits around a cursor.
//
// Times of day are Japan time (UTC + 9 h), minute of day = hour * 60 +
// minute; bar times are UTC. Bars are expected in time order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::bar_filter {

using market_data::OhlcBar;
using platform::civil_time::DateTime;
using platform::result::Result;

/// "HH:MM" texts, checked by validate() rather than by the reader so that
/// the user gets the filter's own message.
struct TimeWire {
  std::string start;
  std::string end;
  friend bool operator==(const TimeWire&, const TimeWire&) = default;
};

struct PriceWire {
  std::optional<double> low;
  std::optional<double> high;
  friend bool operator==(const PriceWire&, const PriceWire&) = default;
};

enum class FilterUnit {
  Bar,     // judge each 1-minute bar
  DayAny,  // keep a trading day's bars when any bar of it meets the band
  DayAll,  // keep them when every bar of it lies inside the band
};

/// The filter part of a filtered-bars request. Unlike other records it
/// refuses keys it does not name: a misspelt key would otherwise silently
/// widen the search.
struct FilterWire {
  std::optional<TimeWire> time;
  std::optional<PriceWire> price;
  FilterUnit unit = FilterUnit::Bar;
  friend bool operator==(const FilterWire&, const FilterWire&) = default;
};

enum class PriceBand {
  None,
  HighOnly,  // an upper bound and no lower bound
  WithLow,   // a lower bound, with or without an upper one
};

/// A checked filter.
struct ValidatedFilter {
  PriceBand band = PriceBand::None;
  double low = 0.0;
  bool has_high = false;
  double high = 0.0;
  bool has_window = false;
  /// Minutes of day; the window is [start, end), across midnight when
  /// start > end.
  uint32_t window_start = 0;
  uint32_t window_end = 0;
  FilterUnit unit = FilterUnit::Bar;
  friend bool operator==(const ValidatedFilter&, const ValidatedFilter&) = default;
};

/// Bars `begin` up to, not including, `end`.
struct IndexRange {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

/// A trading day's first and last moment, both included.
struct DaySpan {
  DateTime start;
  DateTime end;
};

struct CursorBefore {
  DateTime time;
};
struct CursorAfter {
  DateTime time;
};
/// Nothing: the newest page; before T: the page left of T; after T: the page
/// right of T.
using Cursor = std::variant<std::monostate, CursorBefore, CursorAfter>;

struct Page {
  /// Indexes into the displayed bars, ascending.
  std::vector<size_t> hits;
  bool has_more_left = false;
  bool has_more_right = false;
  std::optional<DateTime> cursor_left;
  std::optional<DateTime> cursor_right;
  friend bool operator==(const Page&, const Page&) = default;
};

/// The checked filter, or the message for the first thing wrong with it.
Result<ValidatedFilter> validate(const FilterWire& wire);

/// "HH:MM" exactly (two digits each, hours 0..23, minutes 0..59) as a minute
/// of day.
std::optional<uint32_t> minutes_of_hhmm(std::string_view text);

/// The Japan minute of day of a UTC time.
uint32_t jst_minute_of_day(const DateTime& utc);

/// Per span, the bars whose time lies within it (an empty range for a span
/// that ends before it starts).
std::vector<IndexRange> day_ranges(std::span<const OhlcBar> bars, std::span<const DaySpan> days);

/// One flag (0 or 1) per 1-minute bar: kept by the filter. In the day units a
/// bar outside every range is never kept.
std::vector<uint8_t> kept_minutes(std::span<const OhlcBar> bars, std::span<const IndexRange> days,
                                  const ValidatedFilter& filter);

/// The displayed bars (given by their start times) holding at least one kept
/// 1-minute bar, ascending. Displayed bar k holds the 1-minute bars from its
/// start up to the next displayed bar's start; the last one holds the rest.
std::vector<size_t> matched_bars(std::span<const DateTime> displayed_starts,
                                 std::span<const OhlcBar> bars, std::span<const uint8_t> kept);

/// One page of at most `page_size` hits around `cursor`.
Page page(std::span<const DateTime> displayed_starts, std::span<const size_t> hits,
          const Cursor& cursor, size_t page_size);

/// The end of the data: the last 1-minute bar's time plus one minute.
std::optional<DateTime> data_end(std::span<const DateTime> minute_times);

/// Where the content of displayed bar `index` ends: the next displayed bar's
/// start, or data_end() for the last one.
std::optional<DateTime> bar_content_end(std::span<const OhlcBar> displayed,
                                        std::span<const DateTime> minute_times, size_t index);

}  // namespace zu225_vavivavu::models::bar_filter

namespace zu225_vavivavu::platform::json {

template <>
struct Record<models::bar_filter::TimeWire> {
  using T = models::bar_filter::TimeWire;
  static constexpr std::string_view name = "TimeWire";
  static constexpr bool deny_unknown = true;
  static constexpr bool extra_elements_trail = true;
  static constexpr auto fields =
      json::fields(required("start", &T::start), required("end", &T::end));
};

template <>
struct Record<models::bar_filter::PriceWire> {
  using T = models::bar_filter::PriceWire;
  static constexpr std::string_view name = "PriceWire";
  static constexpr bool deny_unknown = true;
  static constexpr bool extra_elements_trail = true;
  // Defaulted rather than optional: the array form may leave either off.
  static constexpr auto fields =
      json::fields(defaulted("low", &T::low), defaulted("high", &T::high));
};

template <>
struct Enum<models::bar_filter::FilterUnit> {
  using E = models::bar_filter::FilterUnit;
  static constexpr std::string_view name = "FilterUnit";
  static constexpr std::array values = {
      variant(E::Bar, "bar"),
      variant(E::DayAny, "day_any"),
      variant(E::DayAll, "day_all"),
  };
};

template <>
struct Record<models::bar_filter::FilterWire> {
  using T = models::bar_filter::FilterWire;
  static constexpr std::string_view name = "FilterWire";
  static constexpr bool deny_unknown = true;
  static constexpr bool extra_elements_trail = true;
  static constexpr auto fields = json::fields(
      defaulted("time", &T::time), defaulted("price", &T::price), defaulted("unit", &T::unit));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::bar_filter::TimeWire>;
extern template struct Compiled<models::bar_filter::PriceWire>;
extern template struct Compiled<models::bar_filter::FilterWire>;

}  // namespace zu225_vavivavu::platform::json
