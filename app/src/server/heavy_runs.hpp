#pragma once
// Handler work that is a heavy run (a backtest, statistics, a replay, an
// import, an optimisation): it waits its turn in the process's run bound
// before it takes a thread of the blocking pool. A time-out counts from the
// hand-over, so the wait for a turn is part of it.

#include <chrono>
#include <cstdint>
#include <functional>

#include "blocking_pool/run_bound.hpp"
#include "server/http.hpp"

namespace kovalin::server {

/// What the bound is told of a run.
struct HeavyRun {
  /// The memory the run needs, when it can be told in advance; 0 otherwise.
  uint64_t bytes = 0;
  /// The run only reads: when its reply has already been answered (its
  /// time-out came or its client went) before its turn, it is not run at
  /// all. A run that changes data always runs once handed over.
  bool read_only = false;
};

/// run_blocking() through `bound` (the process's heavy_runs() by default).
Reply run_heavy(std::function<Response()> work, HeavyRun how = {},
                blocking_pool::run_bound::RunBound* bound = nullptr);
/// The same with run_blocking()'s time-out, counted from this call.
Reply run_heavy(std::function<Response()> work, std::chrono::milliseconds timeout,
                std::function<Response()> on_timeout, HeavyRun how = {},
                blocking_pool::run_bound::RunBound* bound = nullptr);
/// post_blocking() through the process's bound, for a run that answers
/// itself.
void post_heavy(std::function<void()> work, uint64_t bytes = 0);

}  // namespace kovalin::server
