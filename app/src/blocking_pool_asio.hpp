#pragma once
// The blocking pool as Asio's own type, for the few server files that
// include Asio anyway (strands and timers on the pool's threads).

#include <boost/asio/thread_pool.hpp>

namespace kovalin::blocking_pool {

/// The pool, created on first use. Work that outlived its time-out keeps its
/// thread, so it is larger than the machine; it lives as long as the process
/// and is never joined.
boost::asio::thread_pool& pool();

}  // namespace kovalin::blocking_pool
