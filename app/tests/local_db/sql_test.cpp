/*
 * Tests the thin layer over SQLite: opening files, preparing statements with bound values, typed
 * reads, the statement cache and transactions. Results come back as values that hold either an
 * answer or an error text, so many checks dereference twice: once for success, once for whether
 * there was a row or a non-NULL value. Every test starts with the same two-row table, one row full
 * and one mostly NULL. The transaction tests compare row counts before and after to see what was
 * kept.
 */
#include "local_db/sql.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../fifo_partner.hpp"
#include "fixture.hpp"

namespace kovalin::local_db::sql {
namespace {

using ::testing::HasSubstr;
using zu225_vavivavu::platform::result::fail;

// Opens its file without init_db, so that table t is the only one and the application's schema
// plays no part.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override {
    // Row "a" has a value of each storage class. Row "nulls" has NULL everywhere except in r,
    // where the 3 is stored as the real 3.0.
    testing::exec(conn_, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);"
                         "INSERT INTO t VALUES ('a', 7, 2.5, 'x', x'00'), ('nulls', NULL, 3, NULL, NULL)");
  }
  // Comes before the connection, whose initialiser needs the folder; the connection is then also
  // the first to be destroyed.
  testing::TempDir dir_;
  Connection conn_ = testing::open_or_die(dir_.path() / "t.db");
};

TEST_F(Sql, OnlyARegularFileOpensAsADatabase) {
  // Opened read-only the usual way, a FIFO holds the opener until a writer
  // comes; its partner lets a check that is missing fail here instead.
  kovalin::testing::FifoPartner fifo(dir_.path() / "pipe.db");
  ASSERT_TRUE(fifo.made());
  // Both ways of opening need the check on the file type, and both must report it with the same
  // message.
  for (const bool read_only : {true, false}) {
    auto opened = read_only ? open_read_only(fifo.path()) : open(fifo.path());
    ASSERT_FALSE(opened) << read_only;
    EXPECT_EQ(opened.error(), "通常のファイルではありません: " + fifo.path().string()) << read_only;
  }
  // A database not made yet is still made.
  auto fresh = open(dir_.path() / "new.db");
  ASSERT_TRUE(fresh) << fresh.error();
}

TEST_F(Sql, ParameterCountMustMatch) {
  // Two placeholders, one value. SQLite itself would treat the unbound one as NULL and simply find
  // no row, which would hide the mistake.
  auto few = prepare(conn_, "SELECT n FROM t WHERE k = ?1 AND s = ?2", {"a"});
  ASSERT_FALSE(few);
  EXPECT_THAT(few.error(), HasSubstr("パラメーター数"));
  // Too many values are refused as well, and before the statement runs: the count below still
  // finds both rows.
  EXPECT_FALSE(execute(conn_, "DELETE FROM t WHERE k = ?1", {"a", "b"}));
  EXPECT_FALSE(prepare(conn_, "SELECT 1", {int64_t{1}}));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 2);
}

// A statement run again binds only the leading values given; the rest keep
// theirs. More values than it takes fail before it runs.
TEST_F(Sql, RunWithRebindsTheLeadingValues) {
  auto stmt = prepare(conn_, "INSERT INTO t (k, n, s) VALUES (?1, ?2, ?3)", {"p", int64_t{1}, "s1"});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->run());
  // Replaces ?1 only, so the new row takes 1 and "s1" over from the first run.
  ASSERT_TRUE(stmt->run_with({"q"}));
  ASSERT_TRUE(stmt->run_with({"r", int64_t{3}, "s3"}));
  // The key r exists already, so the run fails in SQLite. The statement remains usable, and the
  // next call gets an answer of its own.
  auto twice = stmt->run_with({"r"});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), HasSubstr("UNIQUE"));
  // Four values for three placeholders. The query below also asks for z and must not find it,
  // which shows that nothing was inserted.
  auto many = stmt->run_with({"z", int64_t{1}, "s", int64_t{4}});
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error(), HasSubstr("パラメーター数"));
  std::string got;
  auto rows = prepare(conn_, "SELECT k, n, s FROM t WHERE k IN ('p', 'q', 'r', 'z') ORDER BY k");
  ASSERT_TRUE(rows);
  std::string k, s;
  int64_t n = 0;
  while (*rows->next(k, n, s)) got += k + std::to_string(n) + s + " ";
  // q repeats the values of p, and r has its own three. The second attempt with r left no trace.
  EXPECT_EQ(got, "p1s1 q1s1 r3s3 ");
}

TEST_F(Sql, AnEmptyTextIsBoundAsTextNeverAsNull) {
  // A default string_view has a null data pointer, and sqlite3_bind_text turns a null pointer into
  // NULL. The empty text has to arrive as '' all the same.
  ASSERT_TRUE(execute(conn_, "INSERT INTO t (k, s) VALUES ('empty', ?1)", {std::string_view{}}));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t WHERE k = 'empty' AND s = ''"), 1);
}

