// The backtest endpoint as a trader meets it: POST /api/backtest/run's
// handler with the program's own engine, over five years of synthetic
// 1-minute bars (2020-01-06 to 2024-12-27, the run from 2020-03-02 to
// 2024-12-20 with its look-back), timeframe 1, the HL band breakout (band
// 20) with a 300 yen target and a 100 yen stop, up to the answer's JSON text.
// "intrabar:0" asks for the run without intrabar data, as the engine's own
// "run_1m_5y" does; "intrabar:1" leaves intrabar precision on, the request's
// default, which at timeframe 1 reads each minute as its own intrabar bar.
//
// - "endpoint_run_1m_5y/intrabar:N": the handler's call up to the engine's
//   return (guards, plan, snapshot, range cut, sessions, the run's bars and
//   columns, the hand-over to the blocking pool and the run itself):
//   everything a trader waits for but the JSON text. Counters, milliseconds
//   per iteration: "to_engine_ms" (the handler until the engine is called),
//   "engine_ms" (the engine), "json_ms" (the engine's return until the
//   answer is in hand: the JSON text, the log line, the hand-back),
//   "whole_ms" (all of it), "page_faults" (the process's minor faults per
//   call), "resident_mb" (the process's resident memory after the calls);
//   "json_bytes", "bars_handed".
//   Goal, intrabar:0: within 2 times "plain_loop_1m_5y".
// - "endpoint_job_1m_5y/intrabar:N": the same job (run_backtest_job: the
//   run's bars and columns, then the engine) built as the handler builds it
//   but run on the calling thread, without the blocking pool: beside
//   "endpoint_run_1m_5y" it shows what running on the pool's thread costs.
// - "endpoint_json_1m_5y/intrabar:N": an answer made of that run's result
//   (json_response of json::to_text, a text that grows as it is written),
//   alone, as bytes per second. Goal: 500 MB/s or more.
// - "endpoint_answer_1m_5y/intrabar:N": the answer as the handler makes it
//   (json_response of answer_text: the text written into a buffer reserved
//   for the result's size), alone, as bytes per second: what a trader waits
//   for after the run. Goal: 500 MB/s or more.
// - "plain_loop_1m_5y": the floor beside them, in this program so that one
//   run gives the ratio: the plain loop of plain_loop.hpp (the band from
//   calc_hlband_columns, a breakout of the previous bar's band alternating
//   sides, one position at a time leaving at its stop, its target or the
//   next signal) over the columns of the same bars the handler hands the run.
// - "endpoint_run_1m_2y_seconds", "plain_loop_1m_2y": the trader's own
//   case, as the shipped data has it: two years of 1-minute bars (2022-12-01
//   to 2024-12-27, the run from 2023-01-04 on), the 1-second bars of its last
//   month (from 2024-12-02) mapped as the program maps de225d_1s.bin,
//   intrabar precision by default; counters as "endpoint_run_1m_5y". Beside
//   it the plain loop over the bars that run is handed. Goal: within 2 times.
//
// The allocator is set as the program's main sets it (two arenas, freed
// memory kept), before the first run; counter "program_memory" says whether
// both settings took. The run works on the blocking pool's thread, so the
// arena limit shapes its figures as much as the kept memory does.
//
// Each run writes its "[PERF-CALC]" line to stderr: run with 2> to read the
// engine's phases.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_state.hpp"
#include "data_loader.hpp"
#include "local_state.hpp"
#include "plain_loop.hpp"
#include "platform/memory.hpp"
#include "server/backtest_api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

using kovalin::bench::LoopResult;
using kovalin::bench::plain_loop;
namespace ls = kovalin::local_state;
namespace srv = kovalin::server;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using Clock = std::chrono::steady_clock;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::backtest::BacktestResult;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

using kovalin::bench::await;
using kovalin::bench::make_state;

// Made at start-up, as main makes them first thing.
const bool kProgramMemory = [] {
  const bool arenas = kovalin::platform::memory::limit_malloc_arenas();
  const bool kept = kovalin::platform::memory::keep_freed_memory();
  return arenas && kept;
}();

struct Loaded {
  zu225_vavivavu::testing::TempDir dir;
  ls::LocalAppState state = make_state(dir.path());
  size_t bars = 0;
};

// What a load of `bars` leaves in the program's state: the 1-minute cache,
// its sessions and the 5-minute cache the loader makes.
void load_minutes(Loaded& out, std::vector<OhlcBar> bars) {
  out.bars = bars.size();
  out.state.sessions->value = std::make_shared<const ls::SessionList>(
      kovalin::data_loader::compute_session_boundaries(bars));
  auto cache = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
  out.state.tf_cache->value->emplace(
      5, zu225_vavivavu::engine::aggregator::aggregate_cache(*cache, 5));
  out.state.bars_1m->value = std::move(cache);
}

// The program's state as a load of the market data leaves it: the 1-minute
// cache, its sessions and the 5-minute cache the loader makes.
Loaded& loaded() {
  static Loaded* l = [] {
    spdlog::default_logger()->set_level(spdlog::level::warn);
    auto* out = new Loaded;
    synthetic::Options o;
    o.first = {2020, 1, 6};
    o.last = {2024, 12, 27};
    load_minutes(*out, synthetic::minute_bars(o));
    return out;
  }();
  return *l;
}

