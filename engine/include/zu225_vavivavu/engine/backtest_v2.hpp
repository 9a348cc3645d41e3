#pragma once
// One backtest from request to result, and what is read outside its stages.
//
// A run reads its inputs and never changes them; everything it builds
// belongs to that run. Nothing here fails: a missing optional input makes
// its stage empty. Japan-time bar texts "%Y-%m-%d %H:%M" are the run's time
// axis and are compared as plain text; a run handed packed minutes alone
// compares the minutes and writes a text only where a result names a bar.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"
#include "zu225_vavivavu/engine/signal/pb_trend_turn_detector.hpp"
#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using bars_1s::Bars1sSource;
using filter_groups::FilterGroupsCtx;
using hlband::HlBandColumns;
using hlband::HlBandValues;
using indicators::filter::ComputedIndicator;
using indicators::filter::IndicatorColumns;
using indicators::filter::LackingRule;
using indicators::filter::IndicatorFilterCtx;
using indicators::mtf_filter::MtfFilterCtx;
using indicators::mtf_filter::MtfTimeframeData;
using indicators::mtf_filter::TimeframeEvents1s;
using indicators::mtf_pb_events::PbTrendEvent;
using indicators::mtf_pb_events::TimedPbTrendEvents;
using intrabar::IntrabarData;
using intrabar::SessionBoundaries;
using models::backtest::BacktestRequest;
using models::backtest::CandleFilterDef;
using models::backtest::EntryDiagnostics;
using models::backtest::EntryFunnel;
using models::backtest::EntryRejectionLedger;
using models::backtest::EffectiveStart;
using models::backtest::IndicatorLine;
using models::backtest::IndicatorPoint;
using models::backtest::PackedMinute;
using models::backtest::PbTrendBgSegment;
using models::market_calendar::UsHolidayEntryFilter;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using models::trading_rules::IndicatorCondition;
using models::trading_rules::IndicatorFilterDef;
using signal::hlband_detector::EntryTimeFilter;
using signal::hlband_detector::ExitRules;
using signal::hlband_detector::HolidayEntryFilter;
using signal::hlband_detector::TradeExitParams;
using signal::hlband_detector::WeekdayEntryFilter;
using stats::ProjectionDrop;

// ---------------------------------------------------------------------------
// Inputs of a run

/// Ready columns of a run's bars, one entry per bar, all of one length: views
/// of data the caller owns (often the 1-minute cache itself), so that handing
/// them to a run copies nothing.
struct PrecomputedColumns {
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const double> volumes{};
  /// Japan time "%Y-%m-%d %H:%M" of each bar's start. Optional when `minutes`
  /// are given: the run then writes from them the texts it needs.
  std::span<const std::string> datetimes{};
  /// Each label packed YYYYMMDDhhmm, as datetime_to_i64() reads it (the 1-minute
  /// cache's `datetime_i12`). Optional when `datetimes` are given: empty, or of
  /// another length than the labels, the run reads the labels instead. Given
  /// with the labels, each must be its label's minute: the run writes texts of
  /// bars, a trade's times among them, from the minutes.
  std::span<const int64_t> minutes{};
  /// The caller knows `minutes` to strictly ascend (the 1-minute cache's
  /// `minutes_ascend`); false: the run reads them to find out.
  bool minutes_ascend = false;
};

/// Columns owned as lists, for callers that make them (and the run, where it
/// makes its own).
struct OwnedColumns {
  std::vector<double> highs{};
  std::vector<double> lows{};
  std::vector<double> opens{};
  std::vector<double> closes{};
  std::vector<double> volumes{};
  std::vector<std::string> datetimes{};
  std::vector<int64_t> minutes{};

  /// Views of the lists; they stay valid when the record is moved.
  PrecomputedColumns view() const {
    return {highs, lows, opens, closes, volumes, datetimes, minutes};
  }
};

/// Ready bars per timeframe in minutes.
using TimeframeBarCache = std::map<uint32_t, std::vector<OhlcBar>>;

