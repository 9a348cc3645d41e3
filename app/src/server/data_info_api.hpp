#pragma once
// Three read-only views of the market data for the web page: the loaded
// 1-minute series with its period, hidden warm-up range, file size and the
// official data version; the provenance of the bars as runs of equal
// source; and the import and distribution batches. None takes a guard or
// the write flag, so they answer during an import with the data as they
// were a moment before.

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

/// GET /api/data/info: always 200. Takes the bars' handle lock, the
/// metadata lock, the warning lock and the database lock one at a time.
Response data_info_handler(const local_state::LocalAppState& state);

/// GET /api/data/sources: {"ranges": [...], "total_bars": n}, official bars
/// hidden before the visible start shown as "official_warmup"; 500 when the
/// database cannot be read.
Response data_sources_handler(const local_state::LocalAppState& state);

/// GET /api/data/batches: {"batches": [...]}, newest import first; 500 when
/// the database cannot be read.
Response data_batches_handler(const local_state::LocalAppState& state);

/// The three routes, in group B.
void add_data_info_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
