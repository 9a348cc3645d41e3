#pragma once
// Computed indicator series, the condition words judged on them, PB-trend
// conditions at a moment and the run's own-timeframe technical filter.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/indicators/cross_counter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

using bar_columns::PriceColumns;
using models::indicator_condition::CompiledCondition;
using models::indicator_condition::ConditionSide;
using models::market_data::OhlcBar;
using models::trading_rules::IndicatorCondition;

/// The series of one indicator condition over the bars of its timeframe: one
/// element per bar, index-aligned with the bars; an element without a value
/// (warm-up, no data) is absent, never 0 or NaN.
struct ComputedIndicator {
  /// Line 1, always present.
  IndicatorSeries values;
  /// Absent when the indicator has no such line.
  std::optional<IndicatorSeries> line2;
  std::optional<IndicatorSeries> line3;
  /// The MACD histogram; drawn, never judged.
  std::optional<IndicatorSeries> hist;
  /// PB trend: the wave (+1 / -1), the last peak and the last bottom.
  std::optional<IndicatorSeries> line4;
  std::optional<IndicatorSeries> line5;
  std::optional<IndicatorSeries> line6;
  /// Signed run length of line 1 above (+) or below (-) line 2; present
  /// exactly when line 2 is.
  std::optional<std::vector<std::optional<int32_t>>> cross_count;
};

/// The lines of one indicator condition as plain columns, index-aligned with
/// the bars of its timeframe: the run's inner form of ComputedIndicator, in
/// which NaN is an absent value. A line the indicator does not have is not
/// there.
struct IndicatorColumns {
  IndicatorColumn values;
  std::optional<IndicatorColumn> line2;
  std::optional<IndicatorColumn> line3;
  std::optional<IndicatorColumn> hist;
  std::optional<IndicatorColumn> line4;
  std::optional<IndicatorColumn> line5;
  std::optional<IndicatorColumn> line6;
  /// ComputedIndicator's cross count, kNoCrossCount where it has none.
  std::optional<std::vector<int32_t>> cross_count;
};

/// The cross count's mark of a bar without a count; never a count itself.
inline constexpr int32_t kNoCrossCount = cross_counter::kNoCount;

/// The record of a condition's columns: every NaN becomes an absent value.
ComputedIndicator computed_of(const IndicatorColumns& columns);

/// compute_indicators() in the columns' form, each line written in one pass
/// where its kernel has a column form. A value that would be NaN is absent
/// here, as the record promises.
std::vector<IndicatorColumns> compute_indicator_columns(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars, std::span<const std::string> datetimes,
    std::optional<std::span<const double>> volumes);
std::vector<IndicatorColumns> compute_indicator_columns(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars,
    std::span<const platform::civil_time::MinuteLabel> datetimes,
    std::optional<std::span<const double>> volumes);

/// The series of every condition, in condition order, over n bars: `closes`,
/// `highs`, `lows` and `datetimes` (Japan-time labels "%Y-%m-%d %H:%M") are
/// columns of one bar list of length n, as are the volumes when given.
/// "vwap" without volumes and "ir" without `ir_bars` (the 1-minute bars
/// that form each date's opening range) are all absent. A parameter counts only as a
/// non-negative whole JSON number (the reset mode only as a text); the
/// defaults fill in the rest. Never fails: an unknown kind gives an all-absent
/// line 1.
std::vector<ComputedIndicator> compute_indicators(std::span<const IndicatorCondition> conditions,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::span<const OhlcBar>> ir_bars,
                                                  std::span<const std::string> datetimes,
                                                  std::optional<std::span<const double>> volumes);
std::vector<ComputedIndicator> compute_indicators(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars,
    std::span<const platform::civil_time::MinuteLabel> datetimes,
    std::optional<std::span<const double>> volumes);

/// Whether one side of a condition holds at bar `idx` against `prices`
/// (what the price words compare line 1 or 2 with). A word outside the
/// vocabulary holds; a missing value makes a comparison and a price or line
/// cross hold and a value cross fail. Requires idx < prices.size().
/// Allocates nothing.
bool evaluate_single(const ConditionSide& side, const ComputedIndicator& computed, size_t idx,
                     std::span<const double> prices);
/// The same judgement on the columns of the same lines.
bool evaluate_single(const ConditionSide& side, const IndicatorColumns& columns, size_t idx,
                     std::span<const double> prices);

/// Whether `test(k)` holds at k = idx, or with a look-back of m at any k from
/// max(idx - m, 0) to idx, oldest first.
template <class Test>
bool check_cross_with_lookback(size_t idx, std::optional<uint64_t> lookback, Test&& test) {
  if (!lookback) return test(idx);
  const size_t from = idx >= *lookback ? idx - static_cast<size_t>(*lookback) : 0;
  for (size_t k = from; k <= idx; ++k) {
    if (test(k)) return true;
  }
  return false;
}

