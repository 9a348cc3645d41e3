#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace kovalin::platform::stop_signals {

using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<int> signal;
};

Latch& latch() {
  // Never destroyed: the watcher thread may still read it while the process
  // runs its exit handlers.
  static Latch* l = new Latch;
  return *l;
}

// Written by the handlers, read by the watcher; set once by install().
int g_write_end = -1;

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a request; the byte lost changes nothing.
  [[maybe_unused]] const ssize_t n = ::write(g_write_end, &byte, 1);
  errno = saved;
}

void watch(int read_end) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_end, &byte, 1);
    if (n == 1) {
      request(byte);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

Result<void> install() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      failure = std::string("stop signals: pipe: ") + std::strerror(errno);
      return;
    }
    // The handler must never block on a full pipe.
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    g_write_end = ends[1];
    try {
      std::thread(watch, ends[0]).detach();
    } catch (const std::system_error& e) {
      failure = std::string("stop signals: watcher thread: ") + e.what();
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT}) {
      if (::sigaction(signal, &action, nullptr) != 0) {
        failure = std::string("stop signals: sigaction: ") + std::strerror(errno);
        return;
      }
    }
  });
  if (!failure.empty()) return fail(std::string(failure));
  return {};
}

void request(int signal) {
  Latch& l = latch();
  {
    std::lock_guard lock(l.mutex);
    if (l.signal) return;
    l.signal = signal;
  }
  l.changed.notify_all();
}

std::optional<int> requested() {
  Latch& l = latch();
  std::lock_guard lock(l.mutex);
  return l.signal;
}

int wait() {
  Latch& l = latch();
  std::unique_lock lock(l.mutex);
  l.changed.wait(lock, [&] { return l.signal.has_value(); });
  return *l.signal;
}

}  // namespace kovalin::platform::stop_signals
