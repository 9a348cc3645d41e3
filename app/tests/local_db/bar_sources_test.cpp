/*
 * Exercises the functions that record where each bar came from (bar_sources), the batches the bars
 * arrived in (data_batches) and the per-file import results, all on a real SQLite file. Tests
 * write through the functions under test and check the outcome mostly with plain SQL, so that a
 * fault in a reading function cannot hide one in a writing function. Two rules run through them: a
 * call that fails leaves no partial change, and a call made inside the caller's transaction
 * neither commits nor ends it. Googletest builds a new fixture for each test, so no rows carry
 * over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

#include "fixture.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/imported_files.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using ::testing::ElementsAre;
using testing::exec;
using testing::integer;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::texts;
using ::testing::UnorderedElementsAre;
using zu225_vavivavu::platform::result::fail;

/// 2024-11-05 10:00 Japan time.
constexpr int64_t k1000 = 1730768400;
// Bar times are counted in seconds, so neighbouring one-minute bars lie 60 apart: k1000 + kMinute
// shows as 10:01.
constexpr int64_t kMinute = 60;

// Only the id, source and import time vary between batches; the other fields are fixed so that
// whole batches can be compared. The bar count of 4 is not tied to the rows a test puts in
// bar_sources, and a test that depends on the end time sets end_datetime itself.
DataBatch batch(std::string id, std::string source, std::string imported_at) {
  return DataBatch{std::move(id),
                   std::move(source),
                   "label",
                   "2024-11-05 10:00",
                   "2024-11-05 10:03",
                   4,
                   std::move(imported_at),
                   ""};
}

// Holds one database and the shorthand the tests use to fill it and read it back.
class BarSources : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves only the helper: on failure the test is marked failed but still
  // runs on with the rows missing, so the first message is the one to read.
  void upsert(std::vector<BarSourceRow> rows) {
    auto r = upsert_bar_sources(conn_, rows);
    ASSERT_TRUE(r) << r.error();
  }
  void insert(const DataBatch& b) {
    auto r = insert_batch(conn_, b);
    ASSERT_TRUE(r) << r.error();
  }
  // Size, modification time and trigger are the same for each entry, so entries within a test
  // differ by file name, result and batch. Pass no batch id for a result that stored no bars, such
  // as "error" or "not_1m".
  void ledger(std::string_view name, std::string_view result, std::optional<std::string> batch_id) {
    ImportOutcome o;
    o.file_name = name;
    o.file_size = 100;
    o.file_mtime_ns = 1;
    o.result = result;
    o.batch_id = std::move(batch_id);
    o.trigger_kind = "auto";
    auto r = record_import_result(conn_, o);
    ASSERT_TRUE(r) << r.error();
  }
  // Turns each row into one "time source batch" string in time order. Comparing the list with
  // ElementsAre therefore checks the whole table, including that no extra row is there.
  std::vector<std::string> rows() {
    return texts(conn_,
                 "SELECT datetime_i || ' ' || source || ' ' || batch_id FROM bar_sources ORDER BY "
                 "datetime_i");
  }
  // Sorted by id, not by import time, so expected lists are written alphabetically.
  std::vector<std::string> batch_ids() {
    return texts(conn_, "SELECT id FROM data_batches ORDER BY id");
  }

  // Must stay declared before conn_: members are destroyed in reverse order, so the connection
  // closes before the directory that holds its file goes away.
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

TEST_F(BarSources, UpsertReplacesWholeRowsAllOrNothing) {
  upsert({{1, "official", "o1"}, {2, "official", "o1"}});
  upsert({{2, "user", "u1"}});
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 user u1"));
  upsert({});
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM bar_sources"), 2);

  // The third row has a source the table's CHECK refuses. It has good rows on both sides, and the
  // last one would overwrite the existing row 1, so anything written before or after the failure
  // would show in the rows compared below.
  const std::vector<BarSourceRow> five{{10, "user", "u2"},
                                       {11, "user", "u2"},
                                       {12, "imported", "u2"},
                                       {13, "user", "u2"},
                                       {1, "user", "u2"}};
  auto r = upsert_bar_sources(conn_, five);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("CHECK"));
  // The upsert opened its own transaction here, so it has to close it on failure too; one left
  // open would swallow the writes that follow.
  EXPECT_FALSE(sql::in_transaction(conn_));
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 user u1"));

  // Inside a transaction of the caller's an upsert is part of it: rolled
  // back with it.
  exec(conn_, "BEGIN");
  EXPECT_TRUE(upsert_bar_sources(conn_, std::vector<BarSourceRow>{{1, "user", "u8"}}));
  // An empty list is a success that must leave the caller's transaction open as well: SQLite
  // refuses a ROLLBACK when none is active.
  EXPECT_TRUE(upsert_bar_sources(conn_, std::vector<BarSourceRow>{}));
  exec(conn_, "ROLLBACK");
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 user u1"));

  // Rows read before a write can be handed straight back to undo it: 1 returns to official o1 and
  // 2 to user u1, though both were user u9 in between.
  auto saved = get_bar_source_rows(conn_, std::vector<int64_t>{2, 1});
  ASSERT_TRUE(saved) << saved.error();
  upsert({{1, "user", "u9"}, {2, "user", "u9"}});
  ASSERT_TRUE(upsert_bar_sources(conn_, *saved));
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 user u1"));
}

// Rows whose source or batch changes from one to the next, and times all of
// one source and batch, each written as given.
TEST_F(BarSources, UpsertsRowsOfSeveralBatchesAndTimesOfOne) {
  // Covers the ways neighbours can differ: both source and batch change from 2 to 3, only the
  // batch from 3 to 4, and 5 goes back to a pair seen earlier. An upsert that carries values over
  // from the previous row would go wrong at one of these steps.
  upsert({{1, "official", "o1"}, {2, "official", "o1"}, {3, "user", "u1"}, {4, "user", "u2"},
          {5, "official", "o1"}, {6, "official", "o1"}});
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 official o1", "3 user u1", "4 user u2",
                                  "5 official o1", "6 official o1"));
  // The times need not be sorted or new: 2 moves over from official o1, 3 from u1, and 7 is
  // inserted.
  ASSERT_TRUE(upsert_bar_sources(conn_, std::vector<int64_t>{2, 7, 3}, "user", "u3"));
  EXPECT_THAT(rows(), ElementsAre("1 official o1", "2 user u3", "3 user u3", "4 user u2",
                                  "5 official o1", "6 official o1", "7 user u3"));
  ASSERT_TRUE(upsert_bar_sources(conn_, std::vector<int64_t>{}, "user", "u3"));
  // All or nothing here too.
  EXPECT_FALSE(upsert_bar_sources(conn_, std::vector<int64_t>{8, 9}, "imported", "u4"));
  EXPECT_FALSE(sql::in_transaction(conn_));
  // Rows 1 to 6 and the added 7; neither 8 nor 9 was kept.
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM bar_sources"), 7);
}

TEST_F(BarSources, LooksSourcesUpInBulkAndByRow) {
  upsert({{1, "official", "o1"}, {3, "user", "u1"}, {5, "official", "o1"}});

  auto none = get_bar_sources_bulk(conn_, std::vector<int64_t>{});
  ASSERT_TRUE(none) << none.error();
  EXPECT_THAT(*none, IsEmpty());
  // Times with no row, 2 and 4 here, are simply absent from the map; they are not an error and get
  // no empty entry.
  auto some = get_bar_sources_bulk(conn_, std::vector<int64_t>{5, 2, 3, 4});
  ASSERT_TRUE(some) << some.error();
  EXPECT_THAT(*some, UnorderedElementsAre(Pair(5, "official"), Pair(3, "user")));

  // A time given twice is an error, not merged into one, so callers must pass distinct times.
  auto twice = get_bar_sources_bulk(conn_, std::vector<int64_t>{1, 3, 1});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), ::testing::HasSubstr("UNIQUE"));
  // Asks for 1 again right after the failed call that also held 1: if times from that call were
  // left behind, this one would hit the same UNIQUE error.
  auto again = get_bar_sources_bulk(conn_, std::vector<int64_t>{1, 2});
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(*again, UnorderedElementsAre(Pair(1, "official")));
  // Inside a transaction of the caller's the look-up works, and its failure
  // leaves that transaction open with its changes.
  exec(conn_, "BEGIN; INSERT INTO bar_sources VALUES (7, 'user', 'u7');");
  // The row at 7 is not committed yet but is found, since the look-up runs on the same connection.
  auto inside = get_bar_sources_bulk(conn_, std::vector<int64_t>{7, 1});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_THAT(*inside, UnorderedElementsAre(Pair(7, "user"), Pair(1, "official")));
  EXPECT_FALSE(get_bar_sources_bulk(conn_, std::vector<int64_t>{7, 7}));
  EXPECT_TRUE(sql::in_transaction(conn_));
  exec(conn_, "COMMIT");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM bar_sources WHERE datetime_i = 7"), 1);
  // The temporary table never reaches the file.
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE name = '_lookup_dts'"), 0);

  // Unlike the bulk look-up, this one answers in the order asked and accepts repeats: 2 has no row
  // and is skipped, and 1 appears twice.
  auto by_row = get_bar_source_rows(conn_, std::vector<int64_t>{2, 1, 3, 1});
  ASSERT_TRUE(by_row) << by_row.error();
  EXPECT_THAT(*by_row, ElementsAre(BarSourceRow{1, "official", "o1"}, BarSourceRow{3, "user", "u1"},
                                   BarSourceRow{1, "official", "o1"}));
}

TEST_F(BarSources, SingleValueReads) {
  // The star unwraps the result, so comparing with nullopt checks two things: the call succeeded,
  // and it found no value. An empty table is not an error.
  EXPECT_EQ(*last_official_ts(conn_), std::nullopt);
  EXPECT_EQ(*bar_sources_minmax(conn_), std::nullopt);
  upsert({{100, "user", "u1"}, {200, "user", "u1"}});
  // There are bars by now, but only user ones, so there is still no last official time.
  EXPECT_EQ(*last_official_ts(conn_), std::nullopt);
  upsert({{50, "official", "o1"}, {70, "official", "o1"}, {300, "official", "o1"}});
  EXPECT_EQ(*last_official_ts(conn_), std::optional<int64_t>(300));
  EXPECT_EQ(*bar_sources_minmax(conn_), (std::optional<std::pair<int64_t, int64_t>>({50, 300})));
  EXPECT_EQ(*count_bar_sources(conn_), 5);
  EXPECT_EQ(*count_user_bar_sources(conn_), 2);
  // Both ends of the range count: 100 to 100 finds the bar at 100.
  EXPECT_EQ(*count_user_bars_in_range(conn_, 100, 100), 1);
  EXPECT_EQ(*count_user_bars_in_range(conn_, 0, 1000), 2);
  // A range whose start is after its end counts nothing and does not fail.
  EXPECT_EQ(*count_user_bars_in_range(conn_, 200, 100), 0);

  auto user = get_user_bar_timestamps(conn_);
  ASSERT_TRUE(user) << user.error();
  EXPECT_THAT(*user, ElementsAre(100, 200));
  auto of_batch = get_batch_bar_timestamps(conn_, "o1");
  ASSERT_TRUE(of_batch) << of_batch.error();
  EXPECT_THAT(*of_batch, ElementsAre(50, 70, 300));
}

TEST_F(BarSources, SummarisesRunsOfSources) {
  auto empty = get_source_summary(conn_, std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_THAT(*empty, IsEmpty());

  // Official, official, user, official gives three runs. The last bar has the same source and
  // batch as the first two but stays a run of its own, because the user bar lies between them.
  upsert({{k1000, "official", "o1"},
          {k1000 + kMinute, "official", "o1"},
          {k1000 + 2 * kMinute, "user", "u1"},
          {k1000 + 3 * kMinute, "official", "o1"}});
  auto runs = get_source_summary(conn_, std::nullopt);
  ASSERT_TRUE(runs) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  // Pins the exact JSON, with keys in alphabetical order and times written as Japan time to the
  // minute.
  EXPECT_EQ(
      json::to_text(json::to_value((*runs)[0])),
      R"({"bar_count":2,"end_datetime":"2024-11-05 10:01","source":"official","start_datetime":"2024-11-05 10:00"})");
  // A run of one bar starts and ends at the same time.
  EXPECT_EQ((*runs)[1], (SourceRangeSummary{"user", "2024-11-05 10:02", "2024-11-05 10:02", 1}));
  EXPECT_EQ((*runs)[2],
            (SourceRangeSummary{"official", "2024-11-05 10:03", "2024-11-05 10:03", 1}));

  // The cut is at 10:01 and the bar at that very time is not warm-up. The first official run of
  // two is therefore split in two, 10:00 before the cut and 10:01 from it on.
  runs = get_source_summary(conn_, k1000 + kMinute);
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_THAT(
      *runs,
      ElementsAre(SourceRangeSummary{"official_warmup", "2024-11-05 10:00", "2024-11-05 10:00", 1},
                  SourceRangeSummary{"official", "2024-11-05 10:01", "2024-11-05 10:01", 1},
                  SourceRangeSummary{"user", "2024-11-05 10:02", "2024-11-05 10:02", 1},
                  SourceRangeSummary{"official", "2024-11-05 10:03", "2024-11-05 10:03", 1}));
  // A user bar before the cut stays a user bar.
  runs = get_source_summary(conn_, k1000 + 10 * kMinute);
  ASSERT_TRUE(runs) << runs.error();
  // The cut at 10:10 lies after all four bars, so both official runs become warm-up, with 2 bars
  // and 1 bar, still kept apart by the user bar.
  EXPECT_THAT(
      *runs, ElementsAre(
                 SourceRangeSummary{"official_warmup", "2024-11-05 10:00", "2024-11-05 10:01", 2},
                 SourceRangeSummary{"user", "2024-11-05 10:02", "2024-11-05 10:02", 1},
                 SourceRangeSummary{"official_warmup", "2024-11-05 10:03", "2024-11-05 10:03", 1}));
}

TEST_F(BarSources, DeletingUserDataKeepsOnlyNot1mVerdicts) {
  insert(batch("o1", "official", "2024-01-01 00:00:00"));
  insert(batch("u1", "user", "2024-01-02 00:00:00"));
  upsert({{1, "official", "o1"}, {2, "user", "u1"}});
  // One entry for each kind of result, of which only "not_1m" is to survive. Entries without a
  // batch are dropped too, so the clean-up cannot go by batch id alone.
  ledger("a.csv", "imported", "u1");
  ledger("b.csv", "error", std::nullopt);
  ledger("c.csv", "not_1m", std::nullopt);
  ledger("d.csv", "no_new_bars", std::nullopt);

  ASSERT_TRUE(delete_user_bar_sources(conn_));
  EXPECT_THAT(rows(), ElementsAre("1 official o1"));
  EXPECT_THAT(batch_ids(), ElementsAre("o1"));
  EXPECT_THAT(texts(conn_, "SELECT file_name FROM imported_files"), ElementsAre("c.csv"));

  // The ledger clean-up never fails the call.
  exec(conn_, "DROP TABLE imported_files");
  // The user bars are already gone by now, so this also shows that having nothing to delete is a
  // success.
  EXPECT_TRUE(delete_user_bar_sources(conn_));
}

TEST_F(BarSources, DeletingAfterATime) {
  insert(batch("o-early", "official", "2024-01-01 00:00:00"));
  insert(batch("o-late", "official", "2024-01-02 00:00:00"));
  insert(batch("u-mixed", "user", "2024-01-03 00:00:00"));
  insert(batch("u-late", "user", "2024-01-04 00:00:00"));
  // Batch u-mixed has a bar on each side of the cut used below, while u-late and o-late lie wholly
  // after it.
  upsert({{10, "official", "o-early"},
          {20, "user", "u-mixed"},
          {30, "user", "u-mixed"},
          {40, "official", "o-late"},
          {50, "user", "u-late"}});

  // The bound itself is kept: 20 stays, while 30, 40 and 50 go, which makes 3.
  auto removed = delete_bar_sources_after(conn_, 20);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3);
  EXPECT_THAT(rows(), ElementsAre("10 official o-early", "20 user u-mixed"));
  // A user batch goes once its last bar is gone, as u-late did, while u-mixed still has the bar at
  // 20. The official batch o-late stays although it has no bars left.
  EXPECT_THAT(batch_ids(), ElementsAre("o-early", "o-late", "u-mixed"));

  // The largest possible time: a bound worked out as time + 1 would overflow here, whereas "later
  // than" simply matches nothing.
  removed = delete_bar_sources_after(conn_, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM bar_sources"), 2);
}

TEST_F(BarSources, DeletingARangeOrABatch) {
  insert(batch("o1", "official", "2024-01-01 00:00:00"));
  insert(batch("o2", "official", "2024-01-02 00:00:00"));
  insert(batch("u1", "user", "2024-01-03 00:00:00"));
  upsert(
      {{10, "official", "o1"}, {20, "official", "o2"}, {30, "official", "o2"}, {40, "user", "u1"}});

  // Both ends are included, so the bars at exactly 20 and 30 go.
  ASSERT_TRUE(delete_bar_sources_in_range(conn_, 20, 30));
  EXPECT_THAT(rows(), ElementsAre("10 official o1", "40 user u1"));
  // Here an official batch does go with its last bar, unlike when deleting after a time.
  EXPECT_THAT(batch_ids(), ElementsAre("o1", "u1"));

  ledger("a.csv", "imported", "u1");
  ledger("b.csv", "imported", "o1");
  const auto before = testing::dump_rows(conn_);
  // An unknown id is a success that changes nothing, so the call's result does not tell whether
  // the batch existed.
  ASSERT_TRUE(delete_batch(conn_, "no-such-batch"));
  EXPECT_EQ(testing::dump_rows(conn_), before);

  // Takes the batch, its bars and the ledger entries naming it. The entry for b.csv stays because
  // it points to o1.
  ASSERT_TRUE(delete_batch(conn_, "u1"));
  EXPECT_THAT(rows(), ElementsAre("10 official o1"));
  EXPECT_THAT(batch_ids(), ElementsAre("o1"));
  EXPECT_THAT(texts(conn_, "SELECT file_name FROM imported_files"), ElementsAre("b.csv"));
}

TEST_F(BarSources, WholeTableAndBoundaryStatements) {
  EXPECT_EQ(*first_official_batch_id(conn_), std::nullopt);
  insert(batch("o1", "official", "2024-01-01 00:00:00"));
  insert(batch("o2", "official", "2024-01-02 00:00:00"));
  insert(batch("u1", "user", "2024-01-03 00:00:00"));
  // The earliest bar of all belongs to a user batch, and the earliest official one, at 20, to o2
  // although o1 sorts first and was imported first.
  upsert({{10, "user", "u1"}, {20, "official", "o2"}, {30, "official", "o1"}, {40, "user", "u1"}});

  // The earliest official bar's batch, not the first batch by name or time.
  EXPECT_EQ(*first_official_batch_id(conn_), std::optional<std::string>("o2"));
  // The bound is exclusive: the bar at 10 is not before 10. With 31 the count is 3, for 10, 20 and
  // 30, user bar included.
  EXPECT_EQ(*count_bar_sources_before(conn_, 10), 0);
  EXPECT_EQ(*count_bar_sources_before(conn_, 31), 3);

  // Of the three bars before 31 only the two official ones go; the user bar at 10 stays.
  auto removed = delete_official_bar_sources_before(conn_, 31);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2);
  EXPECT_THAT(rows(), ElementsAre("10 user u1", "40 user u1"));
  // The official batches are still stored, but no official bar is: the answer comes from the bars,
  // not from the batch list.
  EXPECT_EQ(*first_official_batch_id(conn_), std::nullopt);

  auto sources = delete_all_bar_sources(conn_);
  ASSERT_TRUE(sources) << sources.error();
  EXPECT_EQ(*sources, 2);
  EXPECT_THAT(rows(), IsEmpty());
  // All three batches are still there to delete, since neither of the two deletes above removes
  // batches along with their bars.
  auto batches = delete_all_batches(conn_);
  ASSERT_TRUE(batches) << batches.error();
  EXPECT_EQ(*batches, 3);
  EXPECT_THAT(batch_ids(), IsEmpty());
}

TEST_F(BarSources, WritesInsideTheCallersTransactionGoWithIt) {
  insert(batch("o1", "official", "2024-01-01 00:00:00"));
  insert(batch("u1", "user", "2024-01-02 00:00:00"));
  upsert({{10, "official", "o1"}, {20, "user", "u1"}});
  const auto before = testing::dump_rows(conn_);

  // A failing last step undoes the deletes before it.
  auto failed = sql::transaction(conn_, sql::Begin::Immediate, [&]() -> Result<void> {
    // The deletes return a count while this function returns nothing, so a failure has to be
    // wrapped anew; returning it as an error is what makes the transaction roll back.
    if (auto r = delete_official_bar_sources_before(conn_, 100); !r) return fail(r.error());
    if (auto r = delete_all_bar_sources(conn_); !r) return fail(r.error());
    if (auto r = delete_all_batches(conn_); !r) return fail(r.error());
    // The table accepts no source "shared", so this step fails after all the deletes have
    // succeeded.
    return insert_batch(conn_, batch("x", "shared", "2024-01-03 00:00:00"));
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(sql::in_transaction(conn_));
  EXPECT_EQ(testing::dump_rows(conn_), before);

  // None of them commits by itself: the caller's rollback takes them back.
  exec(conn_, "BEGIN");
  ASSERT_TRUE(delete_all_bar_sources(conn_));
  ASSERT_TRUE(delete_all_batches(conn_));
  // If a delete had committed, no transaction would be open here and the rollback could not
  // restore the rows.
  EXPECT_TRUE(sql::in_transaction(conn_));
  exec(conn_, "ROLLBACK");
  EXPECT_EQ(testing::dump_rows(conn_), before);
}

TEST_F(BarSources, NewestPackBatchAndOfficialEnd) {
  EXPECT_EQ(*newest_pack_batch_id(conn_), std::nullopt);
  EXPECT_EQ(*newest_official_batch_end(conn_), std::nullopt);

  // An official batch whose id lacks the pack prefix: it counts for the newest official end, but
  // not as a pack.
  DataBatch bundled = batch("initial_bundled", "official", "2025-03-01 00:00:00");
  bundled.end_datetime = "2025-02-28 15:45";
  insert(bundled);
  EXPECT_EQ(*newest_pack_batch_id(conn_), std::nullopt);
  EXPECT_EQ(*newest_official_batch_end(conn_), std::optional<std::string>("2025-02-28 15:45"));

  // The month in the id and the import time run opposite ways: 2025-04 was imported in May,
  // 2025-03 in June. Picking by id would give the wrong one.
  DataBatch older = batch("provider_update_2025-04", "official", "2025-05-01 00:00:00");
  older.end_datetime = "2025-04-30 15:45";
  DataBatch newer = batch("provider_update_2025-03", "official", "2025-06-01 00:00:00");
  newer.end_datetime = "2025-03-31 15:45";
  // A user batch is never a pack, whatever its id or end.
  DataBatch user = batch("provider_update_2099-01", "user", "2099-01-01 00:00:00");
  user.end_datetime = "2099-01-31 15:45";
  insert(older);
  insert(newer);
  insert(user);
  // The newest by import, not by the version in its id.
  EXPECT_EQ(*newest_pack_batch_id(conn_), std::optional<std::string>("provider_update_2025-03"));

  // Ids that only look like a pack's, imported later still: "_" is no
  // wildcard and the case counts.
  for (const char* id : {"providerXupdate_2025-07", "provider_updateX2025-08",
                         "PROVIDER_UPDATE_2025-09", "provider_update"}) {
    // Imported on 1 July, after the June pack, so each of these would win if its id were taken for
    // a pack's.
    insert(batch(id, "official", "2025-07-01 00:00:00"));
    EXPECT_EQ(*newest_pack_batch_id(conn_), std::optional<std::string>("provider_update_2025-03"))
        << id;
  }
  // The prefix alone is a pack's id still.
  insert(batch("provider_update_", "official", "2025-08-01 00:00:00"));
  EXPECT_EQ(*newest_pack_batch_id(conn_), std::optional<std::string>("provider_update_"));
  // The latest end among official batches, not the end of the one imported last:
  // "provider_update_" came in later but ends in 2024. The user batch ending in 2099 does not
  // count.
  EXPECT_EQ(*newest_official_batch_end(conn_), std::optional<std::string>("2025-04-30 15:45"));

  // A failing query must come back as an error; answered as "none", it could not be told from an
  // empty database.
  exec(conn_, "DROP TABLE bar_sources; DROP TABLE data_batches");
  EXPECT_FALSE(newest_pack_batch_id(conn_));
  EXPECT_FALSE(newest_official_batch_end(conn_));
  EXPECT_FALSE(first_official_batch_id(conn_));
}

TEST_F(BarSources, StoresAndListsBatches) {
  insert(batch("b1", "official", "2024-01-01 00:00:00"));
  DataBatch later = batch("b2", "user", "2024-03-01 09:30:00");
  later.notes = "メモ";
  insert(later);
  insert(batch("b3", "user", "2024-02-01 00:00:00"));

  // Same id with another source and import time, so a silent replacement would show in the batch
  // read back below.
  DataBatch clash = batch("b1", "user", "2025-01-01 00:00:00");
  EXPECT_FALSE(insert_batch(conn_, clash));
  auto kept = get_batch(conn_, "b1");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, batch("b1", "official", "2024-01-01 00:00:00"));
  auto bad = insert_batch(conn_, batch("b4", "shared", "2024-01-01 00:00:00"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::HasSubstr("CHECK"));
  // The refused batch left no row, and asking for an unknown id succeeds with no value.
  EXPECT_EQ(*get_batch(conn_, "b4"), std::nullopt);

  auto listed = list_batches(conn_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // Newest import first: March, February, January gives b2, b3, b1, which matches neither the ids
  // nor the order of insertion.
  EXPECT_EQ((*listed)[0], later);
  EXPECT_EQ((*listed)[1].id, "b3");
  EXPECT_EQ((*listed)[2].id, "b1");
  EXPECT_EQ(
      json::to_text(json::to_value(later)),
      R"({"bar_count":4,"end_datetime":"2024-11-05 10:03","id":"b2","imported_at":"2024-03-01 09:30:00","label":"label","notes":"メモ","source":"user","start_datetime":"2024-11-05 10:00"})");

  // A row that does not read as a batch is left out; get_batch fails on it.
  exec(conn_, "UPDATE data_batches SET bar_count = 'many' WHERE id = 'b3'");
  listed = list_batches(conn_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  // An error, not an empty answer: the row exists, so reporting it as absent would mislead the
  // caller.
  EXPECT_FALSE(get_batch(conn_, "b3"));
}

TEST_F(BarSources, AFailureWhileListingFailsTheList) {
  std::vector<BarSourceRow> many;
  // Enough rows that the interruption set up below arrives while the list is still being read.
  for (int64_t i = 0; i < 2000; ++i) many.push_back({i, "user", "u1"});
  upsert(many);
  // Adds 200 batches. The seconds come from 10 + i % 50, so they stay within 10 to 59 and need no
  // padding: 49 gives 59 and 50 gives 10.
  exec(conn_,
       "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 200) "
       "INSERT INTO data_batches SELECT 'b' || i, 'user', '', '', '', 1, "
       "'2024-01-01 00:00:' || (10 + i % 50), '' FROM k");
  // Warm the statements so that the interruption falls into stepping.
  ASSERT_TRUE(get_user_bar_timestamps(conn_));
  ASSERT_TRUE(get_batch_bar_timestamps(conn_, "u1"));
  ASSERT_TRUE(list_batches(conn_));
  {
    // Each interruption lives in its own block, so that it is destroyed before the next list is
    // tried.
    testing::InterruptAfter stop(conn_, 20);
    // Rows already read when the stop comes must not pass for the full list; the caller gets an
    // error instead of a short answer.
    EXPECT_FALSE(get_user_bar_timestamps(conn_));
  }
  {
    testing::InterruptAfter stop(conn_, 20);
    EXPECT_FALSE(get_batch_bar_timestamps(conn_, "u1"));
  }
  {
    testing::InterruptAfter stop(conn_, 20);
    EXPECT_FALSE(list_batches(conn_));
  }
  // The connection stays usable after the interruptions, and the same call now returns every row.
  auto all = get_user_bar_timestamps(conn_);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 2000u);
}

}  // namespace
}  // namespace kovalin::local_db
