#pragma once
// What attaches chart tags to their targets: assignments by hand, by a
// search and by a rule, exclusions, and moves of one tag's assignments to another.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "local_db/chart_tags.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::local_db {

enum class AssignSourceKind { Manual, Search, Rule };

/// Where an assignment comes from. `origin_id` is the batch id of a search and
/// the rule's id for a rule; unused for a manual one.
struct AssignSource {
  AssignSourceKind kind = AssignSourceKind::Manual;
  std::string origin_id;
};

/// "manual", "search" or "rule".
std::string_view assign_source_text(AssignSourceKind kind);

struct BulkAssignOutcome {
  /// The source's origin id; '' for manual.
  std::string batch;
  uint64_t days = 0;
  uint64_t newly_visible = 0;
  uint64_t already_visible = 0;
  uint64_t had_exclusion = 0;

  friend bool operator==(const BulkAssignOutcome&, const BulkAssignOutcome&) = default;
};

struct TagMoveOutcome {
  uint64_t moved = 0;
  uint64_t merged = 0;
  uint64_t exclusions_moved = 0;
  /// Targets that showed either tag before the move and neither after it.
  uint64_t hidden_by_exclusion = 0;
  uint64_t rules_repointed = 0;
  bool deleted = false;

  friend bool operator==(const TagMoveOutcome&, const TagMoveOutcome&) = default;
};

/// Attaches the tag to the target or merges into its existing row: a stronger
/// source (manual over search over rule) takes the row over with its own note,
/// an equal one only replaces the note, a weaker one only fills an empty note.
/// The origin id is kept only with `keep_origin`. True when a row was
/// inserted. Runs inside the caller's transaction, if any.
Result<bool> upsert_assignment(Connection& conn, std::string_view target_id,
                               std::string_view tag_id, const AssignSource& source,
                               std::optional<std::string_view> note, bool keep_origin);
/// Attaches by hand: (target id, whether a row was inserted). No transaction
/// of its own.
Result<std::pair<std::string, bool>> assign_chart_tag(Connection& conn,
                                                      const ChartTagTarget& target,
                                                      std::string_view tag_id,
                                                      std::optional<std::string_view> note);
/// Attaches the tag to the day target of every date, all or nothing. A date
/// in `snapshots` gets that snapshot and `data_version`. A rule source skips
/// days with an exclusion.
Result<BulkAssignOutcome> bulk_assign_chart_tag(
    Connection& conn, const std::vector<std::string>& dates, std::string_view tag_id,
    std::optional<std::string_view> note, const AssignSource& source,
    const std::map<std::string, std::string, std::less<>>& snapshots,
    std::string_view data_version);
/// Removes the search rows the batch made visible; returns how many. An empty
/// batch id is refused, since rows that only strengthened a tag carry ''.
Result<int64_t> undo_search_batch(Connection& conn, std::string_view batch_id);
/// Records that rules must not attach the tag to the target and removes the
/// rule-made row there. True when the exclusion is new.
Result<bool> exclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                               std::string_view tag_id);
/// True when an exclusion was removed; false when the target is not stored.
Result<bool> unexclude_chart_tag(Connection& conn, const ChartTagTarget& target,
                                 std::string_view tag_id);
/// Removes the tag's rows of the given sources ("manual", "search") from the
/// target; "rule" is refused. Leaves an exclusion when a tagging rule uses the
/// tag. Returns the number removed.
Result<int64_t> unassign_chart_tag_sources(Connection& conn, const ChartTagTarget& target,
                                           std::string_view tag_id,
                                           const std::vector<std::string>& sources);
/// Targets on which either tag is visible.
Result<std::set<std::string>> visible_targets_of(Connection& conn, std::string_view tag_a,
                                                 std::string_view tag_b);
/// "manual" 0, "search" 1, anything else 2: lower is kept.
int assignment_keep_rank(std::string_view source);
/// Moves every assignment and exclusion of `from` to `to`, merging rows that
/// meet, and repoints the rules; deletes `from` when asked. Nothing when
/// either tag does not exist.
Result<std::optional<TagMoveOutcome>> move_chart_tag_assignments(Connection& conn,
                                                                 std::string_view from,
                                                                 std::string_view to,
                                                                 bool delete_source);

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::BulkAssignOutcome> {
  using T = kovalin::local_db::BulkAssignOutcome;
  static constexpr std::string_view name = "BulkAssignOutcome";
  static constexpr auto fields =
      json::fields(json::required("batch", &T::batch), json::required("days", &T::days),
                   json::required("newly_visible", &T::newly_visible),
                   json::required("already_visible", &T::already_visible),
                   json::required("had_exclusion", &T::had_exclusion));
};

template <>
struct Record<kovalin::local_db::TagMoveOutcome> {
  using T = kovalin::local_db::TagMoveOutcome;
  static constexpr std::string_view name = "TagMoveOutcome";
  static constexpr auto fields =
      json::fields(json::required("moved", &T::moved), json::required("merged", &T::merged),
                   json::required("exclusions_moved", &T::exclusions_moved),
                   json::required("hidden_by_exclusion", &T::hidden_by_exclusion),
                   json::required("rules_repointed", &T::rules_repointed),
                   json::required("deleted", &T::deleted));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::BulkAssignOutcome>;
extern template struct Compiled<kovalin::local_db::TagMoveOutcome>;

}  // namespace zu225_vavivavu::platform::json
