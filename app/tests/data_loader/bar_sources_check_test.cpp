/*
 * Checks that the bar_sources table, which records a source and a batch for each bar time, is
 * brought in line with a cache of bars. Two steps run in turn: the fill registers the bars of a
 * table without rows and leaves a filled one alone, then the reconcile compares the table with the
 * cache and rebuilds it, reports agreement or refuses because user rows exist. A SeenSources value
 * can carry the row count from the first step to the second. The tests run both steps on a
 * database in a temporary folder and compare the rows, the batches and the exact log text.
 */
#include "data_loader/bar_sources_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "../local_db/fixture.hpp"
#include "../log_capture.hpp"
#include "data_loader.hpp"
#include "temp_dir.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_loader {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using local_db::testing::dump_rows;
using local_db::testing::integer;
using local_db::testing::texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

// 16:30 Japan time on 2023-12-29, which the expected batch starts repeat as text. The SQL below
// writes times as plain numbers counted from here: 1703835060 is the second minute, 1703836140 the
// twentieth and 1703838000 the fifty-first.
constexpr int64_t kBoundary = 1'703'835'000;
constexpr int64_t kMinute = 60;

// Bars one minute apart, the last at first + (n - 1) * 60, so ten bars from 16:30 end at 16:39.
// With n = 0 the list is empty. The price is the same throughout because these tests turn on times
// and counts.
Bars1mCache minutes(int64_t first, size_t n) {
  std::vector<OhlcBar> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(synthetic::flat_bar(
        ct::jst_from_unix_seconds(first + static_cast<int64_t>(i) * kMinute), 38'000));
  }
  return Bars1mCache::from_bars(std::move(out));
}

// gtest builds a new fixture for each test, so a trigger or a leftover row in one test's database
// cannot reach the next test.
class BarSourcesCheck : public ::testing::Test {
 protected:
  void exec(const std::string& batch) { local_db::testing::exec(conn_, batch); }
  /// Every provenance row as "time source batch", by time.
  std::vector<std::string> rows() {
    return texts(conn_,
                 "SELECT datetime_i || ' ' || source || ' ' || batch_id FROM bar_sources ORDER BY "
                 "datetime_i");
  }
  /// Every batch as "id|source|label|start|end|count|notes", by id.
  std::vector<std::string> batches() {
    // In SQLite a NULL operand makes the whole || result NULL, so a batch shows up as text here
    // only if all its columns, notes included, are set.
    return texts(conn_,
                 "SELECT id || '|' || source || '|' || label || '|' || start_datetime || '|' || "
                 "end_datetime || '|' || bar_count || '|' || notes FROM data_batches ORDER BY id");
  }
  // The value rows() must give when the table mirrors the cache exactly. It keeps the order of the
  // bars while rows() sorts by time, so the bars have to be in ascending order.
  std::vector<std::string> official_rows(const Bars1mCache& bars, const std::string& batch) {
    std::vector<std::string> out;
    for (const auto& b : bars.bars) {
      out.push_back(std::to_string(ct::to_unix_seconds(b.datetime)) + " official " + batch);
    }
    return out;
  }

  // Has to stay above conn_: members are initialised in declaration order and the connection opens
  // a file in this folder. Destruction runs the other way round, so the connection goes first.
  local_db::testing::TempDir dir_;
  local_db::Connection conn_ = local_db::testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(BarSourcesCheck, FirstRunFillsAnEmptyTableOnce) {
  // 99 bars from the boundary and one at 2025-06-30 15:45 Japan time.
  auto bars = minutes(kBoundary, 99).bars;
  bars.push_back(synthetic::flat_bar({{2025, 6, 30}, 15, 45, 0}, 38'000));
  const Bars1mCache cache = Bars1mCache::from_bars(bars);
  {
    // The capture lives in its own block so that its messages are compared apart from those of the
    // second run below.
    kovalin::testing::LogCapture log;
    auto r = migrate_bar_sources_if_needed(conn_, cache);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(log.text(),
              "info kovalin::data_loader: Migrating 100 bars to bar_sources (initial_bundled)...\n"
              "info kovalin::data_loader: bar_sources migration complete: 100 bars registered as "
              "official/initial_bundled\n");
  }
  EXPECT_THAT(batches(),
              ElementsAre("initial_bundled|official|initial_bundled|2023-12-29 "
                          "16:30|2025-06-30 15:45|100|Migration from existing .bin data"));
  // The import time comes from the clock, so only its shape can be checked. MatchesRegex has to
  // match the whole text, which rules out a fraction or an offset at the end.
  EXPECT_THAT(texts(conn_, "SELECT imported_at FROM data_batches"),
              ElementsAre(MatchesRegex(
                  "20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")));
  EXPECT_EQ(rows(), official_rows(cache, "initial_bundled"));

  kovalin::testing::LogCapture log;
  // The second cache holds 5 bars against 100 rows. The fill still skips, because it asks only
  // whether rows exist; noticing a difference is left to the reconcile.
  ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, minutes(kBoundary, 5)));
  EXPECT_EQ(log.text(),
            "info kovalin::data_loader: bar_sources already populated (100 rows), skipping "
            "migration\n");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM bar_sources"), 100);
}

TEST_F(BarSourcesCheck, FirstRunWithoutBarsOrOnAStrayBatch) {
  {
    kovalin::testing::LogCapture log;
    // An empty cache counts as success and leaves no batch row behind, so the first run that does
    // have bars does not collide with one.
    ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, Bars1mCache{}));
    EXPECT_EQ(log.text(),
              "info kovalin::data_loader: No bars in cache, skipping bar_sources "
              "migration\n");
    EXPECT_THAT(batches(), ElementsAre());
  }
  // A batch row left by a fill that failed half-way: the fill fails on it
  // and writes no rows; the reconcile then rebuilds and removes it.
  exec(
      "INSERT INTO data_batches (id, source, label, start_datetime, end_datetime, bar_count, "
      "imported_at) VALUES ('initial_bundled', 'official', 'old', 'a', 'b', 1, 'c')");
  const auto cache = minutes(kBoundary, 10);
  // The fill registers its bars under the id initial_bundled, which the stray row already holds,
  // so the insert breaks the uniqueness of the id.
  auto r = migrate_bar_sources_if_needed(conn_, cache);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("UNIQUE"));
  EXPECT_THAT(rows(), ElementsAre());

  // The table has 0 rows against 10 bars, which calls for a rebuild. The old batch gives way to a
  // new one under the same id, with the label, times and count taken from the cache.
  auto rebuilt = reconcile_official_bar_sources(conn_, cache, "unknown");
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, (ReconcileOutcome{ReconcileOutcome::Rebuilt{"initial_bundled", 10}}));
  EXPECT_THAT(batches(), ElementsAre("initial_bundled|official|initial_bundled|2023-12-29 "
                                     "16:30|2023-12-29 16:39|10|auto-reconciled from current "
                                     "de225d_1m.bin"));
  EXPECT_EQ(rows(), official_rows(cache, "initial_bundled"));
}

