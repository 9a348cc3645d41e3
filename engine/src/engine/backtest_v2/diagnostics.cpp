/*
 * Turns the entry rejections collected during a run into the funnel, the day-by-day ledger and the
 * condition labels, and writes the explanations of traced trades. Projection drops are first tied
 * back to their signal's bar and recorded in the diagnostics. Later the ledger replaces recorded
 * signal times with bar labels, sorts the rows by day and moves them out, so it consumes the
 * diagnostics it is given. Signals are referred to by their position in the list that
 * signal_list_bars() was built from, and that list must be the same one throughout. Debug texts
 * are written in three passes over one field, where a later pass extends or replaces an earlier
 * one.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics.hpp"
#include "labels.hpp"
#include "mtf_context.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryKind;

namespace {

using intrabar::datetime_to_i64;
using models::backtest::AcceptedSignalRef;
using models::backtest::IndicatorConditionMiss;
using models::backtest::RawRejectionRow;
using models::backtest::RejectionDay;
using models::backtest::RejectionRow;
using models::backtest::RejectStage;

using platform::short_text::ShortText;

// YYYYMMDDhhmm as "2024-03-05 09:07".
ShortText minute_key_text(int64_t key) {
  // Splitting the packed number gives the fields back by decimal place: 202403050907 yields year
  // 2024, month 3, day 5, hour 9 and minute 7, which the format pads with zeros again.
  const platform::packed_time::Fields f = platform::packed_time::split_i12(key);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(f.year),
                static_cast<long long>(f.month), static_cast<long long>(f.day),
                static_cast<long long>(f.hour), static_cast<long long>(f.minute));
  return ShortText(std::string_view(buf));
}

// An index past the last bar gives no text instead of an error, so callers can pass a recorded bar
// index unchecked.
std::optional<ShortText> label_at(const bar_times::BarTimes& times, uint64_t index) {
  if (index >= times.size()) return std::nullopt;
  bar_times::LabelBuffer buffer;
  return ShortText(times.label(static_cast<size_t>(index), buffer));
}

// Chooses the time shown as the moment of judgement. Stages that depend on the entry time alone
// show that time, indicator rejections show the bar whose close was read, and stages with no
// single such moment show none.
std::optional<ShortText> judged_datetime(const RawRejectionRow& row,
                                         const bar_times::BarTimes& datetimes) {
  switch (row.stage) {
    case RejectStage::EntryExpiry:
    case RejectStage::OutOfRange:
    case RejectStage::SinglePosition:
    case RejectStage::DataEnd:
      return std::nullopt;
    case RejectStage::TradeDirection:
    case RejectStage::TimeOfDay:
    case RejectStage::Holiday:
    case RejectStage::UsHoliday:
    case RejectStage::Weekday:
      return row.entry_datetime;
    case RejectStage::Indicator: {
      // The indicators were read at the close of the bar before the one
      // judged, so that bar's time is the one shown.
      std::optional<uint64_t> bar;
      // The bar recorded with the judgement takes precedence; the entry bar stands in for it when
      // no judgement was recorded. With neither, the row shows no judged time.
      if (row.judged) {
        bar = row.judged->bar_index;
      } else if (row.entry_bar_index) {
        bar = *row.entry_bar_index;
      }
      if (!bar) return std::nullopt;
      // A rejection judged on bar 5 shows the label of bar 4. Bar 0 has no bar before it, so it
      // shows its own label, and the subtraction cannot wrap around.
      return label_at(datetimes, *bar == 0 ? 0 : *bar - 1);
    }
    case RejectStage::Mtf:
    case RejectStage::Candle:
    case RejectStage::FilterGroup:
      // Judged on the entry bar itself, the row shows the entry time as recorded; judged on
      // another bar, it shows the packed minute of the judgement. An entry bar that was not
      // recorded compares unequal, so a judgement then shows its own minute.
      if (!row.judged || row.entry_bar_index == row.judged->bar_index) return row.entry_datetime;
      return minute_key_text(row.judged->time);
  }
  // Reached only by a stage value outside the cases above; the cases themselves all return.
  return std::nullopt;
}

}  // namespace

// Without a requested start the minute stays as a new EntryDiagnostics has it.
EntryDiagnostics new_entry_diagnostics(const std::optional<EffectiveStart>& effective_start) {
  EntryDiagnostics diagnostics;
  if (effective_start && effective_start->requested_start) {
    // The requested start is a bare date, so " 00:00" completes it to a minute label and the start
    // counts from the first minute of that day.
    diagnostics.requested_start_minute =
        datetime_to_i64(*effective_start->requested_start + " 00:00");
  }
  return diagnostics;
}

// Lists the signal bar of each signal, in list order, so that a source_signal_index can be used
// directly as a position in the result. A given `timed` list replaces `signals` entirely, even
// when it is empty.
std::vector<uint64_t> signal_list_bars(std::span<const EntrySignal> signals,
                                       const std::vector<TimedEntrySignal>* timed) {
  std::vector<uint64_t> bars;
  if (timed != nullptr) {
    bars.reserve(timed->size());
    for (const TimedEntrySignal& t : *timed) bars.push_back(t.signal.signal_bar_index);
    return bars;
  }
  bars.reserve(signals.size());
  for (const EntrySignal& s : signals) bars.push_back(s.signal_bar_index);
  return bars;
}

void record_projection_drops(EntryDiagnostics& diagnostics, std::span<const ProjectionDrop> drops,
                             std::span<const uint64_t> signal_bars,
                             std::span<const std::string> datetimes) {
  detail::record_projection_drops(diagnostics, drops, signal_bars,
                                  bar_times::BarTimes::of_labels(datetimes));
}

// Finds a signal bar for each drop and records it. The drop's own signal index is preferred;
// without a usable one, the bar carrying the entry bar's label is taken.
void detail::record_projection_drops(EntryDiagnostics& diagnostics,
                                     std::span<const ProjectionDrop> drops,
                                     std::span<const uint64_t> signal_bars,
                                     const bar_times::BarTimes& times) {
  for (const ProjectionDrop& drop : drops) {
    uint64_t bar = 0;
    if (drop.source_signal_index && *drop.source_signal_index < signal_bars.size()) {
      bar = signal_bars[static_cast<size_t>(*drop.source_signal_index)];
    } else {
      // find() answers size() when no bar has the label. The bar then stays 0, so the drop is
      // still recorded, under the first bar.
      const size_t found = times.find(drop.entry_bar_datetime);
      if (found != times.size()) bar = static_cast<uint64_t>(found);
    }
    diagnostics.reject_projection(detail::narrow_index(bar), drop.direction == "long",
                                  drop.entry_datetime, drop.drop_reason, drop.blocked_by);
  }
}

// The counterpart for drops that hold positions in `trades` instead of texts. `pos` must be a
// valid position in that list, and `blocked_by` is read as one just for PositionHeld drops, where
// it names the trade holding the position.
void detail::record_projection_drops(EntryDiagnostics& diagnostics,
                                     std::span<const stats::KeyDrop> drops,
                                     const signal::hlband_detector::IntrabarTrades& trades,
                                     std::span<const uint64_t> signal_bars) {
  using signal::hlband_detector::IntrabarTrade;
  // The trades left out lie far apart among the cold built trades, and so
  // do the trades holding the position and the signals' bars: every line a
  // drop reads is fetched well ahead, its signal's bar once the trade is in.
  constexpr size_t kTradeAhead = 8;
  // Shorter than kTradeAhead because finding the signal's bar means reading the trade first. At n
  // = 0 the bar of drop 4 is fetched, and that drop's trade was already requested by the warm-up
  // loop.
  constexpr size_t kBarAhead = 4;
  const auto fetch_trade = [&trades](const stats::KeyDrop& drop) {
    const auto* trade = reinterpret_cast<const char*>(&trades.trades[drop.pos]);
    // One prefetch for each 64 bytes covers the whole trade: a size of 200 would give the offsets
    // 0, 64, 128 and 192.
    for (size_t b = 0; b < sizeof(IntrabarTrade); b += 64) __builtin_prefetch(trade + b);
    if (drop.drop_reason == stats::DropReason::PositionHeld) {
      // Its entry time, near the front of the trade.
      const auto* holder = reinterpret_cast<const char*>(&trades.trades[drop.blocked_by]);
      __builtin_prefetch(holder);
      __builtin_prefetch(holder + 64);
    }
  };
  // The main loop fetches from position kTradeAhead onwards, so the first eight trades have to be
  // requested here.
  for (size_t n = 0; n < drops.size() && n < kTradeAhead; ++n) fetch_trade(drops[n]);
  // Capped at kMaxRejectionRows, so that a long list of drops does not claim memory beyond the row
  // limit.
  diagnostics.rows.reserve(
      std::min(diagnostics.rows.size() + drops.size(), models::backtest::kMaxRejectionRows));
  for (size_t n = 0; n < drops.size(); ++n) {
    if (n + kTradeAhead < drops.size()) fetch_trade(drops[n + kTradeAhead]);
    // The bound keeps the look-ahead inside `drops`; the last four rounds fetch no further bar.
    if (n + kBarAhead < drops.size()) {
      const uint64_t ahead = trades.trades[drops[n + kBarAhead].pos].source_signal_index;
      if (ahead < signal_bars.size()) __builtin_prefetch(signal_bars.data() + ahead);
    }
    const stats::KeyDrop& drop = drops[n];
    const IntrabarTrade& h = trades.trades[drop.pos];
    uint64_t bar = 0;
    if (h.source_signal_index < signal_bars.size()) {
      bar = signal_bars[static_cast<size_t>(h.source_signal_index)];
    } else {
      // The first bar of the entry bar's label, as a detail's text finds it.
      const size_t found = trades.times.find(trades.times.label_text(h.entry_bar));
      if (found != trades.times.size()) bar = static_cast<uint64_t>(found);
    }
    // Both buffers are declared at loop level because the texts written through them may still
    // refer to them when reject_projection() is called. `blocked_label` must therefore not move
    // into the `if` below.
    bar_times::LabelBuffer entry_label;
    bar_times::LabelBuffer blocked_label;
    std::optional<std::string_view> blocked_by;
    if (drop.drop_reason == stats::DropReason::PositionHeld) {
      blocked_by = trades.text(trades.trades[drop.blocked_by].entry_time, blocked_label);
    }
    diagnostics.reject_projection(detail::narrow_index(bar), h.is_long,
                                  trades.text(h.entry_time, entry_label), drop.drop_reason,
                                  blocked_by);
  }
}

// Gives one label per card, in card order. Cards below `indicator_count` are conditions and the
// rest are candle filters counted from there: with an `indicator_count` of 2, card 3 is candle
// filter 1. A card beyond its list keeps an empty label, so positions still match.
std::vector<std::string> filter_card_labels(const FilterGroupsCtx& groups,
                                            std::span<const IndicatorCondition> conditions,
                                            std::span<const CandleFilterDef> candle_filters,
                                            uint32_t timeframe_minutes) {
  std::vector<std::string> labels;
  labels.reserve(groups.cards.size());
  for (size_t card = 0; card < groups.cards.size(); ++card) {
    std::string label;
    if (card < groups.indicator_count) {
      if (card < conditions.size()) {
        const IndicatorCondition& c = conditions[card];
        label = indicator_condition_label(card, c);
        // A condition on another timeframe than the strategy's gets it appended, such as " [60分]"
        // for 60 on a 5-minute strategy. A condition without a timeframe gets nothing.
        if (c.timeframe && *c.timeframe != timeframe_minutes) {
          label += " [" + std::to_string(*c.timeframe) + "分]";
        }
      }
    } else if (card - groups.indicator_count < candle_filters.size()) {
      label = candle_filter_label(candle_filters[card - groups.indicator_count]);
    }
    for (size_t g = 0; g < groups.groups.size(); ++g) {
      const std::vector<size_t>& members = groups.groups[g].cards;
      // The first group that holds the card gives the prefix, counted from 1: a card in groups 0
      // and 2 is marked "G1". A card in no group keeps its plain label.
      if (std::find(members.begin(), members.end(), card) != members.end()) {
        label = "G" + std::to_string(g + 1) + " " + label;
        break;
      }
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// The labels must line up with the miss counters, which entry_funnel() pairs by position. With
// groups there is one per card; without them, just the conditions that is_parent_tf_condition()
// accepts are listed.
std::vector<std::string> condition_miss_labels(const BacktestRequest& request,
                                               const FilterGroupsCtx* groups,
                                               std::span<const CandleFilterDef> candle_filters) {
  std::span<const IndicatorCondition> conditions;
  if (request.indicator_filters) conditions = request.indicator_filters->conditions;
  if (groups != nullptr) {
    return filter_card_labels(*groups, conditions, candle_filters, request.timeframe_minutes);
  }
  std::vector<std::string> labels;
  for (const IndicatorCondition& c : conditions) {
    if (!filter_groups::is_parent_tf_condition(c, request.timeframe_minutes)) continue;
    // The number passed is the count of labels so far, not the position in the request. If
    // conditions 0 and 2 are kept, condition 2 is therefore labelled with index 1.
    labels.push_back(indicator_condition_label(labels.size(), c));
  }
  return labels;
}

EntryFunnel entry_funnel(const EntryDiagnostics& diagnostics, const BacktestRequest& request,
                         EntryKind entry_kind, size_t trades_final,
                         std::span<const std::string> miss_labels) {
  // Works on a copy, so the diagnostics keep their counters and can still be used for the ledger.
  EntryFunnel funnel = diagnostics.funnel;
  funnel.trades_final = detail::narrow_index(trades_final);
  // True just for indicator signals restricted to one side. No direction, or any text other than
  // "long" and "short", gives false.
  funnel.direction_applied_at_detection =
      entry_kind == EntryKind::IndicatorSignal && request.trade_direction &&
      (*request.trade_direction == "long" || *request.trade_direction == "short");
  std::vector<IndicatorConditionMiss>& misses = funnel.indicator_condition_misses;
  // Stops at the shorter list: a miss without a matching label keeps the label it had, and surplus
  // labels are ignored.
  for (size_t i = 0; i < misses.size() && i < miss_labels.size(); ++i) {
    misses[i].label = miss_labels[i];
  }
  return funnel;
}

EntryRejectionLedger entry_rejection_ledger(const EntryDiagnostics& diagnostics,
                                            std::span<const std::string> datetimes,
                                            std::span<const TradeDetail> trades,
                                            std::span<const uint64_t> signal_bars,
                                            std::optional<std::string> start_date,
                                            std::optional<std::string> end_date) {
  return detail::entry_rejection_ledger(diagnostics, bar_times::BarTimes::of_labels(datetimes),
                                        trades, signal_bars, std::move(start_date),
                                        std::move(end_date));
}

// Builds the ledger while leaving the caller's diagnostics intact, at the price of copying them.
EntryRejectionLedger detail::entry_rejection_ledger(const EntryDiagnostics& diagnostics,
                                                    const bar_times::BarTimes& datetimes,
                                                    std::span<const TradeDetail> trades,
                                                    std::span<const uint64_t> signal_bars,
                                                    std::optional<std::string> start_date,
                                                    std::optional<std::string> end_date) {
  std::vector<uint64_t> sources;
  sources.reserve(trades.size());
  for (const TradeDetail& trade : trades) {
    // A trade without a source still takes its place, marked kNoSource, so `sources` keeps one
    // entry per trade in trade order.
    sources.push_back(trade.source_signal_index.value_or(kNoSource));
  }
  // The overload called next moves the rows out of what it is given, hence the copy.
  EntryDiagnostics rows = diagnostics;
  return entry_rejection_ledger(std::move(rows), datetimes,
                                accepted_signals(sources, signal_bars, datetimes),
                                std::move(start_date), std::move(end_date));
}

detail::AcceptedSignals::AcceptedSignals(std::span<const uint64_t> signal_bars,
                                         const bar_times::BarTimes& times, size_t trades)
    : signal_bars_(signal_bars), times_(times) {
  accepted_.reserve(trades);
}

// Passes each source on in the order given; the collector decides what becomes of it. The
// look-ahead fetches change nothing in the result.
std::vector<AcceptedSignalRef> detail::accepted_signals(std::span<const uint64_t> sources,
                                                        std::span<const uint64_t> signal_bars,
                                                        const bar_times::BarTimes& times) {
  AcceptedSignals accepted(signal_bars, times, sources.size());
  // The signal bars' minutes are cold by now and lie apart: each is fetched
  // well ahead of its label.
  constexpr size_t kAhead = 16;
  for (size_t n = 0; n < sources.size(); ++n) {
    if (n + kAhead < sources.size()) accepted.fetch_ahead(sources[n + kAhead]);
    accepted.add(sources[n]);
  }
  return std::move(accepted).take();
}

namespace {

// A row's day: its signal time up to the first space.
std::string_view day_of(const ShortText& signal_datetime) {
  // "2024-03-05 09:07" gives "2024-03-05"; a text without a space is returned whole. The result is
  // a view into the argument and is valid no longer than that row's text.
  const std::string_view text = signal_datetime.view();
  return text.substr(0, text.find(' '));
}

// Consumes the raw row. The caller must have made sure that `signal_datetime` is set, since it is
// dereferenced unchecked.
RejectionRow row_of(RawRejectionRow&& raw, const bar_times::BarTimes& times) {
  RejectionRow row;
  row.signal_datetime = std::move(*raw.signal_datetime);
  // Must come before `entry_datetime` is moved out on the next line, because for several stages
  // the judged time is that very text.
  row.judged_datetime = judged_datetime(raw, times);
  row.entry_datetime = std::move(raw.entry_datetime);
  row.direction = std::move(raw.direction);
  row.stage = raw.stage;
  row.failed_conditions = std::move(raw.failed_conditions);
  row.drop_reason = raw.drop_reason;
  row.blocked_by = std::move(raw.blocked_by);
  return row;
}

}  // namespace

// Lists the rows by position, orders the positions by day, then moves each row into its day. The
// rows themselves stay in place until the last step, so sorting moves 32-bit numbers and not whole
// rows.
EntryRejectionLedger detail::entry_rejection_ledger(EntryDiagnostics&& diagnostics,
                                                    const bar_times::BarTimes& datetimes,
                                                    std::vector<AcceptedSignalRef> accepted,
                                                    std::optional<std::string> start_date,
                                                    std::optional<std::string> end_date) {
  // Each row's signal time takes the place of the one it was recorded with,
  // and the rows that have one are listed.
  std::vector<RawRejectionRow>& raw = diagnostics.rows;
  std::vector<uint32_t> listed;
  listed.reserve(raw.size());
  // The signals' bars lie apart among the cold bar times: each is fetched
  // well ahead of its label.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i + kAhead < raw.size() && raw[i + kAhead].signal_index < datetimes.size()) {
      detail::fetch_bar_time(datetimes, raw[i + kAhead].signal_index);
    }
    std::optional<ShortText> signal = label_at(datetimes, raw[i].signal_index);
    // A signal index past the last bar leaves the recorded time in place. A row that has neither a
    // label nor a recorded time is not listed.
    if (signal) raw[i].signal_datetime = std::move(signal);
    if (raw[i].signal_datetime) listed.push_back(static_cast<uint32_t>(i));
  }
  // Dates compare as text, which for "%Y-%m-%d" is their time order. Rows
  // come by signal, so mostly a day's rows follow one another already; a
  // stable order keeps the rows of a day in the order recorded.
  const auto earlier_day = [&raw](uint32_t a, uint32_t b) {
    return day_of(*raw[a].signal_datetime) < day_of(*raw[b].signal_datetime);
  };
  // The check costs one pass and spares the sort in the usual case. Once sorted, all rows of a
  // date are adjacent, which the grouping below relies on to create each day just once.
  if (!std::is_sorted(listed.begin(), listed.end(), earlier_day)) {
    std::stable_sort(listed.begin(), listed.end(), earlier_day);
  }

  EntryRejectionLedger ledger;
  for (size_t at = 0; at < listed.size();) {
    const std::string_view date = day_of(*raw[listed[at]].signal_datetime);
    // The end of the day is found before any of its rows is moved, since `date` and the comparison
    // both look into texts that row_of() takes away.
    size_t end = at + 1;
    while (end < listed.size() && day_of(*raw[listed[end]].signal_datetime) == date) ++end;
    RejectionDay& day = ledger.days.emplace_back();
    // The date is turned into its own string here, ahead of the moves below; after them the view
    // could no longer be read.
    day.date = std::string(date);
    day.rows.reserve(end - at);
    for (; at < end; ++at) day.rows.push_back(row_of(std::move(raw[listed[at]]), datetimes));
  }
  ledger.accepted = std::move(accepted);
  ledger.start_date = std::move(start_date);
  ledger.end_date = std::move(end_date);
  // The total comes from the diagnostics and not from the listed rows, so it can be larger than
  // the number of rows in `days`.
  ledger.total_rows = diagnostics.total_rows;
  ledger.truncated = diagnostics.truncated;
  return ledger;
}

namespace {

// trade_signal_context() for a trade whose entry bar has been looked up.
std::optional<SignalContext> signal_context_at(const TradeDetail& trade,
                                               std::optional<uint64_t> entry_bar_found,
                                               std::span<const uint64_t> signal_bars,
                                               std::span<const double> closes,
                                               std::span<const std::string> datetimes,
                                               const IntrabarData* intrabar) {
  // No context without an entry bar, as the signal bar can then not be checked against it.
  if (!entry_bar_found) return std::nullopt;
  const uint64_t entry_bar = *entry_bar_found;
  if (trade.source_signal_index && *trade.source_signal_index < signal_bars.size()) {
    const uint64_t b = signal_bars[static_cast<size_t>(*trade.source_signal_index)];
    // The signal's bar counts only if it lies before the entry bar and has both a close and a
    // label. Otherwise, for instance when signal and entry share bar 12, the entry itself supplies
    // the bar, price and time.
    if (b < entry_bar && b < closes.size() && b < datetimes.size()) {
      return SignalContext{
          b, closes[static_cast<size_t>(b)],
          signal::hlband_detector::signal_bar_close_datetime_i(b, datetimes, intrabar)};
    }
  }
  // 16 characters are the length of "2024-03-05 09:07". A shorter entry time lacks the full
  // minute, so the entry bar's label is used in its place.
  const std::string_view minute_text =
      trade.entry_datetime.size() >= 16 ? trade.entry_datetime : trade.entry_bar_datetime;
  return SignalContext{entry_bar, trade.entry_price, datetime_to_i64(minute_text)};
}

// The first bar of each label asked for, as a map of every label finds it.
// A run's labels are in time order, so they are searched where they lie
// instead of copying each into a map; only labels out of order get the map.
class EntryBarFinder {
 public:
  explicit EntryBarFinder(std::span<const std::string> labels)
      : labels_(labels), sorted_(std::is_sorted(labels.begin(), labels.end())) {
    if (!sorted_) map_ = indicators::filter::bar_index_by_datetime_of(labels);
  }

  std::optional<uint64_t> find(std::string_view label) const {
    if (!sorted_) {
      const auto found = map_.find(label);
      if (found == map_.end()) return std::nullopt;
      return found->second;
    }
    // lower_bound() stops at the first of equal labels, so a label that occurs on bars 3 and 4
    // gives 3. The check after it is needed because a missing label lands on the next later one.
    const auto found = std::lower_bound(
        labels_.begin(), labels_.end(), label,
        [](const std::string& bar, std::string_view text) { return bar < text; });
    if (found == labels_.end() || *found != label) return std::nullopt;
    return static_cast<uint64_t>(found - labels_.begin());
  }

 private:
  // A view: the labels must outlive the finder.
  std::span<const std::string> labels_;
  bool sorted_ = false;
  indicators::filter::BarIndexByDatetime map_;
};

}  // namespace

std::optional<SignalContext> trade_signal_context(
    const TradeDetail& trade, const indicators::filter::BarIndexByDatetime& bars,
    std::span<const uint64_t> signal_bars, std::span<const double> closes,
    std::span<const std::string> datetimes, const IntrabarData* intrabar) {
  const auto found = bars.find(trade.entry_bar_datetime);
  std::optional<uint64_t> entry_bar;
  if (found != bars.end()) entry_bar = found->second;
  return signal_context_at(trade, entry_bar, signal_bars, closes, datetimes, intrabar);
}

// Fills `debug->indicator_filter` of the trades that carry a debug record and leaves the others
// alone. The three passes depend on their order: the first sets the text, the second appends to it
// and the third overwrites it.
void write_debug_explanations(std::span<TradeDetail> trades, const DebugExplanationInputs& in) {
  // Only the traced trades are explained, so only their entry bars are
  // looked up.
  const EntryBarFinder entry_bars(in.datetimes);
  // One place per trade, so the passes below share the index `k`. It stays empty for untraced
  // trades and for those whose entry bar was not found.
  std::vector<std::optional<SignalContext>> contexts(trades.size());
  for (size_t k = 0; k < trades.size(); ++k) {
    const TradeDetail& t = trades[k];
    if (!t.debug) continue;
    contexts[k] = signal_context_at(t, entry_bars.find(t.entry_bar_datetime), in.signal_bars,
                                    in.closes, in.datetimes, in.intrabar);
  }
  // The shortest column sets the limit, so a bar index below it is valid in every price column and
  // in the labels.
  const size_t n_bars = std::min(
      {in.closes.size(), in.highs.size(), in.lows.size(), in.opens.size(), in.datetimes.size()});

  // 1. The own-timeframe conditions as they stood when the signal bar opened.
  const IndicatorFilterParts* parts = in.filter_parts;
  if (parts != nullptr && !parts->conditions.empty()) {
    // The texts are written from the record; a run's filter holds only the
    // columns, so the record is made of them here, for the traced trades.
    std::vector<ComputedIndicator> made;
    // `made` lives until the end of this block because `computed` may view it.
    if (parts->computed.empty()) {
      made.reserve(parts->columns.size());
      for (const IndicatorColumns& c : parts->columns) {
        made.push_back(indicators::filter::computed_of(c));
      }
    }
    const std::span<const ComputedIndicator> computed =
        parts->computed.empty() ? std::span<const ComputedIndicator>(made) : parts->computed;
    const indicators::filter::ConditionList list{parts->conditions, parts->logic, parts->compiled};
    const indicators::filter::PriceColumns prices{in.highs, in.lows, {}, in.closes};
    for (size_t k = 0; k < trades.size(); ++k) {
      TradeDetail& t = trades[k];
      if (!t.debug || !contexts[k] || contexts[k]->bar_index >= n_bars) continue;
      const size_t b = static_cast<size_t>(contexts[k]->bar_index);
      // The bar before the signal bar is the last one closed when it opened: signal bar 7 is
      // judged on bar 6. Bar 0 has none before it and is judged on itself.
      const size_t judged = b == 0 ? 0 : b - 1;
      const bool is_buy = t.direction == "long";
      // PB-trend conditions are explained from their events, which need the price and minute of
      // the signal besides the judged bar; the other form works from the computed series alone.
      if (parts->has_pb_trend) {
        const int64_t bar_minute = datetime_to_i64(in.datetimes[b]);
        t.debug->indicator_filter = indicators::filter::format_filter_debug_with_events(
            list, computed, parts->pb_events, judged,
            {is_buy, contexts[k]->price, bar_minute, bar_minute, std::nullopt}, prices);
      } else {
        t.debug->indicator_filter =
            indicators::filter::format_filter_debug(list, computed, judged, is_buy, prices);
      }
    }
  }

  // 2. The higher timeframes at the signal.
  if (in.mtf_ctx != nullptr) {
    for (size_t k = 0; k < trades.size(); ++k) {
      TradeDetail& t = trades[k];
      if (!t.debug) continue;
      // Without a context the entry bar's label and the entry price stand in, so a traced trade
      // gets this line even when the first pass had to skip it.
      const int64_t time = contexts[k] ? contexts[k]->time : datetime_to_i64(t.entry_bar_datetime);
      const double price = contexts[k] ? contexts[k]->price : t.entry_price;
      std::string line =
          indicators::mtf_filter::format_mtf_debug(*in.mtf_ctx, time, t.direction == "long", price);
      std::optional<std::string>& text = t.debug->indicator_filter;
      // With a text from the first pass the line follows on a new line; without one it becomes the
      // whole text.
      text = text ? *text + "\n" + line : std::move(line);
    }
  }

  // 3. Filter cards decide alone, so their explanation is the whole story.
  if (in.filter_groups != nullptr) {
    // For indicator signals the cards are evaluated without higher-timeframe events or context;
    // for the other entry kinds they get both.
    const bool own_mtf = in.entry_kind != EntryKind::IndicatorSignal;
    for (size_t k = 0; k < trades.size(); ++k) {
      TradeDetail& t = trades[k];
      if (!t.debug || !contexts[k] || contexts[k]->bar_index >= n_bars) continue;
      const size_t b = static_cast<size_t>(contexts[k]->bar_index);
      filter_groups::CardEvalInputs eval;
      eval.mtf_events_1s = own_mtf ? in.mtf_events_1s : std::span<const TimeframeEvents1s>{};
      eval.candle_filters = in.candle_filters;
      eval.highs = in.highs;
      eval.lows = in.lows;
      eval.opens = in.opens;
      eval.closes = in.closes;
      eval.datetime = in.datetimes[b];
      eval.indicator_ctx = in.indicator_ctx;
      eval.mtf_ctx = own_mtf ? in.mtf_ctx : nullptr;
      eval.bar_index = b;
      // The time comes from the context and may differ from the label of bar `b`, which is passed
      // separately as `datetime`.
      eval.minute = contexts[k]->time;
      eval.price = contexts[k]->price;
      eval.is_buy = t.direction == "long";
      const std::vector<bool> results = in.filter_groups->card_results(eval);
      // Assigned, not appended: it replaces whatever the first two passes wrote for this trade. A
      // trade skipped above keeps their text.
      t.debug->indicator_filter =
          format_filter_groups_debug(*in.filter_groups, results, in.card_labels);
    }
  }
}

}  // namespace zu225_vavivavu::engine::backtest_v2