/// The condition word of one side as text: the buy word; for a sell the
/// sell word, else the buy word's mirror when the condition is
/// direction-aware, else the buy word. Views `condition` or static text.
std::string_view condition_word(const IndicatorCondition& condition, bool is_buy);

/// The column of `prices` a side compares with.
std::span<const double> side_prices(const ConditionSide& side, const PriceColumns& prices);

/// One side of a condition at bar idx, against its own prices. Requires idx
/// below the number of bars `computed` covers and the length of `prices`.
bool evaluate_condition_at(const ConditionSide& side, const ComputedIndicator& computed, size_t idx,
                           const PriceColumns& prices);
bool evaluate_condition_at(const ConditionSide& side, const IndicatorColumns& columns, size_t idx,
                           const PriceColumns& prices);

/// The comparison a sell entry judges when it borrows a buy condition: "above"
/// and "below", "cross_up" and "cross_down" and their line and value forms
/// swap. A word without a mirror ("between_value", unknown words) comes back
/// unchanged.
std::string invert_condition(std::string_view word);

/// invert_condition() as a view: of static text, or of `word` itself when it
/// has no mirror.
std::string_view mirror_word(std::string_view word);

// ---------------------------------------------------------------------------
// PB-trend conditions at a moment, and the run's own-timeframe filter

using mtf_pb_events::PbTrendEvent;
using mtf_pb_events::TimedPbTrendEvents;

/// PB-trend events timed to the second: `seconds` holds, one per event, its
/// YYYYMMDDhhmmss.
struct PbEventsBySecond {
  std::span<const PbTrendEvent> events;
  std::span<const int64_t> seconds;
};

/// The PB-trend state a word is judged on: the peak side u, the bottom side
/// v, the trend w0 before the peak and bottom sides settle it, and the wave
/// direction d.
struct PbTrendState {
  double u = 0.0;
  double v = 0.0;
  double w0 = 0.0;
  double d = 0.0;
};

/// The effective trend of a state: +1 when the peak side is up and the bottom
/// side not down, -1 when the peak side is not up and the bottom side down,
/// else w0 when it is an effective level (0.25 < |w0| < 0.75), else 0.
double pb_effective_trend(const PbTrendState& state);

/// Whether a PB-trend word holds on a state; `p` is the direction before
/// the judged bar (read only by the two "line4" cross words). "uptrend" and
/// "downtrend" are judged only with `trend_words`; a word outside the
/// vocabulary (none) and the words of other indicators' lines hold.
/// `threshold` is the level as the condition gives it; each word has its own
/// default.
bool pb_trend_word_holds(std::optional<models::condition_words::IndicatorConditionKind> word,
                         const PbTrendState& state, double p, std::optional<double> threshold,
                         bool trend_words);

/// The entry a filter judges: its side and price, the minute `minute`
/// (YYYYMMDDhhmm) it is judged at, the opening minute `bar_open` of its bar,
/// before which the PB trend's cross words look for the previous direction,
/// and the second `now_1s` (YYYYMMDDhhmmss) when it is timed to the second.
struct JudgedEntry {
  bool is_buy = true;
  double price = 0.0;
  int64_t minute = 0;
  int64_t bar_open = 0;
  std::optional<int64_t> now_1s;
};

/// A PB-trend condition's side at the entry's moment, from the latest event
/// at or before it (to the second when `events_1s` has events and the entry
/// has a second), lifted by the price past the event's last peak (buy) or
/// bottom (sell). No event yet: true. Allocates nothing.
bool evaluate_pb_trend_at(const ConditionSide& side,
                          std::optional<std::span<const PbTrendEvent>> events,
                          std::optional<PbEventsBySecond> events_1s, const JudgedEntry& entry);

/// A PB-trend condition's side from its series at bar `idx`, with the price
/// and the last peak and bottom as they stand at bar `cur_idx` (pass idx to
/// judge one bar). Requires idx and cur_idx inside the series' bars or the
/// read gives no value.
bool evaluate_pb_trend_with_price(const ConditionSide& side, const ComputedIndicator& computed,
                                  size_t idx, size_t cur_idx, bool is_buy, double price);
bool evaluate_pb_trend_with_price(const ConditionSide& side, const IndicatorColumns& columns,
                                  size_t idx, size_t cur_idx, bool is_buy, double price);

/// The conditions a combiner judges and how it combines them. `compiled`,
/// when given, holds one per condition under the backtest's defaults and is
/// judged in place of the texts; without it each side is resolved from its
/// condition when judged, by the same rule. Views only.
struct ConditionList {
  std::span<const IndicatorCondition> conditions{};
  /// Exactly "or": one passing condition suffices; anything else: all must.
  std::string_view logic{};
  std::span<const CompiledCondition> compiled{};
};

