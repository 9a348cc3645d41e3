// The warm-up start of a run: from which date every indicator condition
// can be judged.

#include <algorithm>

#include "mtf_context.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/filter_groups.hpp"
#include "zu225_vavivavu/engine/warmup.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryKind;

// Computes the columns of every indicator condition and, from them, the start from which a run may
// trade. The request-based entry points build a plan and go through warmup_start_of_columns(),
// which returns the columns in step with the plan's conditions so that a caller can use them
// again. trade_start() then chooses between that start and the plan's own date, and
// first_bar_from() turns a start into a bar index.
WarmupStart detail::warmup_start_of_columns(const RunPlan& plan,
                                            const bar_columns::PriceColumns& prices,
                                            std::span<const double> volumes,
                                            const bar_times::BarTimes& times,
                                            std::optional<std::span<const OhlcBar>> ir_bars,
                                            const MtfFilterCtx* mtf) {
  // Without conditions the result holds neither columns nor a start, and trade_start() falls back
  // to the plan's `start_date`.
  if (!plan.indicator_filters || plan.indicator_filters->conditions.empty()) return {};
  const std::vector<IndicatorCondition>& conditions = plan.indicator_filters->conditions;
  const uint32_t own = plan.timeframe_minutes;

  WarmupStart out;
  out.columns = indicators::filter::compute_indicator_columns(
      conditions, prices.closes, prices.highs, prices.lows, ir_bars, times.labels, volumes);
  // A reference into `out`: the moves further down empty and refill the result itself.
  std::vector<IndicatorColumns>& columns = out.columns;

  // Keeps the index inside both lists should their lengths differ.
  const size_t pairs = std::min(conditions.size(), columns.size());
  std::vector<size_t> base;
  for (size_t i = 0; i < pairs; ++i) {
    if (filter_groups::is_parent_tf_condition(conditions[i], own)) base.push_back(i);
  }
  const size_t shift = plan.kind == EntryKind::IndicatorSignal ? 0 : 1;
  // The two base lists must match index for index and hold the own timeframe's conditions alone,
  // while the request still carries the full list, with `mtf` beside it.
  const auto rule = [&](std::span<const IndicatorCondition> base_conditions,
                        std::span<const IndicatorColumns> base_columns) {
    const warmup::StartRequest request{.requested_start = plan.start_date,
                                       .trade_direction = direction_text_of(plan.side),
                                       .base_timeframe = own,
                                       .offset = shift,
                                       .mtf = mtf,
                                       .indicator_filters = conditions};
    return warmup::effective_start(request, base_conditions, base_columns, times);
  };

  // Every condition is on the own timeframe and has its columns, so both lists already match and
  // nothing needs to be moved.
  if (base.size() == conditions.size() && pairs == conditions.size()) {
    out.effective_start = rule(conditions, columns);
    return out;
  }
  // The own timeframe's columns are moved out for the rule and back after,
  // so that none is copied.
  std::vector<IndicatorCondition> base_conditions;
  // With `base` {0, 2}, columns 0 and 2 become entries 0 and 1 here, beside copies of conditions 0
  // and 2.
  std::vector<IndicatorColumns> base_columns;
  base_conditions.reserve(base.size());
  base_columns.reserve(base.size());
  for (const size_t i : base) {
    base_conditions.push_back(conditions[i]);
    base_columns.push_back(std::move(columns[i]));
  }
  out.effective_start = rule(base_conditions, base_columns);
  // Until this loop ends the slots named in `base` are moved-from. Each goes back to its old
  // index, entry 1 to slot 2 for `base` {0, 2}, since the result is read by condition index.
  for (size_t k = 0; k < base.size(); ++k) columns[base[k]] = std::move(base_columns[k]);
  return out;
}

WarmupStart warmup_effective_start(const BacktestRequest& request,
                                   models::backtest::EntryKind entry_kind,
                                   const bar_columns::PriceColumns& prices,
                                   std::span<const double> volumes,
                                   std::span<const std::string> datetimes,
                                   std::optional<std::span<const OhlcBar>> ir_bars,
                                   const MtfFilterCtx* mtf) {
  RunPlan plan = plan_of(request);
  // The caller's kind replaces the one from the request, and so decides the offset of 0 or 1 given
  // to the start rule.
  plan.kind = entry_kind;
  WarmupStart out = detail::warmup_start_of_columns(
      plan, prices, volumes, bar_times::BarTimes::of_labels(datetimes), ir_bars, mtf);
  if (!plan.indicator_filters || plan.indicator_filters->conditions.empty()) return out;
  // Set only when there are conditions, so an absent `computed` means there were none. It gets one
  // entry per column set, in the same order.
  out.computed.emplace();
  out.computed->reserve(out.columns.size());
  for (const IndicatorColumns& c : out.columns) {
    out.computed->push_back(indicators::filter::computed_of(c));
  }
  return out;
}

// Goes through the columns, the higher-timeframe context and the warm-up without detecting
// entries, and keeps only the start. `columns` and `mtf` have to live until the call returns, as
// it reads them through views and a pointer.
std::optional<EffectiveStart> effective_start_for_context(const BacktestRunContext& context) {
  const RunPlan plan = plan_of(context.request);
  const RunColumns columns =
      make_run_columns(context.bars, plan.timeframe_minutes, context.bars_at_timeframe,
                       context.precomputed ? &*context.precomputed : nullptr);
  const std::optional<MtfFilterCtx> mtf = detail::build_mtf_filter_ctx(
      plan, context.bars_1m, context.daily_bars, context.all_bars_1m, context.timeframe_cache);
  return detail::warmup_start_of_columns(
             plan, {columns.highs, columns.lows, columns.opens, columns.closes}, columns.volumes,
             columns.times(), source_1m_bars(columns, context.bars_1m), mtf ? &*mtf : nullptr)
      .effective_start;
}

std::optional<std::string> trade_start(const std::optional<EffectiveStart>& effective_start,
                                       const RunPlan& plan) {
  // A warm-up start wins outright, with no comparison against `start_date` here. With neither, the
  // result is none.
  if (effective_start) return effective_start->effective_start;
  return plan.start_date;
}

size_t pb_turn_coverage_start(std::span<const std::string> datetimes,
                              std::optional<std::string_view> start) {
  return detail::first_bar_from(bar_times::BarTimes::of_labels(datetimes), start);
}

size_t detail::first_bar_from(const bar_times::BarTimes& times,
                              std::optional<std::string_view> start) {
  // Zero stands for "from the first bar" and is also the answer when there are no bars, so check
  // for bars before using it as an index.
  if (!start || times.empty()) return 0;
  return times.first_at_or_after(*start);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
