#pragma once
// One bound for the heavy runs of the process (backtests, statistics,
// replays, imports, optimisations): a burst of them waits its turn instead
// of running all at once, so that the memory of a burst is that of the few
// runs the machine can carry, not of every request sent.
//
// The bound only decides when a run starts; where it runs is the caller's
// Post, so that a test hands the runs to a manual executor and starts them
// in the order it chooses.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "blocking_pool.hpp"

namespace kovalin::blocking_pool::run_bound {

/// How much may run at once.
struct Limits {
  /// Runs at once; at least one.
  unsigned runs = 1;
  /// The memory the runs in flight may need together, as told in advance.
  /// A run that needs more than this alone still runs, alone.
  uint64_t bytes = 0;
};

/// The limits for a machine of `cores` cores and `memory_bytes` of memory:
/// half the cores (the server's own threads keep the rest), at least two,
/// and a quarter of the memory.
Limits limits_for(unsigned cores, uint64_t memory_bytes);
/// limits_for() of this machine.
Limits machine_limits();

/// What is in flight and what waits.
struct Counts {
  unsigned running = 0;
  size_t waiting = 0;
  uint64_t bytes = 0;
};

class RunBound {
 public:
  /// A burst is the time from the moment a second run is in flight at once
  /// until the bound is idle again: nothing in flight, nothing waiting.
  /// `after_burst` is called, on the thread of the run that ended, each time
  /// a burst ends: the moment to give a burst's memory back. `in_burst` is
  /// called with true as a burst begins, before its second run is handed
  /// over, and with false as it ends, before `after_burst`; it is called
  /// under the bound's lock, so that the calls come in the order of the
  /// bursts they tell of, and must be quick and leave the bound alone.
  RunBound(Limits limits, Post post, std::function<void()> after_burst = {},
           std::function<void(bool)> in_burst = {});
  RunBound(const RunBound&) = delete;
  RunBound& operator=(const RunBound&) = delete;

  /// Hands `run` to the Post once its turn has come: runs start in the
  /// order they were submitted, while fewer than `runs` are in flight and
  /// the memory told (`bytes`, 0 when not known) fits beside theirs. A run
  /// that throws frees its place all the same; the exception goes on to the
  /// Post's thread.
  void submit(std::function<void()> run, uint64_t bytes = 0);

  Counts counts() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Waiting {
    std::function<void()> run;
    uint64_t bytes = 0;
  };

  /// Takes the runs whose turn has come off the queue, under the lock.
  std::deque<Waiting> admit_locked();
  void start(std::deque<Waiting> admitted);
  void finished(uint64_t bytes);

  const Limits limits_;
  const Post post_;
  const std::function<void()> after_burst_;
  const std::function<void(bool)> in_burst_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;
  unsigned running_ = 0;
  uint64_t bytes_ = 0;
  bool bursting_ = false;
};

/// The process's bound, over the blocking pool, sized by machine_limits().
/// During a burst the allocator maps large blocks apart
/// (platform::memory::map_large_blocks_apart); after it, the allocator's
/// free memory is handed back to the system.
RunBound& heavy_runs();

}  // namespace kovalin::blocking_pool::run_bound