/// Per condition, its minute-timed and its second-timed PB-trend events; a
/// missing or empty entry means none.
struct PbEventLists {
  std::span<const std::optional<std::vector<PbTrendEvent>>> minute{};
  std::span<const std::optional<TimedPbTrendEvents>> second{};
};

/// Failures per condition over the calls it is passed to, and the
/// per-condition results of the latest call that failed (empty after a
/// pass). Belongs to one caller; never shared between concurrent calls.
struct ConditionTally {
  std::vector<uint32_t> fail_counts;
  std::vector<bool> last_results;
};

/// What deciding that one side of a condition lacks data reads, resolved
/// from its text once: the lines its word compares (none for a "pb_trend"
/// condition or a word on a line the indicator lacks: it never lacks) and,
/// for a cross word, the bars it needs before the judged one.
struct LackingRule {
  uint32_t lines = 0;
  bool cross = false;
  uint64_t history = 0;
};

/// Looks up a bar label by its text without copying it.
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

/// Each bar's "%Y-%m-%d %H:%M" label -> its index; a repeated label keeps
/// its first index.
using BarIndexByDatetime = std::unordered_map<std::string, size_t, LabelHash, std::equal_to<>>;
BarIndexByDatetime bar_index_by_datetime_of(std::span<const std::string> datetimes);

/// The run's technical filter on its own timeframe. It owns only the label
/// map (unless it borrows one or reads `bar_labels`); every view must outlive it. Read-only once built, so threads may
/// share it; a tally belongs to one call.
///
/// `datetime` is the entered bar's label; the bar before it (bar 0 for the
/// first bar) is the one judged, except by "pb_trend" conditions on events,
/// which see the moment `minute` (YYYYMMDDhhmm) and second `now_1s`
/// (YYYYMMDDhhmmss). A label that is not a bar of the run passes.
struct IndicatorFilterCtx {
  std::span<const IndicatorCondition> conditions;
  /// Exactly "or": one passing condition suffices; anything else: all must.
  std::string_view logic;
  std::span<const ComputedIndicator> computed;
  /// When given, one per condition, judged in place of `computed`: the same
  /// lines as columns.
  std::span<const IndicatorColumns> columns;
  /// When given beside `columns`, the buy and the sell side's rule of each
  /// condition, read in place of the condition's text.
  std::span<const LackingRule> lacking_rules;
  /// When given, one per condition: the same conditions compiled under the
  /// backtest's defaults, judged in place of their texts.
  std::span<const CompiledCondition> compiled;
  std::span<const double> closes;
  std::span<const double> highs;
  std::span<const double> lows;
  BarIndexByDatetime bar_index_by_datetime;
  /// When set, read in place of `bar_index_by_datetime`, so that the many
  /// runs over one shared record need not copy it; must outlive the filter.
  const BarIndexByDatetime* shared_bar_index = nullptr;
  /// The bars' labels in ascending order. When given, a label's bar is found
  /// in them by binary search (the first of equal labels) and neither map is
  /// read: a run's labels are already in time order, and a map of them would
  /// cost the run more than its trades.
  std::span<const std::string> bar_labels;
  /// The same bars' minutes packed YYYYMMDDhhmm, ascending, one per label.
  /// When given beside `bar_labels`, a label's bar is found by its minute
  /// among them, and the label of that bar is still compared to the text.
  /// Given alone (no labels, no map), they are the bars: a label names the
  /// first bar of its minute, and the labels are never written.
  std::span<const int64_t> bar_minutes;
  /// Per condition, its minute-timed and its second-timed PB-trend events.
  std::span<const std::optional<std::vector<PbTrendEvent>>> pb_events;
  std::span<const std::optional<TimedPbTrendEvents>> pb_events_1s;
  /// Judge "pb_trend" conditions on their events instead of their series.
  bool use_pb_events = false;

