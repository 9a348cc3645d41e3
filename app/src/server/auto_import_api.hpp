#pragma once
// Inputs and the hold endpoint of the automatic import's control routes.

#include <cstdint>
#include <optional>
#include <string>

#include "local_state.hpp"
#include "server/http.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

/// Body of POST /api/data/auto-import/hold. 0 or less lifts the hold.
struct AutoImportHoldRequest {
  int64_t seconds = 0;
};

/// Query of POST /api/data/auto-import/run.
struct AutoImportRunQuery {
  std::optional<std::string> allow_gap_sha;
};

/// Holds the automatic import for `seconds` (at most 120); 200 {"ok":true}.
Reply auto_import_hold_handler(const local_state::LocalAppState& state, const Request& request);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::AutoImportHoldRequest> {
  using T = kovalin::server::AutoImportHoldRequest;
  static constexpr std::string_view name = "AutoImportHoldRequest";
  static constexpr auto fields = json::fields(json::required("seconds", &T::seconds));
};

template <>
struct Record<kovalin::server::AutoImportRunQuery> {
  using T = kovalin::server::AutoImportRunQuery;
  static constexpr std::string_view name = "AutoImportRunQuery";
  static constexpr auto fields = json::fields(json::optional("allow_gap_sha", &T::allow_gap_sha));
};

}  // namespace zu225_vavivavu::platform::json
