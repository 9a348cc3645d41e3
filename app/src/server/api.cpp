/*
 * Assembles the local HTTP API and its server. api_router() builds the route table, make_server()
 * adds the frontend's static files as the fallback and moves the table into a Server, and
 * prepare_server() joins the two and logs the port. start_server() then runs the result on the
 * calling thread. Group B requests pass through a middleware that keeps the shared `busy_requests`
 * counter raised while a user-activity request is being answered.
 */
#include "server/api.hpp"

#include <atomic>

#include "app_logging.hpp"
#include "auto_import/shared.hpp"
#include "server/auto_import_api.hpp"
#include "server/backtest_api.hpp"
#include "server/chart_api.hpp"
#include "server/data_api.hpp"
#include "server/data_delete_api.hpp"
#include "server/data_info_api.hpp"
#include "server/data_update_api.hpp"
#include "server/day_api.hpp"
#include "server/day_search.hpp"
#include "server/filtered_bars.hpp"
#include "server/import_api.hpp"
#include "server/optimize_api.hpp"
#include "server/presets_api.hpp"
#include "server/replay_chart_api.hpp"
#include "server/replay_run_api.hpp"
#include "server/replay_session_api.hpp"
#include "server/static_files.hpp"
#include "server/stats_api.hpp"
#include "server/status.hpp"
#include "server/tag_assign_api.hpp"
#include "server/tag_rules_api.hpp"
#include "server/tags_api.hpp"
#include "trade_journal_api.hpp"

namespace kovalin::server {

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";

/// One user-activity request in flight, for the guard's life.
class BusyCount {
 public:
  explicit BusyCount(std::shared_ptr<auto_import::AutoImportShared> shared)
      : shared_(std::move(shared)) {
    shared_->busy_requests.fetch_add(1);
  }
  ~BusyCount() { shared_->busy_requests.fetch_sub(1); }
  // A copy would run the destructor twice for one increment and leave the counter too low.
  BusyCount(const BusyCount&) = delete;
  BusyCount& operator=(const BusyCount&) = delete;

 private:
  // Owned, so the counter still exists when a pending reply drops its guard late.
  std::shared_ptr<auto_import::AutoImportShared> shared_;
};

}  // namespace

Middleware hold_work_middleware(LocalAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Reply {
    // Being in the group is not enough: a path that does not count as user activity goes on
    // uncounted.
    if (!is_user_activity_path(request.path)) return next(request);
    // Raised before the handler runs, so its synchronous work is covered too. Shared ownership
    // lets the pending reply below take the guard over; if next() throws, unwinding lowers the
    // count again.
    auto busy = std::make_shared<BusyCount>(state.auto_import);
    Reply reply = next(request);
    // An answer at hand ends the count when `busy` goes out of scope; a
    // pending one keeps it until it is produced or its client went away.
    if (reply.later) reply.later->hold(std::move(busy));
    return reply;
  };
}

// The handlers added here capture `state` by value, because they run long after this reference
// parameter is gone.
Router api_router(const LocalAppState& state) {
  Router r;
  // Group A.
  r.add(Method::Get, "/api/health", Group::A, [](Request&) -> Reply { return health(); });
  r.add(Method::Get, "/api/update-status", Group::A,
        [state](Request&) -> Reply { return update_status_handler(state); });
  r.add(Method::Get, "/api/data-status", Group::A,
        [state](Request&) -> Reply { return data_status_handler(state); });
  r.add(Method::Post, "/api/rules", Group::A,
        [state](Request& req) { return proxy_create_rule(state, req); });
  r.add(Method::Get, "/api/rules/:id", Group::A,
        [state](Request& req) { return proxy_get_rule(state, req); });
  add_data_routes(r, state);
  add_replay_session_routes(r, state);
  // Group B.
  add_preset_and_history_routes(r, state);
  add_backtest_routes(r, state);
  add_chart_routes(r, state);
  add_day_feature_routes(r, state);
  add_day_search_routes(r, state);
  add_filtered_bars_routes(r, state);
  stats_api::add_stats_routes(r, state);
  add_chart_tag_routes(r, state);
  add_tag_assignment_routes(r, state);
  add_tag_rule_routes(r, state);
  add_optimize_routes(r, state);
  trade_journal_api::add_trade_journal_routes(r, state);
  add_data_info_routes(r, state);
  add_data_update_routes(r, state);
  add_auto_import_routes(r, state);
  add_import_routes(r, state);
  add_data_delete_routes(r, state);
  add_replay_chart_routes(r, state);
  add_replay_run_routes(r, state);
  // Set for Group::B alone: a poll of /api/health, added under Group::A, leaves `busy_requests` as
  // it is.
  r.set_middleware(Group::B, hold_work_middleware(state));
  return r;
}

std::unique_ptr<Server> make_server(Listener listener, Router router,
                                    const std::filesystem::path& frontend_dir, unsigned threads) {
  // Has to precede the move below, after which `router` no longer holds the table.
  router.set_fallback(static_service(frontend_dir));
  return std::make_unique<Server>(std::move(listener), std::move(router), threads);
}

// The server comes back not yet running, so a caller can read its port first; run() is left to the
// caller.
std::unique_ptr<Server> prepare_server(Listener listener, const LocalAppState& state,
                                       platform::shell::Shell& shell) {
  auto log = app_logging::logger(kLogTarget);
  // When the executable's path is unknown the search starts from ".", the working directory.
  const std::filesystem::path frontend =
      frontend_dir_beside(platform::shell::executable_dir_or_dot(shell));
  log->info("Serving frontend from: {}", frontend.string());
  auto server = make_server(std::move(listener), api_router(state), frontend);
  // The port is asked of the server because `listener` has been moved from by now.
  log->info("Local API server started on http://127.0.0.1:{}", server->port());
  return server;
}

void start_server(Listener listener, const LocalAppState& state, platform::shell::Shell& shell) {
  // The temporary owner lives to the end of this statement, so the server is destroyed only after
  // run() returns.
  prepare_server(std::move(listener), state, shell)->run();
}

}  // namespace kovalin::server
