#include "server/answer_budget.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "app_logging.hpp"
#include "platform/memory.hpp"

namespace kovalin::server {

AnswerBudget::Share::~Share() {
  if (auto budget = budget_.lock()) budget->give_back(bytes_);
}

void AnswerBudget::Share::settle(size_t bytes) {
  size_t from = 0;
  {
    std::lock_guard lock(mutex_);
    from = std::exchange(bytes_, bytes);
  }
  if (auto budget = budget_.lock()) budget->grow(from, bytes);
}

AnswerBudget::AnswerBudget(size_t cap, size_t first_guess, std::function<void()> after_drain)
    : cap_(cap), guess_(first_guess), after_drain_(std::move(after_drain)) {}

size_t AnswerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

size_t AnswerBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::shared_ptr<AnswerBudget::Share> AnswerBudget::take(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  return std::make_shared<Share>(weak_from_this(), bytes);
}

std::vector<std::function<void(std::shared_ptr<AnswerBudget::Share>)>> AnswerBudget::admit_locked(
    std::vector<std::shared_ptr<Share>>& shares) {
  std::vector<std::function<void(std::shared_ptr<Share>)>> starts;
  while (!waiting_.empty() && (held_ == 0 || held_ + guess_ <= cap_)) {
    held_ += guess_;
    held_large_ = true;
    starts.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    shares.push_back(std::make_shared<Share>(weak_from_this(), guess_));
  }
  return starts;
}

void AnswerBudget::when_room(std::function<void(std::shared_ptr<Share>)> start) {
  std::vector<std::shared_ptr<Share>> shares;
  std::vector<std::function<void(std::shared_ptr<Share>)>> starts;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(start));
    starts = admit_locked(shares);
  }
  for (size_t i = 0; i < starts.size(); ++i) starts[i](std::move(shares[i]));
}

void AnswerBudget::give_back(size_t bytes) {
  std::vector<std::shared_ptr<Share>> shares;
  std::vector<std::function<void(std::shared_ptr<Share>)>> starts;
  bool drained = false;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    starts = admit_locked(shares);
    if (held_ == 0 && held_large_) {
      held_large_ = false;
      drained = true;
    }
  }
  // Outside the lock: a start may give its share back at once (its client
  // has gone), which comes here again.
  for (size_t i = 0; i < starts.size(); ++i) starts[i](std::move(shares[i]));
  // The allocator keeps a few hundred megabytes it was given back for the
  // next answer; once no large answer is left, that is only held.
  if (drained && after_drain_) after_drain_();
}

void AnswerBudget::grow(size_t from, size_t to) {
  if (to < from) {
    give_back(from - to);
    return;
  }
  std::lock_guard lock(mutex_);
  held_ += to - from;
  guess_ = std::max(guess_, to);
}

const std::shared_ptr<AnswerBudget>& answer_budget() {
  static const std::shared_ptr<AnswerBudget> budget =
      std::make_shared<AnswerBudget>(size_t{512} << 20, size_t{32} << 20,
                                     [] { platform::memory::give_back_free_memory(); });
  return budget;
}

Reply when_room(const std::shared_ptr<AnswerBudget>& budget, std::function<Reply()> start) {
  auto outer = std::make_shared<PendingReply>();
  std::weak_ptr<PendingReply> weak = outer;
  budget->when_room([weak, start = std::move(start)](std::shared_ptr<AnswerBudget::Share> share) {
    auto reply = weak.lock();
    // The client has gone while the request waited: nothing is begun, and
    // the share goes back with this call.
    if (!reply || reply->done()) return;
    auto pass = [reply, share](Response r) {
      share->settle(r.body.size());
      r.keep = share;
      reply->complete(std::move(r));
    };
    Reply inner = [&]() -> Reply {
      try {
        return start();
      } catch (...) {
        app_logging::report_panic(std::current_exception());
      }
      return text_response(500, "Internal Server Error");
    }();
    if (inner.now) {
      pass(std::move(*inner.now));
      return;
    }
    // The client's going away reaches the work's own reply, which releases
    // what it holds.
    std::shared_ptr<PendingReply> later = inner.later;
    reply->hold(std::shared_ptr<void>(nullptr, [later](void*) { later->abandon(); }));
    later->on_ready(std::move(pass));
  });
  return outer;
}

}  // namespace kovalin::server
