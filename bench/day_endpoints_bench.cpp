// The day-analysis and tagging endpoints over five years of synthetic
// 1-minute bars (2020 to 2024, about 1,250 trading days), called through the
// program's own router in process:
// - GET /api/chart/day-features on a cache hit (goal under 30 ms), and beside
//   it the floor: every day's row made and written straight into one text,
//   without the route, the range and the answer's other members;
// - POST /api/chart/day-search with a condition on the cached 5-minute SMA
//   and a 200-bin histogram, with p50 and p95 (goal: p50 under 200 ms);
// - GET /api/chart/day-columns (goal under 5 ms);
// - POST /api/chart/tag-assignments/bulk of 1,000 days with their snapshots
//   and the one transaction, and the time the swap lock is held (goal under
//   1 s);
// - POST /api/chart/tag-rules/apply-all of 20 rules, and the time the swap
//   lock is held (goal under 3 s);
// - POST /api/chart/filtered-bars with a window and a band at timeframe 5
//   (cached; goal under 50 ms) and 7 (aggregated for every request).
// The swap-lock time is measured by a thread that waits for the lock while
// the request runs: its wait is the time the request held it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_state.hpp"
#include "data_loader/sessions.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "server/day_features.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace server = kovalin::server;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using Clock = std::chrono::steady_clock;

struct Loaded {
  zu225_vavivavu::testing::TempDir dir;
  kovalin::local_state::LocalAppState state = kovalin::bench::make_state(dir.path());
  server::Router router = server::api_router(state);
  std::string generation;
  std::vector<std::string> trading_days;

  Loaded() {
    auto bars = synthetic::minute_bars({.first = {2020, 1, 6}, .last = {2024, 12, 27}, .seed = 11});
    auto sessions = kovalin::data_loader::compute_session_boundaries(bars);
    kovalin::local_state::TfMap tf;
    tf.emplace(5, zu225_vavivavu::engine::aggregator::aggregate_bars(bars, 5));
    server::swap_market_data(state, server::Bars1mCache::from_bars(std::move(bars)),
                             std::move(sessions), std::move(tf));
    auto ready = server::prepare_day_features(state);
    if (!ready) std::abort();
    generation = ready->generation;
    for (const auto& f : *ready->features) {
      if (f.status == zu225_vavivavu::models::trading_days::TradingDayStatus::Trading &&
          f.day_finished) {
        trading_days.push_back(civil_time::format_date(f.date));
      }
    }
  }

  server::Response call(server::Method method, std::string path, std::string body = "") {
    server::Request req;
    req.method = method;
    req.target = req.path = std::move(path);
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    server::Reply reply = router.dispatch(req);
    if (!reply.now) std::abort();
    return std::move(*reply.now);
  }

  std::string new_tag(const std::string& name) {
    const server::Response r = call(server::Method::Post, "/api/chart/tags",
                                    R"({"name":")" + name + "\"}");
    auto v = json::parse(r.body);
    if (!v || r.status != 200) std::abort();
    return *v->find("tag")->find("id")->as_string();
  }
};

Loaded& loaded() {
  static Loaded* l = new Loaded();
  return *l;
}

