#pragma once
// The trade stage of a run, shared by the full run, the runs on shared data
// and the audit's independent trades, so that all of them hand the trade
// builders exactly the same arguments. Internal to the engine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signals.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
// Declared with the runs on it (backtest_v2/shared_data.hpp), whose source
// builds on this header.
struct SharedBacktestData;
}  // namespace zu225_vavivavu::engine::backtest_v2

namespace zu225_vavivavu::engine::backtest_v2::detail {

using models::backtest::TradeStatistics;

namespace hd = signal::hlband_detector;

/// The part of a run before its trade inputs, made in one order for the
/// full run and for shared data: the columns and the values that steer the
/// run, intrabar data, bands and levels, the higher-timeframe context, the
/// warm-up start and the entry signals. The columns may view the bars and
/// precomputed columns it was made from, which must outlive it.
struct SignalSide {
  RunColumns columns{};
  EntryMode mode{};
  std::optional<IntrabarData> intrabar{};
  std::optional<std::span<const OhlcBar>> source_1m{};
  SignalSeries series{};
  std::optional<MtfFilterCtx> mtf{};
  WarmupStart warmup{};
  /// The warm-up start when there is one, else the plan's `start_date`.
  std::optional<std::string> start{};
  EntrySignals entries{};
  /// For the performance line: the time the columns took, and the moment
  /// after the entry mode was read.
  std::chrono::steady_clock::duration convert{};
  std::chrono::steady_clock::time_point mode_read{};
};

/// Some stage of a run of `plan` reads the label texts of its bars rather
/// than their packed minutes: the VWAP, opening range and PB-trend
/// conditions, the filter's lines on a chart and its higher-timeframe lines,
/// the opening-range break and indicator detectors, the opening range drawn
/// on the pullback's chart and the debug texts.
bool stages_read_labels(const RunPlan& plan);

/// Intrabar data only with `intrabar_precision` (on when absent) and
/// 1-minute bars. Without `keep_hl_band`, a run whose signals are breaks of
/// the HL band finds them without keeping the band's columns, and
/// `series.hl_band` stays absent. With `labels_on_demand`, columns given as
/// packed minutes alone keep no labels unless stages_read_labels(): every
/// reader of the columns then reads their times(). `journal_candidates` are
/// The journal kind's entries are the `journal_candidates` of the context's
/// request, attached to it after it was compiled into `plan`.
SignalSide signal_side(const BacktestRunContext& context, const RunPlan& plan, bool keep_hl_band,
                       bool labels_on_demand = false);

/// The single-position builder over the parent bars, without intrabar data:
/// its compact trades (only their profits without `trade_texts`), and their
/// trade details. No limit is put on the number of trades, so the builder's
/// flag stays down and the result carries no warning.
hd::CompactTrades grouped_compact_trades(const hd::TradeInputs& in, bool trade_texts = true);
/// The same into `out`, whose storage is kept (see build_compact_trades_grouped()).
void grouped_compact_trades(const hd::TradeInputs& in, bool trade_texts, hd::CompactTrades& out);
/// What the single-position builder reads of `in`, with the trades' texts or
/// without them.
hd::SinglePositionInputs single_position_inputs(const hd::TradeInputs& in, bool trade_texts);
std::vector<TradeDetail> grouped_trades(const hd::TradeInputs& in);

/// `stats_all` of run_with_shared_data() with the same arguments. Without
/// intrabar data and without split positions no trade detail is written.
TradeStatistics statistics_with_shared_data(const SharedBacktestData& shared,
                                            const BacktestRequest& request,
                                            const Bars1sSource* source_1s,
                                            const EntryTimeFilter* entry_time_filter);

/// What every run on one shared record takes from the request the record
/// was prepared from: its plan, its exit settings and the trade builders'
/// inputs without the exit side. Made once for many runs; they only read it.
struct SharedRuns {
  RunPlan plan{};
  /// The request's, with the record's tick size.
  TradeExitParams exit_params{};
  /// Views and pointers into the record, which must outlive this.
  hd::TradeInputs inputs{};
  std::optional<IndicatorFilterCtx> indicator_ctx{};
  std::optional<std::vector<int64_t>> journal_ids{};
  bool multi_unit_unset_is_off = false;
  /// The gate's verdicts on the signals' entries, which no exit setting
  /// changes: judged once here rather than in every run; empty where the
  /// runs judge their entries themselves.
  std::vector<hd::GateVerdict> gate_verdicts{};
  /// The price columns by blocks, which the exit walks of every run skip
  /// by; empty where the runs walk every bar.
  hd::BarLevelBlocks level_blocks{};
  /// On intrabar data, the entries every run walks from, placed and judged
  /// once; none without intrabar data.
  std::optional<hd::IndependentEntries> independent_entries{};
};

/// With `judge_gate_once` the work every run would repeat is done once for
/// the many runs to come: the gate's verdicts and the blocks of the price
/// columns; a single run judges only the entries it reaches.
SharedRuns shared_runs(const SharedBacktestData& shared, const BacktestRequest& base,
                       const Bars1sSource* source_1s, bool judge_gate_once = true);

/// statistics_with_shared_data() for the request whose plan is `plan`: a
/// plan of the base of `runs` with other values only in the exit settings
/// a grid varies on shared data (stops, target, trailing, signal-bar stop
/// offset, bar and time-of-day expiry, exit band, session exits).
TradeStatistics statistics_with_plan(const SharedBacktestData& shared, const SharedRuns& runs,
                                     const RunPlan& plan, const EntryTimeFilter* entry_time_filter);

/// The storage one worker keeps from one run on shared data to the next, so
/// that its runs allocate nothing once it has grown. Owned by one thread.
struct SharedRunBuffers {
  hd::CompactTrades compact{};
  /// One per plan of statistics_with_plans().
  std::vector<hd::CompactTrades> side_by_side{};
  hd::IntrabarTrades independent{};
  hd::ProjectionScratch projection{};
  std::vector<double> profits{};
};

/// statistics_with_plan() building in `buffers`, whose contents after the
/// call are scratch.
TradeStatistics statistics_with_plan(const SharedBacktestData& shared, const SharedRuns& runs,
                                     const RunPlan& plan, const EntryTimeFilter* entry_time_filter,
                                     SharedRunBuffers& buffers);

/// A plan of a run on shared data and its entry time filter (null: the
/// shared one).
struct PlanRun {
  RunPlan plan{};
  const EntryTimeFilter* entry_time_filter = nullptr;
};

/// statistics_with_plan() of each of `plans`, into `out` in order. Where
/// every plan builds its trades one position at a time on the bars alone,
/// the builds are walked side by side and read each bar once for all.
void statistics_with_plans(const SharedBacktestData& shared, const SharedRuns& runs,
                           std::span<const PlanRun> plans, SharedRunBuffers& buffers,
                           std::vector<TradeStatistics>& out);

/// What the exits of split positions read: the run's trade inputs and the
/// plan's `exit_hl_band_length` and `multi_unit_unset_is_off`.
MultiUnitExitInputs multi_unit_inputs(const hd::TradeInputs& in, const RunPlan& plan);

/// The independent builder's inputs, without pass marks.
hd::IndependentTradeInputs independent_inputs(const hd::TradeInputs& in);

/// The marking pass of "technical_filtered": one flag per signal, set for
/// every signal that passes the technical filters; `in` then screens the
/// reverse signals by `marks`, which must outlive its use.
void mark_filtered_reverse_signals(hd::IndependentTradeInputs& in, std::vector<bool>& marks);

/// The journal id of each verification candidate, in order, for the
/// projection's tie-break; none for other kinds and without candidates.
std::optional<std::vector<int64_t>> journal_ids(const JournalEntries* candidates,
                                                models::backtest::EntryKind kind);

/// `stats_all`, `stats_long` and `stats_short` over the result's trades.
void fill_trade_statistics(BacktestResult& result);

/// fill_trade_statistics() and the equity curve of a result whose trades are
/// the details of `trades`, read from the compact records, which are small
/// and still in cache where the details are neither.
void fill_figures_of_compact(BacktestResult& result, std::span<const hd::CompactTrade> trades);

}  // namespace zu225_vavivavu::engine::backtest_v2::detail
