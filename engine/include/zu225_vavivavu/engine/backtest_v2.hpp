#pragma once
// One backtest from request to result: its inputs and the forms of the run.
// The columns, the chart lines, the multi-unit exits and the runs on shared
// data, read beside the run, are in backtest_v2/; the stages' own
// declarations are private, beside their sources.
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
using indicators::IrLevelsByDate;
using indicators::filter::ComputedIndicator;
using indicators::filter::IndicatorColumns;
using indicators::filter::IndicatorFilterCtx;
using indicators::filter::LackingRule;
using indicators::mtf_filter::MtfFilterCtx;
using indicators::mtf_filter::MtfTimeframeData;
using indicators::mtf_filter::TimeframeEvents1s;
using indicators::mtf_pb_events::PbTrendEvent;
using indicators::mtf_pb_events::TimedPbTrendEvents;
using intrabar::IntrabarData;
using intrabar::SessionBoundaries;
using models::backtest::BacktestRequest;
using models::backtest::BacktestResult;
using models::backtest::CandleFilterDef;
using models::backtest::EffectiveStart;
using models::backtest::EntryDiagnostics;
using models::backtest::EntryFunnel;
using models::backtest::EntryRejectionLedger;
using models::backtest::IndicatorLine;
using models::backtest::IndicatorPoint;
using models::backtest::JournalEntries;
using models::backtest::PackedMinute;
using models::backtest::PbTrendBgSegment;
using models::backtest::PbTrendTurnCoverage;
using models::backtest::TradeDetail;
using models::market_calendar::UsHolidayEntryFilter;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using models::trading_rules::IndicatorCondition;
using models::trading_rules::IndicatorFilterDef;
using signal::EntrySignal;
using signal::hlband_detector::EntryTimeFilter;
using signal::hlband_detector::ExitRules;
using signal::hlband_detector::HolidayEntryFilter;
using signal::hlband_detector::JournalEntrySignal;
using signal::hlband_detector::TradeExitParams;
using signal::hlband_detector::WeekdayEntryFilter;
using signal::pb_detector::PbResult;
using signal::pb_trend_turn_detector::PbTrendTurnParams;
using signal::pb_trend_turn_detector::PbTrendTurnResult;
using signal::pb_trend_turn_detector::PbTrendTurnTrace;
using signal::timed_entry_detector::TimedEntrySignal;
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
// The run from request to result

/// One backtest of the context's inputs. The bars are 1-minute bars,
/// aggregated here, or already at the strategy's timeframe
/// (`bars_at_timeframe`), or come with their `precomputed` columns and are
/// used unchanged. Every optional input may be absent; its stage is then
/// empty. `diagnostics` collects the entry funnel and the rejection ledger.
/// Writes one "[PERF-CALC]" line to stderr.
BacktestResult run_backtest_v2_inner(const BacktestRunContext& context, bool diagnostics);

/// run_backtest_v2_inner() without the entry funnel and rejection ledger.
BacktestResult run_backtest_v2(const BacktestRunContext& context);

/// run_backtest_v2() under the name the callers that keep one context for
/// many runs read.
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

/// The refusal of build_v2_independent_trades_for_layer_b_test_support()
/// without intrabar data.
inline constexpr std::string_view kIndependentTradesNeedIntrabar =
    "build_v2_independent_trades_for_layer_b_test_support: intrabar_data=None "
    "(= intrabar_precision=false) は本 test-support wrapper の scope 外";

/// Every independent trade of a run of the context's inputs, unit results resolved,
/// before the single-position projection (overlapping trades stay), for the
/// replay parity audit. Refused with kIndependentTradesNeedIntrabar when the
/// run has no intrabar data (`intrabar_precision` false or no 1-minute bars).
platform::result::Result<std::vector<TradeDetail>>
build_v2_independent_trades_for_layer_b_test_support(const BacktestRunContext& context);

}  // namespace zu225_vavivavu::engine::backtest_v2
