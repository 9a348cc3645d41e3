#pragma once
// Entry diagnostics and debug explanations of a run. Internal to the
// engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trade_inputs.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"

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
                         uint8_t entry_kind, size_t trades_final,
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
  uint8_t entry_kind = 1;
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

/// The ledger's accepted signals of trades whose source signals are
/// `sources`, in that order: each source that is a position in
/// `signal_bars` whose bar is one of `times`, with that bar's label.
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
