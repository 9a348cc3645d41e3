// Shared backtest data: the signal side of a run computed once, and the
// exit side run on it for every exit setting.

#include <algorithm>
#include <memory>

#include "builder_inputs.hpp"
#include "mtf_context.hpp"
#include "pb_bands.hpp"
#include "pb_turn_entries.hpp"
#include "signals.hpp"
#include "trade_inputs.hpp"
#include "trade_stage.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::condition_words::IndicatorKind;
using models::condition_words::is_indicator;

namespace hd = signal::hlband_detector;

namespace {

template <typename T>
const T* ptr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

/// The indicator filter over the shared parts, all borrowed from `shared`;
/// bars are found in the shared labels.
IndicatorFilterCtx assemble_indicator_ctx(const SharedBacktestData& shared) {
  IndicatorFilterCtx ctx;
  ctx.conditions = shared.base_conditions;
  ctx.logic = shared.filter_logic;
  ctx.computed = shared.computed_indicators;
  ctx.columns = shared.filter_columns;
  ctx.lacking_rules = shared.lacking_rules;
  ctx.compiled = shared.compiled_conditions;
  ctx.closes = shared.closes;
  ctx.highs = shared.highs;
  ctx.lows = shared.lows;
  ctx.bar_labels = shared.bar_times;
  ctx.bar_minutes = shared.bar_minutes;
  ctx.pb_events = shared.pb_events_by_condition;
  ctx.pb_events_1s = shared.pb_events_1s_by_condition;
  ctx.use_pb_events = shared.has_pb_trend_condition;
  return ctx;
}

std::vector<double> profits_of(std::span<const TradeDetail> trades) {
  std::vector<double> out;
  out.reserve(trades.size());
  for (const TradeDetail& t : trades) out.push_back(t.profit);
  return out;
}

/// What one exit setting makes of its own, before the trades.
struct ExitSide {
  TradeExitParams exit_params{};
  hd::ExitRules exit_rules{};
  std::optional<HlBandValues> exit_band{};
};

/// The exit settings of the base of `runs` with the plan's values of the
/// keys a grid may vary on shared data; every other setting is the same in
/// every plan of one grid.
TradeExitParams exit_params_of(const detail::SharedRuns& runs, const RunPlan& plan) {
  TradeExitParams p = runs.exit_params;
  p.target_profit = plan.target_profit;
  p.stop_loss = plan.stop_loss;
  p.signal_bar_stop_offset = plan.signal_bar_stop_offset;
  p.trailing_start = plan.trailing_start;
  p.trailing_offset = plan.trailing_offset;
  p.time_expire_bars = plan.time_expire_bars;
  // A grid only switches the base's exit time off. A base text that is no
  // time stays, as it stays in the base's own run.
  if (runs.plan.time_of_day_exit && !plan.time_of_day_exit) p.time_of_day_exit.reset();
  p.session_exit_day = plan.session_exit.day;
  p.session_exit_night = plan.session_exit.night;
  return p;
}

ExitSide exit_side(const SharedBacktestData& shared, const detail::SharedRuns& runs,
                   const RunPlan& plan) {
  ExitSide x;
  x.exit_params = exit_params_of(runs, plan);
  x.exit_rules = hd::exit_rules_of(x.exit_params);
  if (plan.exit_hl_band_length) {
    x.exit_band = hlband::calc_hlband(shared.highs, shared.lows, *plan.exit_hl_band_length);
  }
  return x;
}

/// The trade builders' inputs that no exit setting changes: the shared
/// signal side and filters, and the plan's side, period and opening range,
/// which are the same in every plan of one grid. The exit side and the
/// indicator filter are pointed to by each run.
hd::TradeInputs shared_trade_inputs(const SharedBacktestData& shared, const RunPlan& plan,
                                    const Bars1sSource* source_1s) {
  // The indicator entry signal judges its conditions and higher timeframes
  // itself; its trades are not filtered by them again.
  const bool signal4 = shared.entry_kind == models::backtest::EntryKind::IndicatorSignal;
  return trade_inputs_of(
      plan,
      TradeInputParts{
          .signals = shared.signals,
          .timed_entries = ptr(shared.timed_entry_records),
          .journal_entries = ptr(shared.signal_records),
          .prices = {shared.highs, shared.lows, shared.opens, shared.closes},
          .datetimes = shared.bar_times,
          .bar_minutes = shared.bar_minutes,
          .bar_minutes_ascending = shared.bar_minutes_ascending,
          .bar_minutes_give_labels = shared.bar_minutes_give_labels,
          .intrabar = ptr(shared.intrabar),
          .entry_signal = shared.entry_kind,
          .entry_execution = shared.entry_execution,
          .entry_expiry = shared.entry_expiry_bars,
          .sessions = ptr(shared.session_boundaries),
          .time_filter = ptr(shared.entry_time_filter),
          .holiday_filter = ptr(shared.holiday_filter),
          .us_holiday_filter = ptr(shared.us_holiday_filter),
          .weekday_filter = ptr(shared.weekday_filter),
          .gate = {{.mtf_filter = signal4 ? nullptr : ptr(shared.mtf_ctx),
                   .events_1s = signal4 ? std::span<const TimeframeEvents1s>{}
                                        : std::span<const TimeframeEvents1s>(shared.mtf_events_1s),
                   .candle_filters = shared.candle_filters,
                   .candle_logic_is_or = shared.candle_filter_or,
                   .filter_groups = ptr(shared.filter_groups)}},
          .entry_band = ptr(shared.hl_band),
          .trade_start = &shared.trade_start,
          .use_reverse_signal = shared.use_reverse_signal,
          .candle_break_reverse = shared.candle_break_reverse_exit,
          .mintick = shared.mintick,
          .bars_1s = source_1s,
      });
}

/// The trade builders' inputs of one exit setting: the grid's shared ones
/// pointing to the setting's exit side; `entry_time_filter`, when given,
/// replaces the shared one.
hd::TradeInputs trade_inputs(const detail::SharedRuns& runs, const ExitSide& exits,
                             const EntryTimeFilter* entry_time_filter) {
  hd::TradeInputs in = runs.inputs;
  in.exit_params = &exits.exit_params;
  in.exit_rules = &exits.exit_rules;
  in.exit_band = ptr(exits.exit_band);
  in.gate.indicator_filter = ptr(runs.indicator_ctx);
  in.gate.verdicts = runs.gate_verdicts;
  if (!runs.level_blocks.highest.empty()) in.level_blocks = &runs.level_blocks;
  if (entry_time_filter != nullptr) in.time_filter = entry_time_filter;
  return in;
}

MultiUnitExitInputs multi_unit_inputs(const detail::SharedRuns& runs, const RunPlan& plan,
                                      const hd::TradeInputs& trades_in) {
  MultiUnitExitInputs x;
  static_cast<hd::TradeInputs&>(x) = trades_in;
  x.exit_hl_band_length = plan.exit_hl_band_length;
  x.unset_is_off = runs.multi_unit_unset_is_off;
  return x;
}

bool splits_units(const RunPlan& plan) {
  return plan.units >= 2;
}

// The runs of `plan` build their trades one position at a time on the bars
// alone: neither intrabar data nor split positions.
bool one_position_on_bars(const SharedBacktestData& shared, const RunPlan& plan) {
  return !shared.intrabar && !splits_units(plan);
}

/// The independent trades of one exit setting in compact form, into `out`,
/// walked from the entries placed and judged once for every setting.
void compact_independent_trades(const detail::SharedRuns& runs, const hd::TradeInputs& trades_in,
                                hd::IntrabarTrades& out) {
  hd::build_v2_independent_compact_trades(detail::independent_inputs(trades_in),
                                          *runs.independent_entries, out);
}

/// The positions of the compact trades the single-position projection takes,
/// in its order.
std::vector<size_t> projection_of(const detail::SharedRuns& runs,
                                  const hd::IntrabarTrades& trades) {
  const std::optional<std::span<const int64_t>> ids =
      runs.journal_ids ? std::optional<std::span<const int64_t>>{*runs.journal_ids} : std::nullopt;
  return stats::single_position_picks(trades.keys, nullptr, ids);
}

/// The independent trades of one exit setting with their units resolved;
/// after a "technical_filtered" marking pass its marks also screen the
/// signals that may reverse a unit.
std::vector<TradeDetail> independent_trades(const SharedBacktestData& shared,
                                            const detail::SharedRuns& runs, const RunPlan& plan,
                                            const hd::TradeInputs& trades_in,
                                            const IntrabarData& intrabar) {
  hd::IntrabarTrades compact;
  compact_independent_trades(runs, trades_in, compact);
  std::vector<TradeDetail> trades = hd::trade_details_of(std::move(compact));
  if (splits_units(plan)) {
    MultiUnitExitInputs units = multi_unit_inputs(runs, plan, trades_in);
    if (shared.technical_filtered) units.reverse_mask = &runs.independent_entries->marks;
    resolve_multi_unit_exits(trades, intrabar, units);
  }
  return trades;
}

/// The kept trades of one exit setting, as the full run builds them, but
/// for the marks that screen which signals may reverse a split unit.
std::vector<TradeDetail> trades_with_plan(const SharedBacktestData& shared,
                                          const detail::SharedRuns& runs, const RunPlan& plan,
                                          const hd::TradeInputs& trades_in) {
  if (!shared.intrabar) {
    std::vector<TradeDetail> trades = detail::grouped_trades(trades_in);
    if (splits_units(plan)) {
      resolve_multi_unit_exits_intrabar_none(trades, multi_unit_inputs(runs, plan, trades_in));
    }
    return trades;
  }
  if (!splits_units(plan)) {
    // Only the trades kept have their details written.
    hd::IntrabarTrades compact;
    compact_independent_trades(runs, trades_in, compact);
    const std::vector<size_t> taken = projection_of(runs, compact);
    std::vector<TradeDetail> kept;
    kept.reserve(taken.size());
    for (const size_t pos : taken) {
      kept.push_back(hd::trade_detail_of(compact, pos));
    }
    return kept;
  }
  const std::vector<TradeDetail> trades =
      independent_trades(shared, runs, plan, trades_in, *shared.intrabar);
  const std::optional<std::span<const int64_t>> ids =
      runs.journal_ids ? std::optional<std::span<const int64_t>>{*runs.journal_ids} : std::nullopt;
  return stats::project_single_position_trades_inner(trades, nullptr, ids);
}

}  // namespace

