#pragma once
// The official data version and the routes of data updates: whether the
// local feed folder or the update feed offers a newer data pack, and
// bringing it in: the local feed's packages at once, the update feed's pack
// staged for the next start.
//
// The official version is a short text, normally a month "YYYY-MM",
// compared byte by byte; "unknown" is older than anything. It is worked out
// from the newest official import batch and the data metadata, so that a
// pack applied by the program and data whose metadata was edited by hand
// both count.
//
// Log target: "kovalin::server".

#include <string>
#include <string_view>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "store/market_write.hpp"
#include "updater.hpp"

namespace kovalin::server {

/// Exactly 7 bytes, four ASCII digits, "-", two ASCII digits; the month's
/// range is not checked.
bool is_yyyy_mm(std::string_view text);

/// The installed official data version. Takes the database lock, then the
/// metadata lock, never both; a database that cannot be read only removes a
/// candidate, so this never fails.
std::string current_official_data_version(const local_state::LocalAppState& state);

/// GET /api/data/update/check: the local feed folder's manifest when
/// ZI225_USE_LOCAL_FEED selects it, else the update feed (on the blocking
/// pool, since the fetch waits on the network). `trust` names whom the
/// feed's host must prove to be.
Reply update_check_handler(const local_state::LocalAppState& state,
                           const updater::Trust& trust = {});

/// The update feed's half of the check: 200 with what the feed offers, 503
/// when it cannot be read. May start the warm-up download in the
/// background. Blocking; holds no lock across the fetch.
Response update_check_handler_remote(const local_state::LocalAppState& state,
                                     const updater::Trust& trust = {});

/// GET /api/data/update/pending: {"pending": null} when nothing is staged
/// (or the record does not read), else its version, status and error
/// message as stored.
Response update_pending_handler(const local_state::LocalAppState& state);

/// GET /api/data/update/last-apply-result: the outcome of this run's
/// start-up apply, null before one.
Response update_last_apply_result_handler(const local_state::LocalAppState& state);

/// POST /api/data/update/cancel-pending: the record, then the staging
/// folder, deleted; {"status": "cleared"} also when nothing was staged, 500
/// when a deletion fails (a record already deleted stays deleted).
Response update_cancel_pending_handler(const local_state::LocalAppState& state);

/// A body that confirms a data update: a JSON object whose `confirmed` is
/// JSON true. No body, another content type, text that is not JSON, a value
/// that is not an object and a `confirmed` of any other type all do not.
bool update_confirmed(const Request& request);

/// POST /api/data/update/apply: the local feed's packages applied at once
/// when ZI225_USE_LOCAL_FEED selects it, else the update feed's pack staged
/// for the next start (on the blocking pool).
Reply update_apply_handler(const local_state::LocalAppState& state, const Request& request,
                           const updater::Trust& trust = {});

/// The local feed's road: asks for confirmation, then applies every
/// pending package under the market-data write flag as one market-data
/// write with the packages' provenance and the file ledger's reset, and
/// swaps the new data in; a failed package leaves the data as they were.
/// `hook` is called at every step of the write. Runs on the caller's
/// thread.
Response update_apply_handler_local(const local_state::LocalAppState& state, bool confirmed,
                                    const store::market_write::StepHook& hook = {});

/// The update feed's road: asks for confirmation, then downloads, checks
/// and stages the pack of latest.json under the data-update flag. Blocking
/// (the download may take minutes); the flag is clear again on return.
Response update_apply_handler_remote(const local_state::LocalAppState& state, bool confirmed,
                                     const updater::Trust& trust = {});

/// POST /api/data/update/repair: the update feed's current pack staged
/// again as a repair, whatever version is installed; 400 with the local
/// feed.
Reply update_repair_handler(const local_state::LocalAppState& state, const Request& request,
                            const updater::Trust& trust = {});

/// The routes above, in group B. `trust` is whom the update feed's host
/// must prove to be.
void add_data_update_routes(Router& router, const local_state::LocalAppState& state,
                            const updater::Trust& trust = {});

}  // namespace kovalin::server
