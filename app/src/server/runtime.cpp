/*
 * Runs posted tasks and timers on a set of threads that share one io_context. build() starts the
 * threads, post() and post_at() queue work for whichever is free, and the destructor ends them. A
 * work guard keeps run() from returning while the queue is empty, so idle workers wait instead of
 * exiting.
 */
#include "server/runtime.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app_logging.hpp"

namespace kovalin::server {

namespace asio = boost::asio;
using zu225_vavivavu::platform::result::fail;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::vector<std::thread> workers;

  void stop() {
    work.reset();
    io.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  impl_->stop();
}

zu225_vavivavu::platform::result::Result<std::shared_ptr<Runtime>> Runtime::build(
    unsigned threads) {
  auto impl = std::make_unique<Impl>();
  const unsigned n = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < n; ++i) {
      impl->workers.emplace_back([io = &impl->io] {
        // A task that throws is lost alone; the worker goes on.
        for (;;) {
          if (app_logging::run_guarded([io] { io->run(); })) return;
        }
      });
    }
  } catch (const std::system_error& e) {
    // Some workers may already be running; destroying a joinable std::thread calls std::terminate,
    // so they are joined before impl goes.
    impl->stop();
    return fail(std::string("failed to start the server runtime: ") + e.what());
  }
  return std::shared_ptr<Runtime>(new Runtime(std::move(impl)));
}

void Runtime::post(std::function<void()> task) {
  asio::post(impl_->io, std::move(task));
}

void Runtime::post_at(Clock::time_point at, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, at);
  // The handler holds the timer, since destroying a steady_timer cancels its wait and the task
  // would not run.
  timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec) task();
  });
}

}  // namespace kovalin::server
