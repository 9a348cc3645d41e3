#pragma once
// The clock of the automatic import: a task on the server runtime that asks
// the automatic import for a run after a first delay and then once a
// period, and tells the main window's page when a run changed bars.
//
// A check that outlasts the period is followed at once by the next one, and
// the period is then counted from that moment: checks are never bunched up
// and never run two at a time. The checks themselves run on the blocking
// pool; the runtime's workers only wait for them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auto_import.hpp"
#include "local_state.hpp"
#include "server/runtime.hpp"
#include "shell.hpp"

namespace kovalin::imports::auto_import_ticker {

inline constexpr std::chrono::milliseconds kFirstDelay{5'000};
inline constexpr std::chrono::milliseconds kPeriod{30'000};

/// One check of the automatic import: the summary of a run, or nothing.
using Tick =
    std::function<std::optional<auto_import::RunSummary>(const local_state::LocalAppState&)>;
/// A check and what the page is to hear of it: the notice script of a run
/// that finished, or nothing.
using Check = std::function<std::optional<std::string>(const local_state::LocalAppState&)>;

/// `tick`, and the notice of the run it gave (auto_import::finished_notice_js).
Check check_with(Tick tick);

struct Options {
  std::chrono::milliseconds first_delay = kFirstDelay;
  std::chrono::milliseconds period = kPeriod;
  Check check = check_with(auto_import::tick);
};

/// Where the ticker's steps run and what time it is. The program's is the
/// server runtime with the blocking pool; tests drive a clock by hand.
class Scheduler {
 public:
  using Clock = server::Runtime::Clock;
  virtual ~Scheduler() = default;
  virtual Clock::time_point now() const = 0;
  /// Runs `task` on the runtime once `at` has come; called from the runtime.
  virtual void post_at(Clock::time_point at, std::function<void()> task) = 0;
  /// Runs `work` off the runtime, where it may block.
  virtual void run_blocking(std::function<void()> work) = 0;
  /// Hands `task` back to the runtime from blocking work; dropped when the
  /// runtime has gone.
  virtual void resume(std::function<void()> task) = 0;
};

/// The program's scheduler: `runtime`'s workers and the blocking pool.
std::shared_ptr<Scheduler> runtime_scheduler(const std::shared_ptr<server::Runtime>& runtime);

/// Starts the ticker; it runs as long as `runtime`. `app` must outlive the
/// runtime. A check that throws is recorded as a panic and the next comes
/// as usual; the notice of a run is lost when there is no `main` window.
void start(const std::shared_ptr<server::Runtime>& runtime, shell::App& app,
           local_state::LocalAppState state, Options options = {});

/// The same on any scheduler; `app` must outlive what `scheduler` runs.
void start_on(std::shared_ptr<Scheduler> scheduler, shell::App& app,
              local_state::LocalAppState state, Options options = {});

}  // namespace kovalin::imports::auto_import_ticker
