#pragma once
// The server runtime: worker threads that run short tasks and timers for
// the life of the process. Blocking work does not belong here; it goes to
// the blocking pool (post_blocking), and its continuation comes back here.

#include <chrono>
#include <functional>
#include <memory>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::server {

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;

  /// `threads` 0: one per core. Fails when a worker cannot be started.
  static zu225_vavivavu::platform::result::Result<std::shared_ptr<Runtime>> build(
      unsigned threads = 0);
  /// Stops the workers and waits for them; tasks not yet run are dropped.
  /// Not from a worker of this runtime.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on a worker soon. A task that throws is recorded as a panic
  /// and goes no further.
  void post(std::function<void()> task);
  /// Runs `task` on a worker once `at` has come (at once when it has).
  void post_at(Clock::time_point at, std::function<void()> task);

  struct Impl;

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovalin::server
