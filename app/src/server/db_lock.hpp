#pragma once
// The database lock every handler takes, answered as a reply when it cannot
// be had.

#include <expected>
#include <memory>

#include "local_state.hpp"
#include "local_state/db.hpp"
#include "server/http.hpp"

namespace kovalin::server {

/// The database connection, held for the guard's life.
using DbGuard = std::unique_ptr<local_state::DbLock>;

/// Locks the shared connection, waiting for another holder; 500
/// "DB ロックエラー: poisoned lock: another task failed inside" once a holder
/// failed inside (for good).
std::expected<DbGuard, Response> lock_db(local_state::SharedDb& db);

}  // namespace kovalin::server
