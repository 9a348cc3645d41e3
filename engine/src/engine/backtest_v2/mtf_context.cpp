// The higher-timeframe filter context and the filter cards of a run.

#include <algorithm>

#include "mtf_context.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryKind;

namespace mtf = indicators::mtf_filter;
using indicators::mtf_pb_events::build_pb_trend_events;

namespace {

// In minutes: from this timeframe up, daily bars may stand in for aggregated ones and PB-trend
// events are timed against `all_bars_1m` when it is given.
constexpr uint32_t kDayTimeframe = 1440;
constexpr std::string_view kPbTrend = "pb_trend";

// The part of a label after its first word ("①EMA(20) 価格 > 短期線" gives
// "価格 > 短期線"); the whole label when it has one word.
std::string_view without_first_word(std::string_view label) {
  const size_t space = label.find(' ');
  return space == std::string_view::npos ? label : label.substr(space + 1);
}

}  // namespace

uint64_t pb_trend_period(const IndicatorCondition& condition) {
  const platform::json::Value* period = condition.params.find("period1");
  if (period == nullptr) return 3;
  // A `period1` of 0 passes through as 0; the fallback of 3 covers just a missing key and a value
  // `as_u64` does not read.
  const uint64_t* whole = period->as_u64();
  return whole == nullptr ? 3 : *whole;
}

std::optional<MtfFilterCtx> build_mtf_filter_ctx(
    const BacktestRequest& request, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache) {
  return detail::build_mtf_filter_ctx(plan_of(request), bars_1m, daily_bars, all_bars_1m,
                                      timeframe_cache);
}

// Collects the distinct timeframes first, then builds one entry per timeframe: pick its bars,
// gather its conditions with their compiled forms, and make one provider per condition.
// `conditions`, `compiled` and `providers` of an entry share one index, so whatever adds to one
// must add to the others.
std::optional<MtfFilterCtx> detail::build_mtf_filter_ctx(
    const RunPlan& plan, std::optional<std::span<const OhlcBar>> bars_1m,
    std::optional<std::span<const OhlcBar>> daily_bars,
    std::optional<std::span<const OhlcBar>> all_bars_1m, const TimeframeBarCache* timeframe_cache) {
  // The 1-minute bars are required even when daily or cached bars could serve every timeframe,
  // because they are also the source for PB-trend events.
  if (!plan.indicator_filters || !bars_1m || bars_1m->empty()) return std::nullopt;
  const auto& conditions = plan.indicator_filters->conditions;
  const uint32_t own = plan.timeframe_minutes;

  std::vector<uint32_t> timeframes;
  for (const IndicatorCondition& c : conditions) {
    // The test is inequality, so a condition on a shorter timeframe than the run's own is
    // collected too. With an own timeframe of 15 and conditions on 60, none, 15, 1440 and 60, the
    // list ends up as 60, 1440.
    if (c.timeframe && *c.timeframe != own) timeframes.push_back(*c.timeframe);
  }
  if (timeframes.empty()) return std::nullopt;
  // `std::unique` drops adjacent duplicates, so the sort has to come first; it also gives the
  // ascending order of the context.
  std::sort(timeframes.begin(), timeframes.end());
  timeframes.erase(std::unique(timeframes.begin(), timeframes.end()), timeframes.end());

  MtfFilterCtx ctx;
  for (const uint32_t t : timeframes) {
    // An empty daily list is taken as not given rather than leaving the
    // timeframe out, which would let its conditions pass unjudged.
    const std::vector<OhlcBar>* cached = nullptr;
    if (timeframe_cache != nullptr) {
      const auto found = timeframe_cache->find(t);
      if (found != timeframe_cache->end()) cached = &found->second;
    }
    std::span<const OhlcBar> bars;
    // Declared outside the branch that fills it because `bars` may view it until the end of the
    // iteration.
    std::vector<OhlcBar> aggregated;
    // Daily bars win over a cached entry, and every timeframe of 1440 minutes or more takes them
    // unchanged.
    if (daily_bars && !daily_bars->empty() && t >= kDayTimeframe) {
      bars = *daily_bars;
    } else if (cached != nullptr) {
      bars = *cached;
    } else {
      aggregated = aggregator::aggregate_bars(*bars_1m, t);
      bars = aggregated;
    }
    if (bars.empty()) continue;

    mtf::MtfTimeframeData entry;
    entry.timeframe = t;
    entry.logic = plan.indicator_filters->logic;
    const std::span<const models::indicator_condition::CompiledCondition> compiled =
        compiled_conditions(plan);
    // The loop runs over the plan's full condition list, not a filtered one, because `compiled` is
    // matched to it by the index `i`.
    for (size_t i = 0; i < conditions.size(); ++i) {
      const IndicatorCondition& c = conditions[i];
      if (!c.timeframe || *c.timeframe != t) continue;
      entry.conditions.push_back(c);
      // Compiled here, once, when the plan holds no compiled form.
      entry.compiled.push_back(i < compiled.size()
                                   ? compiled[i]
                                   : models::indicator_condition::compile(
                                         c, models::indicator_condition::Defaults::Backtest));
    }
    // The columns hold every bar's packed minute beside its label: the
    // providers' times are those, not the labels read back.
    const RunColumns columns = make_run_columns(bars, t, true, nullptr);
    const std::span<const int64_t> times = columns.minutes;
    // Events of a day or more may need 1-minute bars from outside the run's own span, so the full
    // list is preferred for them; shorter timeframes stay on `bars_1m`.
    const std::span<const OhlcBar> events_source =
        t >= kDayTimeframe && all_bars_1m ? *all_bars_1m : *bars_1m;
    for (const IndicatorCondition& c : entry.conditions) {
      if (c.indicator == kPbTrend) {
        // An event provider replaces the series provider for this condition; the `continue` below
        // keeps it at one provider per condition.
        entry.providers.push_back({mtf::MtfValueProvider::Events{
            build_pb_trend_events(bars, events_source, pb_trend_period(c))}});
        continue;
      }
      // Computed one condition at a time through a span of length one, so the first element of the
      // result belongs to `c`.
      std::vector<IndicatorColumns> lines = indicators::filter::compute_indicator_columns(
          std::span<const IndicatorCondition>(&c, 1), columns.closes, columns.highs, columns.lows,
          std::nullopt, columns.datetimes, columns.volumes);
      // Every condition gets a provider, so that providers stay in step
      // with the conditions; one without values lets its condition pass.
      mtf::MtfValueProvider::Series series;
      // Times and prices are copied because `columns` ends with this iteration while the context
      // is returned to the caller.
      series.times.assign(times.begin(), times.end());
      series.prices.assign(columns.closes.begin(), columns.closes.end());
      if (!lines.empty()) series.columns = std::move(lines.front());
      entry.providers.push_back({std::move(series)});
    }
    ctx.timeframes.push_back(std::move(entry));
  }
  // An empty context is turned into none, so a context that is present holds at least one
  // timeframe.
  if (ctx.timeframes.empty()) return std::nullopt;
  return ctx;
}