/// The inputs of backtest runs made many times over the same data. Every
/// view and pointer names data the caller owns and keeps alive, unchanged,
/// while the context is used, the precomputed columns' views too.
struct BacktestRunContext {
  /// The bars of the run: 1-minute bars, or bars already at the strategy's
  /// timeframe when `bars_at_timeframe`.
  std::span<const OhlcBar> bars;
  const BacktestRequest& request;
  /// The 1-minute bars of the same range.
  std::optional<std::span<const OhlcBar>> bars_1m{};
  std::optional<std::span<const SessionBoundaryRow>> session_rows{};
  /// Columns of `bars`; when present `bars` are used unchanged.
  std::optional<PrecomputedColumns> precomputed{};
  /// One bar per trading day, for higher timeframes of a day or more.
  std::optional<std::span<const OhlcBar>> daily_bars{};
  /// Every loaded 1-minute bar, also outside the run's range.
  std::optional<std::span<const OhlcBar>> all_bars_1m{};
  const TimeframeBarCache* timeframe_cache = nullptr;
  const Bars1sSource* source_1s = nullptr;
  bool bars_at_timeframe = false;
};

// ---------------------------------------------------------------------------
// Columns

/// The bars of a run at the strategy's timeframe and their columns. The
/// views point into the caller's input (bars at the timeframe, precomputed
/// columns) or into the storage held here; moving keeps them valid, copying
/// is refused. The input must outlive the record.
struct RunColumns {
  std::span<const OhlcBar> bars{};
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};
  std::span<const double> volumes{};
  /// Empty when the columns were given as packed minutes alone and the run
  /// writes no label per bar: read a bar's time through times().
  std::span<const std::string> datetimes{};
  /// The labels packed YYYYMMDDhhmm; empty when the given columns had none.
  std::span<const int64_t> minutes{};
  /// Every label is the text of its packed minute, so a text can be written
  /// from the minute, 8 bytes per bar, in place of reading the label.
  bool minutes_give_labels = false;
  /// `minutes` strictly ascend, as the caller who gave them knew.
  bool minutes_ascend = false;

  /// The bars the run was given, and how.
  std::span<const OhlcBar> input_bars{};
  bool bars_at_timeframe = false;
  bool precomputed_given = false;

  /// Storage behind the views when they are made here: the bars and all
  /// columns, or only the labels written from given packed minutes.
  std::vector<OhlcBar> aggregated{};
  OwnedColumns computed{};

  /// Every bar's minute, and its label on demand.
  bar_times::BarTimes times() const { return {datetimes, minutes}; }

  RunColumns() = default;
  RunColumns(RunColumns&&) noexcept = default;
  RunColumns& operator=(RunColumns&&) noexcept = default;
  RunColumns(const RunColumns&) = delete;
  RunColumns& operator=(const RunColumns&) = delete;
};

/// With `precomputed`, its columns and `bars` unchanged (labels it lacks are
/// written from its packed minutes); otherwise `bars` unchanged when
/// `bars_at_timeframe`, else aggregated to `timeframe_minutes`, with prices
/// as doubles (0.0 where a price has none), volumes as doubles and each bar's
/// Japan-time text. Copies nothing it is given.
RunColumns make_run_columns(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                            bool bars_at_timeframe, const PrecomputedColumns* precomputed);

/// `context`, with the labels its precomputed columns lack written from their
/// packed minutes into `labels`, which must outlive the copy: for callers
/// that run many times over one context, so that no run writes them again.
/// Otherwise `context` unchanged.
BacktestRunContext with_written_labels(const BacktestRunContext& context,
                                       std::vector<std::string>& labels);

/// The 1-minute bars a run reads beside its own (IR levels, session ends,
/// PB-trend events): `bars_1m` when given, else the input bars unless they
/// are already at the timeframe, else none.
std::optional<std::span<const OhlcBar>> source_1m_bars(
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m);

// ---------------------------------------------------------------------------
// Higher-timeframe and filter-card contexts

