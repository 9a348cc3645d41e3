// One whole backtest run over synthetic bars.
//
// - "run_1m_5y": five years of 1-minute bars (about 1.5 million) with their
//   ready columns, the HL band breakout (band 20) with a target and a stop,
//   no intrabar data, no chart: the run the backtest endpoint makes on
//   timeframe 1. Goal: under 12 ms on one core and within 1.5 times
//   "plain_loop_1m_5y".
// - "run_1m_5y_sma_filter": the same run with one own-timeframe indicator
//   filter, price above its 50-bar SMA. Goal: within 1.3 times "run_1m_5y".
// - "run_1m_5y_minutes_only", "run_1m_5y_sma_filter_minutes_only": the two
//   runs handed the packed minutes without label texts, as the endpoint
//   hands them. Goal: the filtered one within 1.3 times the other.
// - "plain_loop_1m_5y": the floor beside it: the same strategy written as
//   one loop over the same columns (plain_loop.hpp, which the endpoint's
//   benchmark runs too): the band (calc_hlband_columns, the fastest band we
//   have), a breakout of the previous bar's band alternating sides, one
//   position at a time leaving at its target, its stop or the next signal
//   (stop and reverse, as the run's default for this entry).
// - "phases/TF/YEARS/INTRABAR": the same strategy on TF-minute bars
//   aggregated by the run from YEARS years of 1-minute bars, with or
//   without intrabar data. Each writes its "[PERF-CALC]" line to stderr;
//   run with 2> to read the four phases. Goal: five years at 5 minutes with
//   intrabar data under 1 s.
// - "run_5m_1y_mtf_filters": one year at 5 minutes from 1-minute bars with
//   filters on the hourly and 4-hour timeframes, a PB trend among them.
// - "run_5m_1y_indicator_signal": the indicator entry kind over the same
//   bars, an own condition and an hourly one in one filter group.
// - "aggregate_5m_5y": stage 1 alone at 5 minutes over five years.
//   Goal: under 20 ms.
// - "aggregate_cache_5m_5y": the same from the 1-minute cache's columns and
//   slots, the bars then handed to the run as bars at the timeframe.
//
// Counters: "trades" and "signals" per run; "kept_memory", whether the
// program's allocator settings were made first (program_memory.hpp).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plain_loop.hpp"
#include "program_memory.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using kovalin::bench::LoopResult;
using kovalin::bench::plain_loop;
namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::market_data::OhlcBar;

