// What the trade builders take besides the signals: exit settings, exit
// band, session ends, the entry filters and the filter contexts.

#include <algorithm>

#include "mtf_context.hpp"
#include "pb_bands.hpp"
#include "trade_inputs.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/engine/warmup.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryKind;

namespace {

// Gathers what trade building needs besides the entry signals into one TradeSetup. The
// prepare_trade_setup overload that takes a request compiles it to a plan and hands over to the
// plan overload, which calls the filter builders and finds exit bands and session ends only when
// the plan needs them. Indicator conditions pass through two stages: IndicatorFilterParts holds
// the conditions of the run's own timeframe with their series and events, and IndicatorFilterCtx
// joins these to the bar columns. The per-condition lists rely on sharing one order.
constexpr std::string_view kPbTrend = "pb_trend";

// The PB-trend events of the own-timeframe conditions, to the minute and,
// with 1-second bars, to the second, stepped on parent bars: the input bars
// when they are at the timeframe, else the 1-minute bars aggregated (or the
// input bars, when no other 1-minute bars are given), none beside
// precomputed columns without 1-minute bars.
void own_pb_events(uint32_t timeframe_minutes, const RunColumns& columns,
                   std::optional<std::span<const OhlcBar>> bars_1m, const Bars1sSource* source_1s,
                   IndicatorFilterParts& parts) {
  // A view of parts.conditions, which must be filled before this call and left unchanged during
  // it.
  const std::span<const IndicatorCondition> conditions = parts.conditions;
  // Compares address and length, not contents. Equal bars held in another buffer count as separate
  // 1-minute bars and are aggregated again below.
  const bool input_is_1m = !bars_1m || (bars_1m->data() == columns.input_bars.data() &&
                                        bars_1m->size() == columns.input_bars.size());
  std::optional<std::span<const OhlcBar>> parents;
  // Declared outside the branches because parents only views it; the bars must last until the
  // events are built.
  std::vector<OhlcBar> aggregated;
  if (columns.bars_at_timeframe) {
    parents = columns.input_bars;
  } else if (!columns.precomputed_given && input_is_1m) {
    parents = columns.bars;  // those very bars, aggregated once already
  } else if (bars_1m) {
    aggregated = aggregator::aggregate_bars(*bars_1m, timeframe_minutes);
    parents = aggregated;
  }
  const std::optional<std::span<const OhlcBar>> minutes = source_1m_bars(columns, bars_1m);

  // One slot per condition, so the event index is the condition index. Conditions other than
  // pb_trend keep an empty slot, as does every condition when parents or minutes are missing.
  parts.pb_events.assign(conditions.size(), std::nullopt);
  if (parents && minutes) {
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (conditions[i].indicator != kPbTrend) continue;
      parts.pb_events[i] = indicators::mtf_pb_events::build_pb_trend_events(
          *parents, *minutes, pb_trend_period(conditions[i]));
    }
  }
  // Comes after the loop because it takes the minute events as input. It is called even when
  // parents or minutes are unset, so that pb_events_1s is assigned on every path.
  parts.pb_events_1s =
      build_pb_events_1s_for_filter(conditions, parts.pb_events, parents, minutes, source_1s);
}

}  // namespace

TradeExitParams trade_exit_params(const BacktestRequest& request) {
  return trade_exit_params(plan_of(request));
}

std::optional<SessionBoundaries> session_boundaries_for_run(
    std::optional<std::span<const SessionBoundaryRow>> session_rows,
    std::optional<std::span<const OhlcBar>> source_1m) {
  // Given session rows win over the bars. An empty list counts as none given and falls through to
  // the 1-minute bars, and with neither source there are no boundaries.
  if (session_rows && !session_rows->empty()) return SessionBoundaries::from_db(*session_rows);
  if (source_1m) return SessionBoundaries::from_1m_bars(*source_1m);
  return std::nullopt;
}

std::optional<EntryTimeFilter> entry_time_filter(const BacktestRequest& request) {
  // Mode and filters must both be present; one without the other means no time filter.
  if (!request.entry_time_filter_mode || !request.entry_time_filters) return std::nullopt;
  return EntryTimeFilter::from_request(*request.entry_time_filter_mode,
                                       *request.entry_time_filters);
}

std::optional<HolidayEntryFilter> holiday_filter(const BacktestRequest& request) {
  return holiday_filter(plan_of(request));
}
std::optional<UsHolidayEntryFilter> us_holiday_filter(const BacktestRequest& request) {
  return us_holiday_filter(plan_of(request));
}
std::optional<WeekdayEntryFilter> weekday_filter(const BacktestRequest& request) {
  return weekday_filter(plan_of(request));
}

std::optional<HolidayEntryFilter> holiday_filter(const RunPlan& plan) {
  // day_filters_apply overrides the mode: when it is false there is no filter, even if a mode is
  // set. The same test opens the two other day filters.
  if (!plan.day_filters_apply || !plan.holiday_filter_mode) return std::nullopt;
  return HolidayEntryFilter(*plan.holiday_filter_mode, tv_rules::build_holiday_calendar());
}

