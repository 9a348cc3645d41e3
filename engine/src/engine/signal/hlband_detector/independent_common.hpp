#pragma once
// What every stage of the independent trade builder reads: the time forms
// of an entry or exit, the minute cursor and the records of a run. Internal
// to the engine.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "../contract.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

using bars_1s::MinuteSeconds;
using bars_1s::SecondPrices;
using exit_checker::ExitCheckBar;
using exit_checker::ExitChecker;
using exit_checker::ExitResult;
using intrabar::SessionEnd;
using models::backtest::DebugBar;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::next_open_reason;
using models::backtest::RejectStage;
using models::backtest::session_end_reason;
using models::backtest::text_of;
using models::backtest::TradeDebugInfo;
using platform::short_text::ShortText;

[[noreturn]] inline void contract_breach(const char* what, size_t index, size_t size) {
  contract::outside("zu225_vavivavu: independent trades", what, index, size);
}

// Rounding of derived prices: halves away from zero, as std::round does.
inline double round_tick(double price, double tick) {
  return std::round(price / tick) * tick;
}

inline bool is_long_dir(SignalDirection d) {
  return d == SignalDirection::Long;
}

// "YYYY-MM-DD HH:MM:SS" of a packed second.
inline std::string second_text(int64_t i14) {
  const platform::packed_time::Fields f = platform::packed_time::split_i14(i14);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                              static_cast<long long>(f.year), static_cast<long long>(f.month),
                              static_cast<long long>(f.day), static_cast<long long>(f.hour),
                              static_cast<long long>(f.minute), static_cast<long long>(f.second));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The seconds of one minute, read in place; empty when the source has none
// (or the minute names no real minute).
inline MinuteSeconds seconds_of(const Bars1sSource* source, int64_t minute) {
  if (source == nullptr) return {};
  auto got = source->minute_seconds(minute);
  if (!got) return {};
  return *got;
}

// A price placed on the first second that crosses `level` in the direction
// of the break: the second's open when it opened beyond, else one tick
// beyond the level capped by the second's extreme.
struct SecondCross {
  double price = 0.0;
  size_t index = 0;
  bool at_open = false;
};

inline std::optional<SecondCross> first_second_cross(const MinuteSeconds& seconds, double level,
                                                     bool upward, double tick) {
  if (seconds.empty()) return std::nullopt;
  const double first_open = seconds[0].open;
  if (upward ? first_open > level : first_open < level) return SecondCross{first_open, 0, true};
  for (size_t i = 0; i < seconds.size(); ++i) {
    const SecondPrices s = seconds[i];
    if (upward && s.high > level) return SecondCross{std::min(level + tick, s.high), i, false};
    if (!upward && s.low < level) return SecondCross{std::max(level - tick, s.low), i, false};
  }
  return std::nullopt;
}

// The parent bar holding each 1-minute bar, 0 for a minute no parent holds.
// Ranges ascend and do not overlap, so the first range ending after k is the
// only one that can hold it. A walk moves forward through the minutes, so it
// keeps a cursor instead of a per-minute table: a table over a year of
// minutes would be megabytes written on every call, and the optimiser's
// threads would then spend their time faulting in fresh pages. Where each
// parent is its own minute, minute k is parent k.
struct MinuteBars {
  intrabar::ParentRangesView ranges;
  size_t cursor = 0;

  static size_t first_ending_after(const intrabar::ParentRangesView& ranges, size_t k) {
    if (ranges.each_its_own_minute()) return std::min(k, ranges.size());
    return static_cast<size_t>(
        std::partition_point(ranges.begin(), ranges.end(),
                             [k](const intrabar::MinuteRange& r) { return r.second <= k; }) -
        ranges.begin());
  }
  static uint64_t bar_of(const intrabar::ParentRangesView& ranges, size_t k) {
    const size_t b = first_ending_after(ranges, k);
    return b < ranges.size() && ranges[b].first <= k ? b : 0;
  }
  void seek(size_t k) { cursor = first_ending_after(ranges, k); }
  // Minutes asked in ascending order from the last seek().
  uint64_t next(size_t k) {
    if (ranges.each_its_own_minute()) return k < ranges.size() ? k : 0;
    while (cursor < ranges.size() && ranges[cursor].second <= k) ++cursor;
    return cursor < ranges.size() && ranges[cursor].first <= k ? cursor : 0;
  }
};

// The checker's minute of the day of a clock time hhmm.
inline uint16_t minute_of_day(int32_t hhmm) {
  return static_cast<uint16_t>(hhmm / 100 * 60 + hhmm % 100);
}

