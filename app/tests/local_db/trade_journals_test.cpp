// Trade journals and their rows over a fresh local.db: renames under
// ASCII-case-insensitive uniqueness, row writes with the journal's
// updated_at kept current, deletes, imports and name normalisation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "local_db/trade_journals.hpp"

namespace kovalin::local_db {
namespace {

using testing::exec;
using testing::integer;
using testing::texts;
using zu225_vavivavu::journal::InputDatetime;

// Builds a long trade from minutes written as YYYYMMDDHHMM digits, so 202609010905 is stored as
// "2026-09-01 09:05". Without an exit minute both exit fields stay unset and exit_price is
// ignored, which makes the trade an open one.
JournalRow row(int64_t entry_minute, double entry_price,
               std::optional<int64_t> exit_minute = std::nullopt, double exit_price = 0) {
  JournalRow r;
  r.direction = "long";
  r.entry_datetime = InputDatetime{entry_minute, std::nullopt};
  r.entry_price = entry_price;
  if (exit_minute) {
    // The exit carries 5 seconds and the entry none, so one closed row covers both stored forms:
    // "09:30:05" with seconds and "09:05" without.
    r.exit_datetime = InputDatetime{*exit_minute, 5};
    r.exit_price = exit_price;
  }
  return r;
}

class TradeJournals : public ::testing::Test {
 protected:
  TradeJournals() : conn(testing::init_or_die(dir.path() / "local.db")) {}

  /// Sets every journal's updated_at to a marker, so touches show.
  void mark_untouched() { exec(conn, "UPDATE trade_journals SET updated_at = 'old'"); }
  // One text per journal in id order, so index i belongs to journal i + 1.
  std::vector<std::string> updated() {
    return texts(conn, "SELECT updated_at FROM trade_journals ORDER BY id");
  }

  // Must stay declared before conn: members are built in this order, and the connection then
  // closes before the directory object is destroyed.
  testing::TempDir dir;
  Connection conn;
};

TEST_F(TradeJournals, ListsTheFiveSlotsWithRowCounts) {
  ASSERT_TRUE(insert_trade_journal_row(conn, 2, row(202609010905, 38000)));
  ASSERT_TRUE(insert_trade_journal_row(conn, 2, row(202609010906, 38000)));
  auto listed = list_trade_journals(conn);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*listed)[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*listed)[i].name, "売買記録 " + std::to_string(i + 1));
    EXPECT_EQ((*listed)[i].search_range, "minute");
    // Both rows went into journal 2, which is index 1; journals without rows are still listed,
    // with a count of 0.
    EXPECT_EQ((*listed)[i].row_count, i == 1 ? 2 : 0);
  }
  EXPECT_TRUE((*listed)[0].created_at.ends_with("+00:00"));
}

TEST_F(TradeJournals, RenameIsUniqueIgnoringAsciiCaseAndChangesNameAndRangeTogether) {
  ASSERT_TRUE(update_trade_journal(conn, 2, "Alpha", std::nullopt));
  // "ALPHA" collides with journal 2's "Alpha". The range passed in the same call must be dropped
  // along with the name, so both are read back below.
  const auto taken = update_trade_journal(conn, 1, "ALPHA", "bar:5");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(taken.error(), kTradeJournalNameTaken);
  // The outer dereference opens the result, the inner one the optional name.
  EXPECT_EQ(**trade_journal_name(conn, 1), "売買記録 1");
  EXPECT_EQ(**trade_journal_search_range(conn, 1), "minute");
  // The first letter is full-width. Case folding covers ASCII only, so this counts as a different
  // name from "Alpha".
  EXPECT_TRUE(update_trade_journal(conn, 1, "Ａlpha", std::nullopt));
  // A journal may be given the name it already has; its own row is no conflict.
  EXPECT_TRUE(update_trade_journal(conn, 2, "Alpha", std::nullopt));
  // An absent name leaves the stored one alone, and the range text is stored at this level without
  // being validated.
  EXPECT_TRUE(update_trade_journal(conn, 3, std::nullopt, "unchecked"));
  EXPECT_EQ(**trade_journal_search_range(conn, 3), "unchecked");
  EXPECT_EQ(**trade_journal_name(conn, 3), "売買記録 3");
  const auto missing = update_trade_journal(conn, 99, "x", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error(), kTradeJournalNotFound);
  // Reading an unknown id succeeds with an empty optional, whereas updating one is a NotFound
  // error.
  EXPECT_EQ(*trade_journal_name(conn, 99), std::nullopt);
  EXPECT_FALSE(*trade_journal_exists(conn, 99));
  EXPECT_TRUE(*trade_journal_exists(conn, 5));
}

