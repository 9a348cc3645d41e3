#pragma once
// Imported-file ledger: one record per physical file (name, size, modification
// time in nanoseconds) with the outcome of its last attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::local_db {

inline constexpr std::string_view kImportResultError = "error";
inline constexpr std::string_view kImportResultImported = "imported";
inline constexpr std::string_view kImportResultNot1m = "not_1m";

struct ImportedFile {
  int64_t id = 0;
  std::string file_name;
  int64_t file_size = 0;
  int64_t file_mtime_ns = 0;
  std::optional<std::string> content_sha256;
  std::optional<int64_t> last_bar_ts;
  std::string result;
  int64_t bars_inserted = 0;
  int64_t bars_updated = 0;
  std::optional<std::string> batch_id;
  std::string error_message;
  /// 1 after any outcome other than "error"; each further "error" adds 1.
  int64_t attempt_count = 1;
  std::string trigger_kind;
  /// Database time of the last write, UTC "YYYY-MM-DD HH:MM:SS".
  std::string imported_at;

  friend bool operator==(const ImportedFile&, const ImportedFile&) = default;
};

/// The values of one attempt; id, count and time come from the database.
struct ImportOutcome {
  std::string file_name;
  int64_t file_size = 0;
  int64_t file_mtime_ns = 0;
  std::optional<std::string> content_sha256;
  std::optional<int64_t> last_bar_ts;
  std::string result;
  int64_t bars_inserted = 0;
  int64_t bars_updated = 0;
  std::optional<std::string> batch_id;
  std::string error_message;
  std::string trigger_kind;
};

/// Records the outcome and returns the record's attempt_count. An outcome
/// other than "error" equal to the stored one (trigger_kind aside) writes
/// nothing.
Result<int64_t> record_import_result(Connection& conn, const ImportOutcome& outcome);
Result<std::optional<ImportedFile>> find_imported_file(Connection& conn, std::string_view file_name,
                                                       int64_t file_size, int64_t file_mtime_ns);
/// The newest "imported" record of this content, under any name.
Result<std::optional<ImportedFile>> find_imported_by_sha(Connection& conn,
                                                         std::string_view content_sha256);
/// Newest first; a negative limit means no limit. A row that cannot be read is
/// left out.
Result<std::vector<ImportedFile>> list_imported_files(Connection& conn, int64_t limit);
/// Forgets every outcome except the "not_1m" verdicts; the number of
/// records forgotten.
Result<int64_t> delete_imported_files_data_dependent(Connection& conn);
/// The current row of a query selecting the ledger's columns in field order.
Result<ImportedFile> imported_file_from_row(const sql::Statement& stmt);

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::ImportedFile> {
  using T = kovalin::local_db::ImportedFile;
  static constexpr std::string_view name = "ImportedFile";
  static constexpr auto fields = json::fields(
      json::required("id", &T::id), json::required("file_name", &T::file_name),
      json::required("file_size", &T::file_size), json::required("file_mtime_ns", &T::file_mtime_ns),
      json::optional("content_sha256", &T::content_sha256),
      json::optional("last_bar_ts", &T::last_bar_ts), json::required("result", &T::result),
      json::required("bars_inserted", &T::bars_inserted),
      json::required("bars_updated", &T::bars_updated), json::optional("batch_id", &T::batch_id),
      json::required("error_message", &T::error_message),
      json::required("attempt_count", &T::attempt_count),
      json::required("trigger_kind", &T::trigger_kind),
      json::required("imported_at", &T::imported_at));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::ImportedFile>;

}  // namespace zu225_vavivavu::platform::json
