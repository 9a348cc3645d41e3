#pragma once
// The saved presets of the backtest form and the run history: list, create,
// change and delete, over local.db. The stored settings and statistics are
// JSON values the program keeps and gives back without looking inside.
//
// Every handler holds the database lock for its database work only and
// answers on the worker thread that serves the request. Errors are
// {"error": text}; a database lock left failed is 500 as everywhere else.

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

// Presets ------------------------------------------------------------------

/// GET /api/presets: 200 with every preset, newest first.
Response list_presets(const local_state::LocalAppState& state);
/// POST /api/presets: 400 "name is required" without a string `name`, 400
/// "params is required" without a `params` member (null counts as one); the
/// store's refusals, the 100-preset limit among them, are 400 too.
Response create_preset(const local_state::LocalAppState& state, const Request& request);
/// PUT /api/presets/:id: replaces `params` only (400 "params is required"
/// when the body has none, checked before the store is asked); 200 with the
/// preset as read back, 404 "not found" for an unknown id.
Response update_preset(const local_state::LocalAppState& state, const Request& request);
/// DELETE /api/presets/:id: 200 {"ok":true}, or 404 "not found".
Response delete_preset(const local_state::LocalAppState& state, const Request& request);

// Run history --------------------------------------------------------------

/// GET /api/history: 200 with every entry, newest first.
Response list_history(const local_state::LocalAppState& state);
/// POST /api/history: saves the posted result (any JSON value; nothing is
/// required). With 5,000 entries the oldest non-favourite makes room; when
/// all are favourites the save is refused. Every refusal is 400.
Response create_history(const local_state::LocalAppState& state, const Request& request);
/// POST /api/history/bulk-delete: deletes the string elements of `ids`, all
/// or none; 200 {"deleted": n}. A body without an `ids` array deletes nothing.
Response bulk_delete_history(const local_state::LocalAppState& state, const Request& request);
/// PUT /api/history/:id: sets the memo to the body's string `memo`, else to
/// the empty text; 200 {"ok":true}, or 404 "not found".
Response update_memo(const local_state::LocalAppState& state, const Request& request);
/// DELETE /api/history/:id: 200 {"ok":true}, or 404 "not found".
Response delete_history(const local_state::LocalAppState& state, const Request& request);
/// PUT /api/history/:id/favorite: flips the flag (no body is read); 200
/// {"favorite": new value}, or 404 "not found".
Response toggle_favorite(const local_state::LocalAppState& state, const Request& request);

/// Registers the four preset routes and the six history routes in group B.
void add_preset_and_history_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
