// The higher-timeframe filter at candidate entries.
//
// - EvaluateWithI14_CacheHitting: MtfFilterCtx::evaluate_with_i14 per
//   candidate with two timeframe entries (60 and 240 minutes), each with a
//   PB-trend condition and an RSI series condition. Only the 60-minute entry
//   uses a wave-cross word (its "or" logic judges it on every candidate), so
//   every bar-open lookup finds its slot starts in the thread's cache.
//   Goals: under 200 ns per candidate; eight threads at least six times the
//   candidates per second of one thread.
// - EvaluateWithI14_CacheHitting_Columns: the same with the RSI series as
//   columns, the form a run's context holds.
// - EvaluateWithI14_AfterSwitch: both entries use the wave-cross word, so the
//   cache is re-tagged twice per candidate and the slot starts of the date
//   are built again each time.
// - Reference: the judgements of the cache-hitting case in a plain loop, bar
//   and event found by binary search and the bar open taken as the hour,
//   without the calendar.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

namespace {

namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace mtf = zu225_vavivavu::engine::indicators::mtf_filter;
using zu225_vavivavu::engine::indicators::mtf_pb_events::PbTrendEvent;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

constexpr int kDays = 60;

int64_t minute_of(int day, int hour, int minute) {
  // Weekdays of November and December 2024 and January 2025, in order.
  static const std::vector<int64_t> dates = [] {
    std::vector<int64_t> out;
    const int months[][3] = {{2024, 11, 30}, {2024, 12, 31}, {2025, 1, 31}};
    int weekday = 4;  // 2024-11-01 is a Friday (0 = Monday)
    for (const auto& m : months) {
      for (int d = 1; d <= m[2]; ++d, weekday = (weekday + 1) % 7) {
        if (weekday < 5) out.push_back((static_cast<int64_t>(m[0]) * 100 + m[1]) * 100 + d);
      }
    }
    return out;
  }();
  return dates[static_cast<size_t>(day)] * 10'000 + hour * 100 + minute;
}

IndicatorCondition condition(std::string indicator, std::string word,
                             std::optional<double> threshold, uint32_t timeframe) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  c.threshold = threshold;
  c.timeframe = timeframe;
  return c;
}

