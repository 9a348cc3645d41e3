// Day features over five synthetic years: what the per-day feature cache does
// each time the data changes, then the rows the day screens read. Beside it a
// plain pass over the same bars, converting times and prices once, as the
// floor.

#include <benchmark/benchmark.h>

#include <vector>

#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace df = zu225_vavivavu::models::day_features;
namespace td = zu225_vavivavu::models::trading_days;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace json = zu225_vavivavu::platform::json;
namespace sb = zu225_vavivavu::testing::synthetic_bars;
namespace sr = zu225_vavivavu::testing::session_rows;

struct Data {
  std::vector<df::OhlcBar> bars;
  std::vector<td::TradingDay> rows;
  td::TradingDayCalendar calendar;
};

const Data& five_years() {
  static const Data data = [] {
    Data d;
    d.bars = sb::minute_bars({.first = {2022, 1, 1}, .last = {2026, 12, 31}, .seed = 5});
    d.calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
    d.rows = td::derive_trading_days(sr::sessions_of(d.bars), d.calendar).rows;
    return d;
  }();
  return data;
}

void BM_DeriveAndRows_FiveYears(benchmark::State& state) {
  const Data& d = five_years();
  for (auto _ : state) {
    const std::vector<df::DayFeatures> features = df::derive_day_features(d.bars, d.rows, d.calendar);
    std::vector<df::DayFeatureRow> rows;
    rows.reserve(features.size());
    for (const df::DayFeatures& f : features) rows.push_back(f.to_row());
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["bars"] = static_cast<double>(d.bars.size());
  state.counters["days"] = static_cast<double>(d.rows.size());
}
BENCHMARK(BM_DeriveAndRows_FiveYears)->Unit(benchmark::kMillisecond);

void BM_Derive_FiveYears(benchmark::State& state) {
  const Data& d = five_years();
  for (auto _ : state) {
    const auto features = df::derive_day_features(d.bars, d.rows, d.calendar);
    benchmark::DoNotOptimize(features.data());
  }
}
BENCHMARK(BM_Derive_FiveYears)->Unit(benchmark::kMillisecond);

// The floor: every bar's time to seconds and its four prices to doubles
// once, into a small reused buffer, as the derivation does per session.
void BM_PlainPassOverBars_FiveYears(benchmark::State& state) {
  struct Converted {
    int64_t time;
    double open, high, low, close;
  };
  const Data& d = five_years();
  std::vector<Converted> out(1024);
  for (auto _ : state) {
    for (size_t i = 0; i < d.bars.size(); ++i) {
      const df::OhlcBar& b = d.bars[i];
      out[i % out.size()] = Converted{zu225_vavivavu::platform::civil_time::to_unix_seconds(b.datetime),
                         df::to_f64(b.open), df::to_f64(b.high), df::to_f64(b.low),
                         df::to_f64(b.close)};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainPassOverBars_FiveYears)->Unit(benchmark::kMillisecond);

// What the day features endpoint adds: every row as JSON text.
void BM_RowsAsJson_FiveYears(benchmark::State& state) {
  const Data& d = five_years();
  const auto features = df::derive_day_features(d.bars, d.rows, d.calendar);
  std::vector<df::DayFeatureRow> rows;
  for (const df::DayFeatures& f : features) rows.push_back(f.to_row());
  for (auto _ : state) {
    std::string text;
    for (const df::DayFeatureRow& r : rows) json::append_text(text, json::to_value(r));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RowsAsJson_FiveYears)->Unit(benchmark::kMillisecond);

}  // namespace
