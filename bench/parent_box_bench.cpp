// Parent boxes over one year of synthetic 1-minute bars (about 300,000), at
// 5 and 60 minutes, the way the bar-by-bar replay builds its parent lookup
// once per run.
//
// Goal: under 100 ms on one core, and one allocation per box (its children)
// beside the builder's own columns; "allocs_per_box" counts heap allocations
// during build_all.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "zu225_vavivavu/r2/aggregator/builder.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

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

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::r2::aggregator::builder::ParentBoxBuilder;

const std::vector<synthetic::OhlcBar>& year_of_minutes() {
  static const std::vector<synthetic::OhlcBar> bars = [] {
    synthetic::Options o;
    o.first = {2025, 1, 6};
    o.last = {2025, 12, 30};
    return synthetic::minute_bars(o);
  }();
  return bars;
}

void BM_BuildAll(benchmark::State& state) {
  const auto& bars = year_of_minutes();
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  uint64_t allocations = 0;
  size_t boxes = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto out = ParentBoxBuilder::build_all(bars, timeframe);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    boxes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bars"] = static_cast<double>(bars.size());
  state.counters["boxes"] = static_cast<double>(boxes);
  state.counters["allocs_per_box"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) /
      static_cast<double>(boxes == 0 ? 1 : boxes);
}
BENCHMARK(BM_BuildAll)->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