mtf::MtfTimeframeData entry(uint32_t timeframe, const std::string& pb_word, std::string logic) {
  mtf::MtfValueProvider::Series series;
  for (int day = 0; day < kDays; ++day) {
    for (int hour = 0; hour < 24; hour += static_cast<int>(timeframe / 60)) {
      const double x = static_cast<double>(series.times.size());
      series.times.push_back(minute_of(day, hour, 0));
      series.computed.values.emplace_back(50.0 + 30.0 * std::sin(x / 7.0));
      series.prices.push_back(38'000.0 + 200.0 * std::sin(x / 5.0));
    }
  }
  mtf::MtfValueProvider::Events events;
  for (int day = 0; day < kDays; ++day) {
    for (int m = 0; m < 24 * 60; m += 37) {
      PbTrendEvent e;
      e.datetime_i = minute_of(day, m / 60, m % 60);
      e.trend = (m / 37) % 3 == 0 ? 0.5 : 1.0;
      e.peak_dir = 1.0;
      e.wave_down = (m / 37) % 2 == 1;
      e.last_peak = 38'100.0;
      events.events.push_back(e);
    }
  }
  std::vector<IndicatorCondition> conditions = {
      condition("pb_trend", pb_word, std::nullopt, timeframe),
      condition("rsi", "below_value", 95.0, timeframe)};
  // Compiled beside the conditions, as a run builds the entry.
  std::vector<filter::CompiledCondition> compiled = zu225_vavivavu::models::indicator_condition::
      compile_all(conditions, zu225_vavivavu::models::indicator_condition::Defaults::Backtest);
  return {.conditions = std::move(conditions),
          .logic = std::move(logic),
          .providers = {{std::move(events)}, {std::move(series)}},
          .timeframe = timeframe,
          .compiled = std::move(compiled)};
}

// Candidates every 7 minutes of the day and night sessions.
const std::vector<int64_t>& candidates() {
  static const std::vector<int64_t> out = [] {
    std::vector<int64_t> t;
    for (int day = 1; day < kDays; ++day) {
      for (int m = 9 * 60; m < 23 * 60; m += 7) {
        if (m >= 15 * 60 + 45 && m < 17 * 60) continue;
        t.push_back(minute_of(day, m / 60, m % 60));
      }
    }
    return t;
  }();
  return out;
}

const mtf::MtfFilterCtx& hitting_ctx() {
  static const mtf::MtfFilterCtx ctx{
      {entry(60, "line4_cross_up_value", "or"), entry(240, "uptrend_effective", "and")}};
  return ctx;
}

// The cache-hitting context as a run builds it: each series as columns.
const mtf::MtfFilterCtx& hitting_ctx_columns() {
  static const mtf::MtfFilterCtx ctx = [] {
    mtf::MtfFilterCtx out = hitting_ctx();
    for (mtf::MtfTimeframeData& tf : out.timeframes) {
      for (mtf::MtfValueProvider& p : tf.providers) {
        auto* series = std::get_if<mtf::MtfValueProvider::Series>(&p.data);
        if (series == nullptr) continue;
        filter::IndicatorColumns& c = series->columns.emplace();
        for (const std::optional<double>& v : series->computed.values) {
          c.values.push_back(v.value_or(zu225_vavivavu::models::indicators::kAbsent));
        }
        series->computed = {};
      }
    }
    return out;
  }();
  return ctx;
}

const mtf::MtfFilterCtx& switching_ctx() {
  static const mtf::MtfFilterCtx ctx{
      {entry(60, "line4_cross_up_value", "or"), entry(240, "line4_cross_up_value", "or")}};
  return ctx;
}

void run_candidates(benchmark::State& state, const mtf::MtfFilterCtx& ctx) {
  const std::vector<int64_t>& t = candidates();
  size_t i = static_cast<size_t>(state.thread_index()) * 997 % t.size();
  uint64_t passed = 0;
  for (auto _ : state) {
    passed += ctx.evaluate_with_i14(t[i], true, 38'050.0);
    if (++i == t.size()) i = 0;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateWithI14_CacheHitting(benchmark::State& state) {
  run_candidates(state, hitting_ctx());
}
BENCHMARK(BM_EvaluateWithI14_CacheHitting)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvaluateWithI14_CacheHitting_Columns(benchmark::State& state) {
  run_candidates(state, hitting_ctx_columns());
}
BENCHMARK(BM_EvaluateWithI14_CacheHitting_Columns)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvaluateWithI14_AfterSwitch(benchmark::State& state) {
  run_candidates(state, switching_ctx());
}
BENCHMARK(BM_EvaluateWithI14_AfterSwitch)->Threads(1)->Threads(8)->UseRealTime();

// The same judgements without the context's dispatch and the calendar.
bool reference(const mtf::MtfFilterCtx& ctx, int64_t t, double price) {
  for (const mtf::MtfTimeframeData& tf : ctx.timeframes) {
    const std::vector<PbTrendEvent>& ev =
        std::get<mtf::MtfValueProvider::Events>(tf.providers[0].data).events;
    const std::string& word = tf.conditions[0].condition;
    bool pb = true;
    const auto end = static_cast<size_t>(
        std::partition_point(ev.begin(), ev.end(),
                             [t](const PbTrendEvent& e) { return e.datetime_i <= t; }) -
        ev.begin());
    if (end > 0) {
      const PbTrendEvent& e = ev[end - 1];
      filter::PbTrendState st{e.peak_dir, e.bottom_dir, e.trend, e.wave_down ? -1.0 : 1.0};
      if (e.last_peak > 0.0 && price > e.last_peak) st.u = 1.0;
      double p = 0.0;
      if (word.starts_with("line4_cross_")) {
        const int64_t open = t / 100 * 100;
        const auto before = static_cast<size_t>(
            std::partition_point(ev.begin(), ev.end(),
                                 [open](const PbTrendEvent& x) { return x.datetime_i < open; }) -
            ev.begin());
        if (before > 0) p = ev[before - 1].wave_down ? -1.0 : 1.0;
      }
      pb = filter::pb_trend_word_holds(
          zu225_vavivavu::models::condition_words::condition_kind_of(word), st, p, std::nullopt,
          true);
    }
    const bool any = tf.logic == "or";
    if (pb == any) {
      if (!any) return false;
      continue;
    }
    const auto& s = std::get<mtf::MtfValueProvider::Series>(tf.providers[1].data);
    const auto k =
        static_cast<size_t>(std::upper_bound(s.times.begin(), s.times.end(), t) - s.times.begin());
    const bool rsi =
        k == 0 || filter::evaluate_single(
                      zu225_vavivavu::models::indicator_condition::compile_side(
                          tf.conditions[1], true,
                          zu225_vavivavu::models::indicator_condition::Defaults::Backtest),
                      s.computed, k == 1 ? 0 : k - 2, s.prices);
    if (!rsi) return false;
  }
  return true;
}

void BM_Reference(benchmark::State& state) {
  const mtf::MtfFilterCtx& ctx = hitting_ctx();
  const std::vector<int64_t>& t = candidates();
  // The loop must do the context's work: count where the two disagree.
  double mismatches = 0;
  for (const int64_t m : t) {
    mismatches += reference(ctx, m, 38'050.0) != ctx.evaluate_with_i14(m, true, 38'050.0);
  }
  state.counters["mismatches"] = mismatches;
  size_t i = 0;
  uint64_t passed = 0;
  for (auto _ : state) {
    passed += reference(ctx, t[i], 38'050.0);
    if (++i == t.size()) i = 0;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference);

}  // namespace

BENCHMARK_MAIN();
