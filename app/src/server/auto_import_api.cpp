#include "server/auto_import_api.hpp"

#include "auto_import.hpp"
#include "server/router.hpp"

namespace kovalin::server {

Reply auto_import_hold_handler(const local_state::LocalAppState& state, const Request& request) {
  auto body = read_json<AutoImportHoldRequest>(request);
  if (!body) return std::move(body.error());
  state.auto_import->hold_replay(body->seconds);
  json::Object o;
  o.emplace("ok", json::Value(true));
  return json_response(200, json::Value(std::move(o)));
}

}  // namespace kovalin::server
