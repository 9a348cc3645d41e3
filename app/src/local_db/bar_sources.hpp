#pragma once
// The texts of the bar_sources reads whose plan matters at start-up.

#include <string_view>

namespace kovalin::local_db::bar_sources {

/// What bar_sources_minmax() asks. SQLite finds a lone MIN or MAX of the key
/// at one end of the table but reads every row for both in one SELECT: each
/// has a subquery of its own, so that the start-up check costs two searches
/// instead of a scan of millions of rows.
inline constexpr std::string_view kMinMaxQuery =
    "SELECT (SELECT MIN(datetime_i) FROM bar_sources), (SELECT MAX(datetime_i) FROM bar_sources)";

}  // namespace kovalin::local_db::bar_sources