/// One entry per timeframe named by a condition other than the request's
/// own, ascending: its bars are the daily bars (a day or more, when given),
/// else the cached bars of that timeframe, else `bars_1m` aggregated; a
/// timeframe without bars is left out. None without indicator conditions,
/// without 1-minute bars, without a condition on another timeframe, or when
/// no timeframe had bars. PB-trend events of a day or more are timed against
/// `all_bars_1m` when given, else against `bars_1m`.
std::optional<MtfFilterCtx> build_mtf_filter_ctx(
    const BacktestRequest& request, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache);

/// The request's filter cards over its indicator conditions and
/// `candle_filter_count` candle filters; none without `filter_groups`. For
/// the indicator entry signal (4), which judges its conditions itself, the
/// cards keep only their candle members and read no higher timeframe.
std::optional<FilterGroupsCtx> build_filter_groups_ctx(const BacktestRequest& request,
                                                       const MtfFilterCtx* mtf,
                                                       size_t candle_filter_count);

/// The cards as one line: "[G1 AND] label → OK / label → NG ‖ [G2 OR] ...".
/// A member's label loses its first word ("①EMA(20) 価格 > 短期線" shows
/// "価格 > 短期線"); a member without a result counts as OK, one without a
/// label shows no text.
std::string format_filter_groups_debug(const FilterGroupsCtx& groups,
                                       const std::vector<bool>& results,
                                       std::span<const std::string> labels);

// ---------------------------------------------------------------------------
// Warm-up start

/// The warm-up answer of a run.
struct WarmupStart {
  /// One series per condition of `indicator_filters`, in request order,
  /// over the run's bars; none without conditions. The run reuses them.
  std::optional<std::vector<ComputedIndicator>> computed{};
  /// The same series as columns, in step with `computed`.
  std::vector<IndicatorColumns> columns{};
  /// Present only when entries must wait past the requested start.
  std::optional<EffectiveStart> effective_start{};
};

/// Computes every indicator condition's series once over the run's columns
/// (all of one length) and gives the date from which all of them can be
/// judged, on the own timeframe (one bar later than their first value except
/// for entry kind 4) and on every higher timeframe of `mtf`. `ir_bars` are
/// the 1-minute bars of IR-based indicators.
WarmupStart warmup_effective_start(const BacktestRequest& request, uint8_t entry_kind,
                                   std::span<const double> closes, std::span<const double> highs,
                                   std::span<const double> lows, std::span<const double> volumes,
                                   std::span<const std::string> datetimes,
                                   std::optional<std::span<const OhlcBar>> ir_bars,
                                   const MtfFilterCtx* mtf);

/// warmup_effective_start() on the context's own columns and
/// higher-timeframe context, for the record alone.
std::optional<EffectiveStart> effective_start_for_context(const BacktestRunContext& context);

/// The index of the first bar whose text is not less than `start` (byte by
/// byte; a prefix is less); the number of bars when none is, 0 without a
/// start.
size_t pb_turn_coverage_start(std::span<const std::string> datetimes,
                              std::optional<std::string_view> start);

// ---------------------------------------------------------------------------
// Chart lines, higher-timeframe lines and PB-trend background bands
//
// Labels are the chart bars' Japan-time texts "%Y-%m-%d %H:%M", oldest
// first; every computed series is aligned with them and never longer.
// Closes may be shorter than the labels (a missing close reads as 0.0). A
// visible start is compared with the labels as text; an end date
// "%Y-%m-%d" keeps every label of that date and drops every later one.
// Nothing here fails: kinds without lines, missing parameters and absent
// series give fewer lines.

/// Per condition, its PB-trend events timed to the second; absent when it
/// has none.
using PbEvents1s = std::vector<std::optional<TimedPbTrendEvents>>;

/// The points of one series: every present value whose label is neither
/// before `visible_start` nor after `end_bound`, without reveal times.
std::vector<IndicatorPoint> filter_line_data(std::span<const std::optional<double>> series,
                                             std::span<const std::string> labels,
                                             std::optional<std::string_view> visible_start,
                                             std::optional<std::string_view> end_bound);