// The cache has minutes 0 to 4. The table also has five rows from 1703835000 to 1703835240, but
// one is a user row and one lies a second off its minute. Count, first and last time agree, so the
// result is Consistent: differences between the ends go unnoticed as long as the number of rows is
// right.
TEST_F(BarSourcesCheck, ReconcileComparesOnlyCountAndEnds) {
  const auto cache = minutes(kBoundary, 5);
  // Same count, first and last time; a user row and a foreign time between.
  exec(
      "INSERT INTO bar_sources VALUES (1703835000, 'official', 'o1');"
      "INSERT INTO bar_sources VALUES (1703835060, 'user', 'u1');"
      "INSERT INTO bar_sources VALUES (1703835061, 'official', 'o1');"
      "INSERT INTO bar_sources VALUES (1703835180, 'official', 'o1');"
      "INSERT INTO bar_sources VALUES (1703835240, 'official', 'o1');");
  const auto before = dump_rows(conn_);
  auto r = reconcile_official_bar_sources(conn_, cache, "2025-06");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ReconcileOutcome{ReconcileOutcome::Consistent{}});
  // A consistent result must not write, so the dump taken before the call still holds.
  EXPECT_EQ(dump_rows(conn_), before);
}

// The count the fill read serves the reconcile only while no row can have
// changed: every change between the two, by this connection or another,
// gives the decision of a fresh count.
TEST_F(BarSourcesCheck, ReconcileTakesOverTheFillsCountOnlyWhileNothingChanged) {
  const auto cache = minutes(kBoundary, 5);
  struct Case {
    const char* name;
    std::string between;  // run on this connection
    std::string other;    // run on a second connection
    bool rebuilt;
  };
  // The table starts with 5 rows for 5 bars. The added row makes 6 and the removed one leaves 4,
  // so both lead to a rebuild. The row put back gives 5 again with the same ends, so even a fresh
  // count finds the table consistent.
  const Case cases[] = {
      {"nothing between", "", "", false},
      {"an unrelated write here", "INSERT INTO app_settings (key, value) VALUES ('k', 'v')", "",
       false},
      {"a row added here", "INSERT INTO bar_sources VALUES (1703835001, 'official', 'o1')", "",
       true},
      {"a row removed elsewhere", "", "DELETE FROM bar_sources WHERE datetime_i = 1703835060",
       true},
      {"a row replaced elsewhere and put back", "",
       "DELETE FROM bar_sources WHERE datetime_i = 1703835060;"
       "INSERT INTO bar_sources VALUES (1703835060, 'official', 'o1')",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM bar_sources; DELETE FROM data_batches; DELETE FROM app_settings;");
    exec(
        "INSERT INTO data_batches (id, source, label, start_datetime, end_datetime, bar_count, "
        "imported_at) VALUES ('o1', 'official', 'o1', 'a', 'b', 5, 'c')");
    for (const int64_t t : {0, 1, 2, 3, 4}) {
      exec("INSERT INTO bar_sources VALUES (" + std::to_string(kBoundary + t * kMinute) +
           ", 'official', 'o1')");
    }
    SeenSources seen;
    // The table already has rows, so this call inserts nothing and only leaves its count of 5 in
    // seen.
    ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, cache, seen));
    ASSERT_TRUE(seen.count.has_value());
    EXPECT_EQ(seen.count->rows, 5);
    if (!c.between.empty()) exec(c.between);
    if (!c.other.empty()) {
      // A second connection to the same file stands for another writer. It is gone again at the
      // end of this block, before the reconcile starts.
      auto other = local_db::testing::open_or_die(dir_.path() / "local.db");
      local_db::testing::exec(other, c.other);
    }
    auto taken = reconcile_official_bar_sources(conn_, cache, "unknown", seen);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(std::holds_alternative<ReconcileOutcome::Rebuilt>(taken->value), c.rebuilt);
    // The batch id shows which way was taken: a rebuild registers the bars under initial_bundled,
    // while untouched rows keep o1.
    EXPECT_EQ(rows(), official_rows(cache, c.rebuilt ? "initial_bundled" : "o1"));
  }

  // Taken over it is indeed: a count said to be one row short, with the
  // counters of now, is believed; after any write it is not.
  for (const bool write_between : {false, true}) {
    SCOPED_TRACE(write_between ? "written between" : "untouched");
    exec("DELETE FROM bar_sources; DELETE FROM data_batches;");
    ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, cache));
    auto counted = local_db::bar_sources::count(conn_);
    ASSERT_TRUE(counted) << counted.error();
    SeenSources short_by_one{*counted};
    // The table really has 5 rows, but the handed count now says 4. If it is believed, 4 against 5
    // bars forces a rebuild. If a write came in between, the rows are counted again, 5 agrees and
    // nothing is rebuilt.
    --short_by_one.count->rows;
    if (write_between) exec("INSERT INTO app_settings (key, value) VALUES ('k2', 'v')");
    auto r = reconcile_official_bar_sources(conn_, cache, "unknown", short_by_one);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::holds_alternative<ReconcileOutcome::Rebuilt>(r->value), !write_between);
    exec("DELETE FROM app_settings");
  }

  // A fill that filled the table hands over nothing.
  exec("DELETE FROM bar_sources; DELETE FROM data_batches;");
  SeenSources seen;
  // The count of 99 is planted so that the test can tell a cleared value from one that was never
  // set. The fill inserts rows itself, so an earlier count no longer describes the table and has
  // to go.
  seen.count = local_db::bar_sources::Count{99, 0, 0};
  ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, cache, seen));
  EXPECT_FALSE(seen.count.has_value());
}

