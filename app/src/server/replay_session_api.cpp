/*
 * Wires six POST routes to handlers that give back the same not-found response, and compiles the
 * JSON codecs of the records they use. A request passes from the router into the lambda made by
 * add_session_route, which reads the body into the route's record type and calls the handler only
 * when that succeeds. The codec instantiations at the end are the counterpart of the extern
 * template lines in the header, so the two lists have to change together.
 */
#include "server/replay_session_api.hpp"

#include "server/replay_chart_api.hpp"

#include "zu225_vavivavu/platform/json.hpp"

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

// Finishing, like cancelling below, treats an unknown id as an error for the caller rather than as
// a quiet success.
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

// The handler is a template argument, so a handler whose body type differs from Body fails to
// compile at registration.
template <class Body, Response (*Handler)(const LocalAppState&, const Body&)>
void add_session_route(Router& router, const LocalAppState& state, std::string_view path) {
  // The state is captured by copy, so the stored handler does not depend on the caller's reference
  // staying alive.
  router.add(Method::Post, path, Group::A, [state](Request& req) -> Reply {
    auto body = read_json<Body>(req);
    // A body that cannot be read ends here with the reader's own error, so a caller sees the
    // not-found answer only for a body that fits its record.
    if (!body) return std::move(body.error());
    return Handler(state, *body);
  });
}

}  // namespace

void add_replay_session_routes(Router& router, const LocalAppState& state) {
  // Each path may be listed once for POST: Router::add stops the process when the same method and
  // pattern come a second time.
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

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// A record that has an extern line in the header but no line here leaves its users without a
// definition at link time.
template struct Compiled<kovalin::server::R2StartReplayRequest>;
template struct Compiled<kovalin::server::R2StepReplayRequest>;
template struct Compiled<kovalin::server::R2SeekBarIndex>;
template struct Compiled<kovalin::server::R2SeekMarketTime>;
template struct Compiled<kovalin::server::R2SeekTarget>;
template struct Compiled<kovalin::server::R2SeekReplayRequest>;
template struct Compiled<kovalin::server::R2EventsReplayRequest>;
template struct Compiled<kovalin::server::R2FinishReplayRequest>;
template struct Compiled<kovalin::server::R2CancelReplayRequest>;
template struct Compiled<kovalin::server::R2ReplayLimits>;
template struct Compiled<kovalin::server::R2ReplayStateSnapshotHttp>;
template struct Compiled<kovalin::server::R2StartReplayResponse>;
template struct Compiled<kovalin::server::R2StepReplayResponse>;
template struct Compiled<kovalin::server::R2SeekReplayResponse>;
template struct Compiled<kovalin::server::R2EventsReplayResponse>;
template struct Compiled<kovalin::server::R2FinishReplayResponse>;
template struct Compiled<kovalin::server::R2CancelReplayResponse>;

}  // namespace zu225_vavivavu::platform::json