// Two years of minutes and the seconds of their last month, loaded as the
// program loads the shipped data.
Loaded& two_years_with_seconds() {
  static Loaded* l = [] {
    namespace b1s = zu225_vavivavu::engine::bars_1s;
    namespace ct = zu225_vavivavu::platform::civil_time;
    namespace dec = zu225_vavivavu::platform::decimal;
    spdlog::default_logger()->set_level(spdlog::level::warn);
    auto* out = new Loaded;
    synthetic::Options o;
    // A month before the run for its look-back.
    o.first = {2022, 12, 1};
    o.last = {2024, 12, 27};
    // 2024-12-02 00:00 in Japan.
    const ct::DateTime from{{2024, 12, 1}, 15, 0, 0};
    std::vector<b1s::Bar1s> seconds;
    for (const OhlcBar& b : synthetic::second_bars(o, from)) {
      b1s::Bar1s s;
      s.datetime_i = b1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
      s.open = dec::to_f64_or_zero(b.open);
      s.high = dec::to_f64_or_zero(b.high);
      s.low = dec::to_f64_or_zero(b.low);
      s.close = dec::to_f64_or_zero(b.close);
      seconds.push_back(s);
    }
    auto source = b1s::Bars1sSource::from_bars(std::move(seconds));
    if (!source) std::abort();
    out->state.bars_1s = std::make_shared<const b1s::Bars1sSource>(std::move(*source));
    load_minutes(*out, synthetic::minute_bars(o));
    return out;
  }();
  return *l;
}

// The two-year run with intrabar precision by default.
BacktestRequest two_year_request() {
  auto r = json::from_text<BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("start_date":"2023-01-04","end_date":"2024-12-27","timeframe_minutes":1})");
  if (!r) std::abort();
  return *r;
}

BacktestRequest request(bool intrabar) {
  const std::string text =
      R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
      R"("start_date":"2020-03-02","end_date":"2024-12-20","timeframe_minutes":1,)"
      R"("intrabar_precision":)" +
      std::string(intrabar ? "true" : "false") + "}";
  auto r = json::from_text<BacktestRequest>(text);
  if (!r) std::abort();
  return *r;
}

// The moments of one handler call, the engine's two taken on the pool's
// thread; the handler's future orders them before the caller reads them.
struct Moments {
  Clock::time_point engine_called;
  Clock::time_point engine_returned;
  size_t bars_handed = 0;
};

// The real engine, with its call and return timed.
srv::BacktestEngine timed_engine(Moments& m) {
  return [&m](const srv::BacktestRunContext& context, const srv::RunPlan& plan) {
    m.engine_called = Clock::now();
    m.bars_handed = context.bars.size();
    BacktestResult r = srv::run_engine(context, plan);
    m.engine_returned = Clock::now();
    return r;
  };
}

// The process's minor page faults so far: memory the kernel had to map in
// afresh, which a run pays for page by page.
double minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The handler's calls of `req` over `l`, timed as "endpoint_run_1m_5y" says.
void endpoint_run(benchmark::State& st, Loaded& l, const BacktestRequest& req) {
  Moments m;
  srv::BacktestRunOptions options;
  options.engine = timed_engine(m);
  double to_engine = 0;
  double engine = 0;
  double answer = 0;
  size_t bytes = 0;
  const double faults_before = minor_faults();
  for (auto _ : st) {
    const Clock::time_point called = Clock::now();
    srv::Response r = await(srv::run_backtest_handler(l.state, req, options));
    const Clock::time_point answered = Clock::now();
    if (r.status != 200) {
      st.SkipWithError(r.body.c_str());
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(m.engine_returned - called).count());
    to_engine += ms(m.engine_called - called);
    engine += ms(m.engine_returned - m.engine_called);
    answer += ms(answered - m.engine_returned);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(st.iterations(), 1));
  st.counters["to_engine_ms"] = to_engine / n;
  st.counters["engine_ms"] = engine / n;
  st.counters["json_ms"] = answer / n;
  st.counters["whole_ms"] = (to_engine + engine + answer) / n;
  st.counters["page_faults"] = (minor_faults() - faults_before) / n;
  // What the allocator keeps between calls shows here.
  st.counters["resident_mb"] =
      static_cast<double>(kovalin::platform::memory::resident_bytes().value_or(0)) / (1 << 20);
  st.counters["json_bytes"] = static_cast<double>(bytes);
  st.counters["bars_handed"] = static_cast<double>(m.bars_handed);
  st.counters["bars_loaded"] = static_cast<double>(l.bars);
  st.counters["program_memory"] = kProgramMemory ? 1 : 0;
}

void endpoint_run_1m_5y(benchmark::State& st) {
  endpoint_run(st, loaded(), request(st.range(0) != 0));
}
BENCHMARK(endpoint_run_1m_5y)
    ->ArgName("intrabar")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The job as the handler makes it from the loaded state.