/// The time a request holds the swap lock: a watcher polls the lock while
/// the request runs and adds up the spans in which someone else held it
/// (nothing but the request takes it here).
template <class F>
double swap_lock_ms(F request) {
  std::atomic<bool> done{false};
  double held = 0;
  std::thread watcher([&] {
    // A flag beside a plain time point rather than an optional one: GCC 12
    // takes the optional's time for unset where it is read after the check.
    bool holding = false;
    Clock::time_point since{};
    auto close = [&] {
      held += std::chrono::duration<double, std::milli>(Clock::now() - since).count();
      holding = false;
    };
    while (!done.load()) {
      if (server::market_data_swap_lock().try_lock()) {
        server::market_data_swap_lock().unlock();
        if (holding) close();
      } else if (!holding) {
        holding = true;
        since = Clock::now();
      }
    }
    if (holding) close();
  });
  request();
  done = true;
  watcher.join();
  return held;
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_DayFeaturesCacheHit(benchmark::State& state) {
  Loaded& l = loaded();
  size_t bytes = 0;
  for (auto _ : state) {
    const server::Response r = l.call(server::Method::Get, "/api/chart/day-features");
    if (r.status != 200) std::abort();
    bytes = r.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DayFeaturesCacheHit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DayFeatureRowsFloor(benchmark::State& state) {
  Loaded& l = loaded();
  auto ready = server::prepare_day_features(l.state);
  if (!ready) std::abort();
  const auto& features = *ready->features;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(features.size() * 2304 + 256);
    json::Writer w(out);
    w.begin_array();
    for (const auto& f : features) json::write(w, f.to_row());
    w.end_array();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DayFeatureRowsFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DaySearchSma5Histogram(benchmark::State& state) {
  Loaded& l = loaded();
  const std::string body =
      R"({"query":{"version":2,"groups":[{"at_least":1,"conditions":[{"lhs":{"column":"day_close"},"rhs":{"column":"sma","params":{"period":25},"tf":5},"op":"gt","value":0}]}]},)"
      R"("histogram":{"lhs":{"column":"day_range"},"bins":200},"top_percent":10})";
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const server::Response r = l.call(server::Method::Post, "/api/chart/day-search", body);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) std::abort();
    rows = r.body.size();
  }
  percentiles(state, ms);
  state.counters["json_bytes"] = static_cast<double>(rows);
}
BENCHMARK(BM_DaySearchSma5Histogram)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_DayColumns(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) {
    const server::Response r = l.call(server::Method::Get, "/api/chart/day-columns");
    if (r.status != 200) std::abort();
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_DayColumns)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_BulkAssign1000Days(benchmark::State& state) {
  Loaded& l = loaded();
  std::vector<std::string> dates(l.trading_days.end() - 1000, l.trading_days.end());
  json::Array list;
  for (const auto& d : dates) list.emplace_back(d);
  std::vector<double> held;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string tag = l.new_tag("bulk" + std::to_string(round++));
    json::Object o;
    o.emplace("data_generation", json::Value(l.generation));
    o.emplace("dates", json::Value(list));
    o.emplace("tag_id", json::Value(tag));
    const std::string body = json::to_text(json::Value(std::move(o)));
    state.ResumeTiming();
    server::Response r;
    held.push_back(swap_lock_ms([&] {
      r = l.call(server::Method::Post, "/api/chart/tag-assignments/bulk", body);
    }));
    if (r.status != 200) std::abort();
  }
  percentiles(state, held);
  state.counters["days"] = static_cast<double>(dates.size());
}
BENCHMARK(BM_BulkAssign1000Days)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ApplyAll20Rules(benchmark::State& state) {
  Loaded& l = loaded();
  const std::string tag = l.new_tag("rules");
  const char* columns[] = {"day_range", "night_range", "all_range", "gap_day", "body"};
  for (int i = 0; i < 20; ++i) {
    std::string condition;
    if (i % 4 == 0) {
      condition = R"({"lhs":{"column":"rsi","params":{"period":)" + std::to_string(9 + i) +
                  R"(},"tf":5},"op":"gt","value":60})";
    } else if (i % 4 == 1) {
      condition = R"({"lhs":{"column":"day_close"},"rhs":{"column":"sma","params":{"period":)" +
                  std::to_string(20 + i) + R"(},"tf":1440},"op":"gt","value":0})";
    } else {
      condition = R"({"lhs":{"column":")" + std::string(columns[i % 5]) +
                  R"("},"op":"gt","value":)" + std::to_string(100 + 10 * i) + "}";
    }
    const std::string body = R"({"name":"rule )" + std::to_string(i) + R"(","tag_id":")" + tag +
                             R"(","condition_version":2,"query":{"version":2,"groups":[{"at_least":1,"conditions":[)" +
                             condition + R"(]}]},"offset":)" + std::to_string(i % 3 - 1) + "}";
    const server::Response r = l.call(server::Method::Post, "/api/chart/tag-rules", body);
    if (r.status != 200) std::abort();
  }
  const std::string apply = R"({"data_generation":")" + l.generation + "\"}";
  std::vector<double> held;
  for (auto _ : state) {
    server::Response r;
    held.push_back(swap_lock_ms(
        [&] { r = l.call(server::Method::Post, "/api/chart/tag-rules/apply-all", apply); }));
    if (r.status != 200) std::abort();
  }
  percentiles(state, held);
}
BENCHMARK(BM_ApplyAll20Rules)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilteredBars(benchmark::State& state) {
  Loaded& l = loaded();
  const std::string body = R"({"timeframe_minutes":)" + std::to_string(state.range(0)) +
                           R"(,"filter":{"time":{"start":"09:00","end":"10:00"},"price":{"low":30000}},"limit":500})";
  for (auto _ : state) {
    const server::Response r = l.call(server::Method::Post, "/api/chart/filtered-bars", body);
    if (r.status != 200) std::abort();
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_FilteredBars)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
