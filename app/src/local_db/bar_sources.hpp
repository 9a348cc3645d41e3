#pragma once
// The bar_sources reads whose cost matters at start-up.

#include <cstdint>
#include <string_view>

#include "local_db.hpp"

namespace kovalin::local_db::bar_sources {

/// What bar_sources_minmax() asks. SQLite finds a lone MIN or MAX of the key
/// at one end of the table but reads every row for both in one SELECT: each
/// has a subquery of its own, so that the start-up check costs two searches
/// instead of a scan of millions of rows.
inline constexpr std::string_view kMinMaxQuery =
    "SELECT (SELECT MIN(datetime_i) FROM bar_sources), (SELECT MAX(datetime_i) FROM bar_sources)";

/// The table's row count with what tells whether it still holds: counting
/// reads the whole narrow index (tens of milliseconds for millions of rows),
/// so a second check on the same connection takes it over unless a row may
/// have changed since.
struct Count {
  int64_t rows = 0;
  /// The rows this connection had inserted, changed or deleted, in any
  /// table, and the database's data version (moved by every commit of
  /// another connection), both read at the count.
  int64_t own_changes = 0;
  int64_t data_version = 0;
};

/// "SELECT COUNT(*) FROM bar_sources" with the counters beside it.
Result<Count> count(Connection& conn);
/// The rows of `seen` (a count on this same connection) when nothing can
/// have changed a row since; otherwise the table counted anew.
Result<int64_t> rows_now(Connection& conn, const Count& seen);

}  // namespace kovalin::local_db::bar_sources