inline bool admitted(const PassMarkMode& mode, size_t j) {
  if (mode.kind != PassMarkMode::Kind::ScreenReverse) return true;
  return mode.marks != nullptr && j < mode.marks->size() && (*mode.marks)[j];
}

inline StandaloneTime text_time(std::string_view text) {
  return {TradeTime{0, TradeTime::Form::Text}, ShortText(text)};
}

// Minute `k` of `ib`: its packed minute, whose label is the minute's, unless
// the minutes keep labels of their own.
inline StandaloneTime minute_time(const IntrabarData& ib, size_t k) {
  if (ib.odd_labels.empty()) return {TradeTime::minute(ib.datetime_i[k]), {}};
  return text_time(ib.label(k).view());
}

inline std::optional<StandaloneTime> first_minute_time(const IntrabarData& ib, uint64_t bar) {
  if (bar >= ib.bar_ranges.size()) return std::nullopt;
  const auto [s, e] = ib.bar_ranges[bar];
  if (s >= e) return std::nullopt;
  return minute_time(ib, s);
}

inline std::optional<StandaloneTime> last_minute_time(const IntrabarData& ib, uint64_t bar) {
  if (bar >= ib.bar_ranges.size()) return std::nullopt;
  const auto [s, e] = ib.bar_ranges[bar];
  if (s >= e) return std::nullopt;
  return minute_time(ib, e - 1);
}

// The text of `t`, written into `buffer` when it is held as a number.
inline std::string_view text_of_time(const StandaloneTime& t, const bar_times::BarTimes& times,
                                     bar_times::LabelBuffer& buffer) {
  switch (t.time.form) {
    case TradeTime::Form::None:
      return {};
    case TradeTime::Form::Minute:
      platform::packed_time::write_minute_label(t.time.value, buffer.chars);
      return {buffer.chars, sizeof buffer.chars};
    case TradeTime::Form::BarLabel:
      return times.label(static_cast<size_t>(t.time.value), buffer);
    case TradeTime::Form::Text:
      break;
  }
  return t.text.view();
}

// IntrabarTrades::text() for the builder's own readers, which write a text
// per trade: inline here, where the public form is a call into another file.
inline std::string_view trade_time_text(const IntrabarTrades& trades, const TradeTime& time,
                                        bar_times::LabelBuffer& buffer) {
  if (time.form == TradeTime::Form::Text)
    return trades.texts[static_cast<size_t>(time.value)].view();
  return text_of_time(StandaloneTime{time, {}}, trades.times, buffer);
}

// The packed minute of `t`, as datetime_to_i64() reads its text.
inline int64_t packed_minute_of(const StandaloneTime& t, const bar_times::BarTimes& times) {
  if (t.time.form == TradeTime::Form::Minute) return t.time.value;
  bar_times::LabelBuffer buffer;
  return intrabar::datetime_to_i64(text_of_time(t, times, buffer));
}

// The clock time hhmm of `t`, as datetime_to_hhmm() reads its text.
inline int32_t hhmm_of(const StandaloneTime& t, const bar_times::BarTimes& times) {
  if (t.time.form == TradeTime::Form::Minute) return static_cast<int32_t>(t.time.value % 10'000);
  bar_times::LabelBuffer buffer;
  return intrabar::datetime_to_hhmm(text_of_time(t, times, buffer));
}

inline const EntrySignal& record_signal(const IndependentTradeInputs& in, size_t i) {
  return in.timed_entries != nullptr     ? (*in.timed_entries)[i].signal
         : in.journal_entries != nullptr ? (*in.journal_entries)[i].signal
                                         : in.signals[i];
}

inline size_t record_count(const IndependentTradeInputs& in) {
  return in.timed_entries != nullptr     ? in.timed_entries->size()
         : in.journal_entries != nullptr ? in.journal_entries->size()
                                         : in.signals.size();
}

inline const JournalEntrySignal* journal_row(const IndependentTradeInputs& in, size_t i) {
  return in.journal_entries != nullptr && i < in.journal_entries->size() ? &(*in.journal_entries)[i]
                                                                         : nullptr;
}

inline void check_bar_columns(const IndependentTradeInputs& in) {
  const size_t nbars = in.highs.size();
  if (in.lows.size() != nbars || in.opens.size() != nbars || in.closes.size() != nbars ||
      in.times().size() != nbars || in.intrabar->bar_ranges.size() != nbars) {
    contract::breach("zu225_vavivavu: independent trades: bar columns of unequal length");
  }
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
