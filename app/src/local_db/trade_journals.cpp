// Trade journals and their rows.

#include <set>
#include <string>

#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_db/trade_journals.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace text = zu225_vavivavu::platform::text;

namespace {

// The text for a missing journal that names the id, as in "（id=7）". update_trade_journal() refuses
// with the plain constant kTradeJournalNotFound instead, so the two texts differ.
std::string journal_missing(int64_t journal_id) {
  return "売買記録が見つかりません（id=" + std::to_string(journal_id) + "）";
}

/// The eight row columns of an INSERT or UPDATE after the leading id.
struct RowColumns {
  // Holds just the two columns whose text has to be built from a date. The statements take
  // string_views of these members, so keep the object in a named local that lives until the
  // statement has run.
  std::string entry;
  std::optional<std::string> exit;

  // An open position has no exit time, so `exit` stays empty and is stored as NULL.
  explicit RowColumns(const JournalRow& row) : entry(row.entry_datetime.to_input_string()) {
    if (row.exit_datetime) exit = row.exit_datetime->to_input_string();
  }
};

// The exit time decides whether there is an exit at all: without one the price is stored as NULL
// even if the row carries a price. This keeps a stored exit price from standing without its exit
// time.
sql::Param exit_price_of(const JournalRow& row) {
  if (!row.exit_datetime) return nullptr;
  return row.exit_price;
}

// Keeps three outcomes apart: a failed query is an error, no such journal is an empty optional,
// and a journal whose column is an empty text is a present empty string. The query must select one
// text column and take the id as ?1.
Result<std::optional<std::string>> optional_journal_text(Connection& conn, std::string_view query,
                                                         int64_t journal_id) {
  std::string value;
  auto found = sql::query_row(conn, query, {journal_id}, value);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

// Does not check that the journal exists and does not touch it; both callers do that around it.
// The creation time comes from the caller so that an import can give all its rows the same one.
Result<int64_t> insert_row(Connection& conn, int64_t journal_id, const JournalRow& row,
                           std::string_view created_at) {
  const RowColumns cols(row);
  auto inserted = sql::execute(
      conn,
      "INSERT INTO trade_journal_rows (journal_id, direction, entry_input, entry_price, exit_input, "
      "exit_price, exit_reason, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {journal_id, std::string_view(row.direction), std::string_view(cols.entry), row.entry_price,
       sql::text_or_null(cols.exit), exit_price_of(row), sql::text_or_null(row.exit_reason),
       created_at});
  if (!inserted) return fail(std::move(inserted.error()));
  // The connection remembers only its latest insert, so the id has to be read before anything else
  // is inserted on it.
  return sql::last_insert_rowid(conn);
}

}  // namespace

// Copies the stored values as they are, without parsing or checking them, so a row can go through
// the same validation as freshly typed input.
zu225_vavivavu::journal::RowInput TradeJournalRowRecord::to_input() const {
  zu225_vavivavu::journal::RowInput in;
  in.direction = direction;
  in.entry_datetime = entry_input;
  in.entry_price = entry_price;
  in.exit_datetime = exit_input;
  in.exit_price = exit_price;
  in.exit_reason = exit_reason;
  return in;
}