const std::vector<OhlcBar>& years_of_minutes(int years) {
  static const std::vector<OhlcBar> five =
      synthetic::minute_bars({{2019, 1, 1}, {2023, 12, 31}, 1, 22'000});
  static const std::vector<OhlcBar> one =
      synthetic::minute_bars({{2023, 1, 1}, {2023, 12, 31}, 1, 22'000});
  return years == 1 ? one : five;
}

BacktestRequest request(uint32_t timeframe, bool intrabar) {
  const std::string text =
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":)" +
      std::to_string(timeframe) + R"(,"intrabar_precision":)" + (intrabar ? "true" : "false") + "}";
  return *json::from_text<BacktestRequest>(text);
}

const bt::PrecomputedColumns& ready_columns() {
  static const bt::OwnedColumns lists = [] {
    const bt::RunColumns c = bt::make_run_columns(years_of_minutes(5), 1, true, nullptr);
    bt::OwnedColumns out;
    out.highs.assign(c.highs.begin(), c.highs.end());
    out.lows.assign(c.lows.begin(), c.lows.end());
    out.opens.assign(c.opens.begin(), c.opens.end());
    out.closes.assign(c.closes.begin(), c.closes.end());
    out.volumes.assign(c.volumes.begin(), c.volumes.end());
    out.datetimes.assign(c.datetimes.begin(), c.datetimes.end());
    out.minutes.assign(c.minutes.begin(), c.minutes.end());
    return out;
  }();
  static const bt::PrecomputedColumns columns = lists.view();
  return columns;
}

// The whole run over `bars` with ready columns, once per iteration.
void time_full_runs(benchmark::State& state, const std::vector<OhlcBar>& bars,
                    const BacktestRequest& req, const bt::PrecomputedColumns& columns) {
  const bt::BacktestRunContext context{.bars = bars, .request = req, .precomputed = columns};
  size_t trades = 0;
  for (auto _ : state) {
    bt::BacktestResult r = bt::run_backtest_v2(context);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["kept_memory"] = kovalin::bench::kKeepsFreedMemory ? 1 : 0;
}

// The whole run over `bars` as the strategy's 1-minute bars, which the run
// aggregates itself, once per iteration.
void time_runs_from_minutes(benchmark::State& state, const std::vector<OhlcBar>& bars,
                            const BacktestRequest& req) {
  const bt::BacktestRunContext context{.bars = bars, .request = req, .bars_1m = bars};
  size_t trades = 0;
  for (auto _ : state) {
    bt::BacktestResult r = bt::run_backtest_v2(context);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(trades);
}

void run_1m_5y(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(5);
  const bt::PrecomputedColumns& columns = ready_columns();
  const BacktestRequest req = request(1, false);
  time_full_runs(state, bars, req, columns);
}
BENCHMARK(run_1m_5y)->Unit(benchmark::kMillisecond);

// The same run handed the packed minutes without label texts, as the
// endpoint hands the 1-minute cache: the run writes the texts it reads.
void run_1m_5y_minutes_only(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(5);
  bt::PrecomputedColumns columns = ready_columns();
  columns.datetimes = {};
  const BacktestRequest req = request(1, false);
  time_full_runs(state, bars, req, columns);
}
BENCHMARK(run_1m_5y_minutes_only)->Unit(benchmark::kMillisecond);

// The same run with one own-timeframe indicator filter (price above its
// 50-bar SMA). Goal: within 1.3 times "run_1m_5y".
void run_1m_5y_sma_filter(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(5);
  const bt::PrecomputedColumns& columns = ready_columns();
  BacktestRequest req = request(1, false);
  req.indicator_filters = *json::from_text<zu225_vavivavu::models::trading_rules::IndicatorFilterDef>(
      R"({"conditions":[{"indicator":"sma","params":{"period1":50},"condition":"above"}],)"
      R"("logic":"and"})");
  time_full_runs(state, bars, req, columns);
}
BENCHMARK(run_1m_5y_sma_filter)->Unit(benchmark::kMillisecond);

// The filtered run handed the packed minutes without label texts.
void run_1m_5y_sma_filter_minutes_only(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(5);
  bt::PrecomputedColumns columns = ready_columns();
  columns.datetimes = {};
  BacktestRequest req = request(1, false);
  req.indicator_filters = *json::from_text<zu225_vavivavu::models::trading_rules::IndicatorFilterDef>(
      R"({"conditions":[{"indicator":"sma","params":{"period1":50},"condition":"above"}],)"
      R"("logic":"and"})");
  time_full_runs(state, bars, req, columns);
}
BENCHMARK(run_1m_5y_sma_filter_minutes_only)->Unit(benchmark::kMillisecond);

// One year at 5 minutes from 1-minute bars, without intrabar data, with
// filters on higher timeframes (an hourly RSI and PB trend, a 4-hour EMA):
// the context is built and judged at every candidate.
void run_5m_1y_mtf_filters(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(1);
  BacktestRequest req = request(5, false);
  req.indicator_filters = *json::from_text<zu225_vavivavu::models::trading_rules::IndicatorFilterDef>(
      R"({"conditions":[{"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
      R"("threshold":45,"threshold2":55,"timeframe":60},)"
      R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
      R"("sell_condition":"downtrend","timeframe":60},)"
      R"({"indicator":"ema","params":{"period1":20},"condition":"above",)"
      R"("direction_aware":true,"timeframe":240}],"logic":"and"})");
  time_runs_from_minutes(state, bars, req);
}
BENCHMARK(run_5m_1y_mtf_filters)->Unit(benchmark::kMillisecond);

// The indicator entry kind at 5 minutes over one year: an own RSI cross and
// an hourly EMA in one filter group, judged at every bar.
void run_5m_1y_indicator_signal(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(1);
  const BacktestRequest req = *json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("timeframe_minutes":5,"intrabar_precision":false,"entry_signal":4,)"
      R"("filter_groups":[{"logic":"and","indicators":[0,1]}],)"
      R"("indicator_filters":{"conditions":[{"indicator":"rsi","params":{"period1":14},)"
      R"("condition":"cross_up_value","threshold":50,"direction_aware":true},)"
      R"({"indicator":"ema","params":{"period1":20},"condition":"above",)"
      R"("direction_aware":true,"timeframe":60}],"logic":"and"}})");
  time_runs_from_minutes(state, bars, req);
}
BENCHMARK(run_5m_1y_indicator_signal)->Unit(benchmark::kMillisecond);

void plain_loop_1m_5y(benchmark::State& state) {
  const bt::PrecomputedColumns& c = ready_columns();
  LoopResult r;
  for (auto _ : state) {
    r = plain_loop(c.highs, c.lows, c.opens, 5.0);
    benchmark::DoNotOptimize(r);
  }
  state.counters["trades"] = static_cast<double>(r.trades);
  state.counters["signals"] = static_cast<double>(r.signals);
  state.counters["kept_memory"] = kovalin::bench::kKeepsFreedMemory ? 1 : 0;
}
BENCHMARK(plain_loop_1m_5y)->Unit(benchmark::kMillisecond);

void phases(benchmark::State& state) {
  const auto timeframe = static_cast<uint32_t>(state.range(0));
  const int years = static_cast<int>(state.range(1));
  const bool intrabar = state.range(2) != 0;
  const std::vector<OhlcBar>& bars = years_of_minutes(years);
  const BacktestRequest req = request(timeframe, intrabar);
  time_runs_from_minutes(state, bars, req);
}
BENCHMARK(phases)
    ->ArgNames({"tf", "years", "intrabar"})
    ->ArgsProduct({{5, 60}, {1, 5}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void aggregate_5m_5y(benchmark::State& state) {
  const std::vector<OhlcBar>& bars = years_of_minutes(5);
  for (auto _ : state) {
    bt::RunColumns c = bt::make_run_columns(bars, 5, false, nullptr);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(aggregate_5m_5y)->Unit(benchmark::kMillisecond);

// Stage 1 as a caller with the 1-minute cache can have it: the cache's
// parent bars, handed to the run as bars at the timeframe.
void aggregate_cache_5m_5y(benchmark::State& state) {
  static const zu225_vavivavu::models::market_data::Bars1mCache cache =
      zu225_vavivavu::models::market_data::Bars1mCache::from_bars(years_of_minutes(5));
  for (auto _ : state) {
    const std::vector<OhlcBar> parents =
        zu225_vavivavu::engine::aggregator::aggregate_cache(cache, 5);
    bt::RunColumns c = bt::make_run_columns(parents, 5, true, nullptr);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(aggregate_cache_5m_5y)->Unit(benchmark::kMillisecond);

}  // namespace
