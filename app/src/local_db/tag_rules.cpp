// The tagging-rule table.

#include <string>

#include "local_db.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_db/tag_rules.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace day_rules = zu225_vavivavu::models::day_rules;

namespace {

// One list serves the INSERT and each rule SELECT. rule_row reads the columns by position, so a
// change here needs the same change in rule_row and in the VALUES list of insert_chart_tag_rule.
constexpr std::string_view kRuleColumns =
    "id, name, tag_id, target_kind, timeframe, condition_json, condition_version, "
    "feature_version, last_applied_at, updated_at";

// The tail is appended as it stands, so it must begin with a space.
std::string select_rules(std::string_view tail) {
  return "SELECT " + std::string(kRuleColumns) + " FROM chart_tag_rules" + std::string(tail);
}

// A draft without a timeframe binds a null, which rule_row reads back as an empty optional.
sql::Param timeframe_param(const RuleDraft& draft) {
  if (!draft.timeframe) return nullptr;
  return static_cast<int64_t>(*draft.timeframe);
}

}  // namespace

// Parsing happens on demand: rule_row keeps the condition as raw text, so a rule whose body does
// not parse can still be listed, read and deleted.
Result<RuleBody> ChartTagRuleRow::body(const ChartTagRuleRow& row) {
  return RuleBody::parse(row.condition_json);
}

// Reads without stepping, so the caller must have had a true from step() first.
Result<ChartTagRuleRow> rule_row(const sql::Statement& row) {
  ChartTagRuleRow out;
  if (auto r = row.read(out.id, out.name, out.tag_id, out.target_kind, out.timeframe,
                        out.condition_json, out.condition_version, out.feature_version,
                        out.last_applied_at, out.updated_at);
      !r) {
    return fail(std::move(r.error()));
  }
  return out;
}

Result<std::string> insert_chart_tag_rule(Connection& conn, const RuleDraft& draft,
                                          uint32_t feature_version) {
  std::string id = new_uuid_v4();
  auto json = RuleBody::to_json(draft.body);
  if (!json) return fail(std::move(json.error()));
  const std::string now = now_iso();
  // Ten columns but nine parameters: last_applied_at takes the literal NULL, which moves
  // updated_at to ?9.
  const std::string sql = "INSERT INTO chart_tag_rules (" + std::string(kRuleColumns) +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)";
  // The views look into id, json and now, so these locals have to live until the statement has
  // run.
  const sql::Param params[] = {std::string_view(id),
                               std::string_view(draft.name),
                               std::string_view(draft.tag_id),
                               std::string_view(draft.target_kind),
                               timeframe_param(draft),
                               std::string_view(*json),
                               static_cast<int64_t>(draft.condition_version),
                               static_cast<int64_t>(feature_version),
                               std::string_view(now)};
  if (auto r = sql::execute(conn, sql, params); !r) return fail(std::move(r.error()));
  return id;
}

Result<void> update_chart_tag_rule(Connection& conn, std::string_view id, const RuleDraft& draft,
                                   uint32_t feature_version) {
  auto json = RuleBody::to_json(draft.body);
  if (!json) return fail(std::move(json.error()));
  const std::string now = now_iso();
  const sql::Param params[] = {id,
                               std::string_view(draft.name),
                               std::string_view(draft.tag_id),
                               std::string_view(draft.target_kind),
                               timeframe_param(draft),
                               std::string_view(*json),
                               static_cast<int64_t>(draft.condition_version),
                               static_cast<int64_t>(feature_version),
                               std::string_view(now)};
  // The parameters carry explicit numbers, so id can stay ?1 although it appears last in the text.
  auto changed = sql::execute(conn,
                              "UPDATE chart_tag_rules SET name = ?2, tag_id = ?3, target_kind = ?4, "
                              "timeframe = ?5, condition_json = ?6, condition_version = ?7, "
                              "feature_version = ?8, updated_at = ?9 WHERE id = ?1",
                              params);
  if (!changed) return fail(std::move(changed.error()));
  // SQLite counts the rows an UPDATE matches even when the values stay the same, so zero means
  // that no rule has this id.
  if (*changed == 0) return fail("タグ付けフィルターが見つかりません: " + std::string(id));
  return {};
}

Result<bool> delete_chart_tag_rule(Connection& conn, std::string_view id) {
  auto removed = sql::execute(conn, "DELETE FROM chart_tag_rules WHERE id = ?1", {id});
  if (!removed) return fail(std::move(removed.error()));
  // A missing id is an answer here and not an error, unlike in update_chart_tag_rule.
  return *removed > 0;
}