// The subquery counts per journal, so a journal without rows is still listed, with 0. The
// arguments of next() follow the SELECT list, not the member order of the struct; change both
// together.
Result<std::vector<TradeJournalSummary>> list_trade_journals(Connection& conn) {
  auto stmt = sql::prepare(
      conn,
      "SELECT j.id, j.name, j.created_at, j.updated_at, "
      "(SELECT COUNT(*) FROM trade_journal_rows r WHERE r.journal_id = j.id), j.search_range "
      "FROM trade_journals j ORDER BY j.id");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<TradeJournalSummary> out;
  for (;;) {
    TradeJournalSummary s;
    auto more = stmt->next(s.id, s.name, s.created_at, s.updated_at, s.row_count, s.search_range);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::optional<std::string>> trade_journal_name(Connection& conn, int64_t journal_id) {
  return optional_journal_text(conn, "SELECT name FROM trade_journals WHERE id = ?1", journal_id);
}

Result<std::optional<std::string>> trade_journal_search_range(Connection& conn, int64_t journal_id) {
  return optional_journal_text(conn, "SELECT search_range FROM trade_journals WHERE id = ?1",
                               journal_id);
}

// COUNT(*) yields a row even when nothing matches, so a missing id reads as 0 and not as a query
// without a result.
Result<bool> trade_journal_exists(Connection& conn, int64_t journal_id) {
  auto count =
      sql::query_integer(conn, "SELECT COUNT(*) FROM trade_journals WHERE id = ?1", {journal_id});
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

// Parameters bind by number, not by where they stand in the text: the id is ?1 although ?2 comes
// first in the statement.
Result<void> touch_trade_journal(Connection& conn, int64_t journal_id) {
  const std::string now = now_iso();
  auto done = sql::execute(conn, "UPDATE trade_journals SET updated_at = ?2 WHERE id = ?1",
                           {journal_id, std::string_view(now)});
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<void> update_trade_journal(Connection& conn, int64_t journal_id,
                                  std::optional<std::string_view> name,
                                  std::optional<std::string_view> search_range) {
  auto exists = trade_journal_exists(conn, journal_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail(ErrorKind::NotFound, std::string(kTradeJournalNotFound));
  const std::string now = now_iso();
  // NULL stands for "not given". COALESCE then keeps the stored value, and a NULL name also
  // switches off the check for a taken name. An empty string is not NULL and would be written.
  const sql::Param name_param = name ? sql::Param(*name) : sql::Param(nullptr);
  const sql::Param range_param = search_range ? sql::Param(*search_range) : sql::Param(nullptr);
  // Name and range change together or not at all.
  auto changed = sql::execute(
      conn,
      "UPDATE trade_journals SET name = COALESCE(?2, name), "
      "search_range = COALESCE(?3, search_range), updated_at = ?4 "
      "WHERE id = ?1 AND (?2 IS NULL OR NOT EXISTS ("
      "SELECT 1 FROM trade_journals o WHERE o.id <> ?1 AND o.name = ?2 COLLATE NOCASE))",
      {journal_id, name_param, range_param, std::string_view(now)});
  if (!changed) return fail(std::move(changed.error()));
  // The journal was found above, so an update that changed no row is put down to the name
  // condition. Renaming "Swing" to "swing" passes, because the journal's own id is left out of the
  // comparison; another journal called "SWING" blocks it. NOCASE folds ASCII letters only.
  if (*changed == 0) return fail(ErrorKind::Conflict, std::string(kTradeJournalNameTaken));
  return {};
}

Result<std::vector<TradeJournalRowRecord>> list_trade_journal_rows(Connection& conn,
                                                                   int64_t journal_id) {
  auto stmt = sql::prepare(conn,
                           "SELECT id, journal_id, direction, entry_input, entry_price, exit_input, "
                           "exit_price, exit_reason FROM trade_journal_rows WHERE journal_id = ?1 "
                           "ORDER BY id",
                           {journal_id});
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<TradeJournalRowRecord> out;
  for (;;) {
    TradeJournalRowRecord r;
    auto more = stmt->next(r.id, r.journal_id, r.direction, r.entry_input, r.entry_price,
                           r.exit_input, r.exit_price, r.exit_reason);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> insert_trade_journal_row(Connection& conn, int64_t journal_id, const JournalRow& row) {
  auto exists = trade_journal_exists(conn, journal_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return fail(journal_missing(journal_id));
  auto id = insert_row(conn, journal_id, row, now_iso());
  if (!id) return id;
  if (auto touched = touch_trade_journal(conn, journal_id); !touched) {
    return fail(std::move(touched.error()));
  }
  return id;
}

// The row's journal and creation time stay as they were; only the typed values are replaced.
Result<bool> update_trade_journal_row(Connection& conn, int64_t row_id, const JournalRow& row) {
  const RowColumns cols(row);
  auto changed = sql::execute(
      conn,
      "UPDATE trade_journal_rows SET direction = ?2, entry_input = ?3, entry_price = ?4, "
      "exit_input = ?5, exit_price = ?6, exit_reason = ?7 WHERE id = ?1",
      {row_id, std::string_view(row.direction), std::string_view(cols.entry), row.entry_price,
       sql::text_or_null(cols.exit), exit_price_of(row), sql::text_or_null(row.exit_reason)});
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) return false;
  // The caller gives only the row id, so the journal to touch is looked up here. When no row
  // matched, the function has already returned false and no journal is touched.
  auto journal =
      sql::query_integer(conn, "SELECT journal_id FROM trade_journal_rows WHERE id = ?1", {row_id});
  if (!journal) return fail(std::move(journal.error()));
  if (auto touched = touch_trade_journal(conn, *journal); !touched) {
    return fail(std::move(touched.error()));
  }
  return true;
}

Result<int64_t> delete_trade_journal_rows(Connection& conn, std::span<const int64_t> row_ids) {
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<int64_t> {
    // A set, so a journal that loses many rows is touched once, after all the deletes.
    std::set<int64_t> journals;
    int64_t total = 0;
    for (const int64_t id : row_ids) {
      // Must come before the delete, which takes the journal id away with the row. An id whose
      // lookup fails adds no journal and does not stop the loop. With ids 7, 7, 9 and only row 7
      // stored, the deletes count 1, 0 and 0, and the total is 1.
      if (auto journal = sql::query_integer(
              conn, "SELECT journal_id FROM trade_journal_rows WHERE id = ?1", {id})) {
        journals.insert(*journal);
      }
      auto deleted = sql::execute(conn, "DELETE FROM trade_journal_rows WHERE id = ?1", {id});
      if (!deleted) return fail(std::move(deleted.error()));
      total += *deleted;
    }
    for (const int64_t journal : journals) {
      if (auto touched = touch_trade_journal(conn, journal); !touched) {
        return fail(std::move(touched.error()));
      }
    }
    return total;
  });
}

Result<std::vector<int64_t>> import_trade_journal_rows(Connection& conn, int64_t journal_id,
                                                       std::span<const JournalRow> rows,
                                                       bool replace) {
  // Refused before the transaction starts, so an empty import with `replace` cannot clear the
  // journal.
  if (rows.empty()) return fail("取り込める行がありません");
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<std::vector<int64_t>> {
    auto exists = trade_journal_exists(conn, journal_id);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return fail(journal_missing(journal_id));
    // The old rows have to go before the inserts, since the delete matches by journal and would
    // take the new rows too.
    if (replace) {
      auto deleted =
          sql::execute(conn, "DELETE FROM trade_journal_rows WHERE journal_id = ?1", {journal_id});
      if (!deleted) return fail(std::move(deleted.error()));
    }
    // Taken once for the whole batch. The touch below reads the clock again, so `updated_at` may
    // be later than the rows' `created_at`.
    const std::string now = now_iso();
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const JournalRow& row : rows) {
      auto id = insert_row(conn, journal_id, row, now);
      if (!id) return fail(std::move(id.error()));
      ids.push_back(*id);
    }
    if (auto touched = touch_trade_journal(conn, journal_id); !touched) {
      return fail(std::move(touched.error()));
    }
    return ids;
  });
}

// Trims first, so a name of blanks counts as empty and a line break at the end does no harm, while
// a tab between two letters is refused as a control character. White space inside the name is
// kept. The first failing check decides the message.
Result<std::string> normalize_trade_journal_name(std::string_view raw) {
  const std::string_view name = text::trim_white_space(raw);
  if (name.empty()) return fail("名前を入力してください");
  // Counts Unicode scalars, not bytes: 20 kanji of three UTF-8 bytes each are 60 bytes and still
  // pass.
  if (text::scalar_count(name) > kMaxJournalNameChars) {
    return fail("名前は" + std::to_string(kMaxJournalNameChars) + "文字以内で入力してください");
  }
  bool control = false;
  text::for_each_scalar(name, [&](char32_t c, std::string_view) {
    // The ranges are the C0 controls, then DEL together with the C1 controls.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) control = true;
  });
  if (control) return fail("名前に使えない文字が含まれています");
  return std::string(name);
}

}  // namespace kovalin::local_db
