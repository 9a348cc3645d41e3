#include "server/replay_session_api.hpp"

#include "server/replay_chart_api.hpp"

namespace kovalin::server {

// No route creates a session, so none can be found: the body is read only to
// refuse what does not fit, and nothing of it is used.

Response r2_replay_session_start_handler(const LocalAppState&, const R2StartReplayRequest&) {
  return r2_replay_not_found_response();
}

Response r2_replay_session_step_handler(const LocalAppState&, const R2StepReplayRequest&) {
  return r2_replay_not_found_response();
}

Response r2_replay_session_events_handler(const LocalAppState&, const R2EventsReplayRequest&) {
  return r2_replay_not_found_response();
}

Response r2_replay_session_finish_handler(const LocalAppState&, const R2FinishReplayRequest&) {
  return r2_replay_not_found_response();
}

Response r2_replay_session_cancel_handler(const LocalAppState&, const R2CancelReplayRequest&) {
  return r2_replay_not_found_response();
}

Response r2_replay_session_seek_handler(const LocalAppState&, const R2SeekReplayRequest&) {
  return r2_replay_not_found_response();
}

namespace {

template <class Body, Response (*Handler)(const LocalAppState&, const Body&)>
void add_session_route(Router& router, const LocalAppState& state, std::string_view path) {
  router.add(Method::Post, path, Group::A, [state](Request& req) -> Reply {
    auto body = read_json<Body>(req);
    if (!body) return std::move(body.error());
    return Handler(state, *body);
  });
}

}  // namespace

void add_replay_session_routes(Router& router, const LocalAppState& state) {
  add_session_route<R2StartReplayRequest, r2_replay_session_start_handler>(
      router, state, "/api/r2/replay/session/start");
  add_session_route<R2StepReplayRequest, r2_replay_session_step_handler>(
      router, state, "/api/r2/replay/session/step");
  add_session_route<R2EventsReplayRequest, r2_replay_session_events_handler>(
      router, state, "/api/r2/replay/session/events");
  add_session_route<R2FinishReplayRequest, r2_replay_session_finish_handler>(
      router, state, "/api/r2/replay/session/finish");
  add_session_route<R2CancelReplayRequest, r2_replay_session_cancel_handler>(
      router, state, "/api/r2/replay/session/cancel");
  add_session_route<R2SeekReplayRequest, r2_replay_session_seek_handler>(
      router, state, "/api/r2/replay/session/seek");
}

}  // namespace kovalin::server
