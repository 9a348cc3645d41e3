#pragma once
// The automatic import's control routes: one pass now, its status, its
// settings read and changed, the ledger of imported files, and a hold of
// the scheduled import while the page replays.
//
// Log target: "kovalin::server".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auto_import.hpp"
#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::server {

/// Body of POST /api/data/auto-import/hold. 0 or less lifts the hold.
struct AutoImportHoldRequest {
  int64_t seconds = 0;
};

/// Query of POST /api/data/auto-import/run.
struct AutoImportRunQuery {
  std::optional<std::string> allow_gap_sha;
};

/// Query of GET /api/data/auto-import/files.
struct AutoImportFilesQuery {
  std::optional<std::string> limit;
};

/// Records listed when `limit` is absent or unreadable, and the most listed.
inline constexpr uint64_t kDefaultFilesLimit = 50;
inline constexpr uint64_t kMaxFilesLimit = 500;

/// One pass over the watched folder: (state, trigger, allowed gap digest).
using ImportPass = std::function<auto_import::RunSummary(
    const local_state::LocalAppState&, std::string_view, const std::optional<std::string>&)>;

/// POST /api/data/auto-import/run: one "manual" pass on the blocking pool,
/// even with the import switched off; 200 with its summary (a pass that
/// imported nothing says why in `skipped_reason`), 503 while a data update
/// runs, 500 when the pass failed. `pass` is the pass to run.
Reply auto_import_run_handler(const local_state::LocalAppState& state, const Request& request,
                              ImportPass pass = auto_import::run_once_with);

/// GET /api/data/auto-import/status: always 200.
Response auto_import_status_handler(const local_state::LocalAppState& state);

/// GET /api/data/auto-import/settings: the stored settings, defaults for
/// what is not stored.
Response auto_import_settings_get_handler(const local_state::LocalAppState& state);

/// PUT /api/data/auto-import/settings: checks the folder and both times,
/// stores the settings trimmed and answers them; 400 with the first failed
/// check, 500 when they cannot be stored (keys written before stay).
Response auto_import_settings_put_handler(const local_state::LocalAppState& state,
                                          const Request& request);

/// The `limit` of the files listing: decimal digits with an optional
/// leading "+", at least 1 and at most kMaxFilesLimit; kDefaultFilesLimit
/// for anything else.
uint64_t files_limit(const std::optional<std::string>& text);

/// GET /api/data/auto-import/files: the newest ledger records; a database
/// that cannot be read gives an empty list.
Response auto_import_files_handler(const local_state::LocalAppState& state, const Request& request);

/// Holds the automatic import for `seconds` (at most 120); 200 {"ok":true}.
Reply auto_import_hold_handler(const local_state::LocalAppState& state, const Request& request);

/// The six routes, in group B.
void add_auto_import_routes(Router& router, const local_state::LocalAppState& state);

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

template <>
struct Record<kovalin::server::AutoImportFilesQuery> {
  using T = kovalin::server::AutoImportFilesQuery;
  static constexpr std::string_view name = "AutoImportFilesQuery";
  static constexpr auto fields = json::fields(json::optional("limit", &T::limit));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::AutoImportHoldRequest>;
extern template struct Compiled<kovalin::server::AutoImportRunQuery>;
extern template struct Compiled<kovalin::server::AutoImportFilesQuery>;

}  // namespace zu225_vavivavu::platform::json
