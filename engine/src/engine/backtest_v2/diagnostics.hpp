#pragma once
// Entry diagnostics and debug explanations of a run. Internal to the
// engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trade_inputs.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The collector of a run with diagnostics: with a warm-up record that names
/// the requested start, entries from the start of that day on count as
/// lacking data rather than out of period.
EntryDiagnostics new_entry_diagnostics(const std::optional<EffectiveStart>& effective_start);

/// The signal bar of each entry of the run's signal list: the timed entries
/// when given, else the entry signals (located and journal signals carry the
/// entry signals' bars, in the same order).
std::vector<uint64_t> signal_list_bars(std::span<const EntrySignal> signals,
                                       const std::vector<TimedEntrySignal>* timed);

/// Books every trade the single-position projection left out, in the order
/// given, as a single-position rejection of its signal: the bar of its
/// `source_signal_index` in `signal_bars`, else the first bar labelled with
/// its entry bar's text, else bar 0.
void record_projection_drops(EntryDiagnostics& diagnostics, std::span<const ProjectionDrop> drops,
                             std::span<const uint64_t> signal_bars,
                             std::span<const std::string> datetimes);

/// Per filter card, "G" and the number of the first group listing it, a
/// space and the card's label: the condition's label, with " [15分]" for a
/// condition on another timeframe than `timeframe_minutes`, or the candle
/// filter's. A card no group lists has its bare label; a card with neither
/// source an empty one.
std::vector<std::string> filter_card_labels(const FilterGroupsCtx& groups,
                                            std::span<const IndicatorCondition> conditions,
                                            std::span<const CandleFilterDef> candle_filters,
                                            uint32_t timeframe_minutes);

/// The labels of the condition misses: the card labels with filter groups,
/// else the labels of the own-timeframe conditions, numbered in their list.
std::vector<std::string> condition_miss_labels(const BacktestRequest& request,
                                               const FilterGroupsCtx* groups,
                                               std::span<const CandleFilterDef> candle_filters);

/// The funnel as the collector counted it, with `trades_final`, whether the
/// detector already applied the trade direction (entry kind 4 with "long" or
/// "short") and the i-th miss labelled by the i-th label while there is one.
EntryFunnel entry_funnel(const EntryDiagnostics& diagnostics, const BacktestRequest& request,
                         models::backtest::EntryKind entry_kind, size_t trades_final,
                         std::span<const std::string> miss_labels);

/// The collector's rows by signal day, ascending (rows of a day in the order
/// recorded), each with the time it was judged at, and the signals of the
/// final `trades`. `datetimes` are the run's bar labels.
EntryRejectionLedger entry_rejection_ledger(const EntryDiagnostics& diagnostics,
                                            std::span<const std::string> datetimes,
                                            std::span<const TradeDetail> trades,
                                            std::span<const uint64_t> signal_bars,
                                            std::optional<std::string> start_date,
                                            std::optional<std::string> end_date);

/// Where a trade's signal stood: its signal bar, price and time (YYYYMMDDhhmm).
struct SignalContext {
  uint64_t bar_index = 0;
  double price = 0.0;
  int64_t time = 0;
  friend bool operator==(const SignalContext&, const SignalContext&) = default;
};

/// None when the trade's entry bar text is not a bar of the run. The signal
/// bar of its `source_signal_index` when that lies before the entry bar (its
/// close and the minute it closed in, `intrabar` may be null), else the entry
/// bar with the trade's entry price and minute.
std::optional<SignalContext> trade_signal_context(const TradeDetail& trade,
                                                  const indicators::filter::BarIndexByDatetime& bars,
                                                  std::span<const uint64_t> signal_bars,
                                                  std::span<const double> closes,
                                                  std::span<const std::string> datetimes,
                                                  const IntrabarData* intrabar);

/// What the debug explanations read; every view and pointer is borrowed for
/// the call and may be empty or null.
struct DebugExplanationInputs {
  models::backtest::EntryKind entry_kind = models::backtest::EntryKind::HlbandBreakout;
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const std::string> datetimes{};
  std::span<const uint64_t> signal_bars{};
  const IntrabarData* intrabar = nullptr;
  /// The own-timeframe conditions explained, with their series and events.
  const IndicatorFilterParts* filter_parts = nullptr;
  const IndicatorFilterCtx* indicator_ctx = nullptr;
  const MtfFilterCtx* mtf_ctx = nullptr;
  std::span<const TimeframeEvents1s> mtf_events_1s{};
  const FilterGroupsCtx* filter_groups = nullptr;
  std::span<const CandleFilterDef> candle_filters{};
  /// filter_card_labels() of the run.
  std::span<const std::string> card_labels{};
};

