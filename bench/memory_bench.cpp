// Resident memory of the process after many backtests run side by side, as
// the blocking pool runs them when the page sends requests at once.
//
// - "side_by_side/THREADS": THREADS threads run 30 whole backtests each, on
//   5-minute bars aggregated by the run from one year of 1-minute bars.
//   Counters: "rss_before_mb" (after the bars were made), "rss_after_mb"
//   (after every run ended and its memory was freed) and "arenas" (the
//   allocator's arena limit, 0 for the allocator's default).
//
// The program caps the allocator's arenas at start (platform::memory); the
// benchmark does the same before its first thread starts, unless
// KOVALIN_BENCH_DEFAULT_ARENAS is set, so that one binary shows both:
//
//   memory_bench
//   KOVALIN_BENCH_DEFAULT_ARENAS=1 memory_bench
//
// It keeps freed memory for the next run as the program does, unless
// KOVALIN_BENCH_RETURN_MEMORY is set (program_memory.hpp); the counter
// "kept_memory" says whether it did, and "rss_after_mb" then includes what
// the arenas keep.
//
// Each figure is the process's own: run one configuration per process.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.hpp"
#include "program_memory.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace json = zu225_vavivavu::platform::json;
namespace memory = kovalin::platform::memory;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr int kRunsPerThread = 30;

/// Set before main's first thread; the arena limit binds only later ones.
const int kArenas = [] {
  if (std::getenv("KOVALIN_BENCH_DEFAULT_ARENAS") != nullptr) return 0;
  return memory::limit_malloc_arenas() ? memory::kMallocArenas : 0;
}();

double megabytes(std::optional<uint64_t> bytes) {
  return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0) : -1;
}

void side_by_side(benchmark::State& state) {
  static const std::vector<OhlcBar> bars =
      synthetic::minute_bars({{2023, 1, 1}, {2023, 12, 31}, 1, 22'000});
  const auto req = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":5,"intrabar_precision":true,"include_chart":true})");
  const double before = megabytes(memory::resident_bytes());
  const auto threads = static_cast<unsigned>(state.range(0));
  size_t trades = 0;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    std::vector<size_t> counts(threads, 0);
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          bt::BacktestResult r = bt::run_backtest_v2({.bars = bars, .request = req});
          counts[t] = r.trades.size();
          benchmark::DoNotOptimize(r);
        }
      });
    }
    for (auto& th : pool) th.join();
    trades = counts.front();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = megabytes(memory::resident_bytes());
  state.counters["arenas"] = kArenas;
  state.counters["kept_memory"] = kovalin::bench::kKeepsFreedMemory ? 1 : 0;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(side_by_side)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