/// The lines of the chart-timeframe conditions of `filter` (no timeframe, or
/// `timeframe`), `computed` in step with its conditions; empty without a
/// filter. `events_1s` holds one entry per chart-timeframe condition in
/// order (may be empty); a PB-trend condition with events gives its
/// background points the second from which they may be shown.
std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s);
/// The same lines drawn from the conditions' columns.
std::vector<IndicatorLine> build_indicator_lines_inner(
    const IndicatorFilterDef* filter, std::span<const IndicatorColumns> columns,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s);

/// build_indicator_lines_inner() without second-timed events: no point has
/// a reveal time.
std::vector<IndicatorLine> build_indicator_lines(
    const IndicatorFilterDef* filter, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::optional<std::string_view> visible_start,
    std::optional<std::string_view> end_date, uint32_t timeframe, std::span<const double> closes);

/// The lines of every condition of `mtf` mapped onto the chart bars: a bar
/// shows the higher-timeframe bar before the one it lies in (the first one
/// inside the first), PB-trend conditions their event state as background.
/// Empty without a context. `mtf` is only read.
std::vector<IndicatorLine> build_mtf_indicator_lines(const MtfFilterCtx* mtf,
                                                     std::span<const std::string> labels,
                                                     std::optional<std::string_view> visible_start,
                                                     std::optional<std::string_view> end_date,
                                                     std::span<const double> closes);

/// build_mtf_indicator_lines() on the context build_mtf_filter_ctx() makes
/// of `filter` on a `timeframe`-minute strategy with tick size `tick_size`
/// from the given bar sources.
std::vector<IndicatorLine> build_mtf_indicator_lines_for_chart(
    const IndicatorFilterDef& filter, uint32_t timeframe, double tick_size,
    std::span<const std::string> labels, std::span<const double> closes,
    std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    std::optional<std::string_view> visible_start, std::optional<std::string_view> end_date);

/// One entry per chart-timeframe condition (no timeframe, or `timeframe`),
/// in order: the second-timed events of a "pb_trend" condition stepped on
/// `parents` (the chart's bars) and `bars_1m`; absent for the others, and
/// for all without a 1-second source or bars there, or on charts of a day
/// or more.
PbEvents1s build_pb_bg_events_1s_for_chart(std::span<const IndicatorCondition> conditions,
                                           std::span<const OhlcBar> parents,
                                           std::span<const OhlcBar> bars_1m,
                                           const Bars1sSource* source_1s, uint32_t timeframe);

/// The background bands of the chart-timeframe "pb_trend" conditions that
/// have events (`events_1s` as build_pb_bg_events_1s_for_chart() gives
/// them), from bar `first_visible` on. Bands of one condition never overlap
/// and touch where the state changes.
std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const ComputedIndicator> computed,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible);
/// The same bands judged on the conditions' columns.
std::vector<PbTrendBgSegment> build_pb_trend_bg_segments(
    std::span<const IndicatorCondition> conditions, std::span<const IndicatorColumns> columns,
    std::span<const std::string> labels, std::span<const double> closes,
    std::span<const std::optional<TimedPbTrendEvents>> events_1s, uint32_t timeframe,
    size_t first_visible);

/// One entry per condition: for a "pb_trend" condition with minute-timed
/// events in `minute_events` (same order), its events stepped on `parents`
/// (the strategy's bars) and `bars_1m` to the second; absent for the others,
/// and for all when an input is missing or the 1-second source holds no bar
/// in the parents' span.
PbEvents1s build_pb_events_1s_for_filter(
    std::span<const IndicatorCondition> conditions,
    std::span<const std::optional<std::vector<PbTrendEvent>>> minute_events,
    std::optional<std::span<const OhlcBar>> parents,
    std::optional<std::span<const OhlcBar>> bars_1m, const Bars1sSource* source_1s);

/// Per timeframe entry of a higher-timeframe context, in order, one entry
/// per value provider: the second-timed events of a "pb_trend" condition
/// whose provider holds events. Parent bars come from the daily bars (a day
/// or more), else the cache, else `bars_1m` aggregated; events of a day or
/// more are stepped on `all_bars_1m` when given.
std::vector<TimeframeEvents1s> build_mtf_filter_events_1s(
    std::span<const MtfTimeframeData> timeframes, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s);

