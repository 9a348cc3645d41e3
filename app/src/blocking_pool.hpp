#pragma once
// The process's blocking pool: long work runs here so that the server's own
// threads keep serving connections and background tasks may wait on it.
//
// No Asio type is named here: most callers hand over a function and never
// see Asio's headers, which cost seconds in every file that includes them.
// The server's few files that need the pool itself include
// blocking_pool_asio.hpp.

#include <functional>

namespace kovalin::blocking_pool {

/// Hands `task` to threads that may block and returns at once. The form of
/// post_blocking(), for code that lets its caller choose where its
/// long-running task runs (a background download; a test's own pool).
using Post = std::function<void(std::function<void()>)>;

/// Runs `work` on the pool and returns at once; an exception that leaves
/// `work` is logged and dropped.
void post_blocking(std::function<void()> work);

}  // namespace kovalin::blocking_pool
