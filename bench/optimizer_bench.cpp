// The parameter grid: 1,000,000 combinations of three ranges of 100 values
// each, beside a plain triple loop that builds the same combinations from
// values it already holds (the floor: one allocation per combination).

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/engine/local/optimizer.hpp"

namespace {

namespace opt = zu225_vavivavu::engine::local::optimizer;

// Two ways of building the same grid and one that only counts it run over a single list of ranges.
// The list is made on the first call and kept for the life of the process, so each benchmark
// fetches it before its timed loop and the loops never pay for it.
const std::vector<opt::ParamRange>& three_ranges() {
  // Both ends count: 10 to 1000 by 10 gives (1000 - 10) / 10 + 1 = 100 values, and 100 × 100 × 100
  // is the size checked below.
  static const std::vector<opt::ParamRange> ranges = {
      {"stop_loss", 10, 1000, 10, false},
      {"trailing_start", 5, 500, 5, false},
      {"time_expire_bars", 1, 100, 1, false},
  };
  return ranges;
}

void BM_GenerateMillionCombinations(benchmark::State& state) {
  const auto& ranges = three_ranges();
  const opt::BacktestRequest base;
  for (auto _ : state) {
    auto grid = opt::generate_combinations(ranges, base);
    if (grid.size() != 1'000'000) state.SkipWithError("grid size");
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_GenerateMillionCombinations)->Unit(benchmark::kMillisecond);

void BM_ReferenceTripleLoop(benchmark::State& state) {
  const auto& ranges = three_ranges();
  std::vector<std::vector<opt::CandidateValue>> values;
  // Expanded before timing, so the loop pays only for building combinations.
  for (const auto& r : ranges) values.push_back(opt::range_values(r));
  for (auto _ : state) {
    std::vector<opt::Combination> grid;
    // Without this, regrowth of the outer vector would be timed too.
    grid.reserve(1'000'000);
    for (const auto& a : values[0]) {
      for (const auto& b : values[1]) {
        for (const auto& c : values[2]) {
          // Entries take the addresses of the ranges, which stay valid because the list is static
          // and const.
          grid.push_back(opt::Combination{{&ranges[0], a}, {&ranges[1], b}, {&ranges[2], c}});
        }
      }
    }
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1'000'000);
}
BENCHMARK(BM_ReferenceTripleLoop)->Unit(benchmark::kMillisecond);

void BM_CountMillionCombinations(benchmark::State& state) {
  const auto& ranges = three_ranges();
  for (auto _ : state) benchmark::DoNotOptimize(opt::count_combinations(ranges));
}
BENCHMARK(BM_CountMillionCombinations);

}  // namespace
