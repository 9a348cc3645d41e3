#pragma once
// The bars of one timeframe that hold a 1-minute bar passing a bar filter (a
// Japan-time window and/or a price band, judged per bar or per trading day),
// one page at a time, newest first or from a cursor either way, never before
// the visible cut. Only reads one snapshot of the market data.

#include <cstdint>
#include <optional>
#include <string>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/bar_filter.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// The most bars one page lists.
inline constexpr uint64_t kFilteredBarsMaxLimit = 5'000;

struct FilteredBarsRequest {
  uint32_t timeframe_minutes = 0;
  zu225_vavivavu::models::bar_filter::FilterWire filter;
  /// "%Y-%m-%d %H:%M" or "%Y-%m-%d", Japan time.
  std::optional<std::string> to;
  std::optional<std::string> from;
  uint64_t limit = 0;
};

/// POST /api/chart/filtered-bars.
Response filtered_bars_handler(const LocalAppState& state, const Request& request);

/// The route above, in group B.
void add_filtered_bars_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::FilteredBarsRequest> {
  using T = kovalin::server::FilteredBarsRequest;
  static constexpr std::string_view name = "FilteredBarsRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = json::fields(
      json::required("timeframe_minutes", &T::timeframe_minutes),
      json::required("filter", &T::filter), json::defaulted("to", &T::to),
      json::defaulted("from", &T::from), json::required("limit", &T::limit));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::FilteredBarsRequest>;

}  // namespace zu225_vavivavu::platform::json