/// Writes the `indicator_filter` text of every trade with a debug record:
/// the own-timeframe conditions judged one bar before the signal bar, then
/// the higher-timeframe line; with filter groups the card explanation alone.
void write_debug_explanations(std::span<TradeDetail> trades, const DebugExplanationInputs& in);

namespace detail {

/// record_projection_drops() and entry_rejection_ledger() over the bars'
/// times: a label is written only for a bar a row names, and a trade's
/// entry bar is found by its minute.
void record_projection_drops(EntryDiagnostics& diagnostics, std::span<const ProjectionDrop> drops,
                             std::span<const uint64_t> signal_bars,
                             const bar_times::BarTimes& times);
/// record_projection_drops() of the projection over the compact `trades`:
/// only the trades left out have their times written.
void record_projection_drops(EntryDiagnostics& diagnostics, std::span<const stats::KeyDrop> drops,
                             const signal::hlband_detector::IntrabarTrades& trades,
                             std::span<const uint64_t> signal_bars);
EntryRejectionLedger entry_rejection_ledger(const EntryDiagnostics& diagnostics,
                                            const bar_times::BarTimes& times,
                                            std::span<const TradeDetail> trades,
                                            std::span<const uint64_t> signal_bars,
                                            std::optional<std::string> start_date,
                                            std::optional<std::string> end_date);

/// A trade's source signal where it has none; never a position of a list.
inline constexpr uint64_t kNoSource = UINT64_MAX;

/// Positions the collector keeps in 32 bits; a larger one could not be a bar
/// of a run and saturates rather than wrapping onto an early bar.
inline uint32_t narrow_index(uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

/// Asks for the line that holds the time of bar `i` < times.size().
// Inlined by force, as fetch_ahead() below: the compiler counts a prefetch
// as no effect at all, and drops a call to a function that only fetches.
[[gnu::always_inline]] inline void fetch_bar_time(const bar_times::BarTimes& times, uint64_t i) {
  const void* line = times.labels.empty() ? static_cast<const void*>(times.minutes.data() + i)
                                          : static_cast<const void*>(times.labels.data() + i);
  __builtin_prefetch(line);
}

/// The ledger's accepted signals, written one kept trade at a time by a
/// pass that has the trade at hand: a source signal that is a position in
/// `signal_bars` whose bar is one of `times` is listed with that bar's
/// label; another is left out. The views must outlive the writer.
class AcceptedSignals {
 public:
  /// Room for `trades` entries, so that add() does not allocate.
  AcceptedSignals(std::span<const uint64_t> signal_bars, const bar_times::BarTimes& times,
                  size_t trades);

  void add(uint64_t source) {
    if (source >= signal_bars_.size()) return;
    const uint64_t bar = signal_bars_[static_cast<size_t>(source)];
    if (bar >= times_.size()) return;
    models::backtest::AcceptedSignalRef& ref = accepted_.emplace_back();
    ref.source_signal_index = narrow_index(source);
    if (times_.labels.empty()) {
      // Written where it is kept: a label made on the stack and copied over
      // would wait for its bytes to reach the cache first.
      platform::packed_time::write_minute_label(times_.minutes[static_cast<size_t>(bar)],
                                                ref.signal_datetime.inline_bytes_for(kLabelBytes));
    } else {
      ref.signal_datetime = times_.labels[static_cast<size_t>(bar)];
    }
  }

  /// Asks for the lines add(`source`) will read, ahead of it.
  [[gnu::always_inline]] void fetch_ahead(uint64_t source) const {
    if (source >= signal_bars_.size()) return;
    const uint64_t bar = signal_bars_[static_cast<size_t>(source)];
    if (bar < times_.size()) fetch_bar_time(times_, bar);
  }

  std::vector<models::backtest::AcceptedSignalRef> take() && { return std::move(accepted_); }

 private:
  static constexpr size_t kLabelBytes = 16;

  std::span<const uint64_t> signal_bars_;
  bar_times::BarTimes times_;
  std::vector<models::backtest::AcceptedSignalRef> accepted_;
};

/// The ledger's accepted signals of trades whose source signals are
/// `sources`, in that order, as AcceptedSignals lists them.
std::vector<models::backtest::AcceptedSignalRef> accepted_signals(
    std::span<const uint64_t> sources, std::span<const uint64_t> signal_bars,
    const bar_times::BarTimes& times);

/// entry_rejection_ledger() with its accepted signals made already; the
/// collector's rows are moved into the ledger.
EntryRejectionLedger entry_rejection_ledger(
    EntryDiagnostics&& diagnostics, const bar_times::BarTimes& times,
    std::vector<models::backtest::AcceptedSignalRef> accepted,
    std::optional<std::string> start_date, std::optional<std::string> end_date);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
