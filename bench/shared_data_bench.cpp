// Runs on shared backtest data against whole runs, over one year of
// synthetic 5-minute bars with intrabar data (the 1-minute bars under them),
// the HL band breakout (band 20) behind an SMA(5, 25) filter.
//
// - "full_run_5m_1y": run_backtest_v2_inner, what every combination of an
//   optimisation costs without shared data (the reference).
// - "prepare_5m_1y": prepare_shared_data once; counter "record_mb" is the
//   heap the record holds.
// - "shared_run_5m_1y": run_with_shared_data per exit setting, the stop
//   stepping through eight values. Goal: at most a fifth of
//   "full_run_5m_1y".
// - "shared_run_8_threads_5m_1y": the same from eight threads on one
//   record, eight runs per iteration.
//
// Counters: "trades" per run.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr double kStops[] = {50, 75, 100, 125, 150, 200, 250, 300};

const std::vector<OhlcBar>& year_of_minutes() {
  static const std::vector<OhlcBar> bars =
      synthetic::minute_bars({{2023, 1, 1}, {2023, 12, 31}, 1, 22'000});
  return bars;
}

const BacktestRequest& base_request() {
  static const BacktestRequest request = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":5,"indicator_filters":{"conditions":[{"indicator":"sma",)"
      R"("params":{"period1":5,"period2":25},"condition":"above"}],"logic":"and"}})");
  return request;
}

const std::vector<BacktestRequest>& exit_settings() {
  static const std::vector<BacktestRequest> requests = [] {
    std::vector<BacktestRequest> out;
    for (const double stop : kStops) {
      BacktestRequest r = base_request();
      r.stop_loss = stop;
      out.push_back(r);
    }
    return out;
  }();
  return requests;
}

bt::BacktestRunContext context_of(const BacktestRequest& request) {
  return bt::BacktestRunContext{
      .bars = year_of_minutes(),
      .request = request,
      .bars_1m = std::optional<std::span<const OhlcBar>>{year_of_minutes()},
  };
}

const bt::SharedBacktestData& shared() {
  static const bt::SharedBacktestData data = bt::prepare_shared_data(context_of(base_request()));
  return data;
}

void full_run_5m_1y(benchmark::State& state) {
  const std::optional<std::span<const OhlcBar>> minutes{year_of_minutes()};
  size_t k = 0;
  size_t trades = 0;
  for (auto _ : state) {
    const BacktestRequest& request = exit_settings()[k++ % exit_settings().size()];
    bt::BacktestResult r = bt::run_backtest_v2_inner(
        {.bars = year_of_minutes(), .request = request, .bars_1m = minutes}, false);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(full_run_5m_1y)->Unit(benchmark::kMillisecond);

void prepare_5m_1y(benchmark::State& state) {
  (void)year_of_minutes();
  double record_mb = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    bt::SharedBacktestData data = bt::prepare_shared_data(context_of(base_request()));
    record_mb = static_cast<double>(mallinfo2().uordblks - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(data);
  }
  state.counters["record_mb"] = record_mb;
  state.counters["bars"] = static_cast<double>(shared().bar_times.size());
  state.counters["signals"] = static_cast<double>(shared().signals.size());
}
BENCHMARK(prepare_5m_1y)->Unit(benchmark::kMillisecond);

void shared_run_5m_1y(benchmark::State& state) {
  const bt::SharedBacktestData& data = shared();
  size_t k = 0;
  size_t trades = 0;
  for (auto _ : state) {
    bt::BacktestResult r =
        bt::run_with_shared_data(data, exit_settings()[k++ % exit_settings().size()]);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(shared_run_5m_1y)->Unit(benchmark::kMillisecond);

void shared_run_8_threads_5m_1y(benchmark::State& state) {
  const bt::SharedBacktestData& data = shared();
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (const BacktestRequest& request : exit_settings()) {
      threads.emplace_back([&data, &request] {
        bt::BacktestResult r = bt::run_with_shared_data(data, request);
        benchmark::DoNotOptimize(r);
      });
    }
  }
  state.counters["runs"] = benchmark::Counter(static_cast<double>(exit_settings().size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(shared_run_8_threads_5m_1y)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