  /// evaluate_logic() with the context's logic, the label's own minute, no
  /// second and no tally.
  bool evaluate(std::string_view datetime, bool is_buy, double price) const;
  bool evaluate_with_i14(std::string_view datetime, bool is_buy, double price,
                         std::optional<int64_t> now_1s) const;
  bool evaluate_with_i14_counting(std::string_view datetime, int64_t minute, bool is_buy,
                                  double price, std::optional<int64_t> now_1s,
                                  ConditionTally& tally) const;
  /// The filter with `logic_word`, where a condition lacking data at the
  /// judged bar fails and is not counted as a failure in the tally.
  /// Without a tally it allocates nothing when no condition lacks data.
  bool evaluate_logic(std::string_view logic_word, std::string_view datetime, int64_t minute,
                      bool is_buy, double price, std::optional<int64_t> now_1s,
                      ConditionTally* tally) const;
  /// A bar's label with the bar where the caller read it.
  struct LabelAt {
    size_t bar = 0;
    std::string_view datetime;
  };
  /// evaluate_logic() for `at.datetime` read from `bar_labels[at.bar]`: the
  /// same answer, without searching the labels for it where that bar is the
  /// first of its text.
  bool evaluate_logic_at(const LabelAt& at, std::string_view logic_word, int64_t minute,
                         bool is_buy, double price, std::optional<int64_t> now_1s,
                         ConditionTally* tally) const;
  /// evaluate_logic_at() for `bar_labels[bar]`, the label read only where the
  /// judgement needs its text: where the bar before has another minute, or
  /// for PB-trend events. Requires `bar` inside `bar_labels`; without labels,
  /// the bar of `bar_minutes` (one outside them is not a bar).
  bool evaluate_logic_at_bar(size_t bar, std::string_view logic_word, int64_t minute, bool is_buy,
                             double price, std::optional<int64_t> now_1s,
                             ConditionTally* tally) const;
  /// Starts fetching what evaluate_logic_at_bar(bar, ...) reads of the
  /// columns, for a caller that knows its next bars ahead: the judged bar is
  /// a cold read in columns far larger than the caches. Changes nothing.
  void prefetch_bar(size_t bar) const;
  /// evaluate_logic() without the lacking-data rule.
  bool evaluate_logic_raw(std::string_view logic_word, std::string_view datetime, int64_t minute,
                          bool is_buy, double price, std::optional<int64_t> now_1s,
                          ConditionTally* tally) const;
  /// Per condition, whether it passes under evaluate_logic() with "and":
  /// all true when the filter passes or the label is not a bar.
  std::vector<bool> condition_results(std::string_view datetime, int64_t minute, bool is_buy,
                                      double price, std::optional<int64_t> now_1s) const;
  /// condition_results() for the label of bar `bar`, as evaluate_logic_at_bar()
  /// names it.
  std::vector<bool> condition_results_at_bar(size_t bar, int64_t minute, bool is_buy,
                                             double price, std::optional<int64_t> now_1s) const;
  /// Per condition, whether it lacks data at the judged bar.
  std::vector<bool> lacking_flags(std::string_view datetime, bool is_buy) const;
  /// lacking_flags() for the label of bar `bar`.
  std::vector<bool> lacking_flags_at_bar(size_t bar, bool is_buy) const;
};

/// The conditions at bar idx combined with the list's logic, over the pairs
/// of conditions and lines up to the shorter list. No conditions: true;
/// "or" without pairs: false. A tally, when given, is cleared of its last
/// results and, after a failure, gets them and a count per failed condition.
bool evaluate_conditions(const ConditionList& list, std::span<const ComputedIndicator> computed,
                         size_t idx, bool is_buy, const PriceColumns& prices);
bool evaluate_conditions_counting(const ConditionList& list,
                                  std::span<const ComputedIndicator> computed, size_t idx,
                                  bool is_buy, const PriceColumns& prices, ConditionTally* tally);
bool evaluate_conditions_counting(const ConditionList& list,
                                  std::span<const IndicatorColumns> columns, size_t idx,
                                  bool is_buy, const PriceColumns& prices, ConditionTally* tally);
/// As evaluate_conditions_counting(), with "pb_trend" conditions judged on
/// their events at the entry's moment.
bool evaluate_conditions_on_events(const ConditionList& list,
                                   std::span<const ComputedIndicator> computed,
                                   const PbEventLists& events, size_t idx, const JudgedEntry& entry,
                                   const PriceColumns& prices, ConditionTally* tally);

// ---------------------------------------------------------------------------
// Debug texts of a judgement, for the bar trace
//
// Each re-judges the conditions exactly as the matching evaluate_conditions*
// function does and prints, per condition, the values it saw and its
// verdict: "[AND] RSI L1=61.27 TH=50.0 [above_value] → OK / ...". The label
// is "OR" only for the logic word exactly "or". Pairs of conditions and
// `computed` up to the shorter list are printed; no conditions give an empty
// text. idx must lie below the length of the price columns, as the
// evaluators require.

/// Every condition judged on its series at bar idx.
std::string format_filter_debug(const ConditionList& list,
                                std::span<const ComputedIndicator> computed, size_t idx,
                                bool is_buy, const PriceColumns& prices);

/// As format_filter_debug(), with "pb_trend" conditions judged on their
/// minute-timed events at the entry's moment.
std::string format_filter_debug_with_events(
    const ConditionList& list, std::span<const ComputedIndicator> computed,
    std::span<const std::optional<std::vector<PbTrendEvent>>> pb_events, size_t idx,
    const JudgedEntry& entry, const PriceColumns& prices);

}  // namespace zu225_vavivavu::engine::indicators::filter