TEST_F(Sql, ErrorsCarrySqliteMessage) {
  auto bad = prepare(conn_, "SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("no such column: nope"));
  auto dup = execute(conn_, "INSERT INTO t (k) VALUES (?1)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error(), HasSubstr("UNIQUE constraint failed: t.k"));
  // More than one statement is refused by prepare; batches take them.
  EXPECT_FALSE(prepare(conn_, "SELECT 1; SELECT 2"));
  // A closing semicolon is not a second statement and is accepted.
  EXPECT_TRUE(prepare(conn_, "SELECT 1;"));
  // The batch runs in order, so the later update decides and n ends as 9, not 8.
  EXPECT_TRUE(execute_batch(conn_, "UPDATE t SET n = 8 WHERE k = 'a'; UPDATE t SET n = 9 WHERE k = 'a';"));
  EXPECT_EQ(testing::integer(conn_, "SELECT n FROM t WHERE k = 'a'"), 9);
}

TEST_F(Sql, TypedReadsFailOnNullAndOtherStorageClasses) {
  auto stmt = prepare(conn_, "SELECT n, r, s, b FROM t WHERE k = ?1", {"a"});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer(0), 7);
  // Widening goes one way: the integer 7 reads as 7.0, while the real 2.5 is refused as an integer
  // further down.
  EXPECT_EQ(*stmt->real(0), 7.0);  // an integer reads as a real
  EXPECT_EQ(*stmt->real(1), 2.5);
  EXPECT_EQ(*stmt->text(2), "x");
  EXPECT_FALSE(stmt->integer(1));
  EXPECT_FALSE(stmt->integer(2));
  EXPECT_FALSE(stmt->text(0));
  EXPECT_FALSE(stmt->text(3));  // a blob is no text
  EXPECT_FALSE(stmt->real(2));
  EXPECT_THAT(stmt->text(0).error(), HasSubstr("n"));

  auto nulls = prepare(conn_, "SELECT n, r, s FROM t WHERE k = 'nulls'");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(*nulls->step());
  // The strict readers treat NULL as an error, and the optional ones return an empty value for the
  // same column.
  EXPECT_THAT(nulls->integer(0).error(), HasSubstr("NULL"));
  EXPECT_FALSE(nulls->text(2));
  EXPECT_EQ(*nulls->optional_integer(0), std::nullopt);
  EXPECT_EQ(*nulls->optional_text(2), std::nullopt);
  EXPECT_EQ(*nulls->optional_real(1), std::optional<double>(3.0));
  EXPECT_FALSE(nulls->optional_text(1));  // not NULL, and not a text either
  // Reaching the end is a success that holds false, which is different from a failed step.
  EXPECT_FALSE(*nulls->step());
}

TEST_F(Sql, ReadFillsFieldsInColumnOrder) {
  // Column n is selected three times to be read as a number, as a flag and as an optional; the 7
  // becomes true for the flag.
  auto stmt = prepare(conn_, "SELECT k, n, r, n, s, n, r FROM t WHERE k = ?1", {"a"});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  std::string k;
  int64_t n = 0;
  double r = 0;
  bool flag = false;
  std::optional<std::string> s;
  std::optional<int64_t> on;
  std::optional<double> o_r;
  ASSERT_TRUE(stmt->read(k, n, r, flag, s, on, o_r));
  EXPECT_EQ(k, "a");
  EXPECT_EQ(n, 7);
  EXPECT_EQ(r, 2.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(s, std::optional<std::string>("x"));
  EXPECT_EQ(on, std::optional<int64_t>(7));
  EXPECT_EQ(o_r, std::optional<double>(2.5));

  // NULL clears an optional that held a value; an integer reads as a real.
  auto nulls = prepare(conn_, "SELECT s, n, r, 0 FROM t WHERE k = 'nulls'");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(*nulls->step());
  // s and on still hold "x" and 7 from the first read. Reusing them shows that NULL empties an
  // optional instead of leaving the old value in it.
  ASSERT_TRUE(nulls->read(s, on, o_r, flag));
  EXPECT_EQ(s, std::nullopt);
  EXPECT_EQ(on, std::nullopt);
  EXPECT_EQ(o_r, std::optional<double>(3.0));
  EXPECT_FALSE(flag);
}

TEST_F(Sql, ReadStopsAtTheFirstColumnThatDoesNotRead) {
  // A query with one column that does not fit, the name the error must give for it, and a part of
  // the reason it must state.
  struct Case {
    const char* query;
    const char* column;
    const char* why;
  };
  // Each query reads as (text, integer, text); the failing column is named.
  const Case cases[] = {
      {"SELECT k, n AS count, s FROM t WHERE k = 'nulls'", "count", "NULL"},
      {"SELECT k, s AS word, s FROM t WHERE k = 'a'", "word", "型が違います"},
      {"SELECT k, n, b AS raw FROM t WHERE k = 'a'", "raw", "BLOB"},
      {"SELECT r AS first, n, s FROM t WHERE k = 'a'", "first", "REAL"},
  };
  // The cases fail at the second, second, third and first column in turn, so each position is
  // covered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto stmt = prepare(conn_, c.query);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    // Starting values that no row contains, so that a write to a field can be told from no write.
    // In the case where the third column fails, this also shows that the failing field itself is
    // not written.
    std::string before = "unset";
    int64_t middle = -1;
    std::string after = "unset";
    auto got = stmt->read(before, middle, after);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(std::string("列 ") + c.column));
    EXPECT_THAT(got.error(), HasSubstr(c.why));
    // Nothing past the failing column is touched.
    EXPECT_EQ(after, "unset");
  }
}

