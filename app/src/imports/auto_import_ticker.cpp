#include "imports/auto_import_ticker.hpp"

#include <string>
#include <utility>

#include "app_logging.hpp"
#include "server/http.hpp"

namespace kovalin::imports::auto_import_ticker {

namespace {

using Clock = Scheduler::Clock;

class RuntimeScheduler final : public Scheduler {
 public:
  explicit RuntimeScheduler(const std::shared_ptr<server::Runtime>& runtime)
      : runtime_(runtime), on_runtime_(runtime.get()) {}

  Clock::time_point now() const override { return Clock::now(); }
  void post_at(Clock::time_point at, std::function<void()> task) override {
    on_runtime_->post_at(at, std::move(task));
  }
  void run_blocking(std::function<void()> work) override { server::post_blocking(std::move(work)); }
  void resume(std::function<void()> task) override {
    auto runtime = runtime_.lock();
    if (!runtime) return;
    runtime->post(std::move(task));
  }

 private:
  /// For the blocking pool, whose jobs may outlive the runtime.
  std::weak_ptr<server::Runtime> runtime_;
  /// For the runtime's own workers: it lives while they run. (Locking the
  /// weak handle there could make a worker the last owner, which would then
  /// wait for itself.)
  server::Runtime* on_runtime_;
};

struct Ticker {
  std::shared_ptr<Scheduler> scheduler;
  shell::App& app;
  local_state::LocalAppState state;
  Options options;
};

void take_tick(const std::shared_ptr<Ticker>& t, Clock::time_point due);

/// Back on the runtime after a check: the notice, then the next tick.
void after_check(const std::shared_ptr<Ticker>& t, Clock::time_point next,
                 std::optional<std::string> script) {
  if (script && t->app.has_window(shell::kMainLabel)) {
    t->app.eval(shell::kMainLabel, std::move(*script));
  }
  const auto now = t->scheduler->now();
  if (now >= next) {
    // The tick fell due during the check: taken now, the period counts from here.
    t->scheduler->post_at(now, [t, now] { take_tick(t, now); });
  } else {
    t->scheduler->post_at(next, [t, next] { take_tick(t, next); });
  }
}

/// The tick due at `due`, taken now (at or after it).
void take_tick(const std::shared_ptr<Ticker>& t, Clock::time_point due) {
  const Clock::time_point next = due + t->options.period;
  t->scheduler->run_blocking([t, next] {
    std::optional<std::string> script;
    app_logging::run_guarded([&] { script = t->options.check(t->state); });
    t->scheduler->resume([t, next, script = std::move(script)]() mutable {
      after_check(t, next, std::move(script));
    });
  });
}

}  // namespace

Check check_with(Tick tick) {
  return [tick = std::move(tick)](
             const local_state::LocalAppState& state) -> std::optional<std::string> {
    auto summary = tick(state);
    if (!summary) return std::nullopt;
    return auto_import::finished_notice_js(state, *summary);
  };
}

std::shared_ptr<Scheduler> runtime_scheduler(const std::shared_ptr<server::Runtime>& runtime) {
  return std::make_shared<RuntimeScheduler>(runtime);
}

void start(const std::shared_ptr<server::Runtime>& runtime, shell::App& app,
           local_state::LocalAppState state, Options options) {
  start_on(runtime_scheduler(runtime), app, std::move(state), std::move(options));
}

void start_on(std::shared_ptr<Scheduler> scheduler, shell::App& app,
              local_state::LocalAppState state, Options options) {
  auto t = std::make_shared<Ticker>(
      Ticker{std::move(scheduler), app, std::move(state), std::move(options)});
  const auto first = t->scheduler->now() + t->options.first_delay;
  t->scheduler->post_at(first, [t, first] { take_tick(t, first); });
}

}  // namespace kovalin::imports::auto_import_ticker
