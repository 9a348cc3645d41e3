// The ledger of files the automatic import has handled.

#include <string>

#include "local_db.hpp"
#include "local_db/imported_files.hpp"
#include "local_db/sql.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

namespace {

// Stores and looks up the outcome of each import attempt, keyed by file name, size and
// modification time. record_import_result first looks up the stored record, skips the write when
// nothing has changed, and otherwise inserts or updates the row and reads its attempt count back.
// The lookups and the list share one column list and one row reader, so the two have to change
// together. Errors from the database are passed up to the caller as failed results.
constexpr std::string_view kSelect =
    "SELECT id, file_name, file_size, file_mtime_ns, content_sha256, last_bar_ts, result, "
    "bars_inserted, bars_updated, batch_id, error_message, attempt_count, trigger_kind, "
    "imported_at FROM imported_files\n";

// The clause is pasted into the SQL text, so it has to be fixed text from the code, and values go
// in through params. At most one row is read. No match is a success holding an empty optional,
// which callers can tell apart from a failed query.
Result<std::optional<ImportedFile>> find_one(Connection& conn, std::string_view where,
                                             std::initializer_list<sql::Param> params) {
  auto stmt = sql::prepare(conn, std::string(kSelect) + std::string(where), params);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ImportedFile>();
  auto record = imported_file_from_row(*stmt);
  if (!record) return fail(std::move(record.error()));
  return std::optional<ImportedFile>(std::move(*record));
}

}  // namespace

// Reads by position, not by column name: the 14 fields here must stay in the order of kSelect. A
// column added to one has to be added at the same place in the other.
Result<ImportedFile> imported_file_from_row(const sql::Statement& stmt) {
  ImportedFile f;
  if (auto read = stmt.read(f.id, f.file_name, f.file_size, f.file_mtime_ns, f.content_sha256,
                            f.last_bar_ts, f.result, f.bars_inserted, f.bars_updated, f.batch_id,
                            f.error_message, f.attempt_count, f.trigger_kind, f.imported_at);
      !read) {
    return fail(std::move(read.error()));
  }
  return f;
}

Result<int64_t> record_import_result(Connection& conn, const ImportOutcome& o) {
  // Errors skip this comparison because each one has to reach the upsert, where the attempt count
  // is raised.
  if (o.result != kImportResultError) {
    auto stored = find_imported_file(conn, o.file_name, o.file_size, o.file_mtime_ns);
    if (!stored) return fail(std::move(stored.error()));
    // A file handled again with the same outcome keeps its record untouched,
    // so that repeated passes of the automatic import write nothing.
    if (const auto& s = *stored;
        s && s->result == o.result && s->content_sha256 == o.content_sha256 &&
        s->last_bar_ts == o.last_bar_ts && s->bars_inserted == o.bars_inserted &&
        s->bars_updated == o.bars_updated && s->batch_id == o.batch_id &&
        s->error_message == o.error_message) {
      return s->attempt_count;
    }
  }
  // A first attempt is inserted with count 1. On a key conflict, a new error adds 1 to the stored
  // count and any other outcome resets it to 1: error, error, imported, error gives 1, 2, 1, 2.
  // The conflict clause relies on the unique index uq_imported_files_key.
  auto written = sql::execute(
      conn,
      "INSERT INTO imported_files\n"
      "(file_name, file_size, file_mtime_ns, content_sha256, last_bar_ts, result, bars_inserted, "
      "bars_updated, batch_id, error_message, attempt_count, trigger_kind, imported_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11, datetime('now'))\n"
      "ON CONFLICT(file_name, file_size, file_mtime_ns) DO UPDATE SET\n"
      "content_sha256 = excluded.content_sha256, last_bar_ts = excluded.last_bar_ts, "
      "result = excluded.result, bars_inserted = excluded.bars_inserted, "
      "bars_updated = excluded.bars_updated, batch_id = excluded.batch_id, "
      "error_message = excluded.error_message, "
      "attempt_count = CASE WHEN excluded.result = 'error'\n"
      "THEN imported_files.attempt_count + 1 ELSE 1 END, "
      "trigger_kind = excluded.trigger_kind, imported_at = excluded.imported_at",
      {std::string_view(o.file_name), o.file_size, o.file_mtime_ns,
       sql::text_or_null(o.content_sha256),
       o.last_bar_ts ? sql::Param(*o.last_bar_ts) : sql::Param(nullptr), std::string_view(o.result),
       o.bars_inserted, o.bars_updated, sql::text_or_null(o.batch_id),
       std::string_view(o.error_message), std::string_view(o.trigger_kind)});
  if (!written) return fail(std::move(written.error()));
  // The count is read back because the database computes it, so the caller's values alone do not
  // give it.
  return sql::query_integer(conn,
                            "SELECT attempt_count FROM imported_files\n"
                            "WHERE file_name = ?1 AND file_size = ?2 AND file_mtime_ns = ?3",
                            {std::string_view(o.file_name), o.file_size, o.file_mtime_ns});
}

Result<std::optional<ImportedFile>> find_imported_file(Connection& conn, std::string_view file_name,
                                                       int64_t file_size, int64_t file_mtime_ns) {
  return find_one(conn, "WHERE file_name = ?1 AND file_size = ?2 AND file_mtime_ns = ?3",
                  {file_name, file_size, file_mtime_ns});
}

// Only the last outcome of a file is kept, so a record that was imported once and later
// overwritten by an error is not found here.
Result<std::optional<ImportedFile>> find_imported_by_sha(Connection& conn,
                                                         std::string_view content_sha256) {
  return find_one(conn,
                  "WHERE content_sha256 = ?1 AND result = 'imported'\n"
                  "ORDER BY imported_at DESC LIMIT 1",
                  {content_sha256});
}

Result<std::vector<ImportedFile>> list_imported_files(Connection& conn, int64_t limit) {
  // imported_at has a resolution of one second, so the id settles the order of rows written within
  // the same second.
  auto stmt = sql::prepare(
      conn, std::string(kSelect) + "ORDER BY imported_at DESC, id DESC LIMIT ?1", {limit});
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<ImportedFile> out;
  for (;;) {
    // A list cut short would pass for the whole ledger on the screen.
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    // A row that fails to convert is skipped and the loop goes on, whereas a failed step above
    // ends the whole listing.
    if (auto record = imported_file_from_row(*stmt)) out.push_back(std::move(*record));
  }
  return out;
}

// Error records go too, so a file that had failed 3 times starts again at attempt 1.
Result<int64_t> delete_imported_files_data_dependent(Connection& conn) {
  auto done =
      sql::execute(conn, "DELETE FROM imported_files WHERE result <> ?1", {kImportResultNot1m});
  if (!done) return fail(std::move(done.error()));
  return *done;
}

}  // namespace kovalin::local_db
