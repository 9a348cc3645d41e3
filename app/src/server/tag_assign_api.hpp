#pragma once
// Tags on targets: attaching one by hand with a snapshot of the covered
// bars, removing hand-made and search-made ones, excluding a tag from the
// tagging rules on a target and lifting that again; attaching one tag to
// the days a day search found as one batch, and undoing a batch.
//
// Lock order: a handler that builds snapshots takes the market-data swap
// lock first. The single attach releases it before it locks the database;
// the bulk attach keeps it and locks the database inside it, so that the
// stored snapshots belong to the data the batch was checked against.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// The most dates one bulk assignment takes.
inline constexpr size_t kBulkMaxDates = 5'000;

struct BulkAssignRequest {
  /// The generation the client's day search answered.
  std::string data_generation;
  std::string tag_id;
  /// "%Y-%m-%d".
  std::vector<std::string> dates;
  std::optional<std::string> note;
};

/// POST /api/chart/tag-assignments: {"added", "target_id"}. `before_swap_lock`
/// runs between reading the data and taking the swap lock (for tests).
Response assign_chart_tag_handler(const LocalAppState& state, const Request& request,
                                  const std::function<void()>& before_swap_lock = {});
/// POST /api/chart/tag-assignments/delete: {"removed", "removed_rows"}.
Response unassign_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-exclusions: {"excluded"}.
Response exclude_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-exclusions/delete: {"note", "unexcluded"}.
Response unexclude_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-assignments/bulk: the batch and its counts.
Response bulk_assign_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-assignments/undo-batch: {"removed"}.
Response undo_search_batch_handler(const LocalAppState& state, const Request& request);

/// The six routes above, in group B.
void add_tag_assignment_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::BulkAssignRequest> {
  using T = kovalin::server::BulkAssignRequest;
  static constexpr std::string_view name = "BulkAssignRequest";
  static constexpr auto fields = json::fields(
      json::required("data_generation", &T::data_generation), json::required("tag_id", &T::tag_id),
      json::required("dates", &T::dates), json::defaulted("note", &T::note));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::BulkAssignRequest>;

}  // namespace zu225_vavivavu::platform::json
