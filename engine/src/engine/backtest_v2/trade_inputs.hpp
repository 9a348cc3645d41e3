#pragma once
// The trade-building inputs of a run: exit settings, session ends, entry
// filters, the own-timeframe indicator filter and the setup made of them.
// Internal to the engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The request's exit settings, as its plan makes them; a target only for a
/// positive `target_profit`.
TradeExitParams trade_exit_params(const BacktestRequest& request);

/// From the stored rows when there are some, else from the 1-minute source
/// bars, else none.
std::optional<SessionBoundaries> session_boundaries_for_run(
    std::optional<std::span<const SessionBoundaryRow>> session_rows,
    std::optional<std::span<const OhlcBar>> source_1m);

/// Made only when both the mode and the ranges are given.
std::optional<EntryTimeFilter> entry_time_filter(const BacktestRequest& request);

/// The three day filters, each when its key is given and never for
/// 1,440-minute bars. A US-holiday filter that cannot be built is none.
std::optional<HolidayEntryFilter> holiday_filter(const BacktestRequest& request);
std::optional<UsHolidayEntryFilter> us_holiday_filter(const BacktestRequest& request);
std::optional<WeekdayEntryFilter> weekday_filter(const BacktestRequest& request);
/// The same of the plan's settings.
std::optional<HolidayEntryFilter> holiday_filter(const RunPlan& plan);
std::optional<UsHolidayEntryFilter> us_holiday_filter(const RunPlan& plan);
std::optional<WeekdayEntryFilter> weekday_filter(const RunPlan& plan);

/// What the run's own-timeframe indicator filter reads, built once.
struct IndicatorFilterParts {
  /// The conditions without a timeframe or on the request's own, in order.
  std::vector<IndicatorCondition> conditions{};
  std::string logic{};
  /// In step with `conditions`.
  std::vector<ComputedIndicator> computed{};
  /// The same lines as columns, which the filter judges; empty unless every
  /// condition has its own.
  std::vector<IndicatorColumns> columns{};
  /// Per condition, its buy and its sell side's lacking rule over `columns`.
  std::vector<LackingRule> lacking_rules{};
  /// In step with `conditions`, compiled.
  std::vector<indicators::filter::CompiledCondition> compiled{};
  bool has_pb_trend = false;
  /// Per condition, its minute-timed and its second-timed PB-trend events.
  std::vector<std::optional<std::vector<PbTrendEvent>>> pb_events{};
  std::vector<std::optional<TimedPbTrendEvents>> pb_events_1s{};
};

/// None for entry kind 4 and without indicator conditions. `warmup_series`
/// are the warm-up's series, one per condition of `indicator_filters`; the
/// own timeframe's are taken from them, not computed again. PB-trend events
/// are stepped on parent bars made for them from the 1-minute bars, and
/// timed to the second on `source_1s` when it is given and holds bars of
/// their span.
std::optional<IndicatorFilterParts> indicator_filter_parts(
    const BacktestRequest& request, models::backtest::EntryKind entry_kind,
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m,
    std::vector<ComputedIndicator> warmup_series, const Bars1sSource* source_1s = nullptr,
    std::vector<IndicatorColumns> warmup_columns = {});
/// The same of the plan's conditions and entry kind.
std::optional<IndicatorFilterParts> indicator_filter_parts(
    const RunPlan& plan, const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m,
    std::vector<ComputedIndicator> warmup_series, const Bars1sSource* source_1s = nullptr,
    std::vector<IndicatorColumns> warmup_columns = {});

/// The filter over `parts` and the run's columns (its labels in time order),
/// which must outlive it.
IndicatorFilterCtx indicator_filter_ctx(const IndicatorFilterParts& parts,
                                        std::span<const double> closes,
                                        std::span<const double> highs, std::span<const double> lows,
                                        std::span<const std::string> datetimes);

/// The plan's opening-range end "HH:MM" for entry kinds 3 and 13; none for
/// the others.
std::optional<std::string> ir_end_for_builders(const RunPlan& plan);

/// Everything the trade builders take besides the signals, the columns and
/// the run's own settings. The indicator filter and the higher-timeframe
/// views point into the run's columns, `mtf` and `mtf_events_1s`, which must
/// outlive the record; the parts behind the filter are shared, so copies
/// stay valid.
struct TradeSetup {
  TradeExitParams exit_params{};
  /// The rules of `exit_params`.
  ExitRules exit_rules{};
  std::optional<HlBandValues> exit_band{};
  std::optional<SessionBoundaries> session_boundaries{};
  std::optional<EntryTimeFilter> entry_time_filter{};
  std::optional<HolidayEntryFilter> holiday_filter{};
  std::optional<UsHolidayEntryFilter> us_holiday_filter{};
  std::optional<WeekdayEntryFilter> weekday_filter{};
  std::shared_ptr<const IndicatorFilterParts> indicator_parts{};
  std::optional<IndicatorFilterCtx> indicator_ctx{};
  /// Null for entry kind 4, whose detector applies it itself.
  const MtfFilterCtx* mtf_ctx = nullptr;
  std::span<const TimeframeEvents1s> mtf_events_1s{};
  std::vector<CandleFilterDef> candle_filters{};
  bool candle_filter_or = false;
  std::optional<FilterGroupsCtx> filter_groups{};
  bool candle_break_reverse = false;
  bool use_reverse_signal = true;
  std::optional<std::string> ir_end{};
};

/// What a run's trade setup is made of besides its settings and columns,
/// each absent when empty or null; `mtf` and `mtf_events_1s` must outlive
/// the setup, which views them.
struct TradeSetupSources {
  std::optional<std::span<const OhlcBar>> bars_1m{};
  std::optional<std::span<const SessionBoundaryRow>> session_rows{};
  const MtfFilterCtx* mtf = nullptr;
  std::span<const TimeframeEvents1s> mtf_events_1s{};
  /// As for indicator_filter_parts().
  const Bars1sSource* source_1s = nullptr;
};

/// Every trade-building input of a run, in the order the run makes them.
/// `warmup_series` and `warmup_columns` as for indicator_filter_parts().
TradeSetup prepare_trade_setup(const BacktestRequest& request,
                               models::backtest::EntryKind entry_kind, const RunColumns& columns,
                               const TradeSetupSources& sources,
                               std::vector<ComputedIndicator> warmup_series = {},
                               std::vector<IndicatorColumns> warmup_columns = {});
/// The same for the run compiled into `plan`, whose settings and lists are
/// read in place of the request's. The entry kind is the plan's.
TradeSetup prepare_trade_setup(const RunPlan& plan, const RunColumns& columns,
                               const TradeSetupSources& sources,
                               std::vector<ComputedIndicator> warmup_series = {},
                               std::vector<IndicatorColumns> warmup_columns = {});

/// Some exit of the request or of one of its units ends a position at a
/// session's end; without one no trade builder reads the session ends, so
/// prepare_trade_setup() leaves them out.
bool exits_at_session_ends(const BacktestRequest& request);

/// The own-timeframe conditions of `filters`, their series and PB-trend
/// events, as the indicator filter selects them: what a debug text explains
/// for entry kind 4, which has no indicator filter, from the conditions and
/// series (one per condition) its detector judged. None without conditions.
std::optional<IndicatorFilterParts> debug_filter_parts(
    const RunPlan& plan, const models::trading_rules::IndicatorFilterDef& filters,
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m,
    std::vector<ComputedIndicator> series, const Bars1sSource* source_1s = nullptr,
    std::vector<IndicatorColumns> series_columns = {});

}  // namespace zu225_vavivavu::engine::backtest_v2
