/*
 * Admits queued runs in order while a run count and a memory sum allow it. A submitted run joins
 * the queue, and whatever may start is taken off under the mutex but posted after its release.
 * When a run ends, a guard gives its place back and the same admission step looks at the queue
 * again.
 */
#include "blocking_pool/run_bound.hpp"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/memory.hpp"

namespace kovalin::blocking_pool::run_bound {

Limits limits_for(unsigned cores, uint64_t memory_bytes) {
  Limits limits;
  // One to five cores give 2 runs, twelve give 6.
  limits.runs = std::max(2u, cores / 2);
  limits.bytes = memory_bytes / 4;
  return limits;
}

Limits machine_limits() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf() returns -1 for a value it cannot tell; 4 GiB then stands in, which makes the byte
  // limit 1 GiB.
  const uint64_t memory = pages > 0 && page > 0
                              ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                              : uint64_t{4} << 30;
  return limits_for(cores, memory);
}

RunBound::RunBound(Limits limits, Post post, std::function<void()> after_burst,
                   std::function<void(bool)> in_burst)
    : limits_{std::max(1u, limits.runs), limits.bytes},
      post_(std::move(post)),
      after_burst_(std::move(after_burst)),
      in_burst_(std::move(in_burst)) {}

void RunBound::submit(std::function<void()> run, uint64_t bytes) {
  std::deque<Waiting> admitted;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{std::move(run), bytes});
    admitted = admit_locked();
  }
  // Outside the lock, because a Post that runs its task at once gets to finished(), which takes
  // the same mutex.
  start(std::move(admitted));
}

Counts RunBound::counts() const {
  std::lock_guard lock(mutex_);
  return Counts{running_, waiting_.size(), bytes_};
}

std::deque<RunBound::Waiting> RunBound::admit_locked() {
  std::deque<Waiting> admitted;
  // Strictly in order: a large run at the head is not passed by small ones,
  // or a stream of them could keep it waiting for good.
  while (!waiting_.empty() && running_ < limits_.runs) {
    const uint64_t need = waiting_.front().bytes;
    // The inner min keeps the subtraction from wrapping when an oversized run, admitted alone, has
    // pushed bytes_ past the limit. With a limit of 100 and 70 in flight, 30 is admitted and 31
    // waits.
    if (running_ > 0 && need > limits_.bytes - std::min(bytes_, limits_.bytes)) break;
    ++running_;
    bytes_ += need;
    if (running_ > 1 && !bursting_) {
      bursting_ = true;
      if (in_burst_) in_burst_(true);
    }
    admitted.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return admitted;
}

void RunBound::start(std::deque<Waiting> admitted) {
  for (Waiting& w : admitted) {
    post_([this, run = std::move(w.run), bytes = w.bytes] {
      struct Release {
        RunBound* bound;
        uint64_t bytes;
        ~Release() { bound->finished(bytes); }
      } release{this, bytes};
      run();
    });
  }
}

void RunBound::finished(uint64_t bytes) {
  std::deque<Waiting> admitted;
  bool burst_over = false;
  {
    std::lock_guard lock(mutex_);
    --running_;
    bytes_ -= std::min(bytes_, bytes);
    admitted = admit_locked();
    // Tested after admission, so a waiting run that was just let in keeps the burst going.
    if (running_ == 0 && waiting_.empty() && bursting_) {
      burst_over = true;
      bursting_ = false;
      if (in_burst_) in_burst_(false);
    }
  }
  start(std::move(admitted));
  if (burst_over && after_burst_) after_burst_();
}

RunBound& heavy_runs() {
  // Lives as long as the process, like the pool its runs go to.
  static RunBound* bound = new RunBound(
      machine_limits(), post_blocking, [] { platform::memory::give_back_free_memory(); },
      [](bool bursting) { platform::memory::map_large_blocks_apart(bursting); });
  return *bound;
}

}  // namespace kovalin::blocking_pool::run_bound
