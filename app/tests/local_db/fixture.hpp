#pragma once
// A temporary folder per test and small SQL helpers for inspecting local.db.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "local_db.hpp"
#include "local_db/sql.hpp"

namespace kovalin::local_db::testing {

using TempDir = zu225_vavivavu::testing::TempDir;

inline Connection open_or_die(const std::filesystem::path& p) {
  auto c = sql::open(p);
  if (!c) {
    ADD_FAILURE() << c.error();
    std::abort();
  }
  return std::move(*c);
}

inline Connection init_or_die(const std::filesystem::path& p) {
  auto c = init_db(p);
  if (!c) {
    ADD_FAILURE() << c.error();
    std::abort();
  }
  return std::move(*c);
}

inline void exec(Connection& c, const std::string& batch) {
  auto r = sql::execute_batch(c, batch);
  ASSERT_TRUE(r) << r.error() << "\n" << batch;
}

inline int64_t integer(Connection& c, const std::string& query) {
  auto r = sql::query_integer(c, query);
  EXPECT_TRUE(r) << r.error() << "\n" << query;
  return r ? *r : -1;
}

/// The texts of the first column of every row.
inline std::vector<std::string> texts(Connection& c, const std::string& query) {
  std::vector<std::string> out;
  auto stmt = sql::prepare(c, query);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    auto t = stmt->optional_text(0);
    EXPECT_TRUE(t) << t.error();
    out.push_back(t && *t ? **t : std::string("<NULL>"));
  }
  return out;
}

/// Every row of every table, quoted, in a stable order: equal dumps mean no
/// row changed.
inline std::vector<std::string> dump_rows(Connection& c) {
  std::vector<std::string> out;
  for (const auto& table :
       texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::string select;
    for (const auto& col : texts(c, "SELECT name FROM pragma_table_info('" + table + "')")) {
      if (!select.empty()) select += " || '|' || ";
      select += "quote(\"" + col + "\")";
    }
    for (auto& row : texts(c, "SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid")) {
      out.push_back(table + ": " + row);
    }
  }
  return out;
}

/// Interrupts the connection's statements once they have run a while, so that
/// stepping fails after the first rows.
class InterruptAfter {
 public:
  InterruptAfter(Connection& conn, int calls) : db_(conn.state().db), left_(calls) {
    sqlite3_progress_handler(db_, 20, &InterruptAfter::tick, this);
  }
  ~InterruptAfter() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  static int tick(void* self) { return --static_cast<InterruptAfter*>(self)->left_ <= 0 ? 1 : 0; }
  sqlite3* db_;
  int left_;
};

}  // namespace kovalin::local_db::testing
