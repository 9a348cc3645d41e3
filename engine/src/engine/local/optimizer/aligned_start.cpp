/*
 * Finds the latest effective start that any single filter condition in an optimization grid calls
 * for, giving the candidates one common start date. It collects the distinct variants of each
 * condition, probes each variant alone over shared columns, and keeps the greatest start. The
 * result is empty when the base has no filters, when no probe yields a start, and also on
 * cancellation, so a caller that must tell these apart has to check the flag itself.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../backtest_v2/mtf_context.hpp"
#include "../../backtest_v2/warmup_start.hpp"
#include "params.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/bar_times.hpp"
#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

using backtest_v2::EffectiveStart;
using models::trading_rules::IndicatorCondition;
using models::trading_rules::IndicatorFilterDef;

// A null flag means the run cannot be cancelled. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool is_set(const std::atomic<bool>* flag) {
  return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace

std::optional<std::string> aligned_start_for_candidates(const OptimizationRequest& request,
                                                        const BacktestRunContext& context,
                                                        const std::atomic<bool>* cancel) {
  const BacktestRequest& base = request.base_params;
  if (!base.indicator_filters) return std::nullopt;

  // One list of distinct variants per condition position.
  std::vector<std::vector<IndicatorCondition>> variants;
  // Without filter periods in the grid, the base's own conditions are the only variants.
  for (const IndicatorCondition& c : base.indicator_filters->conditions) variants.push_back({c});

  if (filter_param::has_filter_param(request.param_ranges)) {
    // The base's periods need not occur in the grid, so they are removed and only those of real
    // combinations are probed.
    for (auto& list : variants) list.clear();
    std::vector<std::set<std::string>> seen(variants.size());
    for (const Combination& combination : generate_combinations(request.param_ranges, base)) {
      if (is_set(cancel)) return std::nullopt;
      // Of a candidate only its filter's periods matter here.
      IndicatorFilterDef filters = *base.indicator_filters;
      for (const ParamPair& pair : combination) {
        params::apply_filter_period(filters, pair.name(), pair.value);
      }
      const auto& conditions = filters.conditions;
      for (size_t i = 0; i < conditions.size() && i < variants.size(); ++i) {
        // The JSON text serves as the condition's identity. Two periods crossed with five values
        // of an unrelated parameter make ten combinations but only two variants, hence two probes.
        if (seen[i].insert(platform::json::to_text(conditions[i])).second) {
          variants[i].push_back(conditions[i]);
        }
      }
    }
  }

  // What effective_start_for_context() does for one request, with the
  // columns made once: every probe shares the base's timeframe, and a copy
  // of the context would copy its precomputed columns.
  const backtest_v2::RunColumns columns =
      backtest_v2::make_run_columns(context.bars, base.timeframe_minutes, context.bars_at_timeframe,
                                    context.precomputed ? &*context.precomputed : nullptr);
  const auto ir_bars = backtest_v2::source_1m_bars(columns, context.bars_1m);

  // Each probe is the base's plan with one condition as its whole filter,
  // over the context's own start.
  backtest_v2::RunPlan probe = backtest_v2::plan_of(base);
  probe.start_date = context.request.start_date;
  // Derived from start_date, so it has to be set again after that changes.
  probe.first_minute = backtest_v2::first_minute_of(probe.start_date);
  const bar_times::BarTimes times = bar_times::BarTimes::of_labels(columns.datetimes);
  std::optional<std::string> latest;
  for (const auto& list : variants) {
    for (const IndicatorCondition& variant : list) {
      if (is_set(cancel)) return std::nullopt;
      // The probe is reused, with its filter replaced each round. With a single condition the
      // "and" has nothing to join.
      backtest_v2::set_indicator_filters(probe, IndicatorFilterDef{{variant}, "and"});
      const std::optional<backtest_v2::MtfFilterCtx> mtf = backtest_v2::detail::build_mtf_filter_ctx(
          probe, context.bars_1m, context.daily_bars, context.all_bars_1m, context.timeframe_cache);
      const std::optional<EffectiveStart> start =
          backtest_v2::detail::warmup_start_of_columns(
              probe, {columns.highs, columns.lows, columns.opens, columns.closes},
              columns.volumes, times, ir_bars, mtf ? &*mtf : nullptr)
              .effective_start;
      // Starts are compared as text, and a probe without a start does not affect the result.
      if (start && (!latest || start->effective_start > *latest)) latest = start->effective_start;
    }
  }
  return latest;
}

}  // namespace zu225_vavivavu::engine::local::optimizer
