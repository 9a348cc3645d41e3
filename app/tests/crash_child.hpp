#pragma once
// Work run in a child process that is killed (SIGKILL) part way, as a crash
// or a power cut would end the program: at a named step, or at a moment of
// the parent's choosing. The child gets its own copy of everything, so it
// must open its own database connection; nothing of the child's runs the
// test's tear-down.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

namespace kovalin::testing {

/// How the child ended.
struct ChildEnd {
  /// Killed by SIGKILL (by itself at a step, or by the parent).
  bool killed = false;
  /// The exit code when it was not killed; -1 for another signal.
  int exit_code = -1;
  /// How long `work` ran in the child until it ended or was killed, as the
  /// parent saw it.
  std::chrono::steady_clock::duration ran{};
};

/// Ends this process at once, as a crash would.
[[noreturn]] inline void crash_now() {
  ::raise(SIGKILL);
  std::abort();
}

/// Runs `setup` and then `work` in a child; with `kill_after`, the parent
/// kills the child that long after `work` started (not counting `setup`).
/// The child exits 0 when `work` returns.
inline ChildEnd run_in_child(const std::function<void()>& setup, const std::function<void()>& work,
                             std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ready[0]);
    if (setup) setup();
    const char go = 1;
    if (::write(ready[1], &go, 1) != 1) ::_exit(101);
    work();
    ::_exit(0);
  }
  ::close(ready[1]);
  char go = 0;
  const bool started = ::read(ready[0], &go, 1) == 1;
  const auto t0 = std::chrono::steady_clock::now();
  ::close(ready[0]);
  if (started && kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildEnd end;
  end.ran = std::chrono::steady_clock::now() - t0;
  if (WIFSIGNALED(status)) {
    end.killed = WTERMSIG(status) == SIGKILL;
  } else if (WIFEXITED(status)) {
    end.exit_code = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace kovalin::testing
