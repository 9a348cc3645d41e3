#include "auto_import_ticker.hpp"

#include <string>
#include <utility>

#include "app_logging.hpp"
#include "server/http.hpp"

namespace kovalin::auto_import_ticker {

namespace {

using Clock = server::Runtime::Clock;

struct Ticker {
  /// For the blocking pool, whose jobs may outlive the runtime.
  std::weak_ptr<server::Runtime> runtime;
  /// For the runtime's own workers: it lives while they run. (Locking the
  /// weak handle there could make a worker the last owner, which would then
  /// wait for itself.)
  server::Runtime* on_runtime;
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
  server::Runtime* runtime = t->on_runtime;
  const auto now = Clock::now();
  if (now >= next) {
    // The tick fell due during the check: taken now, the period counts from here.
    runtime->post([t, now] { take_tick(t, now); });
  } else {
    runtime->post_at(next, [t, next] { take_tick(t, next); });
  }
}

/// The tick due at `due`, taken now (at or after it).
void take_tick(const std::shared_ptr<Ticker>& t, Clock::time_point due) {
  const Clock::time_point next = due + t->options.period;
  server::post_blocking([t, next] {
    std::optional<std::string> script;
    app_logging::run_guarded([&] { script = t->options.check(t->state); });
    auto runtime = t->runtime.lock();
    if (!runtime) return;
    runtime->post([t, next, script = std::move(script)]() mutable {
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

void start(const std::shared_ptr<server::Runtime>& runtime, shell::App& app,
           local_state::LocalAppState state, Options options) {
  auto t = std::make_shared<Ticker>(
      Ticker{runtime, runtime.get(), app, std::move(state), std::move(options)});
  const auto first = Clock::now() + t->options.first_delay;
  runtime->post_at(first, [t, first] { take_tick(t, first); });
}

}  // namespace kovalin::auto_import_ticker
