// The 1-minute bar cache and bulk aggregation over five years of synthetic
// 1-minute bars (about 1.5 million): the work of every data load and of every
// backtest that needs another timeframe.
//
// Heap allocations are counted while each benchmark runs; "allocs_per_bar"
// shows that labels and columns cost no allocation per bar.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Out of line, so that the compiler does not pair the malloc and free it
// sees inside them with new and delete expressions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace md = zu225_vavivavu::models::market_data;
namespace agg = zu225_vavivavu::engine::aggregator;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

const std::vector<md::OhlcBar>& five_years() {
  static const std::vector<md::OhlcBar> bars = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    return synthetic::minute_bars(options);
  }();
  return bars;
}

void report(benchmark::State& state, size_t bars, uint64_t allocations) {
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["allocs_per_bar"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) /
      static_cast<double>(bars);
}

void BM_FromBars(benchmark::State& state) {
  const std::vector<md::OhlcBar>& bars = five_years();
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<md::OhlcBar> input = bars;
    state.ResumeTiming();
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    md::Bars1mCache cache = md::Bars1mCache::from_bars(std::move(input));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(cache.labels.data());
    state.PauseTiming();
    { md::Bars1mCache drop = std::move(cache); }  // freeing is not the load's work
    state.ResumeTiming();
  }
  report(state, bars.size(), allocations);
}
BENCHMARK(BM_FromBars)->Unit(benchmark::kMillisecond);

void BM_AggregateBars(benchmark::State& state) {
  const std::vector<md::OhlcBar>& bars = five_years();
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  uint64_t allocations = 0;
  size_t out_bars = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    std::vector<md::OhlcBar> out = agg::aggregate_bars(bars, timeframe);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    out_bars = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bars.size(), allocations);
  state.counters["out_bars"] = static_cast<double>(out_bars);
}
BENCHMARK(BM_AggregateBars)->Arg(5)->Arg(60)->Arg(240)->Arg(1440)->Unit(benchmark::kMillisecond);

}  // namespace
