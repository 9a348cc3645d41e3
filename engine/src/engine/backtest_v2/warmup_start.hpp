#pragma once
// The warm-up stage of a run: the trading start and the warm-up judged on
// the bars' times. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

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
WarmupStart warmup_effective_start(const BacktestRequest& request,
                                   models::backtest::EntryKind entry_kind,
                                   const bar_columns::PriceColumns& prices,
                                   std::span<const double> volumes,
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

/// The trading start: the warm-up record's date when there is one, else the
/// plan's `start_date`.
std::optional<std::string> trade_start(const std::optional<EffectiveStart>& effective_start,
                                       const RunPlan& plan);

namespace detail {

/// warmup_effective_start() of the plan (and its entry kind) without the
/// record of the series: the columns and the start only. The run judges and
/// draws the columns; a reader that needs the record makes it from them.
/// Only the VWAP and the opening range read the labels of `times`; the start
/// reads the bars' times as they are.
WarmupStart warmup_start_of_columns(const RunPlan& plan, const bar_columns::PriceColumns& prices,
                                    std::span<const double> volumes,
                                    const bar_times::BarTimes& times,
                                    std::optional<std::span<const OhlcBar>> ir_bars,
                                    const MtfFilterCtx* mtf);

/// pb_turn_coverage_start() over the bars' times: the first bar whose label
/// is not less than `start`, the bar count when none is, 0 without a start.
size_t first_bar_from(const bar_times::BarTimes& times, std::optional<std::string_view> start);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
