#include "local_state.hpp"

#include <exception>

namespace kovalin::local_state {

DbLock::DbLock(SharedDb& db)
    : db_(db), lock_(db.mutex), exceptions_at_entry_(std::uncaught_exceptions()) {}

DbLock::~DbLock() {
  if (std::uncaught_exceptions() > exceptions_at_entry_) db_.failed.store(true);
}

void OptimizeProgress::start(uint64_t evaluations) {
  total.store(evaluations);
  completed.store(0);
  cancel_requested.store(false);
  status.store(kRunning);
}

bool OptimizeProgress::try_start() {
  uint64_t seen = status.load();
  do {
    if (seen == kRunning) return false;
  } while (!status.compare_exchange_weak(seen, kRunning));
  completed.store(0);
  total.store(0);
  cancel_requested.store(false);
  return true;
}

void OptimizeProgress::finish() {
  status.store(kFinished);
}

void OptimizeProgress::finish_cancelled() {
  status.store(kCancelled);
}

void OptimizeProgress::request_cancel() {
  cancel_requested.store(true);
}

bool OptimizeProgress::is_cancel_requested() const {
  return cancel_requested.load();
}

void OptimizeProgress::reset() {
  status.store(kIdle);
  completed.store(0);
  total.store(0);
  cancel_requested.store(false);
}

}  // namespace kovalin::local_state