std::optional<UsHolidayEntryFilter> us_holiday_filter(const RunPlan& plan) {
  if (!plan.day_filters_apply || !plan.us_holiday_filter) return std::nullopt;
  // The endpoint has refused a filter it cannot build; here it is just off.
  auto filter =
      UsHolidayEntryFilter::create(plan.us_holiday_filter->mode, plan.us_holiday_filter->parts);
  if (!filter) return std::nullopt;
  return std::move(*filter);
}

std::optional<WeekdayEntryFilter> weekday_filter(const RunPlan& plan) {
  if (!plan.day_filters_apply || !plan.entry_weekday_filter) return std::nullopt;
  return WeekdayEntryFilter(*plan.entry_weekday_filter);
}

std::optional<IndicatorFilterParts> indicator_filter_parts(
    const BacktestRequest& request, EntryKind entry_kind, const RunColumns& columns,
    std::optional<std::span<const OhlcBar>> bars_1m, std::vector<ComputedIndicator> warmup_series,
    const Bars1sSource* source_1s, std::vector<IndicatorColumns> warmup_columns) {
  RunPlan plan = plan_of(request);
  // The caller's kind replaces the one compiled from the request, since the overload below decides
  // by plan.kind whether there is a filter at all. The rest of the plan stays as the request made
  // it.
  plan.kind = entry_kind;
  return indicator_filter_parts(plan, columns, bars_1m, std::move(warmup_series), source_1s,
                                std::move(warmup_columns));
}

std::optional<IndicatorFilterParts> indicator_filter_parts(
    const RunPlan& plan, const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m,
    std::vector<ComputedIndicator> warmup_series, const Bars1sSource* source_1s,
    std::vector<IndicatorColumns> warmup_columns) {
  // For IndicatorSignal the conditions are what makes the entries, so they are not applied a
  // second time as a filter.
  if (plan.kind == EntryKind::IndicatorSignal || !plan.indicator_filters) return std::nullopt;
  // The called function does not test the entry kind, so it can also build parts for conditions
  // that serve as the entry signal itself.
  return debug_filter_parts(plan, *plan.indicator_filters, columns, bars_1m,
                            std::move(warmup_series), source_1s, std::move(warmup_columns));
}

std::optional<IndicatorFilterParts> debug_filter_parts(
    const RunPlan& plan, const models::trading_rules::IndicatorFilterDef& filters,
    const RunColumns& columns, std::optional<std::span<const OhlcBar>> bars_1m,
    std::vector<ComputedIndicator> warmup_series, const Bars1sSource* source_1s,
    std::vector<IndicatorColumns> warmup_columns) {
  // Only an empty input list gives no parts. If there are conditions but none is of the run's
  // timeframe, the result is set and holds zero conditions.
  if (filters.conditions.empty()) return std::nullopt;
  const std::vector<IndicatorCondition>& all = filters.conditions;
  IndicatorFilterParts parts;
  parts.logic = filters.logic;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!filter_groups::is_parent_tf_condition(all[i], plan.timeframe_minutes)) continue;
    parts.conditions.push_back(all[i]);
    // The warm-up lists are indexed by position in the full condition list, so i is used, not the
    // position in parts. If conditions 0 and 2 of three are kept, series 0 and 2 become entries 0
    // and 1. A warm-up list that is too short lacks only its tail, so the entries that were taken
    // still line up with their conditions.
    if (i < warmup_series.size()) parts.computed.push_back(std::move(warmup_series[i]));
    if (i < warmup_columns.size()) parts.columns.push_back(std::move(warmup_columns[i]));
  }
  // The filter judges the columns only when every condition has its own.
  if (parts.columns.size() != parts.conditions.size()) parts.columns.clear();
  // Must follow the clearing above, since it is worked out from the columns that will really be
  // used.
  parts.lacking_rules = warmup::lacking_rules_of(parts.conditions, parts.columns);
  // Compiled from the kept conditions, so the compiled rules follow their order and not that of
  // the full list.
  parts.compiled = models::indicator_condition::compile_all(
      parts.conditions, models::indicator_condition::Defaults::Backtest);
  parts.has_pb_trend =
      std::any_of(parts.conditions.begin(), parts.conditions.end(),
                  [](const IndicatorCondition& c) { return c.indicator == kPbTrend; });
  if (parts.has_pb_trend) {
    own_pb_events(plan.timeframe_minutes, columns, bars_1m, source_1s, parts);
  } else {
    // Without a pb_trend condition the costly event pass is skipped, but both lists still get one
    // empty slot per condition and can be indexed safely by condition.
    parts.pb_events.resize(parts.conditions.size());
    parts.pb_events_1s.resize(parts.conditions.size());
  }
  return parts;
}

