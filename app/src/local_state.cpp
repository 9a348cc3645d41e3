/*
 * Moves a run record between idle, running, finished and cancelled with separate atomic
 * operations. try_start() claims it by compare-and-swap, while the other methods store without
 * looking at the current status.
 */
#include "local_state.hpp"

namespace kovalin::local_state {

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
  // Cleared only after the claim succeeded, so a refused caller cannot wipe the counters of the
  // run in progress.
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
