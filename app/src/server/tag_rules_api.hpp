#pragma once
// Tagging rules ("タグ付けフィルター"): listing them with their day and
// exclusion counts, validity and the data generation; creating, changing and
// deleting them; and applying one rule or all of them over the finished
// trading days of the loaded market data, each rule's tag attached with the
// source "rule" in one bulk assignment per rule.
//
// Application holds the market-data swap lock from its sequence check to the
// answer and locks the database inside it once per written rule, never the
// other way round.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "local_db.hpp"
#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/models/day_rules.hpp"

namespace kovalin::server {

using local_state::LocalAppState;

/// The feature-table version recorded with every saved rule.
inline constexpr uint32_t kRuleFeatureVersion = 13;

/// The body of creating and changing a rule.
struct TagRuleInput {
  std::string name;
  std::string tag_id;
  uint32_t condition_version = 0;
  zu225_vavivavu::models::day_query::DayQuery query;
  zu225_vavivavu::models::day_rules::RuleScope scope;
  int32_t offset = 0;
};

/// The body of both apply routes.
struct ApplyRulesRequest {
  std::string data_generation;
};

/// A day a rule matched whose target day is not tagged, and why ("no_prev",
/// "no_next", …).
struct MissedDay {
  std::string date;
  std::string reason;
};

/// One rule's line of an apply answer. A rule skipped before it was judged
/// has only its name, reason, id and status; one that tagged no day the zero
/// counts, the missed days and a reason that is null unless it was skipped;
/// one that tagged days the counts, whether it was marked applied and the
/// missed days, without a reason.
struct RuleApplied {
  std::optional<uint64_t> already_visible;
  std::optional<uint64_t> days;
  std::optional<uint64_t> had_exclusion;
  std::optional<bool> marked;
  std::optional<std::vector<MissedDay>> missed;
  std::string name;
  std::optional<uint64_t> newly_visible;
  std::optional<std::optional<std::string>> reason;
  std::string rule_id;
  std::string status;
};

/// The validated draft of `input` (kind "day", no timeframe), its name
/// compared with every other rule but `exclude_id`; else 400 {"error": …}.
std::expected<zu225_vavivavu::models::day_rules::RuleDraft, Response> checked_rule_draft(
    local_db::Connection& conn, const TagRuleInput& input,
    std::optional<std::string_view> exclude_id);

/// GET /api/chart/tag-rules.
Response list_chart_tag_rules_handler(const LocalAppState& state);
/// POST /api/chart/tag-rules: {"id"}.
Response create_chart_tag_rule_handler(const LocalAppState& state, const Request& request);
/// PUT /api/chart/tag-rules/:id: {"ok": true}.
Response update_chart_tag_rule_handler(const LocalAppState& state, const Request& request);
/// DELETE /api/chart/tag-rules/:id: {"ok": true}.
Response delete_chart_tag_rule_handler(const LocalAppState& state, const Request& request);

/// Applies the rule `rule_id` (every rule without one) to the data the
/// client saw as `data_generation`: one result object per rule, or the
/// request's refusal (404, 503, 409 "stale", 400, 500).
std::expected<std::vector<RuleApplied>, Response> apply_rules(
    const LocalAppState& state, std::string_view data_generation,
    std::optional<std::string_view> rule_id);

/// POST /api/chart/tag-rules/:id/apply: {"results": […]}.
Response apply_chart_tag_rule_handler(const LocalAppState& state, const Request& request);
/// POST /api/chart/tag-rules/apply-all: {"results": […]}.
Response apply_all_chart_tag_rules_handler(const LocalAppState& state, const Request& request);

/// The six routes above, in group B.
void add_tag_rule_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::TagRuleInput> {
  using T = kovalin::server::TagRuleInput;
  static constexpr std::string_view name = "TagRuleInput";
  static constexpr auto fields = json::fields(
      json::required("name", &T::name), json::required("tag_id", &T::tag_id),
      json::required("condition_version", &T::condition_version),
      json::required("query", &T::query), json::defaulted("scope", &T::scope),
      json::defaulted("offset", &T::offset));
};

template <>
struct Record<kovalin::server::MissedDay> {
  using T = kovalin::server::MissedDay;
  static constexpr std::string_view name = "MissedDay";
  static constexpr auto fields =
      json::fields(json::required("date", &T::date), json::required("reason", &T::reason));
};

template <>
struct Record<kovalin::server::RuleApplied> {
  using T = kovalin::server::RuleApplied;
  static constexpr std::string_view name = "RuleApplied";
  static constexpr auto fields = json::fields(
      json::optional("already_visible", &T::already_visible).omit_if_none(),
      json::optional("days", &T::days).omit_if_none(),
      json::optional("had_exclusion", &T::had_exclusion).omit_if_none(),
      json::optional("marked", &T::marked).omit_if_none(),
      json::optional("missed", &T::missed).omit_if_none(), json::required("name", &T::name),
      json::optional("newly_visible", &T::newly_visible).omit_if_none(),
      json::optional("reason", &T::reason).omit_if_none(), json::required("rule_id", &T::rule_id),
      json::required("status", &T::status));
};

template <>
struct Record<kovalin::server::ApplyRulesRequest> {
  using T = kovalin::server::ApplyRulesRequest;
  static constexpr std::string_view name = "ApplyRulesRequest";
  static constexpr auto fields =
      json::fields(json::required("data_generation", &T::data_generation));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::TagRuleInput>;
extern template struct Compiled<kovalin::server::ApplyRulesRequest>;
extern template struct Compiled<kovalin::server::RuleApplied>;

}  // namespace zu225_vavivavu::platform::json
