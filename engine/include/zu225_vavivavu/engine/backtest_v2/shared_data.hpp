#pragma once
// Shared backtest data and runs on it.
//
// A grid optimisation runs one strategy many times with other exit settings
// over the same bars. Everything a run computes before it builds trades
// depends only on the bars and the signal-side settings, so it is computed
// once into a SharedBacktestData, and each exit setting is then run on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using indicators::filter::BarIndexByDatetime;
using PbTurnSkippedRange = signal::pb_trend_turn_detector::SkippedRange;

/// The part of a run that no exit setting changes. It is only read by the
/// runs made on it, so any number of threads may share it. It owns all it
/// holds except the bar columns of a context that carries precomputed
/// columns: those are viewed, not copied, and the context's columns must
/// then outlive the record, unchanged. Copies of the record share its own
/// columns.
struct SharedBacktestData {
  /// Entry kind 16: the runs of parent bars from the trading start on that
  /// the turn detection did not cover (first bar, last bar, bar count).
  std::vector<PbTurnSkippedRange> pb_turn_skipped_ranges{};
  /// The bar columns at the strategy's timeframe, viewing the context's
  /// precomputed columns or `column_storage`.
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const double> volumes{};
  /// Japan time "%Y-%m-%d %H:%M" of each bar.
  std::span<const std::string> bar_times{};
  /// The same minutes packed YYYYMMDDhhmm, read once from `bar_times`, so
  /// that an evaluation reads no label for a time.
  std::vector<int64_t> bar_minutes{};
  /// `bar_minutes` never falls from a bar to the next.
  bool bar_minutes_ascending = false;
  /// Every label of `bar_times` is the text of its packed minute.
  bool bar_minutes_give_labels = false;
  /// The columns the preparation made itself; empty when it views the
  /// context's.
  std::shared_ptr<const OwnedColumns> column_storage{};
  /// The entry signals of the entry kind, in detector order.
  std::vector<EntrySignal> signals{};
  /// Entry kind 7: the timed signals, whose signal parts are `signals`.
  std::optional<std::vector<TimedEntrySignal>> timed_entry_records{};
  /// Entry kind 17, and 16 with intrabar data: the signals placed on their
  /// 1-minute bars, whose signal parts are `signals`.
  std::optional<std::vector<JournalEntrySignal>> signal_records{};
  std::optional<HlBandColumns> hl_band{};
  std::optional<IntrabarData> intrabar{};
  /// Always made when the bars allow, since session exits are exit settings.
  std::optional<SessionBoundaries> session_boundaries{};
  std::optional<EntryTimeFilter> entry_time_filter{};
  std::optional<HolidayEntryFilter> holiday_filter{};
  std::optional<UsHolidayEntryFilter> us_holiday_filter{};
  std::optional<WeekdayEntryFilter> weekday_filter{};
  std::optional<MtfFilterCtx> mtf_ctx{};
  /// The higher-timeframe context's second-timed PB-trend events.
  std::vector<TimeframeEvents1s> mtf_events_1s{};
  std::optional<FilterGroupsCtx> filter_groups{};
  /// The `indicator_filters` conditions without a timeframe or on the
  /// strategy's own, in request order.
  std::vector<IndicatorCondition> base_conditions{};
  /// Empty unless `indicator_ctx_ready`.
  std::string filter_logic{};
  /// One series per base condition; for entry kind 4 the detector's series.
  std::vector<ComputedIndicator> computed_indicators{};
  /// The filter's columns and lacking rules, as in IndicatorFilterParts;
  /// empty for entry kind 4.
  std::vector<IndicatorColumns> filter_columns{};
  std::vector<LackingRule> lacking_rules{};
  /// The base conditions compiled, in step with `base_conditions`.
  std::vector<indicators::filter::CompiledCondition> compiled_conditions{};
  /// In step with `computed_indicators`.
  std::vector<std::optional<std::vector<PbTrendEvent>>> pb_events_by_condition{};
  std::vector<std::optional<TimedPbTrendEvents>> pb_events_1s_by_condition{};
  std::vector<CandleFilterDef> candle_filters{};
  std::optional<std::string> trade_direction{};
  /// The warm-up start when there is one, else the request's `start_date`.
  std::optional<std::string> trade_start{};
  std::optional<std::string> end_date{};
  std::optional<EffectiveStart> effective_start{};
  /// Entry kinds 3 and 13: `ir_end` or "09:30"; none for the others.
  std::optional<std::string> ir_end{};

  /// Entry kind 16: parent bars from the trading start on, covered or not.
  uint64_t pb_covered_bars = 0;
  uint64_t pb_skipped_bars = 0;
  uint64_t entry_expiry_bars = 5;
  double mintick = 5.0;
  bool has_pb_trend_condition = false;
  /// The own-timeframe indicator filter is to be assembled by each run.
  bool indicator_ctx_ready = false;
  bool use_reverse_signal = true;
  bool candle_filter_or = false;
  bool candle_break_reverse_exit = false;
  /// `reverse_signal_mode` is "technical_filtered".
  bool technical_filtered = false;
  models::backtest::EntryKind entry_kind = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill entry_execution = models::backtest::EntryFill::Intrabar;
};

/// Everything of a run of the context's request that its exit settings do
/// not change, in the order the full run computes it. The context's views
/// need to live only for the call.
SharedBacktestData prepare_shared_data(const BacktestRunContext& context);

/// One exit setting on shared data: the trades as the full run builds them
/// (without debug texts or diagnostics) and their three statistics, with
/// the PB trend-turn coverage for entry kind 16 and the warm-up record.
/// `request` may differ from the one the data was prepared from in its exit
/// settings only. `entry_time_filter`, when given, replaces the shared one
/// for this run. Safe to call from many threads on one record and source.
BacktestResult run_with_shared_data(const SharedBacktestData& shared,
                                    const BacktestRequest& request,
                                    const Bars1sSource* source_1s = nullptr,
                                    const EntryTimeFilter* entry_time_filter = nullptr);

}  // namespace zu225_vavivavu::engine::backtest_v2
