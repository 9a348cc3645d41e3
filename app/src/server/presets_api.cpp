/*
 * Answers the preset and history requests by checking the path and body first, then running one
 * store call through with_db(), and turning its outcome into a response once the lock is released.
 * Results come in layers: the outer one fails with a ready response when the database lock cannot
 * be had, the inner one with the store's error text, and some hold an optional that is empty when
 * the id is unknown. Handlers must unwrap them in that order.
 */
#include "server/presets_api.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "local_db/store.hpp"
#include "server/db_lock.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

namespace {

/// Runs `work` on the shared connection under the database lock; the lock is
/// released before the caller builds its answer.
template <class F>
auto with_db(const LocalAppState& state, F&& work)
    -> std::expected<std::invoke_result_t<F, local_db::Connection&>, Response> {
  // `db` holds the lock until the return, and the result of `work` is built before it is let go.
  // What `work` returns must therefore not refer to the connection.
  auto db = lock_db(*state.db);
  if (!db) return std::unexpected(std::move(db.error()));
  return std::forward<F>(work)((*db)->conn());
}

// Null when the body is not an object or lacks the key. A member whose JSON value is null still
// gives a pointer, so callers that need a certain type must check it themselves.
const json::Value* member(const json::Value& body, std::string_view key) {
  return body.is_object() ? body.find(key) : nullptr;
}

Response one_member(std::string_view key, json::Value value) {
  json::Object o;
  o.emplace(std::string(key), std::move(value));
  return json_response(200, json::Value(std::move(o)));
}

Response ok_true() { return one_member("ok", json::Value(true)); }

Response not_found() {
  return error_answer(ErrorKind::NotFound, "not found");
}

/// 200 {"ok":true} when the statement removed or changed a row, 404 when
/// none, 500 with the store's text on failure.
Response ok_or_not_found(const local_db::Result<bool>& done) {
  // Testing `done` asks whether the statement ran, not which bool it holds; only *done tells
  // whether a row was hit.
  if (!done) return error_answer(ErrorKind::Internal, done.error());
  return *done ? ok_true() : not_found();
}

}  // namespace

// ---------------------------------------------------------------------------
// Presets

Response list_presets(const LocalAppState& state) {
  auto listed = with_db(state, [](local_db::Connection& c) { return local_db::list_presets(c); });
  // First layer: the lock failed and the response is already made. The next line checks the
  // second, the store's own failure.
  if (!listed) return std::move(listed.error());
  if (!*listed) return error_answer(ErrorKind::Internal, listed->error());
  return json_response(200, json::to_text(**listed));
}

Response create_preset(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // `name` and `params` point into `body`, which has to stay alive until the store call is over.
  const json::Value* name = member(*body, "name");
  // The name is checked before the parameters, so an empty object is answered "name is required".
  if (name == nullptr || !name->is_string())
    return error_answer(ErrorKind::InvalidInput, "name is required");
  const json::Value* params = member(*body, "params");
  if (params == nullptr) return error_answer(ErrorKind::InvalidInput, "params is required");

  // Capturing by reference is fine here because with_db() calls the lambda before it returns.
  auto created = with_db(state, [&](local_db::Connection& c) {
    return local_db::create_preset(c, *name->as_string(), *params);
  });
  if (!created) return std::move(created.error());
  // A store error counts as bad input here, whereas update_preset() answers 500 for one.
  if (!*created) return error_answer(ErrorKind::InvalidInput, created->error());
  return json_response(200, json::to_text(**created));
}

Response update_preset(const LocalAppState& state, const Request& request) {
  // The id is read before the body, so a request with both wrong is refused for its id.
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Value* params = member(*body, "params");
  if (params == nullptr) return error_answer(ErrorKind::InvalidInput, "params is required");

  auto updated = with_db(state, [&](local_db::Connection& c) {
    return local_db::update_preset(c, *id, *params);
  });
  if (!updated) return std::move(updated.error());
  if (!*updated) return error_answer(ErrorKind::Internal, updated->error());
  // The third layer is the optional: empty means no preset has this id. The third star below then
  // reaches the preset itself.
  if (!**updated) return not_found();
  return json_response(200, json::to_text(***updated));
}

Response delete_preset(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto deleted =
      with_db(state, [&](local_db::Connection& c) { return local_db::delete_preset(c, *id); });
  if (!deleted) return std::move(deleted.error());
  return ok_or_not_found(*deleted);
}

// ---------------------------------------------------------------------------
// Run history

