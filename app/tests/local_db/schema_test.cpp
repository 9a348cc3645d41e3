/*
 * Checks what init_db does to a database file: a missing file gets the full schema and five
 * journals, an older one is brought up to date, and a current one is left alone. The tests for
 * older files first build the old tables through a plain open, close that connection by leaving
 * its scope, then run init_db on the same path and inspect the outcome with SQL. Others cover the
 * constraints, the view that hides excluded tags, the query plans of counts made at start-up, and
 * paths that cannot be opened. Captured log text shows when a table was set aside or rebuilt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <sstream>

#include "../log_capture.hpp"
#include "fixture.hpp"
#include "local_db/bar_sources.hpp"

namespace kovalin::local_db {
namespace {

using testing::dump_rows;
using testing::exec;
using testing::integer;
using testing::texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Holds a folder and a path but opens nothing, so that each test decides what the file contains
// before init_db first sees it.
class InitDb : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "local.db"; }
  testing::TempDir dir_;
};

using kovalin::testing::LogCapture;

TEST_F(InitDb, MissingFileGetsTheWholeSchemaAndFiveJournals) {
  // Has to exist before the initialisation, or the message would be logged before anything
  // captures it.
  LogCapture log;
  Connection c = testing::init_or_die(db_path());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_THAT(log.text(), HasSubstr("SQLite database initialized at " + db_path().string()));

  // A superset check, because SQLite adds tables of its own, such as the one behind AUTOINCREMENT.
  // The same goes for the indexes below, where primary keys bring automatic ones.
  EXPECT_THAT(texts(c, "SELECT name FROM sqlite_master WHERE type = 'table'"),
              IsSupersetOf({"saved_strategies", "data_batches", "bar_sources", "backtest_history",
                            "app_settings", "trading_days", "chart_tags", "chart_tag_targets",
                            "chart_tag_assignments", "chart_tag_exclusions", "chart_tag_rules",
                            "imported_files", "trade_journals", "trade_journal_rows"}));
  EXPECT_THAT(texts(c, "SELECT name FROM sqlite_master WHERE type = 'index'"),
              IsSupersetOf({"idx_backtest_history_created_at", "idx_trading_days_status",
                            "idx_ctt_date_tf", "uq_ctt_day", "uq_ctt_day_tf", "uq_ctt_bar",
                            "uq_ctt_range", "idx_cta_tag", "idx_cta_target", "uq_cta_target_tag",
                            "uq_imported_files_key", "idx_imported_files_sha",
                            "idx_imported_files_at", "idx_trade_journal_rows_journal"}));
  // Views are matched exactly, since SQLite creates none by itself.
  EXPECT_THAT(texts(c, "SELECT name FROM sqlite_master WHERE type = 'view'"),
              ElementsAre("chart_tag_visible_assignments"));

  EXPECT_THAT(texts(c, "SELECT name FROM trade_journals ORDER BY id"),
              ElementsAre("売買記録 1", "売買記録 2", "売買記録 3", "売買記録 4", "売買記録 5"));
  EXPECT_THAT(texts(c, "SELECT DISTINCT search_range FROM trade_journals"), ElementsAre("minute"));
  // DISTINCT over the joined pair must leave one row: all five journals carry the same creation
  // time, and it equals their update time. The two halves are split at the slash and compared, and
  // the text must end in the UTC offset.
  const auto stamps =
      texts(c, "SELECT DISTINCT created_at || '/' || updated_at FROM trade_journals");
  ASSERT_EQ(stamps.size(), 1u);
  const auto slash = stamps[0].find('/');
  EXPECT_EQ(stamps[0].substr(0, slash), stamps[0].substr(slash + 1));
  EXPECT_THAT(stamps[0], ::testing::EndsWith("+00:00"));
}

TEST_F(InitDb, SecondRunChangesNoRow) {
  std::vector<std::string> before;
  {
    Connection c = testing::init_or_die(db_path());
    // Adds a row of user data, so the comparison covers more than what the initialisation itself
    // wrote.
    exec(c, "INSERT INTO chart_tag_assignments (id, target_id, tag_id, created_at) "
            "VALUES ('a1', 't1', 'g1', '2026-01-01')");
    // Taken before the scope closes the connection, so the second run opens the file anew as a
    // restart would.
    before = dump_rows(c);
  }
  Connection c = testing::init_or_die(db_path());
  EXPECT_EQ(dump_rows(c), before);
  // The rule table made by the first run must be recognised as current; otherwise each start would
  // set another copy aside.
  EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chart_tag_rules_stale_%'"),
            0);
}

TEST_F(InitDb, JournalsAreToppedUpAroundNamesInUse) {
  {
    // A journal table from before the search range, holding two default names.
    Connection c = testing::open_or_die(db_path());
    // This old table lacks the search_range column. The initialisation has to add it and give the
    // two existing rows the value "minute" as well.
    exec(c, "CREATE TABLE trade_journals (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
            " created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
            "INSERT INTO trade_journals (name, created_at, updated_at) VALUES"
            " ('売買記録 1', 'x', 'x'), ('売買記録 3', 'x', 'x');");
  }
  Connection c = testing::init_or_die(db_path());
  // The old rows keep ids 1 and 2. Three journals are missing up to five, and they take the lowest
  // default numbers not in use: 2, 4 and 5.
  EXPECT_THAT(texts(c, "SELECT name FROM trade_journals ORDER BY id"),
              ElementsAre("売買記録 1", "売買記録 3", "売買記録 2", "売買記録 4", "売買記録 5"));
  EXPECT_THAT(texts(c, "SELECT DISTINCT search_range FROM trade_journals"), ElementsAre("minute"));
}

TEST_F(InitDb, TopUpNeverDuplicatesAUserGivenDefaultName) {
  Connection c = testing::init_or_die(db_path());
  // Leaves four journals, one of them already bearing the second default name.
  exec(c, "DELETE FROM trade_journals; INSERT INTO trade_journals (name, created_at, updated_at)"
          " VALUES ('売買記録 2', 'x', 'x'), ('A', 'x', 'x'), ('B', 'x', 'x'), ('C', 'x', 'x')");
  ASSERT_TRUE(ensure_trade_journal_slots(c));
  // Four journals need one more. Number 1 is free and is taken; naming the new one by its
  // position, or by the row count, would give it the number 5 instead.
  EXPECT_THAT(texts(c, "SELECT name FROM trade_journals ORDER BY id"),
              ElementsAre("売買記録 2", "A", "B", "C", "売買記録 1"));

  // Seven journals: nothing is written.
  exec(c, "INSERT INTO trade_journals (name, created_at, updated_at) VALUES ('D', 'x', 'x'),"
          " ('E', 'x', 'x')");
  // The five from above plus D and E make seven. More than five is allowed: the top-up neither
  // removes nor renames any, so the dumps match.
  const auto before = dump_rows(c);
  ASSERT_TRUE(ensure_trade_journal_slots(c));
  EXPECT_EQ(dump_rows(c), before);
}

TEST_F(InitDb, FailingTopUpAddsNoJournalAndFailsTheOpening) {
  {
    Connection c = testing::init_or_die(db_path());
    // Empties the table and plants a trigger that rejects the fourth default name, so the top-up
    // fails after three inserts have gone through.
    exec(c, "DELETE FROM trade_journals;"
            "CREATE TRIGGER refuse_fourth BEFORE INSERT ON trade_journals"
            " WHEN NEW.name = '売買記録 4' BEGIN SELECT RAISE(ABORT, 'no fourth journal'); END;");
  }
  // The trigger's own message has to reach the caller, and the whole opening fails with it instead
  // of handing out a connection with too few journals.
  auto opened = init_db(db_path());
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("no fourth journal"));

  // Uses the plain open, because init_db would run the top-up again and fail again. A count of 0
  // shows that the three journals inserted before the failure were rolled back too.
  Connection c = testing::open_or_die(db_path());
  EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM trade_journals"), 0);
}

TEST_F(InitDb, AssignmentsAreDeduplicatedOnceBeforeTheUniqueIndex) {
  {
    Connection c = testing::open_or_die(db_path());
    // An older assignment table with no unique index, so one target can hold the same tag several
    // times. Each group of rows below tests one rule for choosing the survivor.
    exec(c, "CREATE TABLE chart_tag_assignments (id TEXT PRIMARY KEY, target_id TEXT NOT NULL,"
            " tag_id TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'manual', rule_id TEXT NOT NULL"
            " DEFAULT '', context TEXT, judged_at_i14 INTEGER, note TEXT, created_at TEXT NOT NULL);"
            "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) VALUES"
            " ('r1', 't1', 'g1', 'rule', '2026-01-01'),"
            " ('m1', 't1', 'g1', 'manual', '2026-01-09'),"
            " ('m2', 't2', 'g2', 'manual', '2026-01-05'),"
            " ('m3', 't2', 'g2', 'manual', '2026-01-04'),"
            " ('m5', 't3', 'g3', 'manual', '2026-01-04'),"
            " ('m4', 't3', 'g3', 'manual', '2026-01-04'),"
            " ('r2', 't4', 'g4', 'rule', '2026-01-01'),"
            " ('s1', 't4', 'g4', 'search', '2026-01-02'),"
            " ('x1', 't4', 'g5', 'rule', '2026-01-02');");
  }
  Connection c = testing::init_or_die(db_path());
  // For t1/g1 the manual row wins over an older rule row. For t2/g2 the earlier date wins: the 4th
  // before the 5th. For t3/g3 the dates tie and the smaller id, m4, stays. For t4/g4 a search row
  // beats an earlier rule row. x1 shares only its target with them, so it is no duplicate.
  EXPECT_THAT(texts(c, "SELECT id FROM chart_tag_assignments ORDER BY id"),
              ElementsAre("m1", "m3", "m4", "s1", "x1"));
  EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"
                       " AND name = 'uq_cta_target_tag'"),
            1);
  // From now on the index itself refuses a second row for the same target and tag.
  EXPECT_FALSE(sql::execute_batch(c, "INSERT INTO chart_tag_assignments (id, target_id, tag_id,"
                                     " created_at) VALUES ('dup', 't1', 'g1', 'x')"));
}

TEST_F(InitDb, FileThatHasTheUniqueIndexRunsNoDeduplication) {
  {
    // An index of that name, whatever it covers, marks the step as done.
    Connection c = testing::init_or_die(db_path());
    // Swaps the unique index for an ordinary one of the same name, which is what lets the
    // duplicate pair be inserted at all.
    exec(c, "DROP INDEX uq_cta_target_tag;"
            "CREATE INDEX uq_cta_target_tag ON chart_tag_assignments(note);"
            "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) VALUES"
            " ('r1', 't1', 'g1', 'rule', '1'), ('m1', 't1', 'g1', 'manual', '2');");
  }
  Connection c = testing::init_or_die(db_path());
  // Both rows survive because the presence of the index name is what is checked. A step that ran
  // on every start would have removed r1 here.
  EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM chart_tag_assignments"), 2);
}

TEST_F(InitDb, OldRuleTableIsMovedAsideWithItsRows) {
  // One old form of the rule table, with a label that is shown when its run fails.
  struct Case {
    const char* what;
    const char* create;
  };
  // The form can be wrong in two ways: a column too many, or one too few. Both must lead to the
  // same result.
  const Case cases[] = {
      {"still has enabled",
       "CREATE TABLE chart_tag_rules (id TEXT PRIMARY KEY, name TEXT, tag_id TEXT, target_kind TEXT,"
       " timeframe INTEGER, condition_json TEXT, condition_version INTEGER, feature_version INTEGER,"
       " last_applied_at TEXT, updated_at TEXT, enabled INTEGER)"},
      {"lacks feature_version",
       "CREATE TABLE chart_tag_rules (id TEXT PRIMARY KEY, name TEXT, tag_id TEXT, target_kind TEXT,"
       " timeframe INTEGER, condition_json TEXT, condition_version INTEGER,"
       " last_applied_at TEXT, updated_at TEXT)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets a folder of its own, since the fixture's single database would carry the
    // first case's tables into the second.
    testing::TempDir dir;
    const auto path = dir.path() / "local.db";
    {
      Connection c = testing::open_or_die(path);
      exec(c, k.create);
      // Index names are shared by the whole database and an index follows its table through a
      // rename, so one left behind would keep its name taken.
      exec(c, "CREATE INDEX idx_ctr_kind ON chart_tag_rules(target_kind);"
              "INSERT INTO chart_tag_rules (id, name) VALUES ('old1', 'a'), ('old2', 'b')");
    }
    // The moved table's name ends in the Unix time in seconds. Reading the clock on both sides of
    // the call gives the range that number must fall in, without depending on the exact moment.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    LogCapture log;
    Connection c = testing::init_or_die(path);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto stale = texts(c, "SELECT name FROM sqlite_master WHERE type = 'table'"
                                " AND name LIKE 'chart_tag_rules_stale_%'");
    // Stops here unless exactly one table was moved, as the lines below read the first name.
    ASSERT_EQ(stale.size(), 1u);
    const int64_t seconds = std::stoll(stale[0].substr(std::string("chart_tag_rules_stale_").size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Both old rows are kept under the new name, while the fresh table starts empty with its ten
    // columns.
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM " + stale[0]), 2);
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM chart_tag_rules"), 0);
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM pragma_table_info('chart_tag_rules')"), 10);
    // The old index must not survive under its own name on the table that was set aside.
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_ctr_kind'"), 0);
    EXPECT_THAT(log.text(), HasSubstr("chart_tag_rules の形が違うので退けた（消していない）"));
    EXPECT_THAT(log.text(), HasSubstr(stale[0]));
  }
}

TEST_F(InitDb, TradingDaysLackingAColumnIsRebuiltEmpty) {
  // Twenty columns, everything the current table has except night_link_uncertain. The second half
  // of the test appends that one.
  const std::string all_columns =
      "date TEXT PRIMARY KEY, status TEXT NOT NULL, session_version INTEGER NOT NULL,"
      " night_start TEXT, night_end TEXT, day_start TEXT, day_end TEXT, prev_date TEXT,"
      " next_date TEXT, night_open TEXT, night_close TEXT, day_open TEXT, day_close TEXT,"
      " prev_day_close TEXT, gap_day TEXT, gap_night TEXT, day_open_delayed INTEGER NOT NULL"
      " DEFAULT 0, night_open_delayed INTEGER NOT NULL DEFAULT 0, computed_at TEXT NOT NULL,"
      " source_hash TEXT NOT NULL";
  const std::string row =
      "INSERT INTO trading_days (date, status, session_version, computed_at, source_hash)"
      " VALUES ('2026-01-05', 'open', 2, 'x', 'h')";
  {
    testing::TempDir dir;
    const auto path = dir.path() / "local.db";
    {
      Connection c = testing::open_or_die(path);
      exec(c, "CREATE TABLE trading_days (" + all_columns + ");" + row);
    }
    LogCapture log;
    Connection c = testing::init_or_die(path);
    // The old row is gone and the new table has 21 columns. In contrast to the rule table, nothing
    // is set aside here: the table is dropped with its rows.
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM trading_days"), 0);
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM pragma_table_info('trading_days')"), 21);
    EXPECT_THAT(log.text(),
                HasSubstr("trading_days: 列が足りないので作り直す (不足: night_link_uncertain)"));
  }
  {
    testing::TempDir dir;
    const auto path = dir.path() / "local.db";
    {
      Connection c = testing::open_or_die(path);
      // Has the formerly missing column plus one the schema does not know, 20 + 2 = 22 in all.
      exec(c, "CREATE TABLE trading_days (" + all_columns +
                  ", night_link_uncertain INTEGER NOT NULL DEFAULT 0, extra TEXT);" + row);
    }
    Connection c = testing::init_or_die(path);
    // Only a missing column triggers the rebuild. An unknown extra one is tolerated, so the row
    // and all 22 columns remain.
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM trading_days"), 1);
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM pragma_table_info('trading_days')"), 22);
  }
}

TEST_F(InitDb, ConstraintsAndTheVisibleAssignmentsView) {
  Connection c = testing::init_or_die(db_path());
  // The same date under two kinds is accepted, as the uniqueness of a day target applies within
  // the kind "day" alone. The third insert repeats both kind and date and is refused.
  exec(c, "INSERT INTO chart_tag_targets (id, kind, trade_date_i, created_at) VALUES"
          " ('d1', 'day', 20260105, 'x'), ('d2', 'day_tf', 20260105, 'x')");
  EXPECT_FALSE(sql::execute_batch(c, "INSERT INTO chart_tag_targets (id, kind, trade_date_i,"
                                     " created_at) VALUES ('d3', 'day', 20260105, 'x')"));
  exec(c, "INSERT INTO chart_tags (id, name, created_at, updated_at) VALUES ('g1', 'Tag', 'x', 'x')");
  // Tag names are unique without regard to case, so TAG collides with Tag.
  EXPECT_FALSE(sql::execute_batch(c, "INSERT INTO chart_tags (id, name, created_at, updated_at)"
                                     " VALUES ('g2', 'TAG', 'x', 'x')"));

  // Three assignments against two exclusions, d1/g1 and d2/g1, to show what the view filters by.
  exec(c, "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) VALUES"
          " ('rule-hidden', 'd1', 'g1', 'rule', 'x'), ('manual-shown', 'd2', 'g1', 'manual', 'x'),"
          " ('rule-shown', 'd2', 'g9', 'rule', 'x');"
          "INSERT INTO chart_tag_exclusions (target_id, tag_id, created_at) VALUES"
          " ('d1', 'g1', 'x'), ('d2', 'g1', 'x');");
  // An exclusion hides a rule's assignment but not a manual one: rule-hidden and manual-shown are
  // both on excluded pairs, and only the first disappears. rule-shown stays because d2/g9 is not
  // excluded.
  EXPECT_THAT(texts(c, "SELECT id FROM chart_tag_visible_assignments ORDER BY id"),
              ElementsAre("manual-shown", "rule-shown"));
}

// The detail lines of a query's plan.
std::string plan_of(Connection& c, const std::string& query) {
  // Joins the lines with newlines so that callers can search the whole plan as one text. If the
  // statement cannot be prepared, the failure is recorded and the text stays empty.
  std::string out;
  auto stmt = sql::prepare(c, "EXPLAIN QUERY PLAN " + query);
  EXPECT_TRUE(stmt) << stmt.error();
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    // EXPLAIN QUERY PLAN returns id, parent, an unused column and then the detail text, hence
    // index 3.
    auto detail = stmt->optional_text(3);
    if (detail && *detail) out += **detail + "\n";
  }
  return out;
}

TEST_F(InitDb, OlderFileGetsTheSourceIndexAndTheStartUpCountsSearchIt) {
  {
    // A provenance table as an older version left it: rows, no index on the source.
    Connection c = testing::open_or_die(db_path());
    // Three bars from two sources: official ones at 60 and 180 and a user one at 120, which the
    // counts below rely on.
    exec(c, "CREATE TABLE data_batches (id TEXT PRIMARY KEY, source TEXT NOT NULL, label TEXT NOT"
            " NULL DEFAULT '', start_datetime TEXT NOT NULL, end_datetime TEXT NOT NULL, bar_count"
            " INTEGER NOT NULL, imported_at TEXT NOT NULL DEFAULT (datetime('now')), notes TEXT"
            " NOT NULL DEFAULT '');"
            "CREATE TABLE bar_sources (datetime_i INTEGER PRIMARY KEY, source TEXT NOT NULL"
            " CHECK(source IN ('official','user')), batch_id TEXT NOT NULL);"
            "INSERT INTO bar_sources VALUES (60, 'official', 'b1'), (120, 'user', 'b2'),"
            " (180, 'official', 'b1');");
  }
  // The first run has to add the index to the old table; the second finds it there and must leave
  // index and rows as they are.
  for (int run = 0; run < 2; ++run) {
    Connection c = testing::init_or_die(db_path());
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"
                         " AND name = 'idx_bar_sources_source'"),
              1);
    EXPECT_EQ(integer(c, "SELECT COUNT(*) FROM bar_sources"), 3);
    auto users = count_user_bar_sources(c);
    ASSERT_TRUE(users) << users.error();
    EXPECT_EQ(*users, 1);
    // The range 0 to 119 contains the official bar at 60 but ends just short of the user bar at
    // 120, so the count is 0. A query that ignored either the source or the upper bound would give
    // 1.
    auto in_range = count_user_bars_in_range(c, 0, 119);
    ASSERT_TRUE(in_range) << in_range.error();
    EXPECT_EQ(*in_range, 0);
  }
  Connection c = testing::init_or_die(db_path());
  // SEARCH means the index is entered at the wanted source instead of being read through, and
  // COVERING means the table is not touched. That works for datetime_i too, because it is the
  // rowid and each index entry carries it.
  for (const char* query :
       {"SELECT COUNT(*) FROM bar_sources WHERE source = 'user'",
        "SELECT COUNT(*) FROM bar_sources WHERE source = 'user' AND datetime_i >= 0 AND "
        "datetime_i <= 119",
        "SELECT datetime_i FROM bar_sources WHERE source = 'user' ORDER BY datetime_i"}) {
    const std::string plan = plan_of(c, query);
    EXPECT_THAT(plan, HasSubstr("SEARCH bar_sources USING COVERING INDEX idx_bar_sources_source"))
        << query;
  }
  // The whole count reads the narrow index rather than the table.
  EXPECT_THAT(plan_of(c, "SELECT COUNT(*) FROM bar_sources"),
              HasSubstr("USING COVERING INDEX idx_bar_sources_source"));
}

TEST_F(InitDb, TheStartUpEndsOfTheProvenanceAreSearchedNotScanned) {
  Connection c = testing::init_or_die(db_path());
  // Takes the query text from the constant in the code under test, so changing the query there
  // changes what is examined here.
  const std::string plan = plan_of(c, std::string(bar_sources::kMinMaxQuery));
  EXPECT_THAT(plan, Not(HasSubstr("SCAN bar_sources"))) << plan;
  // The smallest and the largest time must each be found by a search of their own. SQLite has a
  // shortcut for a single MIN or MAX, but a plain select of both together reads through all rows.
  size_t searches = 0;
  for (size_t at = plan.find("SEARCH bar_sources"); at != std::string::npos;
       at = plan.find("SEARCH bar_sources", at + 1)) {
    ++searches;
  }
  EXPECT_EQ(searches, 2u) << plan;
}

TEST_F(InitDb, UnopenablePathsAreErrors) {
  // A missing file is created, a missing folder is not.
  EXPECT_FALSE(init_db(dir_.path() / "missing-folder" / "local.db"));
  // The explicit length of 3 keeps the zero byte inside the path. Read as a C string the name
  // would end after "a", and a different file would be opened without any error.
  EXPECT_FALSE(init_db(std::filesystem::path(std::string("a\0b", 3))));
  // A folder is no database file.
  EXPECT_FALSE(init_db(dir_.path()));
}

TEST_F(InitDb, UsageTablesAreCountedEachByItself) {
  // Pairs a table with an insert that gives it exactly one row; the order of the list matters for
  // the expected counts.
  struct Case {
    UsageTable table;
    std::string insert;
  };
  const std::vector<Case> cases{
      {UsageTable::BacktestHistory,
       "INSERT INTO backtest_history (id, params, stats_all, stats_long, stats_short) "
       "VALUES ('h1', '{}', '{}', '{}', '{}')"},
      {UsageTable::SavedStrategies,
       "INSERT INTO saved_strategies (id, name, params) VALUES ('s1', 'n', '{}')"},
      {UsageTable::DataBatches,
       "INSERT INTO data_batches (id, source, start_datetime, end_datetime, bar_count) "
       "VALUES ('b1', 'user', '', '', 0)"},
      {UsageTable::BarSources, "INSERT INTO bar_sources VALUES (60, 'user', 'b1')"},
  };
  auto c = testing::init_or_die(db_path());
  // After insert i, the tables up to i hold one row and the later ones none. With i = 1, for
  // example, the four counts must be 1, 1, 0, 0. A count that read a neighbouring table would
  // break the pattern at some step.
  for (size_t i = 0; i < cases.size(); ++i) {
    exec(c, cases[i].insert);
    for (size_t j = 0; j < cases.size(); ++j) {
      auto n = count_usage_rows(c, cases[j].table);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(*n, j <= i ? 1 : 0) << "after " << i << ", table " << j;
    }
  }

  // A file without the schema fails every count rather than reading as unused.
  auto bare = testing::open_or_die(dir_.path() / "bare.db");
  for (const Case& k : cases) EXPECT_FALSE(count_usage_rows(bare, k.table));
}

}  // namespace
}  // namespace kovalin::local_db