// ---------------------------------------------------------------------------
// The run from request to result

using indicators::IrLevelsByDate;
using models::backtest::BacktestResult;
using models::backtest::IndicatorLine;
using models::backtest::JournalEntries;
using models::backtest::PbTrendTurnCoverage;
using models::backtest::TradeDetail;
using signal::EntrySignal;
using signal::hlband_detector::JournalEntrySignal;
using signal::pb_detector::PbResult;
using signal::timed_entry_detector::TimedEntrySignal;

/// Entry kinds by their `entry_signal` code: the codes of
/// models::backtest::EntryKind, for readers that hold the bare code.
inline constexpr uint8_t kEntryHlBandBreakout =
    models::backtest::code_of(models::backtest::EntryKind::HlbandBreakout);
inline constexpr uint8_t kEntryIrBreakout =
    models::backtest::code_of(models::backtest::EntryKind::IrBreakout);
inline constexpr uint8_t kEntryIndicatorSignal =
    models::backtest::code_of(models::backtest::EntryKind::IndicatorSignal);
inline constexpr uint8_t kEntryPbBreak =
    models::backtest::code_of(models::backtest::EntryKind::HlbandCloseBreak);
inline constexpr uint8_t kEntryCandleBreak =
    models::backtest::code_of(models::backtest::EntryKind::CandleBreak);
inline constexpr uint8_t kEntryTimed =
    models::backtest::code_of(models::backtest::EntryKind::TimedEntry);
inline constexpr uint8_t kEntryHlBandPullback =
    models::backtest::code_of(models::backtest::EntryKind::HlbandPullback);
inline constexpr uint8_t kEntryIrPullback =
    models::backtest::code_of(models::backtest::EntryKind::IrPullback);
inline constexpr uint8_t kEntrySignalBarPullback =
    models::backtest::code_of(models::backtest::EntryKind::SignalBarPullback);
inline constexpr uint8_t kEntryPbTrendTurn =
    models::backtest::code_of(models::backtest::EntryKind::PbTrendTurn);
inline constexpr uint8_t kEntryJournal =
    models::backtest::code_of(models::backtest::EntryKind::JournalEntries);

// EntryMode and entry_mode() are declared beside the plan (plan.hpp), which
// resolves them once per request.

/// Per bar the opening range a bar is judged against, as the IR break
/// detector resolves it: `ir_end` that does not read counts as 09:30, a
/// label without a space gets none, a time that does not read is minute 0.
std::pair<indicators::IndicatorSeries, indicators::IndicatorSeries> build_ir_level_arrays(
    std::span<const std::string> labels, const IrLevelsByDate& levels, uint16_t bar_minutes,
    std::string_view ir_end);

/// The trade-journal candidates placed on the 1-minute bars, one per
/// candidate in order: a minute without a bar keeps the all-ones minute
/// index and signal bar. Empty without candidates or without intrabar data.
std::vector<JournalEntrySignal> trade_journal_candidates(const JournalEntries* candidates,
                                                         const IntrabarData* intrabar);

/// One backtest. The bars are 1-minute bars, aggregated here, or already at
/// the strategy's timeframe (`bars_at_timeframe`), or come with their
/// `precomputed` columns and are used unchanged. Every optional input may be
/// absent; its stage is then empty. Writes one "[PERF-CALC]" line to stderr.
BacktestResult run_backtest_v2_inner(
    std::span<const OhlcBar> bars, const BacktestRequest& request, bool bars_at_timeframe,
    std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows,
    const PrecomputedColumns* precomputed, std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s, bool diagnostics);

/// run_backtest_v2_inner() without the entry funnel and rejection ledger.
BacktestResult run_backtest_v2(std::span<const OhlcBar> bars, const BacktestRequest& request,
                               bool bars_at_timeframe,
                               std::optional<std::span<const OhlcBar>> bars_1m,
                               std::optional<std::span<const SessionBoundaryRow>> session_rows,
                               const PrecomputedColumns* precomputed,
                               std::optional<std::span<const OhlcBar>> daily_bars,
                               std::optional<std::span<const OhlcBar>> all_bars_1m,
                               const TimeframeBarCache* timeframe_cache,
                               const Bars1sSource* source_1s);

