/*
 * Runs the ledger of file imports against a new local.db per test. Outcomes built by outcome() go
 * in through record_import_result and come back through a look-up, a listing or plain SQL. Name,
 * size and modification time together identify a record. Where order matters the tests set
 * imported_at by SQL, because rows written moments apart may carry the same second.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "local_db/imported_files.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using ::testing::ElementsAre;
using testing::exec;
using testing::integer;
using testing::texts;

// Only "imported" fills the hash, bar and batch fields. Name, size and default time stay fixed, so
// calls that differ just in result describe the same file.
ImportOutcome outcome(std::string_view result, int64_t mtime_ns = 1'700'000'000'123'456'789) {
  ImportOutcome o;
  o.file_name = "N225mini_1m.csv";
  o.file_size = 4096;
  o.file_mtime_ns = mtime_ns;
  o.result = result;
  o.trigger_kind = "watch";
  if (result == "imported") {
    o.content_sha256 = "sha-a";
    o.last_bar_ts = 1730768400;
    o.bars_inserted = 120;
    o.batch_id = "batch-1";
  }
  if (result == "error") o.error_message = "読み込めませんでした";
  return o;
}

class Ledger : public ::testing::Test {
 protected:
  // Gives the attempt count, or -1 after a failed write, which no expectation here accepts.
  int64_t record(const ImportOutcome& o) {
    auto r = record_import_result(conn_, o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : -1;
  }
  ImportedFile stored(const ImportOutcome& o) {
    auto r = find_imported_file(conn_, o.file_name, o.file_size, o.file_mtime_ns);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : ImportedFile{};
  }
  /// Moves every record's write time back, so that a rewrite shows.
  void age_records() {
    exec(conn_, "UPDATE imported_files SET imported_at = '2000-01-01 00:00:00'");
  }

  // Must precede conn_, whose initialiser asks it for the path; destruction runs in reverse, so
  // the connection goes first.
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(Ledger, CountsFailedAttemptsInARow) {
  const ImportOutcome error = outcome("error");
  EXPECT_EQ(record(error), 1);
  EXPECT_EQ(record(error), 2);
  EXPECT_EQ(record(error), 3);
  const int64_t id = stored(error).id;
  // The import puts the count back to 1, not 0, so the error after it counts 2.
  EXPECT_EQ(record(outcome("imported")), 1);
  EXPECT_EQ(record(error), 2);
  EXPECT_EQ(stored(error).id, id);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM imported_files"), 1);
}

TEST_F(Ledger, TheSameOutcomeAgainWritesNothing) {
  ImportOutcome o = outcome("imported");
  EXPECT_EQ(record(o), 1);
  age_records();
  // The trigger takes no part in the comparison, so changing it alone leaves the row untouched.
  o.trigger_kind = "manual";
  EXPECT_EQ(record(o), 1);
  ImportedFile f = stored(o);
  EXPECT_EQ(f.imported_at, "2000-01-01 00:00:00");
  EXPECT_EQ(f.trigger_kind, "watch");

  // An outcome that differs in one count is written.
  o.bars_updated = 3;
  EXPECT_EQ(record(o), 1);
  f = stored(o);
  EXPECT_NE(f.imported_at, "2000-01-01 00:00:00");
  EXPECT_EQ(f.trigger_kind, "manual");
  EXPECT_EQ(f.bars_updated, 3);

  // Absent and present optional values differ.
  age_records();
  o.batch_id.reset();
  EXPECT_EQ(record(o), 1);
  EXPECT_EQ(stored(o).batch_id, std::nullopt);
  EXPECT_NE(stored(o).imported_at, "2000-01-01 00:00:00");
}

TEST_F(Ledger, OneRecordPerPhysicalFile) {
  EXPECT_EQ(record(outcome("imported")), 1);
  // One nanosecond after the default time, which is enough for a second record with its own count.
  // Cut to microseconds, the two would merge.
  const ImportOutcome overwritten = outcome("error", 1'700'000'000'123'456'790);
  EXPECT_EQ(record(overwritten), 1);
  EXPECT_EQ(stored(outcome("imported")).result, "imported");
  const ImportedFile f = stored(overwritten);
  EXPECT_EQ(f.result, "error");
  EXPECT_EQ(f.error_message, "読み込めませんでした");
  EXPECT_EQ(f.content_sha256, std::nullopt);
  EXPECT_EQ(f.last_bar_ts, std::nullopt);
  EXPECT_EQ(f.batch_id, std::nullopt);
  EXPECT_EQ(f.file_mtime_ns, 1'700'000'000'123'456'790);
  EXPECT_EQ(*find_imported_file(conn_, "other.csv", 4096, 1), std::nullopt);

  // Keys come out in alphabetical order and absent optionals as null; id and imported_at differ
  // from run to run, so they are taken from the record.
  EXPECT_EQ(
      json::to_text(json::to_value(f)),
      R"({"attempt_count":1,"bars_inserted":0,"bars_updated":0,"batch_id":null,"content_sha256":null,"error_message":"読み込めませんでした","file_mtime_ns":1700000000123456790,"file_name":"N225mini_1m.csv","file_size":4096,"id":)" +
          std::to_string(f.id) + R"(,"imported_at":")" + f.imported_at +
          R"(","last_bar_ts":null,"result":"error","trigger_kind":"watch"})");
}

TEST_F(Ledger, FindsTheNewestImportOfAContent) {
  EXPECT_EQ(*find_imported_by_sha(conn_, "sha-a"), std::nullopt);
  ImportOutcome failed = outcome("error", 10);
  failed.content_sha256 = "sha-a";
  record(failed);
  EXPECT_EQ(*find_imported_by_sha(conn_, "sha-a"), std::nullopt);

  ImportOutcome older = outcome("imported", 20);
  older.file_name = "old.csv";
  ImportOutcome newer = outcome("imported", 30);
  newer.file_name = "new.csv";
  // Stored before the older one, so it has the lower id: the answer below has to come from
  // imported_at, not from insertion order.
  record(newer);
  record(older);
  exec(conn_,
       "UPDATE imported_files SET imported_at = '2024-01-01 00:00:00' WHERE file_name = 'old.csv'");
  exec(conn_,
       "UPDATE imported_files SET imported_at = '2024-06-01 00:00:00' WHERE file_name = 'new.csv'");
  auto found = find_imported_by_sha(conn_, "sha-a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->file_name, "new.csv");

  // A record that cannot be read fails the look-up.
  exec(conn_, "UPDATE imported_files SET file_size = 'big' WHERE file_name = 'new.csv'");
  // old.csv still matches and can be read, but the look-up does not fall back to it.
  EXPECT_FALSE(find_imported_by_sha(conn_, "sha-a"));
}

TEST_F(Ledger, ListsNewestFirst) {
  for (int64_t mtime = 1; mtime <= 4; ++mtime) record(outcome("no_new_bars", mtime));
  // The tie between 1, 2 and 3 goes to the later insert, and 4 comes last for its older time.
  exec(conn_, "UPDATE imported_files SET imported_at = '2024-06-01 00:00:00'");
  exec(conn_,
       "UPDATE imported_files SET imported_at = '2024-01-01 00:00:00' WHERE file_mtime_ns = 4");

  const auto mtimes = [](const std::vector<ImportedFile>& v) {
    std::vector<int64_t> out;
    for (const auto& f : v) out.push_back(f.file_mtime_ns);
    return out;
  };
  auto listed = list_imported_files(conn_, 2);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(mtimes(*listed), ElementsAre(3, 2));
  listed = list_imported_files(conn_, -1);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(mtimes(*listed), ElementsAre(3, 2, 1, 4));

  // The listing, unlike the look-up by hash, leaves out a row it cannot read and goes on.
  exec(conn_, "UPDATE imported_files SET bars_inserted = 'some' WHERE file_mtime_ns = 2");
  listed = list_imported_files(conn_, 10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(mtimes(*listed), ElementsAre(3, 1, 4));
}

TEST_F(Ledger, AFailureWhileListingFailsTheList) {
  exec(conn_,
       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300) "
       "INSERT INTO imported_files (file_name, file_size, file_mtime_ns, result, trigger_kind) "
       "SELECT 'f.csv', 1, i, 'no_new_bars', 'watch' FROM k");
  ASSERT_TRUE(list_imported_files(conn_, -1));
  {
    // Fires every 20 virtual machine instructions and stops the statement at the 20th call, after
    // about 400 of them, too few for 300 rows. The scope ends before the last listing so that it
    // runs undisturbed.
    testing::InterruptAfter stop(conn_, 20);
    EXPECT_FALSE(list_imported_files(conn_, -1));
  }
  auto all = list_imported_files(conn_, -1);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 300u);
}

TEST_F(Ledger, DataDependentOutcomesAreForgotten) {
  record(outcome("imported", 1));
  record(outcome("error", 2));
  record(outcome("not_1m", 3));
  record(outcome("no_new_bars", 4));
  auto forgotten = delete_imported_files_data_dependent(conn_);
  ASSERT_TRUE(forgotten) << forgotten.error();
  // All but not_1m go, so a file with that result keeps its record.
  EXPECT_EQ(*forgotten, 3);
  EXPECT_THAT(texts(conn_, "SELECT result FROM imported_files"), ElementsAre("not_1m"));
}

}  // namespace
}  // namespace kovalin::local_db
