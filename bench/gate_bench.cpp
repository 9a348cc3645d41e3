// The technical-filter gate per candidate entry.
//
// - Gate/groups: five indicator conditions and two candle filters in two
//   filter groups (an AND group of three conditions and a candle, an OR
//   group of two conditions and a candle), passing and failing, with the
//   diagnostics off and on. Goals: a passing entry with the diagnostics off
//   allocates nothing ("allocs_per_call") and takes under 500 ns.
// - Gate/plain: the same conditions as the run's indicator filter and the
//   two candle filters as the plain list, without groups.
// - Reference: the five conditions and two candle checks judged directly in a
//   plain loop, the work the gate cannot avoid.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace hd = zu225_vavivavu::engine::signal::hlband_detector;
namespace filter = zu225_vavivavu::engine::indicators::filter;
using zu225_vavivavu::models::backtest::CandleFilterDef;
using zu225_vavivavu::models::backtest::EntryDiagnostics;
using zu225_vavivavu::models::backtest::FilterGroupDef;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

constexpr size_t kBars = 20'000;

IndicatorCondition condition(std::string word, double threshold) {
  IndicatorCondition c;
  c.indicator = "rsi";
  c.condition = std::move(word);
  c.threshold = threshold;
  return c;
}

// Bars that all close above their open, with one line per condition; the
// failing run raises the first condition's threshold above its line.
struct Run {
  std::vector<double> opens, highs, lows, closes;
  std::vector<std::string> labels;
  std::vector<IndicatorCondition> conditions;
  std::vector<filter::ComputedIndicator> computed;
  filter::IndicatorFilterCtx ctx;
  std::vector<CandleFilterDef> candles;
  hd::FilterGroupsCtx groups;

  explicit Run(bool passing) {
    for (size_t i = 0; i < kBars; ++i) {
      const double c = 38000.0 + 300.0 * std::sin(static_cast<double>(i) / 11.0);
      opens.push_back(c - 10.0);
      closes.push_back(c);
      highs.push_back(c + 20.0 + static_cast<double>(i % 2));
      lows.push_back(c - 20.0 - static_cast<double>(i % 2));
      char text[32];
      std::snprintf(text, sizeof text, "2024-%02zu-%02zu %02zu:%02zu", 1 + i / 8000 % 12,
                    1 + i / 300 % 27, i / 60 % 24, i % 60);
      labels.emplace_back(text);
    }
    conditions = {condition("above_value", passing ? 30 : 90), condition("below_value", 80),
                  condition("above_value", 10), condition("below_value", 60),
                  condition("above_value", 40)};
    for (size_t c = 0; c < conditions.size(); ++c) {
      filter::ComputedIndicator ci;
      for (size_t i = 0; i < kBars; ++i) {
        ci.values.push_back(50.0 + 5.0 * std::sin(static_cast<double>(i + c) / 7.0));
      }
      computed.push_back(std::move(ci));
    }
    ctx.conditions = conditions;
    ctx.logic = "and";
    ctx.computed = computed;
    ctx.closes = closes;
    ctx.highs = highs;
    ctx.lows = lows;
    ctx.bar_index_by_datetime = filter::bar_index_by_datetime_of(labels);
    CandleFilterDef bullish;
    bullish.bars_ago = 0;
    bullish.bullish = true;
    CandleFilterDef not_doji;
    not_doji.doji = true;
    not_doji.reverse = true;
    candles = {bullish, not_doji};
    const std::vector<FilterGroupDef> defs = {{"and", {0, 1, 2}, {0}}, {"or", {3, 4}, {1}}};
    groups = hd::FilterGroupsCtx::build(defs, conditions, candles.size(), 5, nullptr);
  }
};

const Run& run(bool passing) {
  static const Run pass(true);
  static const Run fail(false);
  return passing ? pass : fail;
}

// Args: passing (1/0), diagnostics (1/0), groups (1/0).
void BM_Gate(benchmark::State& state) {
  const bool passing = state.range(0) != 0;
  const bool with_diagnostics = state.range(1) != 0;
  const bool with_groups = state.range(2) != 0;
  const Run& r = run(passing);
  EntryDiagnostics diagnostics;
  EntryDiagnostics* diag = with_diagnostics ? &diagnostics : nullptr;
  size_t i = 1;
  uint64_t passed = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    if (diag != nullptr) {
      diagnostics.begin_signal(static_cast<uint32_t>(i), true);
      if (diagnostics.rows.size() >= 1024) diagnostics.rows.clear();
    }
    passed += hd::technical_filters_pass(
        hd::GateFilters{&r.ctx, nullptr, {}, r.candles, false, with_groups ? &r.groups : nullptr},
        {r.highs, r.lows, r.opens, r.closes}, r.labels,
        hd::GateMoment{i, 202401011000, true, r.closes[i]}, std::nullopt, diag);
    if (++i == kBars) i = 1;
  }
  const uint64_t allocs = g_allocations.load() - before;
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_call"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["pass_rate"] =
      static_cast<double>(passed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Gate)->ArgNames({"passing", "diag", "groups"})->ArgsProduct({{1, 0}, {0, 1}, {1, 0}});

void BM_GateReference(benchmark::State& state) {
  const Run& r = run(true);
  // The conditions compiled once, as a run compiles them before its bars.
  std::vector<zu225_vavivavu::models::indicator_condition::ConditionSide> sides;
  for (const auto& condition : r.conditions) {
    sides.push_back(zu225_vavivavu::models::indicator_condition::compile_side(
        condition, true, zu225_vavivavu::models::indicator_condition::Defaults::Backtest));
  }
  const zu225_vavivavu::engine::bar_columns::PriceColumns prices{r.highs, r.lows, r.opens,
                                                                 r.closes};
  size_t i = 1;
  uint64_t passed = 0;
  for (auto _ : state) {
    bool all = true;
    for (size_t c = 0; c < r.conditions.size(); ++c) {
      all &= filter::evaluate_condition_at(sides[c], r.computed[c], i - 1, prices);
    }
    for (const CandleFilterDef& d : r.candles) {
      all &= zu225_vavivavu::engine::candle_filter::evaluate_candle_filter(
          d, r.highs, r.lows, r.opens, r.closes, i, true);
    }
    passed += all;
    if (++i == kBars) i = 1;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateReference);

}  // namespace

BENCHMARK_MAIN();
