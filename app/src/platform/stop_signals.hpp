#pragma once
// The process's stop: SIGTERM (a system shutdown, a service stop) and SIGINT
// (Ctrl-C) are turned into one request that the loader thread waits for, so
// that a write in progress is finished before the process ends instead of
// being cut where the signal found it.

#include <optional>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::platform::stop_signals {

/// Routes SIGTERM and SIGINT to request() from a watcher thread of its own.
/// Call once, early in main; a later call changes nothing. A signal's
/// handler only writes one byte to a pipe, so it is safe at any point of the
/// interrupted thread; children started later get the default dispositions
/// back when they exec.
zu225_vavivavu::platform::result::Result<void> install();

/// Records a stop asked for by `signal` and wakes every waiter. Only the
/// first request counts; later ones change nothing.
void request(int signal);

/// The signal of the first request, once there was one.
std::optional<int> requested();

/// Blocks until a stop was requested; the signal of the first request.
int wait();

}  // namespace kovalin::platform::stop_signals
