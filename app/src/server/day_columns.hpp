#pragma once
// The catalogue the day-condition editor is built from: every day column
// with its texts, units, caveats, notes, timeframes and parameters, the
// per-session column bundles, the group headings, the ready-made common
// conditions and the two version numbers. Depends only on built-in tables,
// so every answer is the same.

#include "local_state.hpp"
#include "server/http.hpp"
#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::server {

/// The column object of one catalogue entry (19 members).
json::Value day_column_object(const zu225_vavivavu::models::day_columns::DayColumn& column);

/// The whole answer; every object with its keys in byte order.
json::Value day_columns_answer();

/// GET /api/chart/day-columns: 200 with day_columns_answer().
Response day_columns_handler();

}  // namespace kovalin::server
