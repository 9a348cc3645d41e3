#pragma once
// The process's blocking pool: long work runs here so that the server's own
// threads keep serving connections and background tasks may wait on it.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kovalin::blocking_pool {

/// The pool, created on first use. Work that outlived its time-out keeps its
/// thread, so it is larger than the machine; it lives as long as the process
/// and is never joined.
boost::asio::thread_pool& pool();

/// The pool as an executor, for code that posts its own long-running tasks
/// (a background download) instead of handing the server one answer to wait
/// for; its threads may block.
boost::asio::any_io_executor executor();

/// Runs `work` on the pool and returns at once; an exception that leaves
/// `work` is logged and dropped.
void post_blocking(std::function<void()> work);

}  // namespace kovalin::blocking_pool