TEST_F(Sql, NextStepsAndReadsUntilTheEnd) {
  auto stmt = prepare(conn_, "SELECT k, n FROM t ORDER BY k");
  ASSERT_TRUE(stmt);
  std::vector<std::pair<std::string, std::optional<int64_t>>> rows;
  for (;;) {
    // Fresh variables for each row, so no value can be carried over from the row before.
    std::string k;
    std::optional<int64_t> n;
    auto more = stmt->next(k, n);
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    rows.emplace_back(k, n);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::optional<int64_t>>>{
                      {"a", 7}, {"nulls", std::nullopt}}));

  // A row that does not read fails the step as a failed step would.
  auto strict = prepare(conn_, "SELECT k, n FROM t ORDER BY k");
  ASSERT_TRUE(strict);
  std::string k;
  int64_t n = 0;
  // Here n is a plain integer. Row "a" reads with 7, but the second row has NULL there, so the
  // step that reached it returns an error and not the end of the rows.
  ASSERT_TRUE(*strict->next(k, n));
  auto second = strict->next(k, n);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error(), HasSubstr("NULL"));
}

TEST_F(Sql, QueryRowReadsOneRowOrNone) {
  std::string s;
  double r = 0;
  auto found = query_row(conn_, "SELECT s, r FROM t WHERE k = ?1", {"a"}, s, r);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(r, 2.5);

  // No matching row is a success holding false, so callers can tell it from the broken query
  // below.
  auto none = query_row(conn_, "SELECT s, r FROM t WHERE k = ?1", {"none"}, s, r);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto bad = query_row(conn_, "SELECT nope FROM t", {}, s);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("no such column: nope"));
}

TEST_F(Sql, BoundValuesStayValuesNeverSql) {
  // The quote would end a literal if the text were pasted into the SQL. Bound as a value it is
  // stored and found again character by character, and the table is still there to be queried.
  const std::string hostile = "a'; DROP TABLE t; --";
  ASSERT_TRUE(execute(conn_, "INSERT INTO t (k, n, r, s) VALUES (?1, ?2, ?3, ?4)",
                      {hostile, int64_t{-3}, 0.25, nullptr}));
  auto stmt = prepare(conn_, "SELECT n, r, s FROM t WHERE k = ?1", {hostile});
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->integer(0), -3);
  EXPECT_EQ(*stmt->real(1), 0.25);
  EXPECT_EQ(*stmt->optional_text(2), std::nullopt);
}

TEST_F(Sql, CachedStatementsAreReusedAndNeverSharedWhileInUse) {
  const char* q = "SELECT k FROM t ORDER BY k";
  auto outer = prepare(conn_, q);
  ASSERT_TRUE(outer);
  // Leaves the first statement standing on a row, so its cached form is in use when the same text
  // is asked for again.
  ASSERT_TRUE(*outer->step());
  {
    // The same text while the first is mid-way gets a statement of its own.
    auto inner = prepare(conn_, q);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(*inner->text(0), "a");
    ASSERT_TRUE(*inner->step());
  }
  // The inner statement has moved on to the second row, yet the outer one still stands on its
  // first. A shared statement would have lost its place.
  EXPECT_EQ(*outer->text(0), "a");
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(*outer->text(0), "nulls");
  // By now the inner statement has been handed back, and its text has an entry in the cache.
  EXPECT_EQ(conn_.state().cache.count(q), 1u);

  // Handed back reset and unbound: the next user starts from the first row.
  {
    // Left in the middle of its rows with "a" bound, so handing it back has real work to do.
    auto first = prepare(conn_, "SELECT n FROM t WHERE k = ?1", {"a"});
    ASSERT_TRUE(first && *first->step());
  }
  // A leftover binding would find row "a" and its 7; the NULL proves that the new value is in
  // place.
  auto again = prepare(conn_, "SELECT n FROM t WHERE k = ?1", {"nulls"});
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(*again->optional_integer(0), std::nullopt);
}

