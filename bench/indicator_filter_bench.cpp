// The run's own-timeframe technical filter at candidate entries.
//
// - EvaluateLogic: IndicatorFilterCtx::evaluate_logic per candidate with five
//   conditions over 20,000 bars, once past the warm-up (nothing lacks data)
//   on one thread and on eight threads sharing one context; goals: no lock
//   (the context is only read) and at most one heap allocation per call
//   ("allocs_per_call").
// - EvaluateLogicReference: the same five conditions judged by
//   evaluate_condition_at in a plain loop, without the label lookup.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

// Times a five-condition filter at candidate entries and counts the heap allocations it makes. One
// price series, its labels and the computed indicators are built once in run() and then only read,
// so the threads of BM_EvaluateLogic share them without copying. Both benchmarks walk the same
// bars past the warm-up, one through the context by label, the other through compiled conditions
// by index. The allocation counter is global to the program, so its two readings must enclose the
// timed loop and nothing costly of the benchmark's own.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  // Relaxed order is enough because the counter guards no other data; the addition itself is still
  // atomic.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be thrown as a failed allocation, so an empty request
  // takes one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms must release with free, since memory from the replaced new comes from malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

constexpr size_t kBars = 20'000;
constexpr size_t kWarm = 200;

struct Run {
  std::vector<double> close, high, low;
  std::vector<std::string> labels;
  std::vector<IndicatorCondition> conditions;
  std::vector<filter::ComputedIndicator> computed;
  filter::IndicatorFilterCtx ctx;
};

IndicatorCondition condition(std::string indicator, std::string word, uint64_t p1, uint64_t p2,
                             std::optional<double> threshold) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.condition = std::move(word);
  json::Object params;
  params.emplace("period1", json::Value(p1));
  // A zero p2 means the indicator has no second period, and the key is then left out.
  if (p2 > 0) params.emplace("period2", json::Value(p2));
  c.params = json::Value(std::move(params));
  c.threshold = threshold;
  return c;
}

const Run& run() {
  static const Run r = [] {
    Run x;
    for (size_t i = 0; i < kBars; ++i) {
      const double c = 38000.0 + 300.0 * std::sin(static_cast<double>(i) / 11.0) +
                       static_cast<double>(i % 7) * 5.0;
      x.close.push_back(c);
      x.high.push_back(c + 20.0);
      x.low.push_back(c - 20.0);
      char text[32];
      // Labels serve as lookup keys, so they must differ, but they do not run in time order: bar
      // 1439 is "2024-01-05 23:59" and bar 1440 is "2024-01-05 00:00".
      std::snprintf(text, sizeof text, "2024-%02zu-%02zu %02zu:%02zu", 1 + i / 8000 % 12,
                    1 + i / 300 % 27, i / 60 % 24, i % 60);
      x.labels.emplace_back(text);
    }
    x.conditions = {condition("sma", "above", 25, 0, std::nullopt),
                    condition("rsi", "above_value", 14, 0, 30.0),
                    condition("ema", "line1_above_line2", 10, 30, std::nullopt),
                    condition("macd", "line1_cross_up_line2", 12, 26, std::nullopt),
                    condition("stc", "below_value", 14, 3, 90.0)};
    // Index 3 is the MACD cross, so reordering the list moves this setting. It has to come before
    // the indicators are computed and the context filled.
    x.conditions[3].cross_lookback = 3;
    x.computed = filter::compute_indicators(x.conditions, x.close, x.high, x.low, std::nullopt,
                                            x.labels, std::nullopt);
    x.ctx.conditions = x.conditions;
    x.ctx.logic = "and";
    x.ctx.computed = x.computed;
    x.ctx.closes = x.close;
    x.ctx.highs = x.high;
    x.ctx.lows = x.low;
    x.ctx.bar_index_by_datetime = filter::bar_index_by_datetime_of(x.labels);
    return x;
  }();
  return r;
}

void BM_EvaluateLogic(benchmark::State& state) {
  const Run& r = run();
  // Threads start 997 bars apart, so thread 7 begins at 200 + 6979 = 7179 and they do not all ask
  // for the same label.
  size_t i = kWarm + static_cast<size_t>(state.thread_index()) * 997;
  uint64_t passed = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    passed += r.ctx.evaluate_logic("and", r.labels[i], 0, true, r.close[i], std::nullopt, nullptr);
    if (++i == kBars) i = kWarm;
  }
  // Read before any counter is stored, as adding to the counters may allocate too. With 8 threads
  // of 1,000 calls and one allocation a call, 8000 / 1000 / 8 gives 1.
  const uint64_t allocs = g_allocations.load() - before;
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Counted over all threads' calls while thread 0 ran; one thread gives
    // the exact per-call figure.
    state.counters["allocs_per_call"] = static_cast<double>(allocs) /
                                        static_cast<double>(state.iterations()) /
                                        static_cast<double>(state.threads());
  }
}
BENCHMARK(BM_EvaluateLogic)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvaluateLogicReference(benchmark::State& state) {
  const Run& r = run();
  // The conditions compiled once, as a run compiles them before its bars.
  std::vector<zu225_vavivavu::models::indicator_condition::ConditionSide> sides;
  for (const auto& condition : r.conditions) {
    sides.push_back(zu225_vavivavu::models::indicator_condition::compile_side(
        condition, true, zu225_vavivavu::models::indicator_condition::Defaults::Backtest));
  }
  const zu225_vavivavu::engine::bar_columns::PriceColumns prices{r.high, r.low, {}, r.close};
  size_t i = kWarm;
  uint64_t passed = 0;
  for (auto _ : state) {
    bool all = true;
    for (size_t c = 0; c < r.conditions.size(); ++c) {
      // Each condition is judged on the bar before i, and &= does not stop at the first failure,
      // so a candidate costs all five. Starting at kWarm keeps i - 1 from wrapping below zero.
      all &= filter::evaluate_condition_at(sides[c], r.computed[c], i - 1, prices);
    }
    passed += all;
    if (++i == kBars) i = kWarm;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateLogicReference);

}  // namespace

// Supplies the program's main, so no other linked source may define one.
BENCHMARK_MAIN();
