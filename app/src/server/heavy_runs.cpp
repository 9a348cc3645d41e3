#include "server/heavy_runs.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_logging.hpp"
#include "blocking_pool_asio.hpp"

namespace kovalin::server {

namespace asio = boost::asio;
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
        if (read_only && reply->done()) return;
        reply->complete(run_guarded(work));
      },
      how.bytes);
  return reply;
}

Reply run_heavy(std::function<Response()> work, std::chrono::milliseconds timeout,
                std::function<Response()> on_timeout, HeavyRun how, RunBound* bound) {
  auto reply = std::make_shared<PendingReply>();
  // The timer is only touched on its strand: its wait and the cancel after
  // the work may otherwise meet on two pool threads.
  auto strand = asio::make_strand(blocking_pool::pool());
  auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
  timer->async_wait(
      [reply, timer, on_timeout = std::move(on_timeout)](const boost::system::error_code& ec) {
        if (ec || reply->done()) return;
        reply->complete(run_guarded(on_timeout));
      });
  bound_or_process(bound).submit(
      [reply, strand, timer, work = std::move(work), read_only = how.read_only] {
        if (!read_only || !reply->done()) reply->complete(run_guarded(work));
        asio::post(strand, [timer] { timer->cancel(); });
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
          app_logging::report_panic(std::current_exception());
        }
      },
      bytes);
}

}  // namespace kovalin::server
