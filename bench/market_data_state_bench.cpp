// The loaded market data of the shared state: snapshot reads alone and while
// a writer swaps without pause (latency percentiles and the share of reads
// that had to wait for the writer mutex), and a tail swap of one day's bars
// on a 1.5-million-bar cache, in place and by copy (a snapshot still holds
// the cache). Beside the snapshot, the same handle and metadata copies made
// without any lock or counter as the yardstick.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "data_loader.hpp"
#include "bench_state.hpp"
#include "local_state.hpp"
#include "server/data_guards.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ls = kovalin::local_state;
namespace srv = kovalin::server;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

using TempDir = zu225_vavivavu::testing::TempDir;

using kovalin::bench::make_state;

std::vector<OhlcBar> bars_of_days(zu225_vavivavu::platform::civil_time::Date first,
                                  zu225_vavivavu::platform::civil_time::Date last) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  return synthetic::minute_bars(o);
}

// Loads `bars` with their sessions and a 5-minute series into the state.
void load(const ls::LocalAppState& s, std::vector<OhlcBar> bars) {
  ls::SessionList sessions = kovalin::data_loader::compute_session_boundaries(bars);
  ls::TfMap tf;
  tf[5] = std::vector<OhlcBar>(bars.begin(), bars.begin() + static_cast<long>(bars.size() / 5));
  srv::swap_market_data(s, Bars1mCache::from_bars(std::move(bars)), std::move(sessions),
                        std::move(tf));
}

// The copies a snapshot makes, without its locks and counter loads.
void BM_SnapshotReference(benchmark::State& state) {
  TempDir dir;
  ls::LocalAppState s = make_state(dir.path());
  load(s, bars_of_days({2024, 11, 5}, {2024, 11, 8}));
  for (auto _ : state) {
    srv::DataSnapshot snap;
    snap.bars_1m = s.bars_1m->value;
    snap.visible_start = s.visible_start->value;
    snap.meta = s.meta->value;
    snap.sessions = s.sessions->value;
    snap.tf_cache = s.tf_cache->value;
    snap.seq = s.data_seq->load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotReference);

void BM_SnapshotUncontended(benchmark::State& state) {
  TempDir dir;
  ls::LocalAppState s = make_state(dir.path());
  load(s, bars_of_days({2024, 11, 5}, {2024, 11, 8}));
  for (auto _ : state) {
    srv::DataSnapshot snap = srv::read_data_snapshot(s);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotUncontended);

// One thread tail-swaps the last 60 bars of a two-week cache without pause
// while this one reads; every read is timed on its own.
void BM_SnapshotUnderSwaps(benchmark::State& state) {
  TempDir dir;
  ls::LocalAppState s = make_state(dir.path());
  std::vector<OhlcBar> bars = bars_of_days({2024, 11, 5}, {2024, 11, 18});
  const std::vector<OhlcBar> tail(bars.end() - 60, bars.end());
  const size_t keep = bars.size() - 60;
  const ls::SessionList sessions = kovalin::data_loader::compute_session_boundaries(bars);
  load(s, std::move(bars));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      std::map<uint32_t, srv::TfUpdate> updates;
      srv::swap_market_data_tail(s, keep, tail, sessions, std::move(updates));
      swaps.fetch_add(1);
    }
  });
  std::vector<double> ns;
  ns.reserve(1 << 20);
  const uint64_t fallbacks_before = srv::snapshot_fallback_count();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    srv::DataSnapshot snap = srv::read_data_snapshot(s);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(snap);
    if (ns.size() < ns.capacity()) {
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  }
  stop.store(true);
  swapper.join();
  const uint64_t fallbacks = srv::snapshot_fallback_count() - fallbacks_before;
  std::sort(ns.begin(), ns.end());
  auto pct = [&](double p) {
    return ns.empty() ? 0.0 : ns[std::min(ns.size() - 1, static_cast<size_t>(p * ns.size()))];
  };
  state.counters["p50_ns"] = pct(0.50);
  state.counters["p99_ns"] = pct(0.99);
  state.counters["fallback_share"] = static_cast<double>(fallbacks) /
                                     static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["swaps"] = static_cast<double>(swaps.load());
}
BENCHMARK(BM_SnapshotUnderSwaps)->UseRealTime();

// The 1.5-million-bar cache with its sessions; the last day is the tail that
// every swap replaces by itself.
struct BigCache {
  TempDir dir;
  ls::LocalAppState state = make_state(dir.path());
  std::vector<OhlcBar> day;
  size_t keep = 0;
  ls::SessionList sessions;

  BigCache() {
    std::vector<OhlcBar> bars = bars_of_days({2019, 1, 7}, {2024, 6, 28});
    if (bars.size() > 1'500'000) bars.resize(1'500'000);
    sessions = kovalin::data_loader::compute_session_boundaries(bars);
    const auto last_day = bars.back().datetime.date;
    size_t from = bars.size();
    while (from > 0 && bars[from - 1].datetime.date == last_day) --from;
    day.assign(bars.begin() + static_cast<long>(from), bars.end());
    keep = from;
    load(state, std::move(bars));
  }
};

BigCache& big() {
  static BigCache cache;
  return cache;
}

void tail_swap(benchmark::State& state, bool hold_snapshot) {
  BigCache& b = big();
  bool all_as_expected = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<srv::DataSnapshot> held;
    if (hold_snapshot) held = srv::read_data_snapshot(b.state);
    std::vector<OhlcBar> tail = b.day;
    ls::SessionList sessions = b.sessions;
    state.ResumeTiming();
    const bool in_place =
        srv::swap_market_data_tail(b.state, b.keep, std::move(tail), std::move(sessions), {});
    state.PauseTiming();
    all_as_expected = all_as_expected && in_place == !hold_snapshot;
    held.reset();  // the old cache goes here, outside the measured time
    state.ResumeTiming();
  }
  if (!all_as_expected) state.SkipWithError("swap did not take the expected path");
  state.counters["bars"] = static_cast<double>(b.keep + b.day.size());
  state.counters["tail_bars"] = static_cast<double>(b.day.size());
}

void BM_TailSwapInPlace(benchmark::State& state) {
  tail_swap(state, false);
}
BENCHMARK(BM_TailSwapInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TailSwapByCopy(benchmark::State& state) {
  tail_swap(state, true);
}
BENCHMARK(BM_TailSwapByCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
