// Bar provenance in local.db: the first filling of a whole series (one row per
// minute bar) and the source look-up an import makes for every bar it brings.
// Beside each, the same SQL driven straight through SQLite as the yardstick.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/sql.hpp"

namespace {

namespace ldb = kovalin::local_db;

// The look-ups span the series exactly: 50,000 look-ups 20 bars apart cover 1,000,000 rows, and
// the last one asks for row 49,999 * 20 = 999,980. Raising kLookups alone would ask for bars that
// have no row and fail the size checks below.
constexpr int64_t kRows = 1'000'000;
constexpr int64_t kLookups = 50'000;
constexpr int64_t kFirstBar = 1'500'000'000;

using TempDir = zu225_vavivavu::testing::TempDir;

// Built on the first call and then shared, so callers fetch it before their timed loop. Times rise
// by 60 per row and never repeat, so a fresh table gets plain inserts and no replacements.
const std::vector<ldb::BarSourceRow>& rows() {
  static const std::vector<ldb::BarSourceRow> out = [] {
    std::vector<ldb::BarSourceRow> v;
    v.reserve(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      // Rows 0, 10, 20 and so on are "user" rows, 100,000 in all; the other 900,000 are
      // "official".
      v.push_back(
          {kFirstBar + i * 60, i % 10 == 0 ? "user" : "official", i % 10 == 0 ? "u1" : "o1"});
    }
    return v;
  }();
  return out;
}

/// Every 20th bar of the series, as an import of scattered bars asks.
const std::vector<int64_t>& lookups() {
  static const std::vector<int64_t> out = [] {
    std::vector<int64_t> v;
    // Entry 1 is kFirstBar + 1200, the time of row 20. Row numbers here are multiples of 20, so
    // every bar found has the source "user".
    for (int64_t i = 0; i < kLookups; ++i) v.push_back(kFirstBar + i * 20 * 60);
    return v;
  }();
  return out;
}

// The caller passes a number not yet used in this directory; a repeated one would name the same
// file again. The directory must outlive the connection, so callers declare it first.
ldb::Connection fresh_db(const TempDir& dir, int n) {
  const auto path = dir.path() / ("local" + std::to_string(n) + ".db");
  auto conn = ldb::init_db(path);
  if (!conn) std::abort();
  return std::move(*conn);
}

void BM_UpsertBarSources(benchmark::State& state) {
  const auto& data = rows();
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file for each iteration: filling the same one again would measure replacing rows
    // instead of inserting them. Opening it stays outside the measured time.
    ldb::Connection conn = fresh_db(dir, n++);
    state.ResumeTiming();
    if (!ldb::upsert_bar_sources(conn, data)) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_UpsertBarSources)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpsertBarSourcesRawSqlite(benchmark::State& state) {
  const auto& data = rows();
  TempDir dir;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ldb::Connection conn = fresh_db(dir, n++);
    // The handle still belongs to conn and is not closed here. Going through fresh_db gives both
    // benchmarks the same table to fill.
    sqlite3* db = conn.state().db;
    state.ResumeTiming();
    // One transaction spans all the rows. Without it SQLite would commit after every insert, and
    // the commits would dominate the figure.
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO bar_sources (datetime_i, source, batch_id) VALUES "
                       "(?1, ?2, ?3)",
                       -1, &stmt, nullptr);
    for (const auto& r : data) {
      sqlite3_bind_int64(stmt, 1, r.datetime_i);
      sqlite3_bind_text(stmt, 2, r.source.data(), static_cast<int>(r.source.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, r.batch_id.data(), static_cast<int>(r.batch_id.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A stepped statement must be reset before it can take new bindings for the next row.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_UpsertBarSourcesRawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

/// A file holding the whole series, shared by the look-up benchmarks.
struct FilledDb {
  TempDir dir;
  // Declared after dir, so it is built from an existing directory and closed before that directory
  // goes.
  ldb::Connection conn = fresh_db(dir, 0);
  FilledDb() {
    if (!ldb::upsert_bar_sources(conn, rows())) std::abort();
  }
};

FilledDb& filled() {
  static FilledDb db;
  return db;
}

void BM_GetBarSourcesBulk(benchmark::State& state) {
  auto& db = filled();
  const auto& ts = lookups();
  for (auto _ : state) {
    auto found = ldb::get_bar_sources_bulk(db.conn, ts);
    // The sizes can be compared because the times asked for are distinct and each has a row:
    // 50,000 in, 50,000 out.
    if (!found || found->size() != ts.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetBarSourcesBulk)->Unit(benchmark::kMillisecond);

void BM_GetBarSourcesBulkRawSqlite(benchmark::State& state) {
  auto& db = filled();
  sqlite3* h = db.conn.state().db;
  const auto& ts = lookups();
  for (auto _ : state) {
    std::unordered_map<int64_t, std::string> out;
    sqlite3_exec(h, "CREATE TEMP TABLE IF NOT EXISTS _lookup_dts (dt INTEGER PRIMARY KEY)", nullptr,
                 nullptr, nullptr);
    // Outside a transaction a savepoint opens one, so the 50,000 inserts are committed together at
    // the RELEASE.
    sqlite3_exec(h, "SAVEPOINT lookup_dts", nullptr, nullptr, nullptr);
    // The connection is shared between iterations, and a time left in the table would make the
    // plain INSERT fail on its primary key.
    sqlite3_exec(h, "DELETE FROM _lookup_dts", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO _lookup_dts (dt) VALUES (?1)", -1, &ins, nullptr);
    for (int64_t t : ts) {
      sqlite3_bind_int64(ins, 1, t);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "RELEASE lookup_dts", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(
        h,
        "SELECT bs.datetime_i, bs.source FROM bar_sources bs INNER JOIN _lookup_dts l "
        "ON bs.datetime_i = l.dt",
        -1, &sel, nullptr);
    while (sqlite3_step(sel) == SQLITE_ROW) {
      // The text pointer is valid only until the next step, so the source is copied into a string.
      out.insert_or_assign(sqlite3_column_int64(sel, 0),
                           std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                                       static_cast<size_t>(sqlite3_column_bytes(sel, 1))));
    }
    // Finalized before the drop, since SQLite refuses to drop a table that a statement is still
    // reading.
    sqlite3_finalize(sel);
    sqlite3_exec(h, "DROP TABLE IF EXISTS _lookup_dts", nullptr, nullptr, nullptr);
    if (out.size() != ts.size()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_GetBarSourcesBulkRawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