Response list_history(const LocalAppState& state) {
  auto listed = with_db(state, [](local_db::Connection& c) { return local_db::list_history(c); });
  if (!listed) return std::move(listed.error());
  if (!*listed) return error_answer(ErrorKind::Internal, listed->error());
  return json_response(200, json::to_text(**listed));
}

Response create_history(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // The whole body is handed over as the entry, with no member picked out or checked here.
  auto created = with_db(state, [&](local_db::Connection& c) {
    return local_db::create_history(c, *body);
  });
  if (!created) return std::move(created.error());
  if (!*created) return error_answer(ErrorKind::InvalidInput, created->error());
  return json_response(200, json::to_text(**created));
}

Response bulk_delete_history(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // Elements that are not strings are skipped without an error: {"ids": ["a", 7, "b"]} passes on
  // "a" and "b". Duplicates are not removed, and with no usable id the store is still called, with
  // an empty list.
  std::vector<std::string> ids;
  if (const json::Value* listed = member(*body, "ids"); listed != nullptr && listed->is_array()) {
    for (const json::Value& v : *listed->as_array()) {
      if (const std::string* s = v.as_string()) ids.push_back(*s);
    }
  }
  auto deleted = with_db(state, [&](local_db::Connection& c) {
    return local_db::bulk_delete_history(c, ids);
  });
  if (!deleted) return std::move(deleted.error());
  if (!*deleted) return error_answer(ErrorKind::Internal, deleted->error());
  // The number is the store's count, not the length of `ids`.
  return one_member("deleted", json::Value(**deleted));
}

Response update_memo(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Value* given = member(*body, "memo");
  // A missing memo is no error: a body of {} or {"memo": 5} clears the stored text.
  const std::string memo = given != nullptr && given->is_string() ? *given->as_string() : "";
  auto changed = with_db(state, [&](local_db::Connection& c) {
    return local_db::update_memo(c, *id, memo);
  });
  if (!changed) return std::move(changed.error());
  return ok_or_not_found(*changed);
}

Response delete_history(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto deleted =
      with_db(state, [&](local_db::Connection& c) { return local_db::delete_history(c, *id); });
  if (!deleted) return std::move(deleted.error());
  return ok_or_not_found(*deleted);
}

Response toggle_favorite(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto flipped =
      with_db(state, [&](local_db::Connection& c) { return local_db::toggle_favorite(c, *id); });
  if (!flipped) return std::move(flipped.error());
  if (!*flipped) return error_answer(ErrorKind::Internal, flipped->error());
  // This tests whether the optional holds a value, not the flag inside it. A favourite that was
  // just switched off gives an optional holding false and is answered 200 {"favorite": false}, not
  // 404.
  if (!**flipped) return not_found();
  return one_member("favorite", json::Value(***flipped));
}

// Each route captures its own copy of `state`, so the handlers do not depend on the caller's
// object staying alive.
void add_preset_and_history_routes(Router& r, const LocalAppState& state) {
  r.add(Method::Get, "/api/presets", Group::B,
        [state](Request&) -> Reply { return list_presets(state); });
  r.add(Method::Post, "/api/presets", Group::B,
        [state](Request& req) -> Reply { return create_preset(state, req); });
  r.add(Method::Put, "/api/presets/:id", Group::B,
        [state](Request& req) -> Reply { return update_preset(state, req); });
  r.add(Method::Delete, "/api/presets/:id", Group::B,
        [state](Request& req) -> Reply { return delete_preset(state, req); });
  r.add(Method::Get, "/api/history", Group::B,
        [state](Request&) -> Reply { return list_history(state); });
  r.add(Method::Post, "/api/history", Group::B,
        [state](Request& req) -> Reply { return create_history(state, req); });
  // No POST route takes an :id under /api/history, so "bulk-delete" cannot be taken for an entry's
  // id. A new one would need care here.
  r.add(Method::Post, "/api/history/bulk-delete", Group::B,
        [state](Request& req) -> Reply { return bulk_delete_history(state, req); });
  r.add(Method::Put, "/api/history/:id", Group::B,
        [state](Request& req) -> Reply { return update_memo(state, req); });
  r.add(Method::Delete, "/api/history/:id", Group::B,
        [state](Request& req) -> Reply { return delete_history(state, req); });
  r.add(Method::Put, "/api/history/:id/favorite", Group::B,
        [state](Request& req) -> Reply { return toggle_favorite(state, req); });
}

}  // namespace kovalin::server
