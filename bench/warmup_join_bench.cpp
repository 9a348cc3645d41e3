// The two start-up checks of the bar provenance over a long history: the
// first-run fill of an empty table and the rebuild of a table that disagrees
// with the bar file, each writing one row per bar. Beside them, the same
// rows written straight through SQLite (one prepared statement, one
// transaction) as the yardstick.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "data_loader/bar_sources_check.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/sql.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dl = kovalin::data_loader;
namespace ldb = kovalin::local_db;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr int64_t kBars = 1'500'000;
constexpr int64_t kFirstBar = 1'703'835'000;

using TempDir = zu225_vavivavu::testing::TempDir;

const Bars1mCache& history() {
  static const Bars1mCache cache = [] {
    spdlog::set_level(spdlog::level::warn);
    std::vector<OhlcBar> bars(kBars);
    for (int64_t i = 0; i < kBars; ++i)
      bars[i].datetime = ct::from_unix_seconds(kFirstBar + 60 * i);
    return Bars1mCache::from_bars(std::move(bars));
  }();
  return cache;
}

ldb::Connection fresh_db(const TempDir& dir, int n) {
  auto conn = ldb::init_db(dir.path() / ("local" + std::to_string(n) + ".db"));
  if (!conn) std::abort();
  return std::move(*conn);
}

void BM_FirstRunFill(benchmark::State& state) {
  const Bars1mCache& bars = history();
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ldb::Connection conn = fresh_db(dir, n++);
    state.ResumeTiming();
    if (!dl::migrate_bar_sources_if_needed(conn, bars)) state.SkipWithError("fill failed");
    state.PauseTiming();
    if (ldb::count_bar_sources(conn).value_or(0) != kBars) state.SkipWithError("rows missing");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_FirstRunFill)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileRebuild(benchmark::State& state) {
  const Bars1mCache& bars = history();
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ldb::Connection conn = fresh_db(dir, n++);
    // A full table plus one official row after the last bar.
    if (!dl::migrate_bar_sources_if_needed(conn, bars)) std::abort();
    if (!ldb::sql::execute(conn, "INSERT INTO bar_sources VALUES (?1, 'official', 'x')",
                           {kFirstBar + 60 * kBars})) {
      std::abort();
    }
    state.ResumeTiming();
    auto out = dl::reconcile_official_bar_sources(conn, bars, "2025-06");
    if (!out || !std::holds_alternative<dl::ReconcileOutcome::Rebuilt>(out->value)) {
      state.SkipWithError("rebuild failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_ReconcileRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The rebuild's work done by hand: empty the table, then one prepared
/// insert per bar in one transaction.
void BM_RebuildRawSqlite(benchmark::State& state) {
  const Bars1mCache& bars = history();
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ldb::Connection conn = fresh_db(dir, n++);
    if (!dl::migrate_bar_sources_if_needed(conn, bars)) std::abort();
    sqlite3* db = conn.state().db;
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN DEFERRED; DELETE FROM bar_sources; DELETE FROM data_batches;", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT OR REPLACE INTO bar_sources (datetime_i, source, batch_id) VALUES (?1, ?2, ?3)",
        -1, &stmt, nullptr);
    for (const OhlcBar& bar : bars.bars) {
      sqlite3_bind_int64(stmt, 1, ct::to_unix_seconds(bar.datetime));
      sqlite3_bind_text(stmt, 2, "official", 8, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, "provider_update_2025-06", 23, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_RebuildRawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
