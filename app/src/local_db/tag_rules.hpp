#pragma once
// Tagging rules ("タグ付けフィルター"): each attaches one chart tag to the
// trading days its stored body matches. Bodies, drafts and their validation
// are models::day_rules; these operations only store them. None opens a
// transaction except delete_chart_tag_with_rules.
//
// Then what the tagging-rule endpoints read and write around a rule besides
// its row: the day counts of its tag and the time it was last applied.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/models/day_rules.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::models::day_rules::RuleBody;
using zu225_vavivavu::models::day_rules::RuleDraft;

/// One chart_tag_rules row, its columns in the order every rule SELECT reads.
struct ChartTagRuleRow {
  std::string id;
  std::string name;
  std::string tag_id;
  std::string target_kind;
  std::optional<int64_t> timeframe;
  std::string condition_json;
  int64_t condition_version = 0;
  int64_t feature_version = 0;
  std::optional<std::string> last_applied_at;
  std::string updated_at;

  /// The stored body, or the parse's "条件の形が違います: …".
  static Result<RuleBody> body(const ChartTagRuleRow& row);

  friend bool operator==(const ChartTagRuleRow&, const ChartTagRuleRow&) = default;
};

/// The ids of all chart tags and the folded names of the rules other than
/// `exclude_rule_id`: what a RuleContext is filled from.
struct RuleContextParts {
  std::set<std::string> tag_ids;
  std::set<std::string> taken_names;
};

/// The new rule's id; `last_applied_at` starts NULL. Nothing is written when
/// the body cannot be written as JSON.
Result<std::string> insert_chart_tag_rule(Connection& conn, const RuleDraft& draft,
                                          uint32_t feature_version);
/// Replaces everything but `id` and `last_applied_at` and renews
/// `updated_at`; "タグ付けフィルターが見つかりません: <id>" when no rule has it.
Result<void> update_chart_tag_rule(Connection& conn, std::string_view id, const RuleDraft& draft,
                                   uint32_t feature_version);
/// True when a row was deleted.
Result<bool> delete_chart_tag_rule(Connection& conn, std::string_view id);
Result<std::optional<ChartTagRuleRow>> get_chart_tag_rule(Connection& conn, std::string_view id);
/// Every rule, by name ignoring ASCII case.
Result<std::vector<ChartTagRuleRow>> list_chart_tag_rules(Connection& conn);
/// The current row of a statement reading the rule column list.
Result<ChartTagRuleRow> rule_row(const sql::Statement& row);
/// True while the stored rule with the row's id has the row's `updated_at`
/// and `tag_id`: it was neither edited, repointed nor deleted since the read.
Result<bool> rule_unchanged(Connection& conn, const ChartTagRuleRow& row);
/// Deletes the rules naming the tag, then the tag with its assignments,
/// exclusions and orphan targets, in one transaction. True when the tag
/// existed; the rules go even when it did not.
Result<bool> delete_chart_tag_with_rules(Connection& conn, std::string_view tag_id);
Result<RuleContextParts> rule_context_parts(Connection& conn,
                                            std::optional<std::string_view> exclude_rule_id);

/// Visible assignments and exclusions of the tag on day targets, whatever
/// their source.
struct TagDayCounts {
  int64_t days = 0;
  int64_t excluded = 0;
};

/// The counts of the tag; a count whose statement fails is 0.
TagDayCounts tag_day_counts(Connection& conn, std::string_view tag_id);

/// Sets the rule's last_applied_at to the current UTC time; true when a row
/// changed.
Result<bool> mark_rule_applied(Connection& conn, std::string_view rule_id);

}  // namespace kovalin::local_db