TEST_F(BarSourcesCheck, ReconcileWithoutBarsReadsNoDatabase) {
  // A file that is no database fails every statement.
  data_loader::testing::write_file(dir_.path() / "junk.db", std::string(4096, 'x'));
  // Opening succeeds because SQLite does not read the file's header until the first statement
  // needs it.
  auto junk = local_db::testing::open_or_die(dir_.path() / "junk.db");
  auto none = reconcile_official_bar_sources(junk, Bars1mCache{}, "unknown");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, ReconcileOutcome{ReconcileOutcome::Consistent{}});
  // Shows that the junk file does fail once it is read, so the success above means that the empty
  // cache was settled before any statement ran.
  EXPECT_FALSE(reconcile_official_bar_sources(junk, minutes(kBoundary, 2), "unknown"));
  EXPECT_FALSE(migrate_bar_sources_if_needed(junk, minutes(kBoundary, 2)));
}

TEST_F(BarSourcesCheck, ReconcileRebuildsAnOfficialOnlyTable) {
  const auto cache = minutes(kBoundary, 50);
  struct Case {
    const char* data_version;
    const char* batch;
  };
  // Only a version made of four digits, a hyphen and two digits names its own batch. A one-digit
  // month, a trailing space or an underscore falls back to initial_bundled just as "unknown" does.
  for (const Case& c : {Case{"2025-06", "provider_update_2025-06"},
                        Case{"2025-6", "initial_bundled"}, Case{"unknown", "initial_bundled"},
                        Case{"2025-06 ", "initial_bundled"}, Case{"2025_06", "initial_bundled"}}) {
    SCOPED_TRACE(c.data_version);
    exec("DELETE FROM bar_sources; DELETE FROM data_batches;");
    ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, cache));
    // One official row after the last bar, and a user batch without bars.
    exec(
        "INSERT INTO bar_sources VALUES (1703838000, 'official', 'initial_bundled');"
        "INSERT INTO data_batches (id, source, label, start_datetime, end_datetime, bar_count, "
        "imported_at) VALUES ('u1', 'user', 'u1', 'a', 'b', 0, 'c')");
    // Starts after the fill, whose own messages would otherwise be part of the compared text.
    kovalin::testing::LogCapture log;
    auto r = reconcile_official_bar_sources(conn_, cache, c.data_version);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ReconcileOutcome{ReconcileOutcome::Rebuilt{c.batch, 50}}));
    EXPECT_EQ(rows(), official_rows(cache, c.batch));
    // One batch is left. User batch u1 had no rows in bar_sources, so it neither blocked the
    // rebuild nor outlived it.
    EXPECT_THAT(batches(), ElementsAre(std::string(c.batch) + "|official|" + c.batch +
                                       "|2023-12-29 16:30|2023-12-29 17:19|50|auto-reconciled "
                                       "from current de225d_1m.bin"));
    EXPECT_EQ(log.text(),
              "warning kovalin::data_loader: bar_sources stale (official-only): db_count=51, "
              "cache_len=50 -> rebuilding as official/" +
                  std::string(c.batch) +
                  "\ninfo kovalin::data_loader: bar_sources reconcile complete: 50 bars "
                  "registered as official/" +
                  c.batch + "\n");
  }

  // An empty table is rebuilt too.
  exec("DELETE FROM bar_sources; DELETE FROM data_batches;");
  auto r = reconcile_official_bar_sources(conn_, cache, "unknown");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ReconcileOutcome{ReconcileOutcome::Rebuilt{"initial_bundled", 50}}));
}

