/*
 * Takes the shared database lock and hands it over as an owned guard, or lets go and answers an
 * Internal error.
 */
#include "server/db_lock.hpp"

#include <string>

#include "local_state/db.hpp"

namespace kovalin::server {

std::expected<DbGuard, Response> lock_db(local_state::SharedDb& db) {
  auto guard = std::make_unique<local_state::DbLock>(db);
  if (guard->failed()) {
    guard.reset();
    return std::unexpected(error_answer(
        ErrorKind::Internal, "DB ロックエラー: " + std::string(local_state::kDbLockPoisoned)));
  }
  return guard;
}

}  // namespace kovalin::server
