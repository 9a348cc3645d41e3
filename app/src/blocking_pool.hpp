#pragma once
// The process's blocking pool: long work runs here so that the server's own
// threads keep serving connections and background tasks may wait on it.

#include <functional>

// Asio's types are only named here. The server's handlers post their work
// through post_blocking() and never see Asio's headers, which cost seconds
// in every file that includes them; the few that take the pool or its
// executor include Asio themselves.
namespace boost::asio {
class any_io_executor;
class thread_pool;
}  // namespace boost::asio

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
