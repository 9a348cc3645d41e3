// Journal trades over five years of synthetic 1-minute bars: 5,000 closed
// rows, each entered at a minute's close and closed 30 bars later, with
// 1-second bars (reproducing their minutes) for every entry and exit minute.
// Ranges "minute" and "bar:60"; the goal for "minute" is under 100 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace journal = zu225_vavivavu::journal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::Bars1mCache;

constexpr size_t kRows = 5'000;
constexpr size_t kHeld = 30;

// One copy serves both ranges: the benchmark hands the two shared pointers to MarketBars and
// passes the rows to every timed call.
struct Fixture {
  std::shared_ptr<const Bars1mCache> bars;
  std::shared_ptr<const Bars1sSource> seconds;
  std::vector<journal::IdRow> rows;
};

// A function-local static, so the bars and rows are built on the first call and both ranges then
// time the same data; the benchmark calls it before its loop, which keeps that work out of the
// figure.
const Fixture& fixture() {
  static const Fixture f = [] {
    synthetic::Options o;
    o.first = {2022, 1, 4};
    o.last = {2026, 12, 30};
    Fixture out;
    auto cache = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(synthetic::minute_bars(o)));
    // Spreads the entries evenly and keeps the last exit inside the cache: with 1,500,031 bars the
    // step is 300, the last entry is bar 1,499,700 and its exit bar 1,499,730. The subtraction is
    // unsigned, so the cache must hold at least kHeld + 1 bars.
    const size_t step = (cache->size() - kHeld - 1) / kRows;
    std::vector<Bar1s> secs;
    for (size_t k = 0; k < kRows; ++k) {
      const size_t entry = k * step;
      const size_t exit = entry + kHeld;
      for (const size_t i : {entry, exit}) {
        synthetic::append_minute_seconds(secs, cache->datetime_i12[i], cache->open[i], cache->high[i],
                                         cache->low[i], cache->close[i]);
      }
      journal::JournalRow row;
      row.direction = k % 2 == 0 ? "long" : "short";
      row.entry_datetime = {cache->datetime_i12[entry], 0};
      row.entry_price = cache->close[entry];
      row.exit_datetime = journal::InputDatetime{cache->datetime_i12[exit], 0};
      row.exit_price = cache->close[exit];
      out.rows.push_back({static_cast<int64_t>(k + 1), std::move(row)});
    }
    // Sorting also brings equal times together, which std::unique needs since it drops only
    // adjacent repeats. Repeats arise when one row's exit bar is another's entry: at a step of 30,
    // row 0 would exit on bar 30 and row 1 enter there.
    std::sort(secs.begin(), secs.end(),
              [](const Bar1s& a, const Bar1s& b) { return a.datetime_i < b.datetime_i; });
    secs.erase(std::unique(secs.begin(), secs.end(),
                           [](const Bar1s& a, const Bar1s& b) { return a.datetime_i == b.datetime_i; }),
               secs.end());
    auto source = Bars1sSource::from_bars(std::move(secs));
    if (!source) std::abort();
    out.seconds = std::make_shared<const Bars1sSource>(std::move(*source));
    out.bars = std::move(cache);
    return out;
  }();
  return f;
}

void BM_BuildJournalTrades(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool bar = state.range(0) != 0;
  const journal::MarketBars bars(f.bars, f.seconds, std::nullopt);
  uint64_t built = 0;
  for (auto _ : state) {
    auto trades = journal::build_journal_trades(bars, bar ? journal::SearchRange::Kind::Bar
                                                          : journal::SearchRange::Kind::Minute,
                                                bar ? 60 : 0, f.rows);
    // Overwritten on every pass, so the counter shows the trades of one call, not a sum over
    // iterations.
    built = trades.trades_built;
    benchmark::DoNotOptimize(trades);
  }
  state.counters["trades"] = static_cast<double>(built);
  state.SetLabel(bar ? "bar:60" : "minute");
}

}  // namespace

BENCHMARK(BM_BuildJournalTrades)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
