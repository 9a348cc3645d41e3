#pragma once
// Trading-day table: a cache of the derived trading days, replaced whole and
// fingerprinted with the hash of the inputs it was derived from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

using zu225_vavivavu::models::trading_days::TradingDay;

struct TradingDaysState {
  int64_t row_count = 0;
  /// Present only when every row carries the same hash.
  std::optional<std::string> source_hash;

  friend bool operator==(const TradingDaysState&, const TradingDaysState&) = default;
};

/// One day's overall time span, Japan times packed as YYYYMMDDhhmm.
struct TradingDaySpan {
  /// As stored, "YYYY-MM-DD".
  std::string date;
  int64_t start_i12 = 0;
  int64_t end_i12 = 0;

  friend bool operator==(const TradingDaySpan&, const TradingDaySpan&) = default;
};

/// Replaces the whole table in one transaction, every row stamped with the
/// same computed_at and `source_hash`; on any failure the old content stays.
/// Returns the number of rows written.
Result<int64_t> replace_trading_days(Connection& conn, std::span<const TradingDay> rows,
                                     std::string_view source_hash);
Result<TradingDaysState> trading_days_state(Connection& conn);
/// The rows from `from` to `to` (inclusive, compared as text), ascending by
/// date, as JSON objects; prices are numbers, flags booleans. An unreadable
/// row fails the call.
Result<std::vector<json::Value>> list_trading_days(Connection& conn,
                                                   std::optional<std::string_view> from,
                                                   std::optional<std::string_view> to);
/// Every day that has a start and an end, sorted by start (stable). Rows that
/// cannot be read are left out.
Result<std::vector<TradingDaySpan>> trading_day_spans_i12(Connection& conn);
/// (smallest start, largest end) over the RFC 3339 texts that read, `a` and
/// `c` being start candidates and `b` and `d` end candidates, as Japan-time
/// YYYYMMDDhhmm; nothing without a readable start and a readable end.
std::optional<std::pair<int64_t, int64_t>> span_i12_of(std::optional<std::string_view> a,
                                                       std::optional<std::string_view> b,
                                                       std::optional<std::string_view> c,
                                                       std::optional<std::string_view> d);
/// "YYYY-MM-DD" naming a real date as the integer YYYYMMDD; nothing for any
/// other text.
std::optional<int64_t> ymd_to_i8(std::string_view text);

}  // namespace kovalin::local_db
