// The incremental parent-bar builder; the slot lookup it relies on lives in
// parent_bar_slots.cpp.

#include <algorithm>
#include <utility>
#include <vector>

#include "bar_conversions.hpp"
#include "parent_bar_day.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/parent_bar.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::models::parent_bar {

namespace ct = platform::civil_time;
using models::market_data::OhlcBar;

namespace {

using models::market_data::detail::jst_minute_of;
using models::market_data::detail::JstMinute;

inline bool same_date(const Date& d, const JstMinute& t) {
  return d.day == t.day && d.month == t.month && d.year == t.year;
}

// Works on the UTC time of a stored bar, where slot_time() yields a time that is already in Japan.
ct::MinuteLabel jst_label_of(const ct::DateTime& utc) {
  return ct::format_minute_label(models::market_data::detail::jst_of(utc));
}

// The slot's minute counts from midnight in Japan, so 525 becomes 08:45. The result must not go
// through jst_of(), which would shift it a second time.
ct::DateTime slot_time(const ParentGroupSlot& slot) {
  return ct::DateTime{slot.date, slot.minute / 60, slot.minute % 60, 0};
}

double price(const platform::decimal::Decimal& d) {
  return models::market_data::detail::price_of(d);
}

using detail::cursor_holds;
using detail::trades;

// Adds a minute of the bar's slot to the bar in progress.
inline void extend(BuildingBar& b, const OhlcBar& bar, size_t index) {
  const double high = price(bar.high);
  const double low = price(bar.low);
  if (high > b.high) b.high = high;
  if (low < b.low) b.low = low;
  // The close is overwritten without comparing times, so the minute pushed last wins and pushes
  // must come in time order. The open, label, start time and first index stay as start_bar() set
  // them.
  b.close = price(bar.close);
  b.volume += static_cast<double>(bar.volume);
  b.last_index = index;
  b.last_time = bar.datetime;
}

// Pushes come in time order, so a minute is mostly on the date and in the
// slot of the one before.
inline bool trading_slot(ParentBarBuilder& b, const JstMinute& t, ParentGroupSlot& slot) {
  return detail::trading_slot(b.day_lookup,
                              detail::SlotSource{b.timeframe, b.calendar, b.starts_cache}, t.date(),
                              t.minute, slot);
}

// Kept out of line so that the rare change of slot does not swell the per-minute path of
// push_at().
[[gnu::noinline]] std::optional<size_t> start_bar(ParentBarBuilder& builder, const OhlcBar& bar,
                                                  size_t index, ParentGroupSlot slot);
std::optional<size_t> push_into_slot(ParentBarBuilder& builder, const OhlcBar& bar, size_t index,
                                     ParentGroupSlot slot);

// The push of a bar at a Japan minute. The common case, the minute in the
// slot of the bar in progress, touches nothing but that bar.
inline std::optional<size_t> push_at(ParentBarBuilder& builder, const OhlcBar& bar, size_t index,
                                     const JstMinute& t) {
  const DayLookup& d = builder.day_lookup;
  // trades() is needed beside cursor_holds(), which looks only at starts: a closed minute after
  // the latest start would pass it. cursor_holds() also proves the cursor in range before starts
  // is indexed below.
  if (builder.building && d.starts_known && same_date(d.date, t) && trades(d, t.minute) &&
      cursor_holds(d, t.minute)) {
    BuildingBar& b = *builder.building;
    // The memo can be ahead of the bar in progress, since peek_starts_new_parent() moves the
    // cursor without closing anything. Without this comparison a minute of the new slot would be
    // added to the old bar.
    if (b.slot_minute == d.starts[d.cursor] && b.slot_date == d.date) {
      extend(b, bar, index);
      return std::nullopt;
    }
  }
  ParentGroupSlot slot;
  // A minute without a slot is dropped and the bar in progress stays open. The caller gets the
  // same empty result as for a minute that extended the bar.
  if (!trading_slot(builder, t, slot)) return std::nullopt;
  return push_into_slot(builder, bar, index, slot);
}

// Extends the bar in progress when the slot is its own, else closes it and
// starts a new bar from `bar`.
std::optional<size_t> push_into_slot(ParentBarBuilder& builder, const OhlcBar& bar, size_t index,
                                     ParentGroupSlot slot) {
  // Both parts must match: minute 525 of the next date is another bar, even with no other minute
  // pushed in between.
  if (builder.building && builder.building->slot_date == slot.date &&
      builder.building->slot_minute == slot.minute) {
    extend(*builder.building, bar, index);
    return std::nullopt;
  }
  return start_bar(builder, bar, index, slot);
}

// Closes the bar in progress, if any, and starts a new one from `bar`.
std::optional<size_t> start_bar(ParentBarBuilder& builder, const OhlcBar& bar, size_t index,
                                ParentGroupSlot slot) {
  // Holds the index of the bar that was closed, not of the one started, and stays empty when no
  // bar was in progress.
  std::optional<size_t> closed;
  if (builder.building) {
    closed = builder.confirm_bar(std::move(*builder.building));
    builder.building.reset();
  }
  const ct::DateTime slot_jst = slot_time(slot);
  BuildingBar b;
  // Label and start time come from the slot, not from the first bar seen. If the slot starts at
  // 525 and its first bar is at 527, the label still reads 08:45.
  models::market_data::detail::put_minute_label(slot_jst, b.label);
  b.slot_date = slot.date;
  b.slot_minute = slot.minute;
  b.first_index = index;
  b.last_index = index;
  b.open = price(bar.open);
  b.high = price(bar.high);
  b.low = price(bar.low);
  b.close = price(bar.close);
  b.volume = static_cast<double>(bar.volume);
  b.start_time = models::market_data::detail::utc_of_jst_minute(slot.date, slot.minute);
  b.last_time = bar.datetime;
  builder.building = std::move(b);
  return closed;
}

}  // namespace

