#pragma once
// Indicator conditions judged on a higher timeframe than the run's own.
//
// A condition of a higher timeframe is judged on the last bar of its
// timeframe that had closed at the judged minute t (inside the first bar, on
// that bar itself); a "pb_trend" condition on the latest PB-trend event at or
// before t, or before the current second when 1-second events are given.
// Every missing piece of data lets the condition pass. Times: t is always a
// minute YYYYMMDDhhmm (the "i14" in some names notwithstanding), `now_1s` a
// second YYYYMMDDhhmmss, both Japan time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_filter {

using filter::CompiledCondition;
using filter::ComputedIndicator;
using filter::ConditionSide;
using filter::IndicatorColumns;
using filter::JudgedEntry;
using models::trading_rules::IndicatorCondition;
using mtf_pb_events::PbTrendEvent;
using mtf_pb_events::TimedPbTrendEvents;

/// Per condition of one timeframe entry (same order), its PB-trend events
/// timed to the second; an absent element, or a list shorter than the
/// conditions, means none.
using TimeframeEvents1s = std::vector<std::optional<TimedPbTrendEvents>>;

/// Where the values of one higher-timeframe condition come from.
struct MtfValueProvider {
  /// An indicator computed over the timeframe's bars; the lists are
  /// aligned bar by bar.
  struct Series {
    /// Label (bar open) of each bar as YYYYMMDDhhmm, Japan time, ascending.
    std::vector<int64_t> times{};
    /// The lines as a record; read only where `columns` is not given.
    ComputedIndicator computed{};
    /// Each bar's close: what the price words compare the lines with.
    std::vector<double> prices{};
    /// When given, the same lines as columns, judged and drawn in place of
    /// `computed`: the form a run builds.
    std::optional<IndicatorColumns> columns{};
  };
  /// The PB-trend events of a "pb_trend" condition, in time order.
  struct Events {
    std::vector<PbTrendEvent> events{};
  };
  std::variant<Series, Events> data;
};

/// `f` called with the lines a series is judged on: its columns when given,
/// else its record. Both calls must give the same type.
template <class F>
decltype(auto) with_lines(const MtfValueProvider::Series& series, F&& f) {
  if (series.columns) return f(*series.columns);
  return f(series.computed);
}

/// One higher timeframe with its conditions and, in step with them, one
/// provider per condition; where the two lists differ in length only the
/// shorter length counts.
struct MtfTimeframeData {
  /// In the order of the run's condition list.
  std::vector<IndicatorCondition> conditions{};
  /// Exactly "or": one passing condition suffices; anything else: all must.
  std::string logic = "and";
  std::vector<MtfValueProvider> providers{};
  /// Minutes per bar.
  uint32_t timeframe = 0;
  /// In step with `conditions`: the same conditions compiled under the
  /// backtest's defaults, which the judges read; a run's entries always
  /// have them. A condition without its compiled form (a record built by
  /// hand) is resolved from its text when judged.
  std::vector<CompiledCondition> compiled{};

  /// Per condition (up to the shorter of conditions and providers), whether
  /// it passes at minute t for one side at `price`.
  /// A condition with a present, non-empty element of `events_1s` is judged
  /// on those events to the second when `now_1s` is given.
  std::vector<bool> condition_results_with_sidecar(
      int64_t t, std::optional<int64_t> now_1s, bool is_buy, double price,
      std::span<const std::optional<TimedPbTrendEvents>> events_1s) const;
};

/// The higher-timeframe filter context of a run, one entry per timeframe in
/// ascending minutes. Read-only once built, so threads may share it.
struct MtfFilterCtx {
  std::vector<MtfTimeframeData> timeframes{};

  /// Whether every entry passes at minute t (an entry without conditions is
  /// skipped; no entries pass). Stops at the first failing entry. Allocates
  /// only when the thread's slot cache meets a new date.
  bool evaluate_with_i14(int64_t t, bool is_buy, double price) const;
  /// The same as evaluate_with_i14().
  bool evaluate(int64_t t, bool is_buy, double price) const;
  /// evaluate_with_i14() with, per entry (same order; the list may be
  /// shorter or empty), the 1-second PB-trend events of its conditions.
  bool evaluate_with_i14_events_1s(int64_t t, std::optional<int64_t> now_1s, bool is_buy,
                                   double price,
                                   std::span<const TimeframeEvents1s> events_1s) const;
  /// Per entry, the results of its conditions, uncombined; an entry without
  /// conditions gives an empty list.
  std::vector<std::vector<bool>> condition_results_with_i14_events_1s(
      int64_t t, std::optional<int64_t> now_1s, bool is_buy, double price,
      std::span<const TimeframeEvents1s> events_1s) const;
};

/// One side of a condition on the last bar closed at minute t: the bar
/// before the last one labelled at or before t, or bar 0 while t lies in it.
/// True without bars, before the first bar, or where `prices` does not reach
/// the judged bar. Allocates nothing.
bool evaluate_continuous(const ConditionSide& side, std::span<const int64_t> times,
                         const ComputedIndicator& computed, std::span<const double> prices,
                         int64_t t);
/// The same judgement on the columns of the same lines.
bool evaluate_continuous(const ConditionSide& side, std::span<const int64_t> times,
                         const IndicatorColumns& columns, std::span<const double> prices,
                         int64_t t);

/// A "pb_trend" side on the latest event at or before the entry's moment: by
/// `seconds` against the entry's second when both are given and `seconds`
/// holds one second per event, else by the event minutes against the
/// entry's minute t. The price past the event's last peak (buy) or bottom
/// (sell) turns that side. The cross words compare with the direction before
/// the opening of the `timeframe` bar that contains t. No event yet, or a
/// word outside the vocabulary: true.
bool evaluate_pb_trend_event_in_tf(const ConditionSide& side, std::span<const PbTrendEvent> events,
                                   std::optional<std::span<const int64_t>> seconds,
                                   const JudgedEntry& entry, uint32_t timeframe);

/// The label (opening minute, YYYYMMDDhhmm) of the `timeframe`-minute bar
/// that contains minute `t`: t itself for 1 minute, the session-aligned slot
/// start up to 1439 minutes, the trading day's opening from 1440 on. Nothing
/// for timeframe 0, a t that is not a calendar minute, or a minute outside
/// every slot. Keeps the slot starts of the dates it meets in a cache of the
/// calling thread, emptied when the timeframe changes or it holds more than
/// 4,096 dates.
std::optional<int64_t> tf_bar_open_i12(uint32_t timeframe, int64_t t);

/// One line accounting for every condition at minute t (no 1-second
/// events): "MTF [AND] ..." or "MTF [OR] ...", the conditions joined with
/// " / ". Empty when no entry has a condition.
std::string format_mtf_debug(const MtfFilterCtx& ctx, int64_t t, bool is_buy, double price);

}  // namespace zu225_vavivavu::engine::indicators::mtf_filter