SharedBacktestData prepare_shared_data(const BacktestRunContext& context) {
  const BacktestRequest& request = context.request;
  const RunPlan plan = plan_of(request);
  SharedBacktestData d;

  // The same signal side as the full run's.
  detail::SignalSide side = detail::signal_side(context, plan, true);
  const RunColumns& columns = side.columns;
  const EntryMode mode = side.mode;
  d.entry_kind = mode.kind;
  d.entry_execution = mode.fill;
  d.entry_expiry_bars = mode.expiry;
  d.intrabar = std::move(side.intrabar);
  const std::optional<std::span<const OhlcBar>> source_1m = side.source_1m;
  SignalSeries& series = side.series;
  d.mtf_ctx = std::move(side.mtf);
  // As the full run has them: without them a higher-timeframe PB trend is
  // judged at the entry's minute instead of its second.
  if (d.mtf_ctx) {
    d.mtf_events_1s =
        build_mtf_filter_events_1s(d.mtf_ctx->timeframes, context.bars_1m, context.daily_bars,
                                   context.all_bars_1m, context.timeframe_cache, context.source_1s);
  }
  WarmupStart& warmup = side.warmup;
  d.effective_start = warmup.effective_start;
  d.trade_start = std::move(side.start);
  EntrySignals& entries = side.entries;
  d.signals = std::move(entries.signals);
  if (plan.kind == models::backtest::EntryKind::TimedEntry) {
    d.timed_entry_records =
        entries.timed ? std::move(*entries.timed) : std::vector<TimedEntrySignal>{};
  }
  d.signal_records = std::move(entries.located);
  if (entries.pb_turn_counts) {
    d.pb_covered_bars = entries.pb_turn_counts->covered_parent_bars;
    d.pb_skipped_bars = entries.pb_turn_counts->skipped_parent_bars;
    d.pb_turn_skipped_ranges = std::move(entries.pb_turn_counts->skipped_ranges);
  }

  // Filters. The session ends are kept whatever the request's session
  // exits say, since those are exit settings a run may change.
  d.entry_time_filter = plan.entry_time_filter;
  d.holiday_filter = holiday_filter(plan);
  d.us_holiday_filter = us_holiday_filter(plan);
  d.weekday_filter = weekday_filter(plan);
  d.session_boundaries = session_boundaries_for_run(context.session_rows, source_1m);

  // The own-timeframe indicator filter's parts; each run assembles it.
  if (plan.indicator_filters) {
    for (const IndicatorCondition& c : plan.indicator_filters->conditions) {
      if (filter_groups::is_parent_tf_condition(c, plan.timeframe_minutes)) {
        d.base_conditions.push_back(c);
      }
    }
  }
  d.has_pb_trend_condition =
      std::any_of(d.base_conditions.begin(), d.base_conditions.end(),
                  [](const IndicatorCondition& c) { return is_indicator(c.indicator, IndicatorKind::PbTrend); });
  if (plan.kind == models::backtest::EntryKind::IndicatorSignal) {
    // The replay reads the record of the columns the detector judged.
    if (entries.indicator_series) {
      d.computed_indicators.reserve(entries.indicator_series->second.size());
      for (const IndicatorColumns& c : entries.indicator_series->second) {
        d.computed_indicators.push_back(indicators::filter::computed_of(c));
      }
    }
    d.pb_events_by_condition.resize(d.computed_indicators.size());
    d.pb_events_1s_by_condition.resize(d.computed_indicators.size());
  } else if (!d.base_conditions.empty()) {
    std::optional<IndicatorFilterParts> parts =
        indicator_filter_parts(plan, columns, context.bars_1m, std::vector<ComputedIndicator>{},
                               context.source_1s, std::move(warmup.columns));
    if (parts) {
      d.filter_logic = std::move(parts->logic);
      d.filter_columns = std::move(parts->columns);
      // The filter judges the columns; the record is what the replay reads.
      d.computed_indicators.reserve(d.filter_columns.size());
      for (const IndicatorColumns& c : d.filter_columns) {
        d.computed_indicators.push_back(indicators::filter::computed_of(c));
      }
      d.lacking_rules = std::move(parts->lacking_rules);
      d.compiled_conditions = std::move(parts->compiled);
      d.pb_events_by_condition = std::move(parts->pb_events);
      d.pb_events_1s_by_condition = std::move(parts->pb_events_1s);
      d.indicator_ctx_ready = true;
    }
  }

  d.use_reverse_signal = plan.use_reverse_signal;
  if (plan.candle_filters) d.candle_filters = *plan.candle_filters;
  d.candle_filter_or = plan.candle_filters_or;
  d.filter_groups = detail::build_filter_groups_ctx(plan, ptr(d.mtf_ctx), d.candle_filters.size());
  d.candle_break_reverse_exit = plan.candle_break_reverse_exit;
  d.technical_filtered = plan.reverse_signal_mode == ReverseSignalMode::TechnicalFiltered;
  d.ir_end = ir_end_for_builders(plan);
  d.trade_direction = request.trade_direction;
  d.end_date = plan.end_date;
  d.mintick = plan.mintick;

  d.hl_band = std::move(series.hl_band);
  // Columns made here move into the record (their views stay valid);
  // precomputed ones, often the whole 1-minute cache, are viewed where they
  // are.
  d.highs = columns.highs;
  d.lows = columns.lows;
  d.opens = columns.opens;
  d.closes = columns.closes;
  d.volumes = columns.volumes;
  d.bar_times = columns.datetimes;
  if (columns.minutes.size() == d.bar_times.size()) {
    d.bar_minutes.assign(columns.minutes.begin(), columns.minutes.end());
    d.bar_minutes_give_labels = columns.minutes_give_labels;
  } else {
    d.bar_minutes.reserve(d.bar_times.size());
    for (const std::string& t : d.bar_times) d.bar_minutes.push_back(intrabar::datetime_to_i64(t));
  }
  const bool given_ascending =
      columns.minutes_ascend && columns.minutes.size() == d.bar_times.size();
  d.bar_minutes_ascending =
      given_ascending || std::is_sorted(d.bar_minutes.begin(), d.bar_minutes.end());
  if (!context.precomputed || !columns.computed.datetimes.empty()) {
    d.column_storage = std::make_shared<const OwnedColumns>(std::move(side.columns.computed));
  }
  return d;
}

