// The statistics runs over 1,500,000 synthetic 1-minute bars (about five
// years), called through the program's own router in process, the work on
// the blocking pool:
// - POST /api/stats/run "candle" at timeframe 1 over every bar, the whole
//   answer written (goal under 1.5 s), with the peak of resident memory
//   above what the process held before the request ("peak_extra_mb": the
//   columns and the answer text together) and the answer's size;
// - POST /api/stats/run "pb_wave" over the 1-minute series with a 20-bar
//   band (goal under 300 ms), and beside it the wave rows alone, without the
//   calendar flags and the JSON tree.
// The peak is read from the kernel's high-water mark, which the benchmark
// resets before each request (Linux /proc/self/clear_refs); -1 where that
// cannot be done.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "bench_state.hpp"
#include "data_loader/sessions.hpp"
#include "platform/memory.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "server/stats_api.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace server = kovalin::server;
namespace stats_api = kovalin::server::stats_api;
namespace memory = kovalin::platform::memory;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

constexpr size_t kBars = 1'500'000;

struct Loaded {
  zu225_vavivavu::testing::TempDir dir;
  kovalin::local_state::LocalAppState state = kovalin::bench::make_state(dir.path());
  server::Router router = server::api_router(state);

  Loaded() {
    auto bars = synthetic::minute_bars({.first = {2020, 1, 6}, .last = {2026, 12, 30}, .seed = 11});
    if (bars.size() < kBars) std::abort();
    bars.resize(kBars);
    auto sessions = kovalin::data_loader::compute_session_boundaries(bars);
    server::swap_market_data(state, server::Bars1mCache::from_bars(std::move(bars)),
                             std::move(sessions), {});
  }

  server::Response post(std::string body) {
    server::Request req;
    req.method = server::Method::Post;
    req.target = req.path = "/api/stats/run";
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    server::Reply reply = router.dispatch(req);
    if (reply.now) return std::move(*reply.now);
    std::promise<server::Response> done;
    auto answer = done.get_future();
    reply.later->on_ready([&done](server::Response r) { done.set_value(std::move(r)); });
    return answer.get();
  }
};

Loaded& loaded() {
  static Loaded* l = new Loaded();
  return *l;
}

/// Sets the kernel's resident high-water mark back to the present.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

/// VmHWM of /proc/self/status in bytes.
std::optional<uint64_t> peak_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return std::nullopt;
  char line[256];
  std::optional<uint64_t> out;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) out = kb * 1024;
  }
  std::fclose(f);
  return out;
}

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_CandleAnswer(benchmark::State& state) {
  Loaded& l = loaded();
  double peak_extra = -1;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = reset_peak();
    const auto before = memory::resident_bytes();
    state.ResumeTiming();
    server::Response r = l.post(R"({"kind":"candle","timeframe_minutes":1})");
    state.PauseTiming();
    if (r.status != 200) std::abort();
    const auto peak = peak_bytes();
    if (reset && before && peak && *peak >= *before) {
      peak_extra = std::max(peak_extra, megabytes(*peak - *before));
    }
    bytes = r.body.size();
    r = server::Response{};
    state.ResumeTiming();
  }
  state.counters["bars"] = static_cast<double>(kBars);
  state.counters["answer_mb"] = megabytes(bytes);
  state.counters["peak_extra_mb"] = peak_extra;
}
BENCHMARK(BM_CandleAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WaveAnswer(benchmark::State& state) {
  Loaded& l = loaded();
  size_t bytes = 0;
  for (auto _ : state) {
    const server::Response r =
        l.post(R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":20,"mintick":5})");
    if (r.status != 200) std::abort();
    bytes = r.body.size();
  }
  state.counters["answer_mb"] = megabytes(bytes);
}
BENCHMARK(BM_WaveAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaveRowsOnly(benchmark::State& state) {
  Loaded& l = loaded();
  const auto snapshot = server::read_data_snapshot(l.state);
  stats_api::StatsRunRequest req;
  req.kind = "pb_wave";
  req.timeframe_minutes = 1;
  req.hl_length = 20;
  req.mintick = 5;
  size_t rows = 0;
  for (auto _ : state) {
    auto r = stats_api::rows_for(snapshot.bars_1m->bars, req, {});
    if (!r) std::abort();
    rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_WaveRowsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
