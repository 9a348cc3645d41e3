#pragma once
// Taking bars out of the market data again: every bar recorded as the
// user's, or the bars of one user batch at the head or the tail of the
// series. The removed minutes stay empty (nothing is filled in from other
// sources), and everything derived from the 1-minute series is rebuilt from
// the bar file: the file itself, the sessions, every cached timeframe, the
// data in memory (one swap) and the metadata.
//
// The 1-minute file, the sessions, the metadata and the provenance change in
// one market-data write: a failure or a crash before its commit leaves them
// as they were, and each failure's answer names the step.
//
// Log target: "kovalin::server".

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "local_db.hpp"
#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::server {

/// The database part of a removal, run under the database lock.
using ProvenanceStep =
    std::function<zu225_vavivavu::platform::result::Result<void>(local_db::Connection&)>;

/// Rebuilds the store without the bars whose UTC second is in `removed`:
/// the 1-minute file (with the warm-up bars put back in front when the kept
/// series then begins at the warm-up boundary), the sessions, `provenance`
/// (its failure is answered 500 with `provenance_error_prefix`), every
/// timeframe the state holds (a file that cannot be written is logged, the
/// timeframe is still replaced in memory), the data in memory and the
/// metadata with `last_update_source` = `label`. The number of bars of the
/// file that were kept, warm-up bars not counted; else the 500 answer of the
/// failed step. `hook` is called at every step of the write. The caller
/// holds the write guard and no lock of the state.
std::expected<uint64_t, Response> rebuild_after_removal(
    const local_state::LocalAppState& state, const std::unordered_set<int64_t>& removed,
    const ProvenanceStep& provenance, std::string_view provenance_error_prefix,
    std::string_view label, const store::market_write::StepHook& hook = {});

/// DELETE /api/data/user: every bar recorded as "user" removed and the
/// store rebuilt; "no_change" when none is recorded. 503 or 409 from the
/// write guard, 500 when a step fails.
Response delete_user_data_handler(const local_state::LocalAppState& state,
                                  const store::market_write::StepHook& hook = {});

/// DELETE /api/data/batch/:batch_id: the bars of one user batch at the
/// start or the end of the series removed and the store rebuilt. 404 for no
/// such batch, 400 for an official one or one in the middle, 503 or 409
/// from the write guard, 500 when a step fails.
Response delete_batch_handler(const local_state::LocalAppState& state, std::string_view batch_id,
                              const store::market_write::StepHook& hook = {});

/// The two routes above, in group B.
void add_data_delete_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
