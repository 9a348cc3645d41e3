/*
 * Wraps an SQLite connection and its prepared statements so that callers get Result values instead
 * of return codes. Opening gives a Connection whose ConnectionState owns the handle and a
 * statement cache keyed by text. prepare() borrows an idle statement from that cache or compiles
 * one, binds the parameters and returns a Statement, whose destructor hands it back or finalises
 * it. Once step() has returned true, the column readers check the storage class before they
 * convert. execute() and query_integer() run this whole path, while execute_batch() goes straight
 * to the handle.
 */
#include "local_db/sql.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/regular_file.hpp"

namespace kovalin::local_db {

// The special members are defined here because unique_ptr needs the complete ConnectionState to
// delete it, and sql.hpp supplies that type.
Connection::Connection(std::unique_ptr<sql::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

}  // namespace kovalin::local_db

namespace kovalin::local_db::sql {

using zu225_vavivavu::platform::result::ErrorKind;
using zu225_vavivavu::platform::result::fail;

namespace {

// Past this many cached texts the idle statements are dropped, so that texts
// made from placeholder lists cannot grow the cache without bound.
constexpr size_t kCacheLimit = 64;

// Copies the message at once, since SQLite's buffer belongs to the handle and the next call on it
// may overwrite the text.
std::string message_of(sqlite3* db) {
  const char* m = sqlite3_errmsg(db);
  return m != nullptr ? std::string(m) : std::string("SQLite のエラー");
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// Statements made outside the cache are not in this loop; their Statement objects finalise them.
ConnectionState::~ConnectionState() {
  for (auto& [text, entry] : cache) sqlite3_finalize(entry.stmt);
  // Closing rolls back a transaction still open; close_v2 never leaves the
  // handle open over a statement someone forgot to finish.
  if (db != nullptr) sqlite3_close_v2(db);
}

namespace {

Result<Connection> open_with(const std::filesystem::path& path, int flags) {
  const std::string name = path.string();
  // c_str() would end at an embedded NUL, so SQLite would open a shorter, different path than the
  // one asked for.
  if (name.find('\0') != std::string::npos) {
    return fail(ErrorKind::Internal,
                "データベースのパスに NUL 文字が含まれています: " + path.string());
  }
  // The library opens a read-only database the usual way, which waits for a
  // writer when the name leads to a FIFO; and nothing but a regular file
  // holds a database.
  std::error_code ec;
  // status() follows symbolic links, so a link is judged by its target. A missing path passes this
  // test and is left for SQLite to create or refuse, depending on the flags.
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return fail(ErrorKind::Internal,
                std::string(platform::regular_file::kNotRegular) + ": " + path.string());
  }
  sqlite3* db = nullptr;
  // Without the mutex, SQLite does not serialise calls on this handle, so two threads must not use
  // the connection at the same time.
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // so the message is copied first. Closing a null handle does nothing.
    std::string message = db != nullptr ? message_of(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(ErrorKind::Internal, std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // From here ConnectionState owns the handle and its destructor closes it.
  auto state = std::make_unique<ConnectionState>();
  state->db = db;
  return Connection(std::move(state));
}

}  // namespace

Result<Connection> open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY);
}

// Clearing the source's stmt_ makes its destructor return at once. Otherwise it would reset the
// statement and mark it idle while the new owner is still using it.
Statement::Statement(Statement&& other) noexcept
    : state_(other.state_), stmt_(other.stmt_), cached_(other.cached_) {
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Resetting ends a run that was left halfway and lets go of its locks. Clearing the bindings
  // keeps old values from reaching the next user, and only then is the entry marked idle.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->in_use = false;
}

// Any code other than a row or the end is a failure. Once this has returned false, another call
// would start the statement again from the beginning.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(ErrorKind::Internal, message_of(state_->db));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

// Takes the storage class from the caller, who read it before any conversion could change it. When
// SQLite gives no column name, the column number stands in.
std::string Statement::column_error(int column, int type, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  std::string out = "列 ";
  out += name != nullptr ? name : std::to_string(column);
  if (type == SQLITE_NULL) {
    out += " が NULL です（";
    out += wanted;
    out += " を期待）";
  } else {
    out += " の型が違います（";
    out += storage_class_name(type);
    out += " を ";
    out += wanted;
    out += " として読めません）";
  }
  return out;
}

Result<std::string> Statement::text(int column) const {
  // The class is read first because SQLite would turn a number into text on request and hide the
  // mismatch.
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return fail(ErrorKind::Internal, column_error(column, type, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is read after the text pointer, so it measures the UTF-8 form; passing it
  // explicitly keeps NUL characters inside the text.
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // Without this test SQLite would convert silently: the text 'abc' would read as 0.
  if (type != SQLITE_INTEGER)
    return fail(ErrorKind::Internal, column_error(column, type, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  // Whole numbers may be stored as integers, so they are accepted; beyond 2^53 the conversion can
  // round.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return fail(ErrorKind::Internal, column_error(column, type, "REAL"));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// On failure this overload and those below leave the output field as it was.
Result<void> Statement::read_column(int column, std::string& out) const {
  auto v = text(column);
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<void> Statement::read_column(int column, int64_t& out) const {
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  out = *v;
  return {};
}

Result<void> Statement::read_column(int column, double& out) const {
  auto v = real(column);
  if (!v) return fail(std::move(v.error()));
  out = *v;
  return {};
}

Result<void> Statement::read_column(int column, bool& out) const {
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  out = *v != 0;
  return {};
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL is tested first because text() treats it as an error. Another wrong storage class still
  // fails.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto v = text(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<int64_t>> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = integer(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

Result<std::optional<double>> Statement::optional_real(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<double>();
  auto v = real(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<double>(*v);
}

// A cached entry is reused only when idle. If its text is already in use, cached stays null and
// the new statement belongs to the Statement alone, so nested queries with the same text do not
// disturb each other.
Result<Statement> prepare(Connection& conn, std::string_view sql, std::span<const Param> params) {
  ConnectionState& state = conn.state();
  sqlite3_stmt* stmt = nullptr;
  ConnectionState::Cached* cached = nullptr;

  auto found = state.cache.find(std::string(sql));
  if (found != state.cache.end() && !found->second.in_use) {
    cached = &found->second;
    stmt = cached->stmt;
  } else {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(state.db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(ErrorKind::Internal, message_of(state.db));
    }
    // SQLite reports success without a statement for empty text or text holding only comments.
    if (stmt == nullptr) return fail(ErrorKind::Internal, "SQL 文がありません");
    // Only blanks and semicolons may follow the first statement: "SELECT 1; " passes, while
    // "SELECT 1; SELECT 2" is refused instead of losing its second half.
    if (tail != nullptr && tail != sql.data() + sql.size() &&
        std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail))
                .find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      sqlite3_finalize(stmt);
      return fail(ErrorKind::Internal, "複数の SQL 文は一度に準備できません");
    }
    if (found == state.cache.end()) {
      // Entries in use are kept because live Statements point to them, so the cache may stay above
      // the limit for a while.
      if (state.cache.size() >= kCacheLimit) {
        for (auto it = state.cache.begin(); it != state.cache.end();) {
          if (it->second.in_use) {
            ++it;
          } else {
            sqlite3_finalize(it->second.stmt);
            it = state.cache.erase(it);
          }
        }
      }
      // The pointer stays valid when the map grows, since unordered_map does not move its
      // elements; only erasing this entry would invalidate it.
      cached = &state.cache.emplace(std::string(sql), ConnectionState::Cached{stmt, false})
                    .first->second;
    }
  }
  if (cached != nullptr) cached->in_use = true;
  // Built before the checks below, so that each early return passes through the destructor and
  // gives the statement back.
  Statement out(&state, stmt, cached);

  // SQLite reports the highest parameter index, so a text using ?1 twice expects one value.
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(expected) != params.size()) {
    return fail(ErrorKind::Internal, "SQL のパラメーター数が違います（文は " +
                                         std::to_string(expected) + " 個、渡されたのは " +
                                         std::to_string(params.size()) + " 個）");
  }
  if (auto bound = out.bind(params); !bound) return fail(std::move(bound.error()));
  return out;
}

Result<void> Statement::bind(std::span<const Param> params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* s = std::get_if<std::string_view>(&params[i])) {
      // A default-made view has no data pointer, which SQLite would bind as
      // NULL; a text is always bound as a text, the empty one included.
      rc = sqlite3_bind_text64(stmt_, index, s->data() != nullptr ? s->data() : "", s->size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* d = std::get_if<double>(&params[i])) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) return fail(ErrorKind::Internal, message_of(state_->db));
  }
  return {};
}

Result<void> Statement::run_with(std::span<const Param> params) {
  const int taken = sqlite3_bind_parameter_count(stmt_);
  if (params.size() > static_cast<size_t>(taken)) {
    return fail(ErrorKind::Internal, "SQL のパラメーター数が違います（文は " +
                                         std::to_string(taken) + " 個、渡されたのは " +
                                         std::to_string(params.size()) + " 個）");
  }
  // SQLite refuses new bindings on a statement that is halfway through a run, so the reset comes
  // first. It keeps the old bindings, and its return code would only repeat the previous run's
  // failure.
  sqlite3_reset(stmt_);
  if (auto bound = bind(params); !bound) return bound;
  return run();
}

Result<int64_t> execute(Connection& conn, std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare(conn, sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return fail(std::move(done.error()));
  // The count belongs to the last INSERT, UPDATE or DELETE, so after a statement of another kind
  // it is still the earlier one's.
  return changes(conn);
}

Result<void> execute_batch(Connection& conn, std::string_view sql) {
  // sqlite3_exec needs text ending in NUL, which a string_view does not promise. It stops at the
  // first failing statement, and the earlier ones stay in effect unless a transaction surrounds
  // them.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.state().db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string out = message != nullptr ? std::string(message) : message_of(conn.state().db);
  sqlite3_free(message);
  return fail(ErrorKind::Internal, std::move(out));
}

Result<int64_t> query_integer(Connection& conn, std::string_view sql,
                              std::initializer_list<Param> params) {
  auto stmt = prepare(conn, sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(ErrorKind::Internal, "クエリが行を返しませんでした");
  // Later rows are left unread. An aggregate such as MAX over an empty table does return a row,
  // but it holds NULL, so it fails here and not in the test above.
  return stmt->integer(0);
}

int64_t changes(Connection& conn) { return sqlite3_changes64(conn.state().db); }

int64_t last_insert_rowid(Connection& conn) { return sqlite3_last_insert_rowid(conn.state().db); }

bool in_transaction(Connection& conn) { return sqlite3_get_autocommit(conn.state().db) == 0; }

void rollback_if_open(Connection& conn) {
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail, so
  // the state is asked first.
  if (in_transaction(conn)) (void)execute_batch(conn, "ROLLBACK");
}

}  // namespace kovalin::local_db::sql