/// run_backtest_v2_inner() with them: the backtest endpoint's run.
BacktestResult run_backtest_v2_with_diagnostics(
    std::span<const OhlcBar> bars, const BacktestRequest& request, bool bars_at_timeframe,
    std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows,
    const PrecomputedColumns* precomputed, std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s);

/// run_backtest_v2() on the context's inputs.
BacktestResult run_with_context(const BacktestRunContext& context);

/// run_backtest_v2_inner() on the context's inputs, steered by `plan`: for a
/// caller that compiles the request where it checks it, so that the run does
/// not read the request's settings again. `plan` must be the plan of the
/// context's request, or of a request that differs from it only in values
/// the optimiser writes into plans: the run reads the request itself only
/// for the journal's entries, the chart, the debug texts, the per-unit
/// figures and `params`, which then stay the context's request's.
BacktestResult run_with_plan(const BacktestRunContext& context, const RunPlan& plan,
                             bool diagnostics);
// Condition labels

/// One line naming an indicator condition, numbered by its 0-based `index`
/// in its list: "①SMA(5, 25) 価格 > 短期線", from the tenth on "10.".
std::string indicator_condition_label(size_t index, const IndicatorCondition& condition);

/// The PB-trend phrase of a condition key ("上昇トレンド" for "above_value"),
/// matched exactly; none for a key without one.
std::optional<std::string_view> pb_trend_condition_label(std::string_view condition);

/// One line naming a candle condition: "ローソク足(2本前) 高値切り上げ・陽線 [反転]".
std::string candle_filter_label(const CandleFilterDef& filter);

// ---------------------------------------------------------------------------
// Multi-unit exits
//
// A position split into units (the exit settings' `multi_unit` with two
// units or more) is first built as one trade with one exit; these resolvers
// then give every unit its own exit, each from the entry with its own exit
// settings, HL band and reverse switch, and rewrite the trade from its units:
// the unit that exits on the latest parent bar decides the exit (the later
// unit on a tie), the profit is the units' sum and `unit_results` lists every
// unit in order.

using models::backtest::MultiUnitConfig;
using models::backtest::UnitExitResult;

/// The exit band and reverse switch of every unit, settled once per call.
struct UnitBandAndReverse {
  /// One per unit: its exit band length, none for no band.
  std::vector<std::optional<uint64_t>> band_lengths{};
  /// Every length some unit uses, each computed once, except the base
  /// length when the caller holds its band already.
  std::map<uint64_t, HlBandValues> bands{};
  /// One per unit: whether a reverse signal closes it.
  std::vector<bool> reverse_flags{};
};

/// Unit 0 and a unit without a rule take the base length and flag; a rule's
/// unset field takes them too, or is off with `unset_is_off`. `highs` and
/// `lows` are the parent bars'.
UnitBandAndReverse resolve_unit_band_and_reverse(const MultiUnitConfig& config, uint64_t num_units,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 std::optional<uint64_t> base_band_length,
                                                 bool base_band_given, bool base_reverse,
                                                 bool unset_is_off);

/// What the two resolvers read besides the trades: the run's trade inputs,
/// of which they read the exit settings (with their `multi_unit`; required),
/// the signals (entries and reverse signals), the parent columns (opens on
/// parent bars only), the reverse-signal use, the exit band, the session
/// ends, the 1-second source (which refines the entry minute on the 1-minute
/// path), the entry kind and execution, on parent bars the candle-break
/// reverse flag and, for the opening-range break, `ir_end`.
struct MultiUnitExitInputs : signal::hlband_detector::TradeInputs {
  /// The request's `exit_hl_band_length`, whose band is `exit_band` when the
  /// run made it.
  std::optional<uint64_t> exit_hl_band_length{};
  /// One flag per signal: only a flagged signal reverses a unit. Read on the
  /// 1-minute path only; none admits every signal.
  const std::vector<bool>* reverse_mask = nullptr;
  bool unset_is_off = false;
};