TEST_F(Sql, ChangesCountsRowsOfTheLastStatement) {
  // The return value and changes() must agree on the two rows updated.
  EXPECT_EQ(*execute(conn_, "UPDATE t SET n = 1"), 2);
  EXPECT_EQ(changes(conn_), 2);
  // Matching no row is not an error, and the count is 0 rather than the 2 left from before.
  EXPECT_EQ(*execute(conn_, "UPDATE t SET n = 1 WHERE k = 'none'"), 0);
}

TEST_F(Sql, TransactionCommitsOrRollsBackEverything) {
  // The body's own result is handed through, so the count of deleted rows comes out of the
  // transaction.
  auto ok = transaction(conn_, Begin::Deferred, [&]() -> Result<int64_t> {
    EXPECT_TRUE(in_transaction(conn_));
    return execute(conn_, "DELETE FROM t WHERE k = 'a'");
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);
  EXPECT_FALSE(in_transaction(conn_));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 1);

  // The delete itself succeeds and a later step fails. The caller gets that step's message
  // unchanged, and the deleted row is back.
  auto failed = transaction(conn_, Begin::Immediate, [&]() -> Result<void> {
    if (auto d = execute(conn_, "DELETE FROM t"); !d) return fail(d.error());
    return fail("後の手順が失敗");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "後の手順が失敗");
  EXPECT_FALSE(in_transaction(conn_));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 1);

  // A failing statement inside the body: its error comes back, nothing stays.
  auto bad = transaction(conn_, Begin::Deferred, [&]() -> Result<int64_t> {
    if (auto d = execute(conn_, "DELETE FROM t"); !d) return d;
    // SQLite lets a text primary key be NULL, so the first row passes and the second 'z' is what
    // breaks the constraint. The rollback also covers the delete before it, leaving the one row
    // from above.
    return execute(conn_, "INSERT INTO t (k) VALUES (NULL), ('z'), ('z')");
  });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("UNIQUE"));
  EXPECT_FALSE(in_transaction(conn_));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 1);

}

// Inside a caller's transaction the body is a savepoint: a failed body takes
// back only its own changes, a good one stays with the caller's fate.
TEST_F(Sql, TransactionInsideACallersTransactionIsASavepoint) {
  // Begun by hand, as a caller further up would do. SQLite refuses a BEGIN within a transaction,
  // which is why the body needs a savepoint here, whichever kind of begin is asked for.
  testing::exec(conn_, "BEGIN");
  ASSERT_TRUE(execute(conn_, "DELETE FROM t WHERE k = 'a'"));
  auto failed = transaction(conn_, Begin::Immediate, [&]() -> Result<void> {
    if (auto d = execute(conn_, "DELETE FROM t"); !d) return fail(d.error());
    return fail("内側が失敗");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "内側が失敗");
  EXPECT_TRUE(in_transaction(conn_));
  // The caller's delete took the count from 2 to 1 and still holds. Only the inner delete, which
  // would have made it 0, was taken back.
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 1);

  auto inner = transaction(conn_, Begin::Deferred, [&]() -> Result<int64_t> {
    return execute(conn_, "INSERT INTO t (k) VALUES ('inner')");
  });
  ASSERT_TRUE(inner);
  EXPECT_TRUE(in_transaction(conn_));
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 2);
  // Ends the outer transaction and with it the inner insert that had succeeded. The count is 2
  // before and after, so the search for 'inner' is what tells the two states apart.
  testing::exec(conn_, "ROLLBACK");
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(testing::integer(conn_, "SELECT COUNT(*) FROM t WHERE k = 'inner'"), 0);
}

TEST_F(Sql, ClosingRollsBackAnOpenTransaction) {
  const auto path = dir_.path() / "close.db";
  {
    Connection c = testing::open_or_die(path);
    // The table is created before BEGIN and is therefore committed at once. The insert stays in a
    // transaction that is never ended.
    testing::exec(c, "CREATE TABLE x (a); BEGIN; INSERT INTO x VALUES (1);");
    // Standing on a row while the connection goes out of scope; being declared later, it is
    // destroyed first and returns to the cache before the close.
    auto held = prepare(c, "SELECT a FROM x");  // cached statements are finalised too
    ASSERT_TRUE(held && *held->step());
  }
  Connection c = testing::open_or_die(path);
  // The table exists but is empty: closing discarded the insert and left the file usable for a new
  // connection.
  EXPECT_EQ(testing::integer(c, "SELECT COUNT(*) FROM x"), 0);
}

}  // namespace
}  // namespace kovalin::local_db::sql
