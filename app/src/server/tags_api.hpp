#pragma once
// The chart tags themselves: list, create, rename and recolour, reorder,
// delete (refused while tagging rules use the tag unless their deletion is
// asked for) and merge one tag into another; and the search of tagged
// targets by tags, dates, kind and timeframe. Each handler locks the
// database for its table work only; shape faults of a body are answered
// before the lock is taken.

#include <optional>
#include <string>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// The query of the tag deletion: "1" or "true" delete the tag's rules too.
struct DeleteTagQuery {
  std::optional<std::string> with_rules;
};

/// GET /api/chart/tags: {"tags": [...]}.
Response list_chart_tags_handler(const LocalAppState& state);
/// POST /api/chart/tags: {"tag": tag}, the existing one for a known name.
Response create_chart_tag_handler(const LocalAppState& state, const Request& request);
/// PUT /api/chart/tags/:id: {"ok": true}.
Response update_chart_tag_handler(const LocalAppState& state, const Request& request);
/// DELETE /api/chart/tags/:id: {"ok": true}, or 409 "used_by_rules".
Response delete_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tags/:id/move-to: the move counts.
Response move_chart_tag_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-search: {"rows": [...]}.
Response search_chart_tags_handler(const LocalAppState& state, const Request& request);

/// The six routes above, in group B.
void add_chart_tag_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::DeleteTagQuery> {
  using T = kovalin::server::DeleteTagQuery;
  static constexpr std::string_view name = "DeleteTagQuery";
  static constexpr auto fields = json::fields(json::optional("with_rules", &T::with_rules));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::DeleteTagQuery>;

}  // namespace zu225_vavivavu::platform::json
