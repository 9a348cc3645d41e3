#pragma once
// What the assignment operations share with the target store.

#include <cstdint>
#include <optional>
#include <string>

#include "local_db.hpp"

namespace kovalin::local_db {

/// local_db/chart_tags.hpp.
struct ChartTagTarget;

/// The id of the stored target with the same identity (kind, trade date,
/// timeframe and bar times, an absent value matching only an absent one).
Result<std::optional<std::string>> find_target_id(Connection& conn, const ChartTagTarget& target,
                                                  int64_t trade_date_i);

}  // namespace kovalin::local_db
