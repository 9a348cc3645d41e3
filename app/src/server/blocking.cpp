// Handler work on the process's blocking pool, answered when it is done.

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_logging.hpp"
#include "blocking_pool_asio.hpp"
#include "server/http.hpp"

namespace kovalin::server {

namespace asio = boost::asio;

using blocking_pool::pool;

Response run_guarded(const std::function<Response()>& work) {
  try {
    return work();
  } catch (...) {
    app_logging::report_panic(std::current_exception());
  }
  return text_response(500, "Internal Server Error");
}

Reply run_blocking(std::function<Response()> work) {
  auto reply = std::make_shared<PendingReply>();
  // Work once handed over always runs, even when its client has gone: it may
  // change data, and whether it has begun must not depend on timing.
  asio::post(pool(), [reply, work = std::move(work)] { reply->complete(run_guarded(work)); });
  return reply;
}

std::function<void()> answer_on_timeout(std::shared_ptr<PendingReply> reply,
                                        std::chrono::milliseconds timeout,
                                        std::function<Response()> on_timeout) {
  // The timer is only touched on its strand: its wait and the cancel after
  // the work may otherwise meet on two pool threads.
  auto strand = asio::make_strand(pool());
  auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
  timer->async_wait([reply = std::move(reply), timer, on_timeout = std::move(on_timeout)](
                        const boost::system::error_code& ec) {
    if (ec || reply->done()) return;
    reply->complete(run_guarded(on_timeout));
  });
  return [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
}

Reply run_blocking(std::function<Response()> work, std::chrono::milliseconds timeout,
                   std::function<Response()> on_timeout) {
  auto reply = std::make_shared<PendingReply>();
  auto stop_timer = answer_on_timeout(reply, timeout, std::move(on_timeout));
  asio::post(pool(), [reply, stop_timer = std::move(stop_timer), work = std::move(work)] {
    reply->complete(run_guarded(work));
    stop_timer();
  });
  return reply;
}

}  // namespace kovalin::server
