// The 1-minute bar cache and bulk aggregation over five years of synthetic
// 1-minute bars (about 1.5 million): the work of every data load and of every
// backtest that needs another timeframe.
//
// Heap allocations are counted while each benchmark runs; "allocs_per_bar"
// shows that labels and columns cost no allocation per bar. "bytes_per_bar"
// is what a cache holds, bars included.
//
// Every block of 1 MiB or more is mapped fresh from the kernel and returned
// on free, so that each iteration pays the first touch of its memory as a
// load does, whatever the allocator kept from the iteration before. The
// references beside the cache benchmarks are plain loops of the least work
// the same result takes: writing as many bytes into fresh memory, reading
// the columns once.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

std::atomic<uint64_t> g_allocations{0};

// Fixing the threshold also stops glibc from raising it after a large free.
const bool g_fresh_large_blocks = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;

}  // namespace

// Out of line, so that the compiler does not pair the malloc and free it
// sees inside them with new and delete expressions.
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
  state.counters["allocs_per_bar"] = static_cast<double>(allocations) /
                                     static_cast<double>(state.iterations()) /
                                     static_cast<double>(bars);
}

template <typename T>
size_t held(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

// Bytes of the columns from_bars() writes: all but the bars, which it takes over.
size_t derived_bytes(const md::Bars1mCache& c) {
  size_t bytes = held(c.open) + held(c.high) + held(c.low) + held(c.close) + held(c.volume) +
                 held(c.labels) + held(c.datetime_i12) + held(c.jst_dates) + held(c.jst_minutes) +
                 held(c.wide_labels);
  for (const auto& codes : c.slot_codes) bytes += held(codes);
  return bytes;
}

size_t bytes_held(const md::Bars1mCache& c) {
  return held(c.bars) + derived_bytes(c);
}

const md::Bars1mCache& five_year_cache() {
  static const md::Bars1mCache cache = md::Bars1mCache::from_bars(five_years());
  return cache;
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
    state.counters["bytes_per_bar"] =
        static_cast<double>(bytes_held(cache)) / static_cast<double>(cache.size());
    { md::Bars1mCache drop = std::move(cache); }  // freeing is not the load's work
    state.ResumeTiming();
  }
  report(state, bars.size(), allocations);
  state.counters["fresh_large_blocks"] = g_fresh_large_blocks ? 1 : 0;
}
BENCHMARK(BM_FromBars)->Unit(benchmark::kMillisecond);

// The reference of BM_FromBars: as many bytes written, word by word, into
// fresh blocks of the cache's column sizes.
void BM_FromBarsReferenceFreshWrite(benchmark::State& state) {
  const md::Bars1mCache& c = five_year_cache();
  std::vector<size_t> words = {held(c.open),         held(c.high),      held(c.low),
                               held(c.close),        held(c.volume),    held(c.labels),
                               held(c.datetime_i12), held(c.jst_dates), held(c.jst_minutes)};
  for (const auto& codes : c.slot_codes) words.push_back(held(codes));
  for (size_t& w : words) w /= sizeof(uint64_t);
  for (auto _ : state) {
    std::vector<std::vector<uint64_t>> columns(words.size());
    for (size_t k = 0; k < words.size(); ++k) {
      columns[k].reserve(words[k]);
      for (uint64_t i = 0; i < words[k]; ++i) columns[k].push_back(i);
      benchmark::DoNotOptimize(columns[k].data());
    }
    state.PauseTiming();
    columns.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_bar"] =
      static_cast<double>(derived_bytes(c)) / static_cast<double>(c.size());
}
BENCHMARK(BM_FromBarsReferenceFreshWrite)->Unit(benchmark::kMillisecond);

// With a second argument of 1 the allocator keeps and reuses the result's
// memory from one iteration to the next, as in a program that has run a
// backtest before; with 0 every result is fresh memory.
void BM_AggregateCache(benchmark::State& state) {
  const md::Bars1mCache& cache = five_year_cache();
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  const bool reused = state.range(1) == 1;
  if (reused) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  uint64_t allocations = 0;
  size_t out_bars = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    std::vector<md::OhlcBar> out = agg::aggregate_cache(cache, timeframe);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    out_bars = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (reused) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
  }
  report(state, cache.size(), allocations);
  state.counters["out_bars"] = static_cast<double>(out_bars);
}
BENCHMARK(BM_AggregateCache)
    ->Args({5, 0})
    ->Args({5, 1})
    ->Args({60, 0})
    ->Args({240, 0})
    ->Unit(benchmark::kMillisecond);

// The reference of BM_AggregateCache: the double columns and the slot codes
// of the timeframe read once.
void BM_AggregateCacheReferenceRead(benchmark::State& state) {
  const md::Bars1mCache& c = five_year_cache();
  const std::vector<md::SlotCode>& codes = *c.slot_codes_of(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    double sum = 0;
    double highest = 0;
    double lowest = 0;
    uint64_t slots = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      sum += c.open[i] + c.close[i] + c.volume[i];
      highest = std::max(highest, c.high[i]);
      lowest = std::min(lowest, c.low[i]);
      slots += codes[i];
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(highest);
    benchmark::DoNotOptimize(lowest);
    benchmark::DoNotOptimize(slots);
  }
}
BENCHMARK(BM_AggregateCacheReferenceRead)->Arg(5)->Unit(benchmark::kMillisecond);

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