BacktestResult run_with_shared_data(const SharedBacktestData& shared,
                                    const BacktestRequest& request, const Bars1sSource* source_1s,
                                    const EntryTimeFilter* entry_time_filter) {
  const detail::SharedRuns runs = detail::shared_runs(shared, request, source_1s, false);
  const ExitSide exits = exit_side(shared, runs, runs.plan);
  BacktestResult result;
  result.trades =
      trades_with_plan(shared, runs, runs.plan, trade_inputs(runs, exits, entry_time_filter));
  detail::fill_trade_statistics(result);
  if (shared.entry_kind == models::backtest::EntryKind::PbTrendTurn) {
    result.pb_trend_turn_coverage = pb_trend_turn_coverage_record(
        shared.pb_covered_bars, shared.pb_skipped_bars, shared.pb_turn_skipped_ranges);
  }
  result.effective_start = shared.effective_start;
  result.params = request;
  return result;
}

namespace detail {

SharedRuns shared_runs(const SharedBacktestData& shared, const BacktestRequest& base,
                       const Bars1sSource* source_1s, bool judge_gate_once) {
  SharedRuns runs;
  runs.plan = plan_of(base);
  runs.exit_params = trade_exit_params(runs.plan);
  runs.exit_params.mintick = shared.mintick;
  runs.inputs = shared_trade_inputs(shared, runs.plan, source_1s);
  if (shared.indicator_ctx_ready) runs.indicator_ctx = assemble_indicator_ctx(shared);
  runs.journal_ids = journal_ids(base.journal_candidates.get(), shared.entry_kind);
  runs.multi_unit_unset_is_off = base.multi_unit_unset_is_off;
  if (shared.intrabar) {
    hd::IndependentTradeInputs in = independent_inputs(runs.inputs);
    in.gate.indicator_filter = ptr(runs.indicator_ctx);
    runs.independent_entries = hd::prepare_independent_entries(in, shared.technical_filtered);
  }
  // Split positions and trades on intrabar data are built elsewhere, each
  // judging its own entries.
  if (judge_gate_once && one_position_on_bars(shared, runs.plan)) {
    hd::SinglePositionInputs in = single_position_inputs(runs.inputs, true);
    in.exit_params = &runs.exit_params;
    in.gate.indicator_filter = ptr(runs.indicator_ctx);
    runs.gate_verdicts = hd::gate_verdicts_of(in);
    runs.level_blocks = hd::bar_level_blocks(shared.highs, shared.lows, shared.opens);
  }
  return runs;
}

TradeStatistics statistics_with_plan(const SharedBacktestData& shared, const SharedRuns& runs,
                                     const RunPlan& plan,
                                     const EntryTimeFilter* entry_time_filter) {
  SharedRunBuffers buffers;
  return statistics_with_plan(shared, runs, plan, entry_time_filter, buffers);
}

TradeStatistics statistics_with_plan(const SharedBacktestData& shared, const SharedRuns& runs,
                                     const RunPlan& plan, const EntryTimeFilter* entry_time_filter,
                                     SharedRunBuffers& buffers) {
  const ExitSide exits = exit_side(shared, runs, plan);
  const hd::TradeInputs trades_in = trade_inputs(runs, exits, entry_time_filter);
  // The units of a split position read trade details; the projection of
  // trades on intrabar data reads the compact trades' keys.
  if (shared.intrabar && !splits_units(plan) && !runs.journal_ids) {
    hd::projected_independent_profits(detail::independent_inputs(trades_in),
                                      *runs.independent_entries, buffers.projection,
                                      buffers.profits);
    return stats::calc_statistics_from_profits(buffers.profits);
  }
  if (shared.intrabar && !splits_units(plan)) {
    hd::IntrabarTrades& compact = buffers.independent;
    compact_independent_trades(runs, trades_in, compact);
    const std::vector<size_t> taken = projection_of(runs, compact);
    std::vector<double>& profits = buffers.profits;
    profits.clear();
    for (const size_t pos : taken) profits.push_back(compact.trades[pos].profit);
    return stats::calc_statistics_from_profits(profits);
  }
  if (!one_position_on_bars(shared, plan)) {
    return stats::calc_statistics_from_profits(
        profits_of(trades_with_plan(shared, runs, plan, trades_in)));
  }
  grouped_compact_trades(trades_in, false, buffers.compact);
  return stats::calc_statistics_from_profits(buffers.compact.profits);
}

void statistics_with_plans(const SharedBacktestData& shared, const SharedRuns& runs,
                           std::span<const PlanRun> plans, SharedRunBuffers& buffers,
                           std::vector<TradeStatistics>& out) {
  out.clear();
  const size_t n = plans.size();
  const bool together = n > 1 && std::all_of(plans.begin(), plans.end(), [&](const PlanRun& r) {
                          return one_position_on_bars(shared, r.plan);
                        });
  if (!together) {
    for (const PlanRun& r : plans) {
      out.push_back(statistics_with_plan(shared, runs, r.plan, r.entry_time_filter, buffers));
    }
    return;
  }
  // The inputs point to their exit sides, which stay where they are made.
  std::vector<ExitSide> exits;
  exits.reserve(n);
  std::vector<hd::SinglePositionInputs> inputs;
  inputs.reserve(n);
  for (const PlanRun& r : plans) {
    const ExitSide& x = exits.emplace_back(exit_side(shared, runs, r.plan));
    inputs.push_back(single_position_inputs(trade_inputs(runs, x, r.entry_time_filter), false));
  }
  if (buffers.side_by_side.size() < n) buffers.side_by_side.resize(n);
  const std::span<hd::CompactTrades> built = std::span(buffers.side_by_side).first(n);
  hd::build_compact_trades_side_by_side(inputs, built);
  for (const hd::CompactTrades& trades : built) {
    out.push_back(stats::calc_statistics_from_profits(trades.profits));
  }
}

TradeStatistics statistics_with_shared_data(const SharedBacktestData& shared,
                                            const BacktestRequest& request,
                                            const Bars1sSource* source_1s,
                                            const EntryTimeFilter* entry_time_filter) {
  const SharedRuns runs = shared_runs(shared, request, source_1s, false);
  return statistics_with_plan(shared, runs, runs.plan, entry_time_filter);
}

}  // namespace detail

platform::result::Result<std::vector<TradeDetail>>
build_v2_independent_trades_for_layer_b_test_support(const BacktestRunContext& context) {
  const BacktestRequest& request = context.request;
  // The same rule as the run's intrabar stage, asked before any work.
  if (!request.intrabar_precision.value_or(true) || !context.bars_1m) {
    return platform::result::fail(std::string{kIndependentTradesNeedIntrabar});
  }
  const SharedBacktestData shared = prepare_shared_data(context);
  if (!shared.intrabar) return platform::result::fail(std::string{kIndependentTradesNeedIntrabar});
  const detail::SharedRuns runs = detail::shared_runs(shared, request, context.source_1s, false);
  const ExitSide exits = exit_side(shared, runs, runs.plan);
  return independent_trades(shared, runs, runs.plan, trade_inputs(runs, exits, nullptr),
                            *shared.intrabar);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