/// Resolves every unit minute by minute over `intrabar`, the run's 1-minute
/// bars under its parent bars. Does nothing unless the exit settings split
/// the position; a trade whose entry bar is no parent label, or that entered
/// before the first minute, keeps what it had.
void resolve_multi_unit_exits(std::span<TradeDetail> trades, const IntrabarData& intrabar,
                              const MultiUnitExitInputs& in);

/// The same on parent bars, for runs without 1-minute bars: each unit's exit
/// is the single-trade exit walk with the unit's settings. A trade without
/// a signal of its own side on its entry bar keeps what it had.
void resolve_multi_unit_exits_intrabar_none(std::span<TradeDetail> trades,
                                            const MultiUnitExitInputs& in);

// ---------------------------------------------------------------------------
// PB trend-turn entries (entry kind 16) and the PB-trend event pass test

using signal::pb_trend_turn_detector::PbTrendTurnParams;
using signal::pb_trend_turn_detector::PbTrendTurnResult;
using signal::pb_trend_turn_detector::PbTrendTurnTrace;

/// The detector's options: target 1 for `pb_trend_turn_target` exactly
/// "with_effective", 2 for exactly "effective_only", else 0 (full trends
/// only); the three flags false when absent.
PbTrendTurnParams pb_trend_turn_params_from(const BacktestRequest& request);

/// The PB trend turns of `parents`, on the 1-second bars of `source_1s` from
/// the first parent to one parent interval after the last (four hours for a
/// single parent). Without 1-minute bars, parents, a source or a second in
/// that span: no signals, every parent uncovered and skipped, no ranges.
/// `trace` (may be null) gets the detector's record per examined event.
PbTrendTurnResult detect_pb_trend_turn_for_v2_inner(std::span<const OhlcBar> parents,
                                                    std::optional<std::span<const OhlcBar>> bars_1m,
                                                    const Bars1sSource* source_1s,
                                                    uint64_t pb_length, double mintick,
                                                    PbTrendTurnParams options,
                                                    std::vector<PbTrendTurnTrace>* trace);
PbTrendTurnResult detect_pb_trend_turn_signals_for_v2(
    std::span<const OhlcBar> parents, std::optional<std::span<const OhlcBar>> bars_1m,
    const Bars1sSource* source_1s, uint64_t pb_length, double mintick, PbTrendTurnParams options);
PbTrendTurnResult detect_pb_trend_turn_signals_for_v2_with_trace(
    std::span<const OhlcBar> parents, std::optional<std::span<const OhlcBar>> bars_1m,
    const Bars1sSource* source_1s, uint64_t pb_length, double mintick, PbTrendTurnParams options,
    std::vector<PbTrendTurnTrace>& trace);

/// Whether a PB-trend condition word passes on one event for one side, the
/// price lifting the peak side to +1 above the event's last peak (buy) or
/// the bottom side to -1 below its last bottom (sell). `value` replaces the
/// word's default level; `prev_line4` is the wave direction the two cross
/// words compare with. A word outside the PB-trend vocabulary passes.
bool classify_pb_event_pass(std::string_view condition, std::optional<double> value,
                            const PbTrendEvent& event, double prev_line4, bool buy_side,
                            double price);

/// A sell-side condition word and its level.
struct SideCondition {
  std::string condition{};
  std::optional<double> value{};
  friend bool operator==(const SideCondition&, const SideCondition&) = default;
};

/// The sell side of a condition: its `sell_condition` with `threshold2`, else
/// `threshold`; for a direction-aware one the mirrored word with
/// `threshold2`, else `threshold` negated; none otherwise.
std::optional<SideCondition> resolve_sell_pb_condition(const IndicatorCondition& condition);

// ---------------------------------------------------------------------------
// Indicator-signal entries (entry kind 4) and a trade's judge point