std::optional<FilterGroupsCtx> build_filter_groups_ctx(const BacktestRequest& request,
                                                       const MtfFilterCtx* mtf,
                                                       size_t candle_filter_count) {
  return detail::build_filter_groups_ctx(plan_of(request), mtf, candle_filter_count);
}

std::optional<FilterGroupsCtx> detail::build_filter_groups_ctx(const RunPlan& plan,
                                                               const MtfFilterCtx* mtf,
                                                               size_t candle_filter_count) {
  if (!plan.filter_groups) return std::nullopt;
  // Stays an empty span without indicator filters; the groups can then still be built over candle
  // filters.
  std::span<const IndicatorCondition> conditions;
  if (plan.indicator_filters) conditions = plan.indicator_filters->conditions;
  // The conditions are still handed to the build, and the indicator members are taken out
  // afterwards. The context is passed as null because nothing left in the cards reads it.
  if (plan.kind == EntryKind::IndicatorSignal) {
    return FilterGroupsCtx::build(*plan.filter_groups, conditions, candle_filter_count,
                                  plan.timeframe_minutes, nullptr)
        .without_indicators();
  }
  return FilterGroupsCtx::build(*plan.filter_groups, conditions, candle_filter_count,
                                plan.timeframe_minutes, mtf);
}

std::string format_filter_groups_debug(const FilterGroupsCtx& groups,
                                       const std::vector<bool>& results,
                                       std::span<const std::string> labels) {
  // Each number in `group.cards` indexes both `labels` and `results`. With cards 0 and 1, labels
  // "①EMA(20) 価格 > 短期線" and "②RSI(14) 売られすぎ" and results true and false, an AND group gives "[G1
  // AND] 価格 > 短期線 → OK / 売られすぎ → NG".
  std::string out;
  for (size_t g = 0; g < groups.groups.size(); ++g) {
    const filter_groups::PreparedGroup& group = groups.groups[g];
    if (g > 0) out += " ‖ ";
    out += "[G" + std::to_string(g + 1) + (group.is_or ? " OR] " : " AND] ");
    if (group.cards.empty()) {
      // A group can be left without cards once its indicator members are removed for the indicator
      // entry kind; this text takes the place of the member list.
      out += "（指標はシグナルの条件・成立済み）";
      continue;
    }
    for (size_t m = 0; m < group.cards.size(); ++m) {
      const size_t card = group.cards[m];
      if (m > 0) out += " / ";
      if (card < labels.size()) out += without_first_word(labels[card]);
      out += " → ";
      // `||` binds tighter than `?:`, so the whole test picks the text, and the size check comes
      // first so that `results` is not read past its end.
      out += card >= results.size() || results[card] ? "OK" : "NG";
    }
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
