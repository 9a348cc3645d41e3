// The backtest endpoint's own work before and around the engine, over five
// years of 1-minute bars: the snapshot, the range cut with its look-back, the
// run's bars (views of the loaded minutes at 1 and 7, of the 5-minute cache
// at 5) with views of the cache's columns and packed minutes at timeframe 1,
// the session filter, the hand-over to the blocking pool and, with a daily
// condition and no daily cache, the daily bars of the whole series. The
// engine is replaced by one that returns an empty result. Beside it, a plain
// copy of the range's bars as the yardstick of what a copy of the run's
// input costs, and what copies of the columns at timeframe 1 would cost: the
// five price and volume columns, and the bars' Japan-time label texts (one
// heap text each, as the run still writes them from the packed minutes).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "data_loader.hpp"
#include "bench_state.hpp"
#include "local_state.hpp"
#include "server/backtest_api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace ls = kovalin::local_state;
namespace srv = kovalin::server;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

using kovalin::bench::await;
using kovalin::bench::make_state;

struct Loaded {
  zu225_vavivavu::testing::TempDir dir;
  ls::LocalAppState state = make_state(dir.path());
  size_t bars = 0;
};

Loaded& loaded() {
  static Loaded* l = [] {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    auto* out = new Loaded;
    synthetic::Options o;
    o.first = {2020, 1, 6};
    o.last = {2024, 12, 27};
    std::vector<OhlcBar> bars = synthetic::minute_bars(o);
    out->bars = bars.size();
    out->state.sessions->value = std::make_shared<const ls::SessionList>(
        kovalin::data_loader::compute_session_boundaries(bars));
    auto cache = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
    out->state.tf_cache->value->emplace(
        5, zu225_vavivavu::engine::aggregator::aggregate_cache(*cache, 5));
    out->state.bars_1m->value = std::move(cache);
    return out;
  }();
  return *l;
}

BacktestRequest request(uint32_t timeframe, bool daily_filter) {
  std::string text = R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
                     R"("start_date":"2020-03-02","end_date":"2024-12-20","timeframe_minutes":)" +
                     std::to_string(timeframe);
  if (daily_filter) {
    text += R"(,"indicator_filters":{"conditions":[{"indicator":"sma","params":{"period":5},)"
            R"("condition":"above","timeframe":1440}],"logic":"and"})";
  }
  text += "}";
  auto r = json::from_text<BacktestRequest>(text);
  if (!r) std::abort();
  return *r;
}

void run_handler(benchmark::State& st, bool daily_filter) {
  Loaded& l = loaded();
  const auto tf = static_cast<uint32_t>(st.range(0));
  const BacktestRequest req = request(tf, daily_filter);
  srv::BacktestRunOptions options;
  size_t handed = 0;
  options.engine = [&handed](const srv::BacktestRunContext& context, const srv::RunPlan&) {
    handed = context.bars.size();
    return srv::BacktestResult{};
  };
  for (auto _ : st) {
    srv::Response r = await(srv::run_backtest_handler(l.state, req, options));
    if (r.status != 200) {
      st.SkipWithError(r.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  st.counters["bars_loaded"] = static_cast<double>(l.bars);
  st.counters["bars_handed"] = static_cast<double>(handed);
}

void BM_BacktestHandler(benchmark::State& st) {
  run_handler(st, false);
}
BENCHMARK(BM_BacktestHandler)->Arg(1)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond);

void BM_BacktestHandlerDailyFilter(benchmark::State& st) {
  run_handler(st, true);
}
BENCHMARK(BM_BacktestHandlerDailyFilter)->Arg(1)->Unit(benchmark::kMillisecond);

// A plain copy of the bars the run is handed at timeframes 1 and 7.
void BM_RangeCopyReference(benchmark::State& st) {
  Loaded& l = loaded();
  const auto& bars = l.state.bars_1m->value->bars;
  const BacktestRequest req = request(1, false);
  const srv::BarRange range = srv::tested_range(bars, req, srv::lookback_days_of(req));
  for (auto _ : st) {
    std::vector<OhlcBar> copy(bars.begin() + static_cast<ptrdiff_t>(range.first),
                              bars.begin() + static_cast<ptrdiff_t>(range.end));
    benchmark::DoNotOptimize(copy.data());
  }
  st.counters["bars_handed"] = static_cast<double>(range.end - range.first);
}
BENCHMARK(BM_RangeCopyReference)->Unit(benchmark::kMillisecond);

srv::BarRange range_at_1() {
  Loaded& l = loaded();
  const BacktestRequest req = request(1, false);
  return srv::tested_range(l.state.bars_1m->value->bars, req, srv::lookback_days_of(req));
}

void BM_RunColumnsPricesOnly(benchmark::State& st) {
  const Bars1mCache& cache = *loaded().state.bars_1m->value;
  const srv::BarRange range = range_at_1();
  const auto from = static_cast<ptrdiff_t>(range.first);
  const auto to = static_cast<ptrdiff_t>(range.end);
  for (auto _ : st) {
    zu225_vavivavu::engine::backtest_v2::OwnedColumns c;
    c.highs.assign(cache.high.begin() + from, cache.high.begin() + to);
    c.lows.assign(cache.low.begin() + from, cache.low.begin() + to);
    c.opens.assign(cache.open.begin() + from, cache.open.begin() + to);
    c.closes.assign(cache.close.begin() + from, cache.close.begin() + to);
    c.volumes.assign(cache.volume.begin() + from, cache.volume.begin() + to);
    benchmark::DoNotOptimize(c.closes.data());
  }
  st.counters["bars_handed"] = static_cast<double>(range.end - range.first);
}
BENCHMARK(BM_RunColumnsPricesOnly)->Unit(benchmark::kMillisecond);

void BM_RunColumnsLabelsOnly(benchmark::State& st) {
  const Bars1mCache& cache = *loaded().state.bars_1m->value;
  const srv::BarRange range = range_at_1();
  for (auto _ : st) {
    std::vector<std::string> labels;
    labels.reserve(range.end - range.first);
    for (size_t i = range.first; i < range.end; ++i) labels.emplace_back(cache.label(i));
    benchmark::DoNotOptimize(labels.data());
  }
  st.counters["bars_handed"] = static_cast<double>(range.end - range.first);
}
BENCHMARK(BM_RunColumnsLabelsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