srv::BacktestJob job_of(const ls::LocalAppState& state, const BacktestRequest& req) {
  srv::BacktestJob job;
  auto plan = zu225_vavivavu::engine::backtest_v2::compile_run_plan(req);
  if (!plan) std::abort();
  job.plan = std::move(*plan);
  job.bars_1m = state.bars_1m->value;
  const std::span<const OhlcBar> bars(job.bars_1m->bars);
  job.range = srv::tested_range(bars, req, srv::lookback_days_of(req));
  job.timeframe_minutes = req.timeframe_minutes;
  job.sessions = srv::sessions_for_range(*state.sessions->value, bars, job.range);
  job.tf_cache = state.tf_cache->value;
  job.request = req;
  return job;
}

void endpoint_job_1m_5y(benchmark::State& st) {
  const srv::BacktestJob job = job_of(loaded().state, request(st.range(0) != 0));
  size_t trades = 0;
  const double faults_before = minor_faults();
  for (auto _ : st) {
    BacktestResult r = srv::run_backtest_job(job, {});
    trades = r.trades.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["trades"] = static_cast<double>(trades);
  st.counters["page_faults"] =
      (minor_faults() - faults_before) /
      static_cast<double>(std::max<benchmark::IterationCount>(st.iterations(), 1));
  st.counters["program_memory"] = kProgramMemory ? 1 : 0;
}
BENCHMARK(endpoint_job_1m_5y)->ArgName("intrabar")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The result the handler's engine gave for the request, kept from one call.
const BacktestResult& result_of(bool intrabar) {
  static std::optional<BacktestResult> kept[2];
  std::optional<BacktestResult>& slot = kept[intrabar ? 1 : 0];
  if (!slot) {
    srv::BacktestRunOptions options;
    options.engine = [&slot](const srv::BacktestRunContext& context, const srv::RunPlan& plan) {
      BacktestResult r = srv::run_engine(context, plan);
      slot = r;
      return r;
    };
    const srv::Response r = await(srv::run_backtest_handler(loaded().state, request(intrabar), options));
    if (r.status != 200 || !slot) std::abort();
  }
  return *slot;
}

// The answer's text of the kept result, written by `text_of`, as a response.
template <class TextOf>
void answer_bench(benchmark::State& st, TextOf text_of) {
  const BacktestResult& result = result_of(st.range(0) != 0);
  int64_t bytes = 0;
  for (auto _ : st) {
    srv::Response r = srv::json_response(200, text_of(result));
    bytes += static_cast<int64_t>(r.body.size());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(bytes);
  st.counters["json_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(st.iterations(), 1));
  st.counters["trades"] = static_cast<double>(result.trades.size());
  st.counters["program_memory"] = kProgramMemory ? 1 : 0;
}

void endpoint_json_1m_5y(benchmark::State& st) {
  answer_bench(st, [](const BacktestResult& r) { return json::to_text(r); });
}
BENCHMARK(endpoint_json_1m_5y)->ArgName("intrabar")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void endpoint_answer_1m_5y(benchmark::State& st) {
  answer_bench(st, [](const BacktestResult& r) { return srv::answer_text(r); });
}
BENCHMARK(endpoint_answer_1m_5y)
    ->ArgName("intrabar")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void endpoint_run_1m_2y_seconds(benchmark::State& st) {
  Loaded& l = two_years_with_seconds();
  st.counters["seconds"] = static_cast<double>(l.state.bars_1s->count);
  endpoint_run(st, l, two_year_request());
}
BENCHMARK(endpoint_run_1m_2y_seconds)->UseManualTime()->Unit(benchmark::kMillisecond);

// Over the cache's columns of the bars the handler hands the run of `req`.
void plain_loop_over(benchmark::State& st, Loaded& l, const BacktestRequest& req) {
  const Bars1mCache& cache = *l.state.bars_1m->value;
  const srv::BarRange range = srv::tested_range(cache.bars, req, srv::lookback_days_of(req));
  const size_t n = range.end - range.first;
  const std::span<const double> highs = std::span<const double>(cache.high).subspan(range.first, n);
  const std::span<const double> lows = std::span<const double>(cache.low).subspan(range.first, n);
  const std::span<const double> opens = std::span<const double>(cache.open).subspan(range.first, n);
  LoopResult r;
  for (auto _ : st) {
    r = plain_loop(highs, lows, opens, 5.0);
    benchmark::DoNotOptimize(r);
  }
  st.counters["trades"] = static_cast<double>(r.trades);
  st.counters["signals"] = static_cast<double>(r.signals);
  st.counters["bars_handed"] = static_cast<double>(n);
  st.counters["program_memory"] = kProgramMemory ? 1 : 0;
}

void plain_loop_1m_5y(benchmark::State& st) {
  plain_loop_over(st, loaded(), request(false));
}
BENCHMARK(plain_loop_1m_5y)->Unit(benchmark::kMillisecond);

void plain_loop_1m_2y(benchmark::State& st) {
  plain_loop_over(st, two_years_with_seconds(), two_year_request());
}
BENCHMARK(plain_loop_1m_2y)->Unit(benchmark::kMillisecond);

}  // namespace
