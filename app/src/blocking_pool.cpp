/*
 * Creates one thread pool the first time it is asked for and posts functions to it, each wrapped
 * so that an exception ends in the log.
 */
#include "blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_logging.hpp"
#include "blocking_pool_asio.hpp"

namespace kovalin::blocking_pool {

namespace asio = boost::asio;

asio::thread_pool& pool() {
  static asio::thread_pool* p = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Two cores give 16 threads, eight give 32.
    return new asio::thread_pool(std::max<size_t>(16, size_t{cores} * 4));
  }();
  return *p;
}

void post_blocking(std::function<void()> work) {
  asio::post(pool(), [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      app_logging::report_panic(std::current_exception());
    }
  });
}

}  // namespace kovalin::blocking_pool
