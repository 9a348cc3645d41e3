#pragma once
// The small SQLite layer under every operation of local_db. SQLite itself stays
// behind this header: nothing outside local_db includes sqlite3.h.
//
// Every value reaches SQL as a bound parameter; statement texts are fixed or
// put together from fixed pieces by the callers. Failures come back as error
// values carrying SQLite's message.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "local_db.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kovalin::local_db::sql {

/// One bound value. An integer argument must be int64_t (or convertible
/// without narrowing); texts are bound as copies, so the view may be temporary.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

/// A text, or SQL NULL when absent.
inline Param text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return std::string_view(*s);
}

/// What an open connection owns: the handle and its statement cache.
struct ConnectionState {
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db = nullptr;
  /// Keyed by the statement text. A statement in use is never handed out
  /// twice; a second user of the same text gets one of its own.
  std::unordered_map<std::string, Cached> cache;

  ~ConnectionState();
};

/// Opens `path` read-write, creating it when missing, with URI file names,
/// without SQLite's per-connection mutex, with extended result codes and a
/// busy time-out of 5,000 ms. Issues no pragma.
Result<Connection> open(const std::filesystem::path& path);
/// Opens an existing `path` read-only, never creating it; otherwise as open().
/// A file that is not a database opens and fails at its first statement.
Result<Connection> open_read_only(const std::filesystem::path& path);

/// A prepared statement with its parameters bound, borrowed from the
/// connection's cache. Must not outlive the connection. Destroying it resets
/// the statement and hands it back.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  /// True when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  /// Steps to the end, ignoring rows.
  Result<void> run();
  /// Starts the statement over with `params` bound to ?1, ?2, … (the
  /// parameters after them keep their values) and runs it to the end: one
  /// statement written many times over without preparing or binding it
  /// anew. Fails when more values are given than the statement takes.
  Result<void> run_with(std::span<const Param> params);
  Result<void> run_with(std::initializer_list<Param> params) {
    return run_with(std::span<const Param>(params.begin(), params.size()));
  }

  /// Typed column reads of the current row: each fails on NULL and on any
  /// other storage class, except that real() also takes an integer.
  Result<std::string> text(int column) const;
  Result<int64_t> integer(int column) const;
  Result<double> real(int column) const;
  /// As above, with NULL read as nothing.
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::optional<int64_t>> optional_integer(int column) const;
  Result<std::optional<double>> optional_real(int column) const;

  /// Reads the current row into `fields`: column 0 into the first, column 1
  /// into the next and so on, each as its type asks: std::string (a text),
  /// int64_t (an integer), double (a real or an integer), bool (an integer,
  /// true unless 0), or std::optional of one of them with NULL read as
  /// nothing. Stops at the first column that does not read, with that
  /// column's failure, which names it; the fields before it are written.
  template <class... T>
  Result<void> read(T&... fields) const {
    Result<void> out;
    int column = 0;
    (void)((out = read_column(column++, fields)) && ...);
    return out;
  }

  /// step(), then read() of the row when one came: true with the row read,
  /// false when the statement is done. A failed read fails, as a failed step.
  template <class... T>
  Result<bool> next(T&... fields) {
    auto row = step();
    if (!row || !*row) return row;
    if (auto got = read(fields...); !got) {
      return Result<bool>(std::unexpect, std::move(got.error()));
    }
    return true;
  }

  /// One column into one field, as read() does it.
  Result<void> read_column(int column, std::string& out) const;
  Result<void> read_column(int column, int64_t& out) const;
  Result<void> read_column(int column, double& out) const;
  Result<void> read_column(int column, bool& out) const;
  template <class T>
  Result<void> read_column(int column, std::optional<T>& out) const {
    if (is_null(column)) {
      out.reset();
      return {};
    }
    T value{};
    if (auto got = read_column(column, value); !got) return got;
    out = std::move(value);
    return {};
  }

 private:
  friend Result<Statement> prepare(Connection&, std::string_view, std::span<const Param>);
  Statement(ConnectionState* state, sqlite3_stmt* stmt, ConnectionState::Cached* cached)
      : state_(state), stmt_(stmt), cached_(cached) {}
  std::string column_error(int column, int type, std::string_view wanted) const;
  Result<void> bind(std::span<const Param> params);
  bool is_null(int column) const;

  ConnectionState* state_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  /// Null for a statement prepared outside the cache (finalised at the end).
  ConnectionState::Cached* cached_ = nullptr;
};

