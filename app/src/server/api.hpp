#pragma once
// The local API as one router over the shared application state, the
// database lock every handler takes, the user-activity count of group B, and
// the start of the server on its listener.

#include <expected>
#include <memory>

#include "local_state.hpp"
#include "platform/shell.hpp"
#include "server/db_lock.hpp"
#include "server/http.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// Group B's middleware: a user-activity request raises the automatic
/// import's count of requests in flight until its answer is produced or its
/// client went away; other requests pass unchanged.
Middleware hold_work_middleware(LocalAppState state);

/// Every API route of both groups, group B behind `hold_work_middleware`;
/// no fallback yet.
Router api_router(const LocalAppState& state);

/// The front end, the API with its guards and the static fallback, on
/// `listener`; runs until the process ends (or the server is stopped).
void start_server(Listener listener, const LocalAppState& state, platform::shell::Shell& shell);

/// The server start_server() runs, made but not yet serving.
std::unique_ptr<Server> prepare_server(Listener listener, const LocalAppState& state,
                                       platform::shell::Shell& shell);

/// A server of `router` (from `api_router`) with the
/// static service of `frontend_dir` as its fallback.
std::unique_ptr<Server> make_server(Listener listener, Router router,
                                    const std::filesystem::path& frontend_dir,
                                    unsigned threads = 0);

}  // namespace kovalin::server
