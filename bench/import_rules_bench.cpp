// The snapshot every automatic-import pass takes before it judges a file, and
// the check start-up runs on every timeframe cache it loads.
//
// read_mem_tail over 1.5 million loaded bars, learning over the year up to
// the newest official bar and the price step over the last 100,000 bars
// (goal under 30 ms), beside a plain copy of that year's bar times, the
// least the learning has to read.
// splice_tf_tail in check mode for the 11 cached timeframes (goal under
// 5 ms), beside the full rebuild of the same 11 series it saves.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "auto_import.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_state.hpp"
#include "auto_import/shared.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_state/db.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
namespace synth = zu225_vavivavu::testing::synthetic_bars;
namespace ls = kovalin::local_state;
using zu225_vavivavu::engine::aggregator::aggregate_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr uint32_t kTimeframes[] = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};
constexpr size_t kBars = 1'500'000;

/// The last 1.5 million minutes of five and a half years of synthetic bars.
const std::vector<OhlcBar>& bars() {
  static const std::vector<OhlcBar> out = [] {
    auto all = synth::minute_bars({.first = ct::Date{2020, 1, 6}, .last = ct::Date{2026, 6, 30}});
    if (all.size() > kBars) all.erase(all.begin(), all.end() - kBars);
    return all;
  }();
  return out;
}

/// A shared state holding the bars and their sessions over a local.db whose
/// newest official bar is the last loaded one.
struct StateFixture {
  std::filesystem::path dir;
  ls::LocalAppState state;

  StateFixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kovalin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto conn = kovalin::local_db::init_db(dir / "local.db");
    if (!conn) std::abort();
    const int64_t last = ct::to_unix_seconds(bars().back().datetime);
    namespace db = kovalin::local_db;
    if (!db::insert_batch(*conn, db::DataBatch{"b", "official", "", "", "", 1, "", ""}))
      std::abort();
    const std::vector<db::BarSourceRow> rows = {{last, "official", "b"}};
    if (!db::upsert_bar_sources(*conn, rows)) std::abort();
    state.bars_1m = std::make_shared<ls::RwLocked<std::shared_ptr<Bars1mCache>>>();
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(bars()));
    state.sessions = std::make_shared<ls::RwLocked<std::shared_ptr<const ls::SessionList>>>();
    state.sessions->value = std::make_shared<const ls::SessionList>(
        zu225_vavivavu::testing::session_rows::sessions_of(bars()));
    state.db = std::make_shared<ls::SharedDb>(std::move(*conn));
    state.auto_import = std::make_shared<kovalin::auto_import::AutoImportShared>();
  }
  ~StateFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

StateFixture& fixture() {
  static StateFixture f;
  return f;
}

void BM_YearOfBarTimes_Reference(benchmark::State& state) {
  const auto& all = bars();
  const int64_t o = ct::to_unix_seconds(all.back().datetime);
  const auto first = std::find_if(all.begin(), all.end(), [&](const OhlcBar& b) {
    return ct::to_unix_seconds(b.datetime) >= o - 31'536'000;
  });
  for (auto _ : state) {
    std::vector<int64_t> times;
    times.reserve(static_cast<size_t>(all.end() - first));
    for (auto it = first; it != all.end(); ++it) times.push_back(ct::to_unix_seconds(it->datetime));
    benchmark::DoNotOptimize(times.data());
  }
  state.counters["year_bars"] = static_cast<double>(all.end() - first);
}
BENCHMARK(BM_YearOfBarTimes_Reference)->Unit(benchmark::kMillisecond);

void BM_ReadMemTail(benchmark::State& state) {
  auto& f = fixture();
  // The newest official bar time is looked up once; later passes use it.
  const auto first = kovalin::auto_import::read_mem_tail(f.state);
  if (!first.step_sen || *first.step_sen != 500) state.SkipWithError("no 5-yen step found");
  for (auto _ : state) {
    auto tail = kovalin::auto_import::read_mem_tail(f.state);
    benchmark::DoNotOptimize(tail.shape.max_gap.data());
  }
  state.counters["bars"] = static_cast<double>(bars().size());
}
BENCHMARK(BM_ReadMemTail)->Unit(benchmark::kMillisecond);

void BM_ReadMemTailAfterSwap(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // What a pass pays right after a swap: the lookup in local.db as well.
    f.state.auto_import->official_last_ts.store(0);
    auto tail = kovalin::auto_import::read_mem_tail(f.state);
    benchmark::DoNotOptimize(tail.shape.max_gap.data());
  }
}
BENCHMARK(BM_ReadMemTailAfterSwap)->Unit(benchmark::kMillisecond);

/// The caches as start-up finds them on disk: written after the day session
/// before the last one had closed.
const std::map<uint32_t, std::vector<OhlcBar>>& stored_caches() {
  static const std::map<uint32_t, std::vector<OhlcBar>> out = [] {
    const auto& all = bars();
    const auto sessions = zu225_vavivavu::testing::session_rows::sessions_of(all);
    size_t days = 0;
    size_t s = sessions.size();
    while (s > 0 && days < 2) {
      if (sessions[--s].session_type == "day") ++days;
    }
    const auto cut =
        std::upper_bound(all.begin(), all.end(), sessions[s].end_datetime,
                         [](const auto& t, const OhlcBar& b) { return t < b.datetime; });
    const std::span<const OhlcBar> written(all.begin(), cut);
    std::map<uint32_t, std::vector<OhlcBar>> caches;
    for (const uint32_t tf : kTimeframes) caches[tf] = aggregate_bars(written, tf);
    return caches;
  }();
  return out;
}

void BM_FullRebuildOf11Timeframes_Reference(benchmark::State& state) {
  for (auto _ : state) {
    for (const uint32_t tf : kTimeframes)
      benchmark::DoNotOptimize(aggregate_bars(bars(), tf).data());
  }
}
BENCHMARK(BM_FullRebuildOf11Timeframes_Reference)->Unit(benchmark::kMillisecond);

void BM_SpliceCheckOf11Timeframes(benchmark::State& state) {
  const auto& caches = stored_caches();
  for (const auto& [tf, stored] : caches) {
    const auto result = rules::splice_tf_tail(stored, bars(), tf, false, 0);
    if (!std::holds_alternative<rules::Splice>(result))
      state.SkipWithError("a splice was expected");
  }
  for (auto _ : state) {
    for (const auto& [tf, stored] : caches) {
      auto result = rules::splice_tf_tail(stored, bars(), tf, false, 0);
      benchmark::DoNotOptimize(&result);
    }
  }
}
BENCHMARK(BM_SpliceCheckOf11Timeframes)->Unit(benchmark::kMillisecond);

}  // namespace