Result<std::optional<ChartTagRuleRow>> get_chart_tag_rule(Connection& conn, std::string_view id) {
  auto stmt = sql::prepare(conn, select_rules(" WHERE id = ?1"), {id});
  if (!stmt) return fail(std::move(stmt.error()));
  auto has = stmt->step();
  if (!has) return fail(std::move(has.error()));
  // An unknown id is a success holding an empty optional, which callers must tell apart from a
  // failed statement.
  if (!*has) return std::optional<ChartTagRuleRow>{};
  auto row = rule_row(*stmt);
  if (!row) return fail(std::move(row.error()));
  return std::optional<ChartTagRuleRow>(std::move(*row));
}

Result<std::vector<ChartTagRuleRow>> list_chart_tag_rules(Connection& conn) {
  auto stmt = sql::prepare(conn, select_rules(" ORDER BY name COLLATE NOCASE"), {});
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<ChartTagRuleRow> rows;
  for (;;) {
    auto has = stmt->step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) break;
    auto row = rule_row(*stmt);
    // One unreadable row fails the whole call, so callers never get a shortened list.
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<bool> rule_unchanged(Connection& conn, const ChartTagRuleRow& row) {
  std::string updated;
  std::string tag;
  auto found = sql::query_row(conn, "SELECT updated_at, tag_id FROM chart_tag_rules WHERE id = ?1",
                              {std::string_view(row.id)}, updated, tag);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  // last_applied_at is left out of the comparison, so mark_rule_applied, which sets only that
  // column, does not make a rule count as changed. The times are compared as text, for equality.
  return updated == row.updated_at && tag == row.tag_id;
}

Result<bool> delete_chart_tag_with_rules(Connection& conn, std::string_view tag_id) {
  return sql::transaction(conn, sql::Begin::Deferred, [&]() -> Result<bool> {
    // The rules go first because they name the tag; each failure is returned from the lambda, so
    // the transaction and then the caller get it.
    if (auto r = sql::execute(conn, "DELETE FROM chart_tag_rules WHERE tag_id = ?1", {tag_id}); !r) {
      return fail(std::move(r.error()));
    }
    return delete_chart_tag_in(conn, tag_id);
  });
}

Result<RuleContextParts> rule_context_parts(Connection& conn,
                                            std::optional<std::string_view> exclude_rule_id) {
  RuleContextParts parts;
  auto stmt = sql::prepare(conn, "SELECT id FROM chart_tags", {});
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    std::string id;
    auto more = stmt->next(id);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    parts.tag_ids.insert(std::move(id));
  }
  auto rules = list_chart_tag_rules(conn);
  if (!rules) return fail(std::move(rules.error()));
  for (const auto& rule : *rules) {
    // Leaving out the rule being edited lets it keep its own name without colliding with itself.
    if (exclude_rule_id && rule.id == *exclude_rule_id) continue;
    // Names are stored folded, so a candidate name must go through the same fold_name before it is
    // looked up.
    parts.taken_names.insert(day_rules::fold_name(rule.name));
  }
  return parts;
}

TagDayCounts tag_day_counts(Connection& conn, std::string_view tag_id) {
  TagDayCounts out;
  // COUNT(*) counts assignments: a day target that has the tag from two sources adds two.
  auto days = sql::query_integer(
      conn,
      "SELECT COUNT(*) FROM chart_tag_visible_assignments a JOIN chart_tag_targets t "
      "ON t.id = a.target_id WHERE t.kind = 'day' AND a.tag_id = ?1",
      {tag_id});
  // The two counts stand alone: a failure of the first leaves it at 0 and the second is still
  // read.
  if (days) out.days = *days;
  auto excluded = sql::query_integer(
      conn,
      "SELECT COUNT(*) FROM chart_tag_exclusions e JOIN chart_tag_targets t "
      "ON t.id = e.target_id WHERE t.kind = 'day' AND e.tag_id = ?1",
      {tag_id});
  if (excluded) out.excluded = *excluded;
  return out;
}

Result<bool> mark_rule_applied(Connection& conn, std::string_view rule_id) {
  const std::string now = now_iso();
  // updated_at stays as it is: renewing it would make rule_unchanged report an edit.
  auto changed = sql::execute(conn, "UPDATE chart_tag_rules SET last_applied_at = ?2 WHERE id = ?1",
                              {rule_id, std::string_view(now)});
  if (!changed) return fail(std::move(changed.error()));
  return *changed > 0;
}

}  // namespace kovalin::local_db
