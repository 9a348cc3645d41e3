/*
 * Compares the number of live exceptions at entry and exit, marking failure before the mutex is
 * released.
 */
#include "local_state/db.hpp"

#include <exception>

namespace kovalin::local_state {

DbLock::DbLock(SharedDb& db)
    : db_(db), lock_(db.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

DbLock::~DbLock() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) db_.failed.store(true);
}

}  // namespace kovalin::local_state
