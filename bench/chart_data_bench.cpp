// One chart request over five years of synthetic 1-minute bars (about 1.5
// million), as the endpoint answers it: the window with its warm-up, the
// HL-band lines, the peaks and bottoms with their 1-second reveals (the last
// five weeks carry 1-second bars) and the JSON text. Timeframes 5 and 1440
// are cached, 7 is aggregated for every request. Beside it, the plain work
// every answer needs at least: copying the window and writing its bars.
//
// Goal: a cached timeframe at limit 5000 under 20 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/chart_api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace kovalin::server;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

struct Market {
  DataSnapshot snapshot;
  Bars1sSource seconds;
};

const Market& market() {
  static const Market m = [] {
    Market out;
    // The last five weeks come from the same walk as their 1-second bars, so
    // that every confirming minute has the seconds that broke the band.
    const synthetic::Options tail{.first = {2026, 11, 24}, .last = {2026, 12, 31}};
    std::vector<OhlcBar> minutes =
        synthetic::minute_bars({.first = {2022, 1, 1}, .last = {2026, 11, 23}});
    for (OhlcBar& bar : synthetic::minute_bars(tail)) {
      if (minutes.empty() || minutes.back().datetime < bar.datetime) minutes.push_back(bar);
    }
    TfMap tf;
    tf[5] = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
    tf[1440] = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 1440);
    out.snapshot.bars_1m =
        std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(std::move(minutes)));
    out.snapshot.sessions = std::make_shared<const SessionList>();
    out.snapshot.tf_cache = std::make_shared<const TfMap>(std::move(tf));
    const auto seconds = synthetic::second_bars(tail);
    out.seconds = zu225_vavivavu::testing::bars_1s_image::source_of(seconds, 1);
    return out;
  }();
  return m;
}

void BM_ChartData(benchmark::State& state) {
  const Market& m = market();
  ChartDataRequest request;
  request.timeframe_minutes = static_cast<uint32_t>(state.range(0));
  request.limit = static_cast<uint64_t>(state.range(1));
  request.entry_signal = 5;
  request.hl_band_length = 20;
  size_t bars = 0;
  size_t points = 0;
  size_t revealed = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const ChartDataResponse answer = build_chart_data(request, m.snapshot, &m.seconds);
    const std::string text = json::to_text(answer);
    benchmark::DoNotOptimize(text.data());
    bars = answer.bars.size();
    points = answer.peaks_bottoms_confirmed.size();
    revealed = 0;
    for (const auto& p : answer.peaks_bottoms_confirmed) revealed += p.reveal_at ? 1 : 0;
    bytes = text.size();
  }
  state.counters["bars"] = static_cast<double>(bars);
  state.counters["points"] = static_cast<double>(points);
  state.counters["revealed"] = static_cast<double>(revealed);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChartData)
    ->ArgsProduct({{1, 5, 7, 1440}, {1000, 5000}})
    ->ArgNames({"tf", "limit"})
    ->Unit(benchmark::kMillisecond);

// The least an answer costs: the newest `limit` bars copied from the cached
// series, labelled and written as JSON.
void BM_PlainWindowCopy(benchmark::State& state) {
  const Market& m = market();
  const std::vector<OhlcBar>& series =
      m.snapshot.tf_cache->at(static_cast<uint32_t>(state.range(0)));
  const auto limit = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    const std::vector<OhlcBar> window(series.end() - static_cast<ptrdiff_t>(limit), series.end());
    ChartDataResponse answer;
    answer.bars.reserve(window.size());
    for (const OhlcBar& bar : window) {
      answer.bars.push_back({std::string(civil_time::format_minute_label(
                                             civil_time::jst_from_unix_seconds(
                                                 civil_time::to_unix_seconds(bar.datetime)))
                                             .view()),
                             decimal::to_f64_or_zero(bar.open), decimal::to_f64_or_zero(bar.high),
                             decimal::to_f64_or_zero(bar.low), decimal::to_f64_or_zero(bar.close)});
    }
    const std::string text = json::to_text(answer);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_PlainWindowCopy)
    ->ArgsProduct({{5, 1440}, {1000, 5000}})
    ->ArgNames({"tf", "limit"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
