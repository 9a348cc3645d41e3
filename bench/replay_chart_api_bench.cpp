// The replay chart's two reads over five years of synthetic 1-minute bars
// (2020 to 2024), the timeframe caches holding 5 minutes as the program's
// caches do:
// - the 1-second feed of a full hour (3,600 bars, the most distinct seconds
//   a window of the limit holds) with RSI and VWAP lines on 6 minutes, a
//   timeframe no cache holds, the whole handler from body to answer text;
//   goal under 150 ms;
// - the parent boundaries of a one-year window at timeframe 5, from the
//   cached series (goal under 50 ms), and at 6 minutes, aggregated from the
//   1-minute bars on every request, for comparison.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_state.hpp"
#include "market_data.hpp"
#include "server/replay_chart_api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace server = kovalin::server;
namespace b1s = zu225_vavivavu::engine::bars_1s;
using zu225_vavivavu::platform::civil_time::Date;

struct Loaded {
  std::filesystem::path root;
  kovalin::local_state::LocalAppState state;
};

Loaded& loaded() {
  static Loaded* l = [] {
    auto* out = new Loaded;
    out->root = std::filesystem::temp_directory_path() / "kovalin-replay-chart-bench";
    std::filesystem::remove_all(out->root);
    std::filesystem::create_directories(out->root);
    out->state = kovalin::bench::make_state(out->root);
    std::vector<zu225_vavivavu::models::market_data::OhlcBar> minutes =
        synthetic::minute_bars({.first = Date{2020, 1, 6}, .last = Date{2024, 12, 27}, .seed = 5});
    // The seconds of the feed's day only: the feed reads nothing else.
    std::vector<b1s::Bar1s> seconds;
    for (const auto& b :
         synthetic::second_bars({.first = Date{2024, 6, 3}, .last = Date{2024, 6, 3}, .seed = 5})) {
      b1s::Bar1s s;
      s.datetime_i = b1s::utc_ts_to_datetime_i14(
          zu225_vavivavu::platform::civil_time::to_unix_seconds(b.datetime));
      s.open = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.open);
      s.high = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.high);
      s.low = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.low);
      s.close = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.close);
      seconds.push_back(s);
    }
    auto source = b1s::Bars1sSource::from_bars(std::move(seconds));
    if (!source) std::abort();
    out->state.bars_1s = std::make_shared<const b1s::Bars1sSource>(std::move(*source));
    kovalin::local_state::TfMap tf;
    tf[5] = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    kovalin::market_data::swap_market_data(
        out->state, kovalin::local_state::Bars1mCache::from_bars(std::move(minutes)), {},
        std::move(tf));
    return out;
  }();
  return *l;
}

kovalin::server::Request post(std::string body) {
  kovalin::server::Request req;
  req.method = kovalin::server::Method::Post;
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  return req;
}

void BM_Feed1sHourWithRsiAndVwap(benchmark::State& state) {
  Loaded& l = loaded();
  const auto req = post(
      R"({"from_i14":20240603100000,"to_i14":20240603110000,"timeframe_minutes":6,)"
      R"("run_start_i14":20240603090000,"indicator_filters":{"conditions":[)"
      R"({"indicator":"rsi","params":{"period1":14},"condition":"above"},)"
      R"({"indicator":"vwap","params":{},"condition":"above"}],"logic":"and"}})");
  size_t bytes = 0;
  for (auto _ : state) {
    const kovalin::server::Response r = server::r2_replay_feed1s_handler_local(l.state, req);
    if (r.status != 200 || r.body.find("\"error\"") != std::string::npos) std::abort();
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_Feed1sHourWithRsiAndVwap)->Unit(benchmark::kMillisecond);

void BM_ParentBoundariesYear(benchmark::State& state) {
  Loaded& l = loaded();
  const auto req = post(R"({"from_i14":20230101000000,"to_i14":20240101000000,"timeframe_minutes":)" +
                        std::to_string(state.range(0)) + "}");
  size_t bytes = 0;
  for (auto _ : state) {
    const kovalin::server::Response r =
        server::r2_replay_parent_boundaries_handler_local(l.state, req);
    if (r.status != 200) std::abort();
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ParentBoundariesYear)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
