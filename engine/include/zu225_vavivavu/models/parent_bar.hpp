#pragma once
// N-minute parent bars on the session grid: which parent-bar slot a 1-minute
// bar falls into, and the builder that turns a stream of 1-minute bars into
// parent bars, the same way for bulk aggregation, replays and live streams.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::market_data {
struct OhlcBar;
}  // namespace zu225_vavivavu::models::market_data

namespace zu225_vavivavu::models::parent_bar {

using platform::civil_time::Date;
using tv_rules::HolidayCalendar;

/// One parent bar: the Japan date and minute of day of its start. A bar that
/// began before midnight carries the previous calendar day.
struct ParentGroupSlot {
  Date date;
  uint32_t minute = 0;
  friend constexpr auto operator<=>(const ParentGroupSlot&, const ParentGroupSlot&) = default;
};

/// The bar starts of each date already built, for one timeframe only. It
/// only grows; its owner keeps it as long as it looks slots up.
using StartsCache = std::map<Date, std::vector<uint32_t>>;

/// The slot of minute `minute` of `date`: the latest bar start at or before
/// it, reaching back to the last start of the day before for early-morning
/// minutes that precede the date's first start. Nothing for timeframe 0.
/// It does not check that the minute is a trading minute; the calendar is
/// taken for symmetry with the callers that do and does not change the
/// result. `cache` must belong to `timeframe`.
std::optional<ParentGroupSlot> bar_slot_for_minute(Date date, uint32_t minute, uint32_t timeframe,
                                                   const HolidayCalendar& calendar,
                                                   StartsCache& cache);

/// The slot of every (dates[i], minutes[i]) of a 1-minute series, over the
/// shorter of the two lists. For timeframes of 2 or more, minutes outside
/// the sessions get no slot; timeframes 0 and 1 give every bar its own
/// (date, minute).
std::vector<std::optional<ParentGroupSlot>> precompute_parent_group_slots(
    uint32_t timeframe, std::span<const Date> dates, std::span<const uint32_t> minutes);

/// The parent bar in progress. Prices are carried as doubles.
struct BuildingBar {
  /// Japan time "%Y-%m-%d %H:%M" of the slot start.
  platform::civil_time::MinuteLabel label;
  Date slot_date;
  uint32_t slot_minute = 0;
  /// Caller's indexes of the first and the latest 1-minute bar pushed in.
  size_t first_index = 0;
  size_t last_index = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;                        // sum of the 1-minute volumes
  platform::civil_time::DateTime start_time;  // slot start, UTC
  platform::civil_time::DateTime last_time;   // latest 1-minute bar, UTC
};

/// The closed parent bars as parallel columns, in closing order; all columns
/// always have the same length.
struct ConfirmedBars {
  std::vector<double> open;
  std::vector<double> high;
  std::vector<double> low;
  std::vector<double> close;
  std::vector<double> volume;
  /// Japan time of the slot start.
  std::vector<platform::civil_time::MinuteLabel> label;
  std::vector<platform::civil_time::DateTime> start_time;  // UTC
  std::vector<size_t> first_index;
  /// Japan time "%Y-%m-%d %H:%M" of the last 1-minute bar.
  std::vector<platform::civil_time::MinuteLabel> last_label;
  std::vector<size_t> last_index;

  size_t size() const { return open.size(); }
};

/// What is known of the Japan date looked up last, so that the minutes of a
/// series cost no calendar work until the date changes. A builder keeps one
/// for its pushes; precompute_parent_group_slots() keeps one for its walk.
/// Derived from its owner's calendar and starts cache alone; it holds
/// copies, never pointers into the cache, so a copied builder stays sound.
struct DayLookup {
  bool known = false;  // nothing below holds until a date was looked up
  Date date;
  bool open = false;         // the date trades
  bool open_before = false;  // the day before traded: its night runs into this morning
  uint32_t night_open = 0;
  bool starts_known = false;
  std::vector<uint32_t> starts;
  size_t cursor = 0;  // index of the start found last
  bool morning_known = false;
  std::optional<ParentGroupSlot> morning;  // the last slot of the day before
};

/// Turns 1-minute bars, pushed one at a time in time order, into parent bars
/// of `timeframe` minutes on the session grid. A parent bar closes only when
/// a trading-minute bar of another slot arrives or at finalize(), so the last
/// bar of a session stays in progress over the break. Bars at non-trading
/// minutes are ignored. Timeframes 0 and 1 pass every bar through as a closed
/// bar of its own. One thread at a time.
struct ParentBarBuilder {
  ConfirmedBars confirmed;
  std::optional<BuildingBar> building;
  HolidayCalendar calendar;
  /// Only grows; belongs to `timeframe`.
  StartsCache starts_cache;
  uint32_t timeframe = 0;
  DayLookup day_lookup;

  /// No bars, no bar in progress, its own calendar and an empty cache.
  explicit ParentBarBuilder(uint32_t timeframe);

  /// Pushes a 1-minute bar; `index` is the caller's position of it and is
  /// only stored. Gives the index of the parent bar this push closed.
  std::optional<size_t> push_1m(const models::market_data::OhlcBar& bar, size_t index);
  /// As push_1m() with the bar's Japan date and minute of day already known.
  std::optional<size_t> push_1m_with_local_time(const models::market_data::OhlcBar& bar,
                                                size_t index, Date jst_date, uint32_t jst_minute);
  /// As push_1m() with the bar's slot already known (from
  /// precompute_parent_group_slots); no trading-minute test, and an absent
  /// slot changes nothing.
  std::optional<size_t> push_1m_with_group_slot(const models::market_data::OhlcBar& bar,
                                                size_t index, std::optional<ParentGroupSlot> slot);
  /// Appends the bar as a closed bar of its own, without any session test;
  /// gives its index.
  size_t push_as_confirmed(const models::market_data::OhlcBar& bar, size_t index);
  /// Appends `bar` to the closed bars; gives its index.
  size_t confirm_bar(BuildingBar bar);
  /// Whether pushing `bar` would start a new parent bar. Changes no bars
  /// (the starts cache may grow).
  bool peek_starts_new_parent(const models::market_data::OhlcBar& bar);
  /// The label of the bar in progress.
  std::optional<std::string> current_bar_datetime() const;
  /// Closes the bar in progress and gives its index; nothing without one.
  /// Pushes may follow.
  std::optional<size_t> finalize();
};

}  // namespace zu225_vavivavu::models::parent_bar
