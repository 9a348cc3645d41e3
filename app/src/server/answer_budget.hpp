#pragma once
// The memory that answers hold while their clients read them. An answer is
// built whole before it is written, and a client that asks and never reads
// keeps it until the write time-out: a few dozen such clients of a large
// answer would hold gigabytes. The budget counts the bytes of every answer
// from the start of the work that builds a large one until the client has
// read it or gone; work for a large answer starts only while the count
// leaves room for it, and waits its turn otherwise.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "server/http.hpp"

namespace kovalin::server {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  /// Bytes of the answers that keep their place in the budget; given back
  /// when the last copy goes.
  class Share {
   public:
    Share(std::weak_ptr<AnswerBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    /// The answer is there: it holds `bytes` from now on.
    void settle(size_t bytes);

   private:
    std::weak_ptr<AnswerBudget> budget_;
    std::mutex mutex_;
    size_t bytes_;
  };

  /// `cap`: the bytes beyond which no further large answer is begun;
  /// `first_guess`: what one is taken to hold until one has been seen;
  /// `after_drain`: called when nothing is counted any more after a large
  /// answer was (the moment to give their memory back).
  AnswerBudget(size_t cap, size_t first_guess, std::function<void()> after_drain = {});

  /// The bytes counted now: answers being written, and the guesses for the
  /// large ones being built.
  size_t held() const;
  /// Large answers waiting for room.
  size_t waiting() const;

  /// A share of `bytes` for an answer that is already there; never waits.
  std::shared_ptr<Share> take(size_t bytes);
  /// Calls `start` with a share for a large answer once there is room:
  /// at once, or in turn when the shares before it are given back. There is
  /// room while nothing is counted (one answer larger than the cap is still
  /// served) or while the guess fits under the cap.
  void when_room(std::function<void(std::shared_ptr<Share>)> start);

 private:
  void give_back(size_t bytes);
  void grow(size_t from, size_t to);
  /// Takes the waiting starts that fit now; the lock is held.
  std::vector<std::function<void(std::shared_ptr<Share>)>> admit_locked(
      std::vector<std::shared_ptr<Share>>& shares);

  const size_t cap_;
  mutable std::mutex mutex_;
  size_t held_ = 0;
  /// The largest answer seen, and never less than the first guess.
  size_t guess_;
  std::deque<std::function<void(std::shared_ptr<Share>)>> waiting_;
  /// A large answer was counted since the count last came to nothing.
  bool held_large_ = false;
  const std::function<void()> after_drain_;
};

/// The process's budget: 512 MiB, a large answer taken at 32 MiB until one
/// has been seen; the allocator gives its free memory back once the large
/// answers are all written or dropped.
const std::shared_ptr<AnswerBudget>& answer_budget();

/// Runs `start` once `budget` has room for a large answer, and passes its
/// reply on; the answer keeps its share until it has been written or
/// dropped. A client that goes away while its request waits drops it before
/// it has begun.
Reply when_room(const std::shared_ptr<AnswerBudget>& budget, std::function<Reply()> start);

}  // namespace kovalin::server