IndicatorFilterCtx indicator_filter_ctx(const IndicatorFilterParts& parts,
                                        std::span<const double> closes,
                                        std::span<const double> highs, std::span<const double> lows,
                                        std::span<const std::string> datetimes) {
  // bar_minutes is not among the fields filled here; a caller that has the minutes sets it
  // afterwards, as prepare_trade_setup does.
  IndicatorFilterCtx ctx;
  ctx.conditions = parts.conditions;
  ctx.logic = parts.logic;
  ctx.computed = parts.computed;
  ctx.columns = parts.columns;
  ctx.lacking_rules = parts.lacking_rules;
  ctx.compiled = parts.compiled;
  ctx.closes = closes;
  ctx.highs = highs;
  ctx.lows = lows;
  ctx.bar_labels = datetimes;
  ctx.pb_events = parts.pb_events;
  ctx.pb_events_1s = parts.pb_events_1s;
  ctx.use_pb_events = parts.has_pb_trend;
  return ctx;
}

bool exits_at_session_ends(const BacktestRequest& request) {
  return exits_at_session_ends(plan_of(request));
}

std::optional<std::string> ir_end_for_builders(const RunPlan& plan) {
  // Kinds that do not read the opening range get no end time, even though the plan still carries
  // an ir_end value.
  if (!reads_opening_range(plan.kind)) return std::nullopt;
  return hhmm_text(plan.ir_end);
}

TradeSetup prepare_trade_setup(const BacktestRequest& request, EntryKind entry_kind,
                               const RunColumns& columns, const TradeSetupSources& sources,
                               std::vector<ComputedIndicator> warmup_series,
                               std::vector<IndicatorColumns> warmup_columns) {
  RunPlan plan = plan_of(request);
  // Set before handing over, because the indicator filter, the higher-timeframe context and the
  // opening-range end all depend on plan.kind.
  plan.kind = entry_kind;
  return prepare_trade_setup(plan, columns, sources, std::move(warmup_series),
                             std::move(warmup_columns));
}

namespace {

// The day filters of a run whose plan lets them apply.
void set_day_filters(const RunPlan& plan, TradeSetup& in) {
  // Each builder tests day_filters_apply itself, so no test is needed here: a plan without day
  // filters ends up with three empty optionals.
  in.holiday_filter = holiday_filter(plan);
  in.us_holiday_filter = us_holiday_filter(plan);
  in.weekday_filter = weekday_filter(plan);
}

}  // namespace

TradeSetup prepare_trade_setup(const RunPlan& plan, const RunColumns& columns,
                               const TradeSetupSources& sources,
                               std::vector<ComputedIndicator> warmup_series,
                               std::vector<IndicatorColumns> warmup_columns) {
  const std::optional<std::span<const OhlcBar>> bars_1m = sources.bars_1m;
  const MtfFilterCtx* mtf = sources.mtf;
  TradeSetup in;
  // The record goes to the split position's units and the debug texts; the
  // walks read the rules.
  in.exit_params = trade_exit_params(plan);
  in.exit_rules = exit_rules_of(plan);
  // The exit band has a length of its own, apart from the entry band's. Without that length
  // exit_band stays unset.
  if (plan.exit_hl_band_length) {
    in.exit_band = hlband::calc_hlband(columns.highs, columns.lows, *plan.exit_hl_band_length);
  }
  // Only session exits read the session ends, and finding them in the
  // 1-minute bars is a pass over every bar of the run.
  if (exits_at_session_ends(plan)) {
    in.session_boundaries =
        session_boundaries_for_run(sources.session_rows, source_1m_bars(columns, bars_1m));
  }
  in.entry_time_filter = plan.entry_time_filter;
  set_day_filters(plan, in);
  // The warm-up lists are moved from here and must not be read further down.
  if (auto parts = indicator_filter_parts(plan, columns, bars_1m, std::move(warmup_series),
                                          sources.source_1s, std::move(warmup_columns))) {
    // The parts are moved to their final place on the heap before the context is made from them.
    // Anything in the context that refers to them then stays valid while the setup holds the
    // pointer stored below.
    auto shared = std::make_shared<const IndicatorFilterParts>(std::move(*parts));
    in.indicator_ctx = indicator_filter_ctx(*shared, columns.closes, columns.highs, columns.lows,
                                            columns.datetimes);
    in.indicator_ctx->bar_minutes = columns.minutes;
    in.indicator_parts = std::move(shared);
  }
  // With IndicatorSignal the detector has already been given the higher-timeframe context through
  // DetectInputs, so it is not set again as a filter. The filter groups below still receive it for
  // every kind.
  if (plan.kind != EntryKind::IndicatorSignal) {
    in.mtf_ctx = mtf;
    in.mtf_events_1s = sources.mtf_events_1s;
  }
  if (plan.candle_filters) in.candle_filters = *plan.candle_filters;
  in.candle_filter_or = plan.candle_filters_or;
  // Takes the number of candle filters, so it must run after in.candle_filters is filled; a plan
  // without them passes 0.
  in.filter_groups = detail::build_filter_groups_ctx(plan, mtf, in.candle_filters.size());
  // Filled from the plan's exit flag, not from plan.candle_break_reverse, which the candle-break
  // detector takes when it finds entries.
  in.candle_break_reverse = plan.candle_break_reverse_exit;
  in.use_reverse_signal = plan.use_reverse_signal;
  in.ir_end = ir_end_for_builders(plan);
  return in;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