ParentBarBuilder::ParentBarBuilder(uint32_t timeframe_minutes)
    : calendar(tv_rules::build_holiday_calendar()), timeframe(timeframe_minutes) {}

// Below two minutes each bar is its own parent: it is confirmed at once, with no slot lookup, so
// minutes outside the sessions are kept too.
std::optional<size_t> ParentBarBuilder::push_1m(const OhlcBar& bar, size_t index) {
  if (timeframe < 2) return push_as_confirmed(bar, index);
  return push_at(*this, bar, index, jst_minute_of(bar.datetime));
}

// The date and minute must be the Japan time of bar.datetime: they choose the slot, while
// last_time is still taken from the bar.
std::optional<size_t> ParentBarBuilder::push_1m_with_local_time(const OhlcBar& bar, size_t index,
                                                                Date jst_date,
                                                                uint32_t jst_minute) {
  if (timeframe < 2) return push_as_confirmed(bar, index);
  return push_at(*this, bar, index,
                 JstMinute{jst_date.year, jst_date.month, jst_date.day, jst_minute});
}

// The slot is taken as given, without consulting the calendar or moving the memo, so it must
// belong to this builder's timeframe. An empty slot drops the bar.
std::optional<size_t> ParentBarBuilder::push_1m_with_group_slot(
    const OhlcBar& bar, size_t index, std::optional<ParentGroupSlot> slot) {
  if (timeframe < 2) return push_as_confirmed(bar, index);
  if (!slot) return std::nullopt;
  return push_into_slot(*this, bar, index, *slot);
}

// Every column gets one entry, which keeps a row's index valid across all of them. First and last
// minute coincide, so both labels and both indices are equal.
size_t ParentBarBuilder::push_as_confirmed(const OhlcBar& bar, size_t index) {
  const ct::MinuteLabel label = jst_label_of(bar.datetime);
  confirmed.open.push_back(price(bar.open));
  confirmed.high.push_back(price(bar.high));
  confirmed.low.push_back(price(bar.low));
  confirmed.close.push_back(price(bar.close));
  confirmed.volume.push_back(static_cast<double>(bar.volume));
  confirmed.label.push_back(label);
  confirmed.start_time.push_back(bar.datetime);
  confirmed.first_index.push_back(index);
  confirmed.last_label.push_back(label);
  confirmed.last_index.push_back(index);
  return confirmed.size() - 1;
}

size_t ParentBarBuilder::confirm_bar(BuildingBar bar) {
  confirmed.open.push_back(bar.open);
  confirmed.high.push_back(bar.high);
  confirmed.low.push_back(bar.low);
  confirmed.close.push_back(bar.close);
  confirmed.volume.push_back(bar.volume);
  confirmed.label.push_back(bar.label);
  confirmed.start_time.push_back(bar.start_time);
  confirmed.first_index.push_back(bar.first_index);
  // The last label is formatted here once, from the UTC time kept by extend(), rather than for
  // each minute added.
  models::market_data::detail::put_minute_label(models::market_data::detail::jst_of(bar.last_time),
                                                confirmed.last_label.emplace_back());
  confirmed.last_index.push_back(bar.last_index);
  return confirmed.size() - 1;
}

// Answers whether a push of this bar would start a new parent; a minute that would be dropped
// gives false. The lookup may move the day memo, but the bar in progress and the confirmed bars
// stay as they are.
bool ParentBarBuilder::peek_starts_new_parent(const OhlcBar& bar) {
  if (timeframe < 2) return true;
  ParentGroupSlot slot;
  if (!trading_slot(*this, jst_minute_of(bar.datetime), slot)) return false;
  if (!building) return true;
  return building->slot_date != slot.date || building->slot_minute != slot.minute;
}

std::optional<std::string> ParentBarBuilder::current_bar_datetime() const {
  if (!building) return std::nullopt;
  return std::string(building->label.view());
}

// A bar otherwise closes only when a minute of another slot arrives, so the last one of a series
// needs this call. A later minute of the same slot would start a second bar with the same label.
std::optional<size_t> ParentBarBuilder::finalize() {
  if (!building) return std::nullopt;
  BuildingBar bar = std::move(*building);
  // Moving out of an optional leaves it engaged; without the reset a second call would confirm the
  // bar again.
  building.reset();
  return confirm_bar(std::move(bar));
}

}  // namespace zu225_vavivavu::models::parent_bar
