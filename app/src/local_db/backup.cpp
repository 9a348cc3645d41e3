// Whole-database copies: the consistent copy taken through the open
// connection, and putting a copy back into it.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "platform/regular_file.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

Result<void> vacuum_into(Connection& conn, const std::filesystem::path& target) {
  const std::string text = target.string();
  auto done = sql::execute(conn, "VACUUM INTO ?1", {std::string_view(text)});
  if (!done) return fail(done.error());
  return {};
}

Result<void> restore_from_file(Connection& conn, const std::filesystem::path& source) {
  sqlite3* from = nullptr;
  const std::string text = source.string();
  // Opened read-only the usual way, a FIFO would hold the restore waiting.
  std::error_code ec;
  const auto status = std::filesystem::status(source, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return fail(std::string(platform::regular_file::kNotRegular) + ": " + text);
  }
  const int opened = sqlite3_open_v2(text.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(from, &sqlite3_close);
  if (opened != SQLITE_OK) {
    return fail(from ? std::string(sqlite3_errmsg(from)) : std::string(sqlite3_errstr(opened)));
  }
  sqlite3* to = conn.state().db;
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return fail(std::string(sqlite3_errmsg(to)));
  // All pages in one step: nothing else uses the connection meanwhile.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return fail(std::string(sqlite3_errstr(stepped)));
  if (finished != SQLITE_OK) return fail(std::string(sqlite3_errmsg(to)));
  return {};
}

}  // namespace kovalin::local_db
