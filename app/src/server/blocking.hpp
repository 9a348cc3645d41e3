#pragma once
// The process's blocking pool as an executor, for code that posts its own
// long-running tasks (a background download) instead of handing the server
// one answer to wait for.

#include <boost/asio/any_io_executor.hpp>

namespace kovalin::server {

/// The executor of the pool that post_blocking() and run_blocking() use; its
/// threads may block. Valid for the life of the process.
boost::asio::any_io_executor blocking_executor();

}  // namespace kovalin::server
