#pragma once
// The day search: a day query judged on every trading day of the loaded
// market data, with the counts that tell which days were looked at, the
// funnel per group, an optional histogram of one value with its median, an
// optional top-percent value, the target day of each match (the day itself
// or a neighbouring trading day) with the tags on both days, and the data
// generation that bulk tagging sends back.
//
// Runs on the worker thread of the request. The database is locked only to
// read the tagged days before the evaluation and the tags of the listed
// days after it, never while evaluating; nothing is written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

using zu225_vavivavu::models::day_query::DayQuery;
using zu225_vavivavu::models::day_query::Operand;
using zu225_vavivavu::models::day_query::Unit;

/// The most rows one answer lists.
inline constexpr uint64_t kDaySearchMaxLimit = 5'000;

/// The value whose distribution is wanted.
struct HistogramRequest {
  Operand lhs;
  std::optional<Operand> rhs;
  std::optional<Unit> unit;
  /// 1 to 200; absent means 20.
  std::optional<uint64_t> bins;
};

struct DaySearchRequest {
  DayQuery query;
  std::optional<std::string> from;
  std::optional<std::string> to;
  /// "Mon" to "Fri"; empty means every weekday.
  std::vector<std::string> weekdays;
  bool include_quality_flagged = false;
  /// "any" or a tag id: days already carrying it are out of scope.
  std::optional<std::string> untagged_for;
  bool include_unavailable = false;
  std::optional<HistogramRequest> histogram;
  std::optional<double> top_percent;
  /// -1 the previous trading day, 0 the day itself, 1 the next one.
  int32_t offset = 0;
  /// 1 to 5000; absent means 5000.
  std::optional<uint64_t> limit;
};

/// POST /api/chart/day-search.
Response day_search_handler(const LocalAppState& state, const Request& request);

/// The day search and the day-column catalogue, in group B.
void add_day_search_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::HistogramRequest> {
  using T = kovalin::server::HistogramRequest;
  static constexpr std::string_view name = "HistogramRequest";
  static constexpr auto fields = json::fields(
      json::required("lhs", &T::lhs), json::defaulted("rhs", &T::rhs),
      json::defaulted("unit", &T::unit), json::defaulted("bins", &T::bins));
};

template <>
struct Record<kovalin::server::DaySearchRequest> {
  using T = kovalin::server::DaySearchRequest;
  static constexpr std::string_view name = "DaySearchRequest";
  static constexpr auto fields = json::fields(
      json::required("query", &T::query), json::optional("from", &T::from),
      json::optional("to", &T::to), json::defaulted("weekdays", &T::weekdays),
      json::defaulted("include_quality_flagged", &T::include_quality_flagged),
      json::defaulted("untagged_for", &T::untagged_for),
      json::defaulted("include_unavailable", &T::include_unavailable),
      json::defaulted("histogram", &T::histogram), json::defaulted("top_percent", &T::top_percent),
      json::defaulted("offset", &T::offset), json::defaulted("limit", &T::limit));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::HistogramRequest>;
extern template struct Compiled<kovalin::server::DaySearchRequest>;

}  // namespace zu225_vavivavu::platform::json