TEST_F(BarSourcesCheck, ReconcileRefusesWithUserRowsAndRollsBackAFailedRebuild) {
  const auto cache = minutes(kBoundary, 20);
  // Registers 20 official rows. The two rows added next bring the table to 22, one of them from a
  // user, which are the numbers in the expected warning.
  ASSERT_TRUE(migrate_bar_sources_if_needed(conn_, cache));
  exec(
      "INSERT INTO bar_sources VALUES (1703838000, 'official', 'initial_bundled');"
      "INSERT INTO bar_sources VALUES (1703838060, 'user', 'u1');");
  auto before = dump_rows(conn_);
  {
    kovalin::testing::LogCapture log;
    auto r = reconcile_official_bar_sources(conn_, cache, "2025-06");
    ASSERT_TRUE(r) << r.error();
    // The conflict is a successful result with its own outcome, not an error, so the caller has to
    // look at the value to notice it.
    const auto* conflict = std::get_if<ReconcileOutcome::UserDataConflict>(&r->value);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->message,
              "データ本体と取込管理情報が一致していません。ユーザー取込データがあるため自動修復でき"
              "ません。"
              "サポートへ連絡してください。");
    // The size is in bytes: the message has 60 characters of three UTF-8 bytes each.
    EXPECT_EQ(conflict->message.size(), 180u);
    EXPECT_EQ(log.text(),
              "warning kovalin::data_loader: bar_sources stale with user data: user_count=1, "
              "db_count=22, cache_len=20 -> auto-repair skipped\n");
    EXPECT_EQ(dump_rows(conn_), before);
  }

  // A rebuild that fails on its last bar leaves the table as it was.
  exec(
      "DELETE FROM bar_sources WHERE source = 'user';"
      "CREATE TRIGGER no_last BEFORE INSERT ON bar_sources WHEN NEW.datetime_i = 1703836140 "
      "AND NEW.batch_id = 'provider_update_2025-06' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  before = dump_rows(conn_);
  // With the user row gone, 21 rows against 20 bars lead to a rebuild. The trigger refuses the
  // twentieth bar, at 1703836140, when the old rows have been replaced and 19 new ones are in, so
  // the rollback has real work to undo.
  auto r = reconcile_official_bar_sources(conn_, cache, "2025-06");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("refused"));
  // A transaction left open would swallow later writes on this connection.
  EXPECT_FALSE(local_db::sql::in_transaction(conn_));
  EXPECT_EQ(dump_rows(conn_), before);
}

}  // namespace
}  // namespace kovalin::data_loader
