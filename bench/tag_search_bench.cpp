// The tag search over a well-used tag store: 2,000 trade dates of five
// targets each (day, day_tf, range and two bars), every one tagged, searched
// for two tags with match-all. Beside it, the search's one filtering
// statement driven straight through SQLite, reading the same columns, as the
// yardstick of what the database work alone costs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "local_db.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/sql.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_search.hpp"

namespace {

namespace ldb = kovalin::local_db;

constexpr int kDates = 2000;

using TempDir = zu225_vavivavu::testing::TempDir;

void must(bool ok) {
  if (!ok) std::abort();
}

/// Tags A, B and C; per date a day target tagged A (every third date also
/// C), a day_tf target at 5 minutes tagged B, a range and a bar at 5 minutes
/// tagged A or B in turn, and a 1-minute bar tagged B (every fourth also A).
struct TaggedDb {
  TempDir dir;
  ldb::Connection conn = [this] {
    auto c = ldb::init_db(dir.path() / "local.db");
    must(c.has_value());
    return std::move(*c);
  }();
  std::string a, b, c;
  int targets = 0;

  TaggedDb() {
    for (auto [name, id] : {std::pair{"A", &a}, std::pair{"B", &b}, std::pair{"C", &c}}) {
      auto t = ldb::create_chart_tag(conn, name, std::nullopt);
      must(t.has_value());
      *id = t->id;
    }
    auto filled = ldb::sql::transaction(conn, ldb::sql::Begin::Deferred, [&]() -> ldb::Result<void> {
      for (int d = 0; d < kDates; ++d) {
        const int64_t date = (2015 + d / 336) * 10000 + (d / 28 % 12 + 1) * 100 + d % 28 + 1;
        const int64_t at = date * 10000 + 900;
        using Tags = std::vector<const std::string*>;
        struct Target {
          const char* kind;
          std::optional<int64_t> tf, start, end;
          Tags tags;
        };
        const std::vector<Target> day_targets = {
            {"day", {}, {}, {}, d % 3 == 0 ? Tags{&a, &c} : Tags{&a}},
            {"day_tf", 5, {}, {}, Tags{&b}},
            {"range", 5, at, at + 100, Tags{d % 2 == 0 ? &a : &b}},
            {"bar", 5, at + 30, at + 30, Tags{d % 2 == 0 ? &b : &a}},
            {"bar", 1, at + 1, at + 1, d % 4 == 0 ? Tags{&a, &b} : Tags{&b}},
        };
        for (const Target& t : day_targets) {
          const std::string id = "t" + std::to_string(targets++);
          auto r = ldb::sql::execute(
              conn,
              "INSERT INTO chart_tag_targets (id, kind, trade_date_i, timeframe, start_i12, "
              "end_i12, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'then')",
              {std::string_view(id), std::string_view(t.kind), date,
               t.tf ? ldb::sql::Param(*t.tf) : ldb::sql::Param(nullptr),
               t.start ? ldb::sql::Param(*t.start) : ldb::sql::Param(nullptr),
               t.end ? ldb::sql::Param(*t.end) : ldb::sql::Param(nullptr)});
          if (!r) return std::unexpected(r.error());
          for (const std::string* tag : t.tags) {
            auto added = ldb::upsert_assignment(conn, id, *tag, ldb::AssignSource{}, std::nullopt,
                                                true);
            if (!added) return std::unexpected(added.error());
          }
        }
      }
      return {};
    });
    must(filled.has_value());
  }
};

TaggedDb& tagged() {
  static TaggedDb db;
  return db;
}

void BM_SearchMatchAll(benchmark::State& state) {
  auto& db = tagged();
  ldb::ChartTagQuery q;
  q.tag_ids = {db.a, db.b};
  q.match_all = true;
  size_t rows = 0;
  for (auto _ : state) {
    auto found = ldb::search_chart_tag_targets(db.conn, q);
    if (!found) state.SkipWithError("search failed");
    rows = found ? found->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["targets"] = db.targets;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchMatchAll)->Unit(benchmark::kMillisecond);

void BM_SearchStatementRawSqlite(benchmark::State& state) {
  auto& db = tagged();
  sqlite3* raw = db.conn.state().db;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          raw,
          "SELECT t.id, t.kind, t.trade_date_i, t.timeframe, t.start_i12, t.end_i12, "
          "t.snapshot_json, t.data_version, t.created_at FROM chart_tag_targets t WHERE t.id IN "
          "(SELECT a.target_id FROM chart_tag_visible_assignments a WHERE a.tag_id IN (?,?) "
          "GROUP BY a.target_id HAVING COUNT(DISTINCT a.tag_id) >= ?) ORDER BY t.trade_date_i "
          "DESC, COALESCE(t.start_i12, 0) DESC, t.kind DESC, COALESCE(t.timeframe, 0) DESC, t.id "
          "DESC",
          -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare failed");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, db.a.data(), static_cast<int>(db.a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, db.b.data(), static_cast<int>(db.b.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, 1);
    rows = 0;
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int col = 0; col < 9; ++col) {
        if (sqlite3_column_type(stmt, col) == SQLITE_TEXT) {
          sum += sqlite3_column_bytes(stmt, col);
        } else {
          sum += sqlite3_column_int64(stmt, col);
        }
      }
      ++rows;
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchStatementRawSqlite)->Unit(benchmark::kMillisecond);

}  // namespace
