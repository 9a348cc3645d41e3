// The live series of one 10-minute chunk of the 1-second feed, as the replay
// chart asks for it: RSI, RCI, STC and VWAP lines and one opening-range
// window, over a year of synthetic 5-minute parent bars. Goal: under 20 ms a
// call, since it serves an interactive feed.
//
// The reference is the batch series of the same conditions over the same
// warm-up window of parent bars (the bars the live series commits), the
// arithmetic that the live series repeats bar by bar.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/indicators/filter.hpp"
#include "zu225_vavivavu/engine/indicators/live_series.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace live = zu225_vavivavu::engine::indicators::live_series;
namespace filter = zu225_vavivavu::engine::indicators::filter;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

IndicatorCondition condition(std::string indicator, json::Object params) {
  IndicatorCondition c;
  c.indicator = std::move(indicator);
  c.params = json::Value(std::move(params));
  c.condition = "above";
  return c;
}

struct Year {
  std::vector<OhlcBar> minutes;
  std::vector<OhlcBar> parents;
  live::Bars1sSource source;
  live::LiveSeriesOptions options;
};

// Four 1-second bars carry a minute's open, high, low and close, the other
// 56 repeat the close; the volume goes to the first. The seconds of the
// chunk's day only: the rest of the year is never asked for.
std::vector<OhlcBar> seconds_of(std::span<const OhlcBar> minutes, ct::Date day) {
  std::vector<OhlcBar> out;
  for (const OhlcBar& m : minutes) {
    const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(m.datetime));
    if (jst.date != day) continue;
    for (int s = 0; s < 60; ++s) {
      OhlcBar b = m;
      b.datetime = ct::from_unix_seconds(ct::to_unix_seconds(m.datetime) + s);
      const dec::Decimal& price = s == 0 ? m.open : s == 1 ? m.high : s == 2 ? m.low : m.close;
      b.open = b.high = b.low = b.close = price;
      b.volume = s == 0 ? m.volume : 0;
      out.push_back(b);
    }
  }
  return out;
}

const Year& year() {
  static const Year y = [] {
    Year out;
    out.minutes = synthetic::minute_bars(synthetic::Options{{2023, 11, 7}, {2024, 11, 7}, 3, 38'000});
    out.parents = zu225_vavivavu::engine::aggregator::aggregate_bars(out.minutes, 5);
    out.source = zu225_vavivavu::testing::bars_1s_image::source_of(
        seconds_of(out.minutes, ct::Date{2024, 11, 6}), 2);
    out.options.indicator_filter = std::vector<IndicatorCondition>{
        condition("rsi", {{"period1", 14}}),
        condition("rci", {{"period1", 9}}),
        condition("stc", {{"period1", 14}, {"period2", 3}, {"slowing", 3}}),
        condition("vwap", {{"vwap_reset", "session"}}),
        condition("ir", {{"ir_start", "09:00"}, {"ir_end", "09:30"}}),
    };
    out.options.run_start_i14 = 20241106095730;
    out.options.from_i14 = 20241106100000;
    out.options.to_i14 = 20241106101000;
    out.options.timeframe_minutes = 5;
    return out;
  }();
  return y;
}

void BM_BuildLiveSeries(benchmark::State& state) {
  const Year& y = year();
  size_t values = 0;
  uint64_t parents = 0;
  for (auto _ : state) {
    live::LiveSeriesOut out = live::build_live_series(y.parents, y.minutes, y.source, y.options);
    if (out.error) {
      std::fprintf(stderr, "%s\n", out.error->c_str());
      std::abort();
    }
    values = out.bar_i14.size();
    parents = out.parent_count;
    benchmark::DoNotOptimize(out);
  }
  state.counters["seconds"] = static_cast<double>(values);
  state.counters["parent_bars"] = static_cast<double>(parents);
  state.counters["year_parent_bars"] = static_cast<double>(y.parents.size());
}
BENCHMARK(BM_BuildLiveSeries)->Unit(benchmark::kMillisecond);

// The batch series of the same conditions over the window the live series
// committed (from its origin to the chunk's last bar); the opening range,
// which the batch reads from 1-minute bars, is left out.
void BM_BatchOverTheSameWindow(benchmark::State& state) {
  const Year& y = year();
  const live::LiveSeriesOut probe = live::build_live_series(y.parents, y.minutes, y.source, y.options);
  size_t first = 0;
  while (live::utc_to_i14(y.parents[first].datetime) != *probe.origin_i14) ++first;
  const size_t n = probe.parent_count;
  std::vector<std::string> texts;
  std::vector<double> highs, lows, closes, volumes;
  for (size_t i = first; i < first + n; ++i) {
    texts.push_back(live::fmt_parent_dt(y.parents[i].datetime));
    highs.push_back(dec::to_f64_or_zero(y.parents[i].high));
    lows.push_back(dec::to_f64_or_zero(y.parents[i].low));
    closes.push_back(dec::to_f64_or_zero(y.parents[i].close));
    volumes.push_back(y.parents[i].volume);
  }
  for (auto _ : state) {
    auto series = filter::compute_indicators(*y.options.indicator_filter, closes, highs, lows,
                                             std::nullopt, texts,
                                             std::span<const double>(volumes));
    benchmark::DoNotOptimize(series);
  }
  state.counters["parent_bars"] = static_cast<double>(n);
}
BENCHMARK(BM_BatchOverTheSameWindow)->Unit(benchmark::kMillisecond);

}  // namespace
