// Day series near the cost budget: rci 40 over 1,000,000 one-minute bars with
// sma, macd and stochastics over the 5-minute bars, as one day search asks
// for them; beside it the indicator calls alone over ready closes, the floor
// that the preparation adds its conversions, anchors and day mapping to.
// Then the catalogue lookups the evaluation runs for every condition on
// every day, with the heap allocations they make counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_series.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair the malloc and free it
// sees inside them with new and delete expressions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace dc = zu225_vavivavu::models::day_columns;
namespace df = zu225_vavivavu::models::day_features;
namespace ds = zu225_vavivavu::models::day_series;
namespace td = zu225_vavivavu::models::trading_days;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace ind = zu225_vavivavu::engine::indicators;
namespace sb = zu225_vavivavu::testing::synthetic_bars;
namespace sr = zu225_vavivavu::testing::session_rows;

constexpr size_t kMinuteBars = 1'000'000;

struct Data {
  std::vector<df::OhlcBar> bars;
  std::vector<df::OhlcBar> bars_5m;
  std::vector<df::DayFeatureRow> rows;
  std::vector<std::string> dates;
  std::vector<std::optional<df::DateTime>> anchors;

  ds::SeriesInputs inputs() const {
    ds::SeriesInputs in;
    in.bars_1m = bars;
    in.dates = dates;
    in.anchors = anchors;
    in.by_timeframe[1] = bars;
    in.by_timeframe[5] = bars_5m;
    return in;
  }
};

const Data& million_bars() {
  static const Data data = [] {
    Data d;
    d.bars = sb::minute_bars({.first = {2022, 1, 1}, .last = {2025, 12, 31}, .seed = 7});
    if (d.bars.size() > kMinuteBars) d.bars.resize(kMinuteBars);
    d.bars_5m = zu225_vavivavu::engine::aggregator::aggregate_bars(d.bars, 5);
    const auto calendar = td::TradingDayCalendar::from(tv::build_holiday_calendar());
    const auto days = td::derive_trading_days(sr::sessions_of(d.bars), calendar).rows;
    for (const df::DayFeatures& f : df::derive_day_features(d.bars, days, calendar)) {
      if (f.status != td::TradingDayStatus::Trading) continue;
      d.rows.push_back(f.to_row());
      d.dates.push_back(d.rows.back().date);
      d.anchors.push_back(f.day_end);
    }
    return d;
  }();
  return data;
}

ds::SeriesKey bar_key(dc::Indicator indicator, ds::Params params, uint32_t tf) {
  return ds::SeriesKey{indicator, ds::filled(indicator, params), tf, ds::ReadAt::DayClose};
}

const std::set<ds::SeriesKey>& near_budget_keys() {
  static const std::set<ds::SeriesKey> keys = {
      bar_key(dc::Indicator::Rci, {{"period", 40}}, 1),
      bar_key(dc::Indicator::Sma, {}, 5),
      bar_key(dc::Indicator::Macd, {}, 5),
      bar_key(dc::Indicator::Stc, {}, 5),
  };
  return keys;
}

// Goal: under 1.5 s.
void BM_PrepareSeries_NearBudget(benchmark::State& state) {
  const Data& d = million_bars();
  const ds::SeriesInputs in = d.inputs();
  uint64_t cost = 0;
  for (auto _ : state) {
    auto table = ds::prepare_series(near_budget_keys(), d.rows, in);
    if (!table) {
      state.SkipWithError(table.error().message.c_str());
      break;
    }
    cost = table->cost;
    benchmark::DoNotOptimize(table->series.size());
  }
  state.counters["bars_1m"] = static_cast<double>(d.bars.size());
  state.counters["bars_5m"] = static_cast<double>(d.bars_5m.size());
  state.counters["days"] = static_cast<double>(d.rows.size());
  state.counters["cost"] = static_cast<double>(cost);
}
BENCHMARK(BM_PrepareSeries_NearBudget)->Unit(benchmark::kMillisecond);

// The floor: the same four indicator calls over closes, highs and lows
// converted beforehand.
void BM_IndicatorCallsAlone_NearBudget(benchmark::State& state) {
  const Data& d = million_bars();
  const auto column = [](const std::vector<df::OhlcBar>& bars, auto member) {
    std::vector<double> out;
    out.reserve(bars.size());
    for (const df::OhlcBar& b : bars) out.push_back(df::to_f64(b.*member));
    return out;
  };
  const std::vector<double> closes_1m = column(d.bars, &df::OhlcBar::close);
  const std::vector<double> closes = column(d.bars_5m, &df::OhlcBar::close);
  const std::vector<double> highs = column(d.bars_5m, &df::OhlcBar::high);
  const std::vector<double> lows = column(d.bars_5m, &df::OhlcBar::low);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ind::calc_rci(closes_1m, 40).data());
    benchmark::DoNotOptimize(ind::calc_sma(closes, 25).data());
    benchmark::DoNotOptimize(ind::calc_macd(closes, 12, 26, 9).macd.data());
    benchmark::DoNotOptimize(ind::calc_stochastic(highs, lows, closes, 13, 5, 4).k.data());
  }
}
BENCHMARK(BM_IndicatorCallsAlone_NearBudget)->Unit(benchmark::kMillisecond);

// Goal: no allocation per lookup.
void BM_ColumnOverEveryKey(benchmark::State& state) {
  std::vector<std::string> keys;
  for (const dc::DayColumn& c : dc::columns()) keys.emplace_back(c.key);
  uint64_t lookups = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const std::string& k : keys) benchmark::DoNotOptimize(dc::column(k));
    lookups += keys.size();
  }
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations_per_lookup"] =
      static_cast<double>(allocations) / static_cast<double>(lookups);
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
}
BENCHMARK(BM_ColumnOverEveryKey);

// The value readers over every key of one real row, enum_of (which builds
// its text) left out.
void BM_ReadersOverEveryKey(benchmark::State& state) {
  const df::DayFeatureRow& row = million_bars().rows.back();
  std::vector<std::string> keys;
  for (const dc::DayColumn& c : dc::columns()) keys.emplace_back(c.key);
  uint64_t lookups = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const std::string& k : keys) {
      const dc::DayColumn* c = dc::column(k);
      benchmark::DoNotOptimize(dc::number_of(row, k));
      benchmark::DoNotOptimize(dc::bool_of(row, k));
      benchmark::DoNotOptimize(dc::dirty(row, *c));
      benchmark::DoNotOptimize(dc::unit_allowed(*c, "yen"));
      benchmark::DoNotOptimize(dc::enum_value_label(k, "up"));
    }
    lookups += keys.size();
  }
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations_per_lookup"] =
      static_cast<double>(allocations) / static_cast<double>(lookups);
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
}
BENCHMARK(BM_ReadersOverEveryKey);

}  // namespace
