#pragma once
// The shared state's database: the one connection to local.db behind its
// mutex, and the scoped lock through which every user reaches it.

#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>

#include "local_db.hpp"

namespace kovalin::local_state {

/// The text a database lock marked failed reports.
inline constexpr std::string_view kDbLockPoisoned = "poisoned lock: another task failed inside";

/// The single connection to local.db with its mutex. `failed` is set, for
/// good, when a holder's scope is left by an exception: the connection may
/// then be in the middle of work nobody finished.
struct SharedDb {
  explicit SharedDb(local_db::Connection connection) : conn(std::move(connection)) {}
  SharedDb(const SharedDb&) = delete;
  SharedDb& operator=(const SharedDb&) = delete;

  std::mutex mutex;
  /// Touch only while holding `mutex` (through DbLock).
  local_db::Connection conn;
  std::atomic<bool> failed{false};
};

/// Holds the database mutex for its scope. Leaving that scope by an
/// exception marks the database failed.
class DbLock {
 public:
  explicit DbLock(SharedDb& db);
  ~DbLock();
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

  /// Whether an earlier holder left the database failed.
  bool failed() const { return db_.failed.load(); }
  local_db::Connection& conn() { return db_.conn; }

 private:
  SharedDb& db_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

}  // namespace kovalin::local_state