/// The signals of the indicator entry kind with the series they were judged
/// on, one per condition of `indicator_filters`, in order.
struct Signal4Detection {
  std::vector<EntrySignal> signals{};
  std::vector<ComputedIndicator> computed{};
  /// The same series as columns, in step with `computed`: what was judged.
  std::vector<IndicatorColumns> columns{};
};

/// Computes every condition over the parent columns (all of one length) and
/// detects with the plain detector, or with the filter groups (the request's,
/// else one group of all conditions under `logic`) when there are groups or
/// a condition on another timeframe, judged by `mtf` at each bar's closing
/// minute. A signal at a bar where an own-timeframe condition still lacks
/// data is dropped when some condition is on another timeframe, else kept
/// only when every group passes without the lacking conditions. None
/// without `indicator_filters`. `intrabar` and `mtf` may be null.
std::optional<Signal4Detection> detect_signal4(
    const BacktestRequest& request, std::span<const double> closes, std::span<const double> highs,
    std::span<const double> lows, std::span<const std::string> datetimes,
    std::span<const double> volumes, std::optional<std::span<const OhlcBar>> ir_bars,
    const IntrabarData* intrabar, const MtfFilterCtx* mtf);

/// Where a trade's entry was judged: its signal bar, that bar's close and
/// closing minute YYYYMMDDhhmm; `bar_index` equal to the parent count means
/// no bar.
struct TradeJudgePoint {
  uint64_t bar_index = 0;
  double price = 0.0;
  int64_t time = 0;
  friend bool operator==(const TradeJudgePoint&, const TradeJudgePoint&) = default;
};

/// The signal bar of the record `source_signal_index` names, in `timed` when
/// given, else in `located` when given, else in `signals`; without one
/// inside the parents, (parent count, the entry price, the minute of
/// `entry_datetime`, or of `entry_bar_datetime` when that is shorter than
/// 16 characters). `closes` and `datetimes` hold `parent_count` bars;
/// `intrabar` may be null.
TradeJudgePoint trade_judge_point(const models::backtest::TradeDetail& trade, uint64_t parent_count,
                                  std::span<const EntrySignal> signals,
                                  const std::vector<TimedEntrySignal>* timed,
                                  const std::vector<JournalEntrySignal>* located,
                                  std::span<const double> closes,
                                  std::span<const std::string> datetimes,
                                  const IntrabarData* intrabar);

/// A "%Y-%m-%d %H:%M" text moved on by `minutes` of calendar time, as
/// YYYYMMDDhhmmss; the int64 maximum for any other text.
int64_t add_tf_minutes_i14(std::string_view datetime, uint32_t minutes);

// ---------------------------------------------------------------------------
// Shared backtest data and runs on it
//
// A grid optimisation runs one strategy many times with other exit settings
// over the same bars. Everything a run computes before it builds trades
// depends only on the bars and the signal-side settings, so it is computed
// once into a SharedBacktestData, and each exit setting is then run on it.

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
  uint8_t entry_kind = kEntryHlBandBreakout;
  uint8_t entry_execution = 1;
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

/// The refusal of build_v2_independent_trades_for_layer_b_test_support()
/// without intrabar data.
inline constexpr std::string_view kIndependentTradesNeedIntrabar =
    "build_v2_independent_trades_for_layer_b_test_support: intrabar_data=None "
    "(= intrabar_precision=false) は本 test-support wrapper の scope 外";

/// Every independent trade of a run of these inputs, unit results resolved,
/// before the single-position projection (overlapping trades stay), for the
/// replay parity audit. Refused with kIndependentTradesNeedIntrabar when the
/// run has no intrabar data (`intrabar_precision` false or no 1-minute bars).
platform::result::Result<std::vector<TradeDetail>> build_v2_independent_trades_for_layer_b_test_support(
    std::span<const OhlcBar> bars, const BacktestRequest& request, bool bars_at_timeframe,
    std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows,
    const PrecomputedColumns* precomputed, std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache,
    const Bars1sSource* source_1s);

}  // namespace zu225_vavivavu::engine::backtest_v2
