#pragma once
// The two read-only day listings: the per-day feature rows of the loaded
// market data, and the stored trading-day table with whether it was built
// from the data now loaded. Objects come out with their keys in byte order.

#include <optional>
#include <string>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// The query of both listings; other keys are ignored.
struct DayRangeQuery {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

/// GET /api/chart/day-features: rows of every status from `from` to `to`,
/// days before the visible floor left out; 400 for bad dates, the readiness
/// 503s.
Response day_features_handler(const LocalAppState& state, const Request& request);

/// GET /api/market-data/trading-days: the stored rows from `from` (raised to
/// the visible start in force) to `to`; needs no market data.
Response trading_days_handler(const LocalAppState& state, const Request& request);

/// Both routes, in group B.
void add_day_feature_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::DayRangeQuery> {
  using T = kovalin::server::DayRangeQuery;
  static constexpr std::string_view name = "DayRangeQuery";
  static constexpr auto fields =
      json::fields(json::optional("from", &T::from), json::optional("to", &T::to));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::DayRangeQuery>;

}  // namespace zu225_vavivavu::platform::json
