/*
 * Wraps work in closures that wait in a RunBound, while the caller gets the shared PendingReply
 * back at once; the closure completes that reply when its turn comes.
 */
#include "server/heavy_runs.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "app_logging.hpp"

namespace kovalin::server {

using blocking_pool::run_bound::RunBound;

namespace {

RunBound& bound_or_process(RunBound* bound) {
  return bound != nullptr ? *bound : blocking_pool::run_bound::heavy_runs();
}

}  // namespace

Reply run_heavy(std::function<Response()> work, HeavyRun how, RunBound* bound) {
  auto reply = std::make_shared<PendingReply>();
  bound_or_process(bound).submit(
      [reply, work = std::move(work), read_only = how.read_only] {
        // Only a shortcut: if the reply is answered just after this check, complete() ignores the
        // late result.
        if (read_only && reply->done()) return;
        reply->complete(run_guarded(work));
      },
      how.bytes);
  return reply;
}

Reply run_heavy(std::function<Response()> work, std::chrono::milliseconds timeout,
                std::function<Response()> on_timeout, HeavyRun how, RunBound* bound) {
  auto reply = std::make_shared<PendingReply>();
  // Armed before the submit because the queued closure has to own the call that stops the timer.
  auto stop_timer = answer_on_timeout(reply, timeout, std::move(on_timeout));
  bound_or_process(bound).submit(
      [reply, stop_timer = std::move(stop_timer), work = std::move(work),
       read_only = how.read_only] {
        if (!read_only || !reply->done()) reply->complete(run_guarded(work));
        // Reached even when the work was skipped.
        stop_timer();
      },
      how.bytes);
  return reply;
}

void post_heavy(std::function<void()> work, uint64_t bytes) {
  blocking_pool::run_bound::heavy_runs().submit(
      [work = std::move(work)] {
        try {
          work();
        } catch (...) {
          // There is no reply here to carry a failure, so reporting is its only trace.
          app_logging::report_panic(std::current_exception());
        }
      },
      bytes);
}

}  // namespace kovalin::server