/// Prepares `sql` (one statement) and binds `params` to ?1, ?2, … in order.
/// Fails when their number differs from the statement's parameter count.
Result<Statement> prepare(Connection& conn, std::string_view sql, std::span<const Param> params);
inline Result<Statement> prepare(Connection& conn, std::string_view sql,
                                 std::initializer_list<Param> params = {}) {
  return prepare(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

/// Prepares `sql`, steps once and reads the row into `fields` (as
/// Statement::read): true with the row read, false when the query returned
/// no row.
template <class... T>
Result<bool> query_row(Connection& conn, std::string_view sql, std::initializer_list<Param> params,
                       T&... fields) {
  auto stmt = prepare(conn, sql, params);
  if (!stmt) return Result<bool>(std::unexpect, std::move(stmt.error()));
  return stmt->next(fields...);
}

/// Runs one statement to its end and returns changes().
Result<int64_t> execute(Connection& conn, std::string_view sql, std::span<const Param> params);
inline Result<int64_t> execute(Connection& conn, std::string_view sql,
                               std::initializer_list<Param> params = {}) {
  return execute(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

/// Runs several statements separated by semicolons, none with parameters.
Result<void> execute_batch(Connection& conn, std::string_view sql);

/// The integer in the first column of the first row; an error when there is
/// no row or the value is not an integer.
Result<int64_t> query_integer(Connection& conn, std::string_view sql,
                              std::initializer_list<Param> params = {});

/// Rows changed by the last INSERT, UPDATE or DELETE of the connection.
int64_t changes(Connection& conn);
int64_t last_insert_rowid(Connection& conn);
/// True while the connection is inside an explicit transaction.
bool in_transaction(Connection& conn);
/// Issues "ROLLBACK" when the connection is inside a transaction (its own
/// failure is of no further use and is dropped).
void rollback_if_open(Connection& conn);

enum class Begin { Deferred, Immediate };

/// Runs `body` (returning a Result) between "BEGIN DEFERRED" (or "BEGIN
/// IMMEDIATE") and "COMMIT". When the body or the commit fails, the
/// transaction is rolled back if the connection is still inside one, and the
/// first error is returned. Inside a transaction of the caller's the body
/// runs in a savepoint instead: its changes go or stay with the caller's
/// transaction, and a failure undoes only the body's own.
template <class F>
std::invoke_result_t<F&> transaction(Connection& conn, Begin begin, F&& body) {
  using R = std::invoke_result_t<F&>;
  if (in_transaction(conn)) {
    if (auto started = execute_batch(conn, "SAVEPOINT nested_transaction"); !started) {
      return R(std::unexpect, started.error());
    }
    R out = body();
    if (out) {
      auto released = execute_batch(conn, "RELEASE nested_transaction");
      if (released) return out;
      return R(std::unexpect, released.error());
    }
    (void)execute_batch(conn, "ROLLBACK TO nested_transaction; RELEASE nested_transaction");
    return out;
  }
  if (auto started = execute_batch(conn, begin == Begin::Deferred ? "BEGIN DEFERRED"
                                                                  : "BEGIN IMMEDIATE");
      !started) {
    return R(std::unexpect, started.error());
  }
  R out = body();
  if (out) {
    auto committed = execute_batch(conn, "COMMIT");
    if (committed) return out;
    rollback_if_open(conn);
    return R(std::unexpect, committed.error());
  }
  rollback_if_open(conn);
  return out;
}

}  // namespace kovalin::local_db::sql
