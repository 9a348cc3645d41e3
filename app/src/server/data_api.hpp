#pragma once
// The routes of the market data as files: reading the instrument folder
// again after the user placed files by hand, the period the loaded bars
// cover, and where the market data lives — shown, changed (the data moved or
// copied along) and the suggestion to move it dismissed.
//
// The folder in use stays fixed for the life of the process: a change only
// writes the setting the next start reads. Once the data were moved away,
// every later market-data write of the process is refused, since it would
// land in the folder the next start no longer reads.
//
// Log target: "kovalin::server".

#include <string_view>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

/// POST /api/data/reload: the instrument folder's bars, sessions and
/// metadata read again under the write guard, the timeframes cached so far
/// rebuilt from the new bars, the availability and the provenance warning
/// refreshed, and everything swapped in. Files that do not read count as
/// empty or default; 503 or 409 from the write guard; 500 when the database
/// lock is broken.
Response data_reload_handler(const local_state::LocalAppState& state);

/// GET /api/market-data/periods: first and last loaded bar, their count and
/// the hidden warm-up range; always 200.
Response get_data_periods(const local_state::LocalAppState& state);

/// GET /api/data-dir/info: the folder in use, the saved choice and the
/// suggestion to move the data.
Response data_dir_info_handler(const local_state::LocalAppState& state);

/// POST /api/data-dir/change {"new_path", "move_data", "keep_old"}: saves the
/// folder the next start uses, after moving or copying the data there.
Response data_dir_change_handler(const local_state::LocalAppState& state, const Request& request);

/// POST /api/data-dir/migration-dismiss {"reason"}: records that the user
/// does not want the move suggested for now.
Response data_dir_migration_dismiss_handler(const local_state::LocalAppState& state,
                                            const Request& request);

/// The five routes above, in group A.
void add_data_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