TEST_F(TradeJournals, RowsAreStoredReadBackAndTouchTheirJournal) {
  mark_untouched();
  auto open_id = insert_trade_journal_row(conn, 3, row(202609010905, 38000));
  ASSERT_TRUE(open_id) << open_id.error();
  // quote() turns NULL into the text NULL; a bare || with a NULL operand would make the whole
  // result NULL. An open trade has to store real NULLs, not a price of 0.
  EXPECT_EQ(texts(conn, "SELECT quote(exit_input) || quote(exit_price) || quote(exit_reason) "
                        "FROM trade_journal_rows"),
            std::vector<std::string>{"NULLNULLNULL"});
  // Index 2 is journal 3. A fresh timestamp starts with the century, while the marker "old" does
  // not.
  EXPECT_EQ(updated()[2].substr(0, 2), "20");
  EXPECT_EQ(updated()[0], "old");

  EXPECT_EQ(insert_trade_journal_row(conn, 999, row(202609010905, 38000)).error(),
            "売買記録が見つかりません（id=999）");

  // Marks again, so that the next change can only come from the update and not from the insert
  // above.
  mark_untouched();
  JournalRow closed = row(202609010905, 38000.5, 202609010930, 38100);
  closed.direction = "short";
  closed.exit_reason = "利確";
  // The inner bool tells whether a row was matched: an unknown row id, as below, gives false and
  // not an error.
  ASSERT_TRUE(*update_trade_journal_row(conn, *open_id, closed));
  EXPECT_NE(updated()[2], "old");
  EXPECT_FALSE(*update_trade_journal_row(conn, 12345, closed));

  // Raw SQL goes around the insert function and writes the price as a whole-number literal, which
  // the reader has to accept as 38000.0.
  exec(conn, "INSERT INTO trade_journal_rows (journal_id, direction, entry_input, entry_price, "
             "created_at) VALUES (3, 'long', '2026-09-01 10:00', 38000, 'x')");
  auto rows = list_trade_journal_rows(conn, 3);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (TradeJournalRowRecord{*open_id, 3, "short", "2026-09-01 09:05", 38000.5,
                                               "2026-09-01 09:30:05", 38100.0, "利確"}));
  EXPECT_EQ((*rows)[1].entry_price, 38000.0) << "an INTEGER price reads as a double";

  // Text in a price column fails the whole list; the row is neither skipped nor read as 0.
  exec(conn, "UPDATE trade_journal_rows SET exit_price = 'abc' WHERE id = " + std::to_string(*open_id));
  EXPECT_FALSE(list_trade_journal_rows(conn, 3));
}

TEST_F(TradeJournals, DeleteCountsRealRowsAndTouchesOnlyTheirJournals) {
  auto five = insert_trade_journal_row(conn, 4, row(202609010905, 38000));
  ASSERT_TRUE(five);
  mark_untouched();
  // The same id twice and one that does not exist: a single row is really deleted, so the count is
  // 1 and not 3.
  const std::vector<int64_t> ids = {*five, *five, 999};
  EXPECT_EQ(*delete_trade_journal_rows(conn, ids), 1);
  const auto after = updated();
  for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(after[i], "old") << i;
  EXPECT_NE(after[3], "old");

  mark_untouched();
  // An empty id list is a success that deletes nothing and touches no journal.
  EXPECT_EQ(*delete_trade_journal_rows(conn, {}), 0);
  EXPECT_EQ(updated(), std::vector<std::string>(5, "old"));
}

TEST_F(TradeJournals, ImportAppendsOrReplacesInOneTransaction) {
  ASSERT_TRUE(insert_trade_journal_row(conn, 1, row(202609010905, 38000)));
  const std::vector<JournalRow> rows = {row(202609011000, 38000), row(202609011001, 38010, 202609011002, 38020)};
  // With false the rows are appended: 1 already there + 2 imported = 3.
  auto ids = import_trade_journal_rows(conn, 1, rows, false);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM trade_journal_rows WHERE journal_id = 1"), 3);
  // Rows of one import share a single created_at.
  EXPECT_EQ(integer(conn, "SELECT COUNT(DISTINCT created_at) FROM trade_journal_rows WHERE id IN (" +
                              std::to_string((*ids)[0]) + "," + std::to_string((*ids)[1]) + ")"),
            1);

  // With true the three rows present are removed first, which leaves just the one imported.
  auto replaced = import_trade_journal_rows(conn, 1, std::span(rows).first(1), true);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM trade_journal_rows WHERE journal_id = 1"), 1);
  // Ids of deleted rows are not handed out again, even once the table has been emptied by the
  // replacement.
  EXPECT_GT((*replaced)[0], (*ids)[1]);

  // Replacing with nothing is refused and does not clear the journal; the count at the end is
  // still 1.
  EXPECT_EQ(import_trade_journal_rows(conn, 1, {}, true).error(), "取り込める行がありません");
  EXPECT_EQ(import_trade_journal_rows(conn, 77, rows, true).error(), "売買記録が見つかりません（id=77）");
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM trade_journal_rows WHERE journal_id = 1"), 1);
}

TEST(NormalizeTradeJournalName, TrimsAndRefusesWithTheUsersMessages) {
  EXPECT_EQ(*normalize_trade_journal_name("　名前　"), "名前");
  // Tabs at the edges are trimmed before forbidden characters are looked for; a tab inside the
  // name, as in "a\tb" below, is refused.
  EXPECT_EQ(*normalize_trade_journal_name("\t名前\t"), "名前");
  std::string twenty;
  // Each of these characters takes 3 bytes in UTF-8, so the 60-byte name passes only because the
  // limit counts characters.
  for (int i = 0; i < 20; ++i) twenty += "株";
  EXPECT_EQ(*normalize_trade_journal_name(twenty), twenty);
  EXPECT_EQ(normalize_trade_journal_name(twenty + "株").error(), "名前は20文字以内で入力してください");
  EXPECT_EQ(normalize_trade_journal_name("a\tb").error(), "名前に使えない文字が含まれています");
  // C2 85 is U+0085, a control character outside ASCII. The literal is split because the b would
  // otherwise be read as another hex digit of the escape.
  EXPECT_EQ(normalize_trade_journal_name("a\xC2\x85" "b").error(), "名前に使えない文字が含まれています");
  // An ideographic space alone is empty after trimming and gets the message for a missing name.
  EXPECT_EQ(normalize_trade_journal_name("　").error(), "名前を入力してください");
}

}  // namespace
}  // namespace kovalin::local_db
