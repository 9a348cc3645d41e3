/*
 * Serves the tagging rules: it lists, creates, changes and deletes them in the local database, and
 * applies them to the loaded trading days. Saving runs every draft through one shared check while
 * the database is locked, and the lock lasts until the write. Applying works in two phases: each
 * rule is first judged into a plan without writing anything, then snapshots are built once for all
 * planned days, and the plans are written one at a time. The apply path reads the rules under a
 * short database lock, prepares the day features, then takes the swap lock and checks the data
 * sequence before it judges. Because rules can change in between, each one is compared with its
 * stored row again just before its tags are written.
 */
#include "server/tag_rules_api.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "local_db/tag_assignments.hpp"
#include "local_db/tag_rules.hpp"
#include "server/data_guards.hpp"
#include "server/day_features.hpp"
#include "server/db_lock.hpp"
#include "server/tag_targets.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace day_features = zu225_vavivavu::models::day_features;
namespace day_query = zu225_vavivavu::models::day_query;
namespace day_rules = zu225_vavivavu::models::day_rules;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

/// One stored rule as the list shows it, with whether it can be applied.
struct ListedRule {
  std::string condition_json;
  int64_t condition_version = 0;
  // This count and `excluded` are looked up by tag, not by rule, so two rules that attach the same
  // tag show the same numbers.
  int64_t days = 0;
  int64_t excluded = 0;
  std::string id;
  // Set exactly when `valid` is false: the error from reading the stored body or from validating
  // the rule.
  std::optional<std::string> invalid_reason;
  std::optional<std::string> last_applied_at;
  std::string name;
  std::string tag_id;
  std::string updated_at;
  bool valid = false;
};

/// The list, with the generation of the data when it is loaded.
struct RuleListing {
  // Empty while the market data is not ready; `data_state` then reads "unavailable" instead of
  // "ready".
  std::optional<std::string> data_generation;
  std::string data_state;
  std::vector<ListedRule> rules;
};

struct CreatedRule {
  std::string id;
};

struct AppliedRules {
  std::vector<RuleApplied> results;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::ListedRule> {
  using T = kovalin::server::ListedRule;
  static constexpr std::string_view name = "ListedRule";
  static constexpr auto fields =
      json::fields(required("condition_json", &T::condition_json),
                   required("condition_version", &T::condition_version), required("days", &T::days),
                   required("excluded", &T::excluded), required("id", &T::id),
                   optional("invalid_reason", &T::invalid_reason),
                   optional("last_applied_at", &T::last_applied_at), required("name", &T::name),
                   required("tag_id", &T::tag_id), required("updated_at", &T::updated_at),
                   required("valid", &T::valid));
};

// The specializations stand between two openings of the server namespace because they must be
// declared before the handlers below first turn these types into JSON.
template <>
struct Record<kovalin::server::RuleListing> {
  using T = kovalin::server::RuleListing;
  static constexpr std::string_view name = "RuleListing";
  static constexpr auto fields =
      json::fields(optional("data_generation", &T::data_generation),
                   required("data_state", &T::data_state), required("rules", &T::rules));
};

template <>
struct Record<kovalin::server::CreatedRule> {
  using T = kovalin::server::CreatedRule;
  static constexpr std::string_view name = "CreatedRule";
  static constexpr auto fields = json::fields(required("id", &T::id));
};

template <>
struct Record<kovalin::server::AppliedRules> {
  using T = kovalin::server::AppliedRules;
  static constexpr std::string_view name = "AppliedRules";
  static constexpr auto fields = json::fields(required("results", &T::results));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

constexpr std::string_view kRuleNotFound = "タグ付けフィルターが見つかりません";
// The one condition version accepted here: it goes into every validation context, and `plan_rule`
// refuses a stored rule with a different one.
constexpr uint32_t kConditionVersion = day_rules::RuleContext::kConditionVersion;

// The answer for a client whose data is out of date, carrying the generation the server holds now.
Response stale(const std::string& generation) {
  return stale_answer("データが更新されました。開き直してください", generation);
}

// Rebuilds a draft from a stored row so that the list can put it through the same validation as
// new input. The body is passed in already parsed, because parsing can fail and the caller reports
// that itself.
day_rules::RuleDraft draft_of_row(const local_db::ChartTagRuleRow& row, day_rules::RuleBody body) {
  day_rules::RuleDraft draft;
  draft.name = row.name;
  draft.tag_id = row.tag_id;
  draft.target_kind = row.target_kind;
  if (row.timeframe) draft.timeframe = static_cast<uint32_t>(*row.timeframe);
  draft.condition_version = static_cast<uint32_t>(row.condition_version);
  draft.body = std::move(body);
  return draft;
}

// Leaves the counts, `marked` and `missed` unset, so they are omitted from the JSON. `reason` is
// an optional inside an optional: the emplace fills the outer one with a text, while an empty
// emplace, as in `apply_plan`, yields a reason that is present but null.
RuleApplied skipped(const local_db::ChartTagRuleRow& row, std::string reason) {
  RuleApplied o;
  o.name = row.name;
  o.reason.emplace(std::move(reason));
  o.rule_id = row.id;
  o.status = "skipped";
  return o;
}

}  // namespace

// The names already taken are read through `conn`, so the caller must hold the database lock from
// this call until its write; otherwise another request could take the name in between. With
// `exclude_id` set, that rule's own name is not counted as taken, which lets an update keep its
// name.
std::expected<day_rules::RuleDraft, Response> checked_rule_draft(
    local_db::Connection& conn, const TagRuleInput& input,
    std::optional<std::string_view> exclude_id) {
  auto parts = local_db::rule_context_parts(conn, exclude_id);
  if (!parts) return std::unexpected(error_answer(ErrorKind::InvalidInput, parts.error()));
  day_rules::RuleDraft draft;
  draft.name = input.name;
  draft.tag_id = input.tag_id;
  // The kind is fixed and the timeframe stays unset, as the input has no field for either.
  draft.target_kind = "day";
  draft.condition_version = input.condition_version;
  draft.body = day_rules::RuleBody{input.query, input.scope, input.offset};
  day_rules::RuleContext context;
  context.tags = std::move(parts->tag_ids);
  context.taken_names = std::move(parts->taken_names);
  context.condition_version = kConditionVersion;
  auto valid = day_rules::validate(draft, context);
  if (!valid) return std::unexpected(error_answer(ErrorKind::InvalidInput, valid.error().message));
  // Callers store the draft that validation hands back, not the one assembled above.
  return std::move(*valid);
}

// Answers even without market data: only the generation is missing then, while the rules and their
// counts still come from the database. An unreadable or invalid rule is listed with its reason and
// does not fail the request.
Response list_chart_tag_rules_handler(const LocalAppState& state) {
  std::optional<std::string> generation;
  std::string_view data_state = "unavailable";
  // The guard returns a refusal when the data is not ready, so an empty result means ready. The
  // refusal itself is dropped, since the list does not need the data.
  if (!require_data_ready(state)) {
    const DataSnapshot snapshot = read_data_snapshot(state);
    // This copy of the shared pointer keeps the source alive while the generation is computed from
    // the raw pointer.
    const std::shared_ptr<const Bars1sSource> bars_1s = state.bars_1s;
    generation = compute_data_generation(snapshot, bars_1s.get());
    data_state = "ready";
  }
  // Locked only after the generation is computed, so other database users do not wait for that
  // work.
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto& conn = (*db)->conn();
  auto rules = local_db::list_chart_tag_rules(conn);
  if (!rules)
    return error_answer(ErrorKind::Internal, "タグ付けフィルターの取得エラー: " + rules.error());
  auto parts = local_db::rule_context_parts(conn, std::nullopt);
  if (!parts) return error_answer(ErrorKind::Internal, "タグの取得エラー: " + parts.error());
  day_rules::RuleContext context;
  // `taken_names` stays empty on purpose: the parts were read without an excluded rule, so each
  // stored rule would otherwise collide with its own name.
  context.tags = std::move(parts->tag_ids);
  context.condition_version = kConditionVersion;

  RuleListing out;
  out.rules.reserve(rules->size());
  for (const auto& row : *rules) {
    std::optional<std::string> invalid;
    auto body = local_db::ChartTagRuleRow::body(row);
    if (!body) {
      invalid = body.error();
    } else if (auto valid = day_rules::validate(draft_of_row(row, std::move(*body)), context);
               !valid) {
      invalid = valid.error().message;
    }
    const local_db::TagDayCounts counts = local_db::tag_day_counts(conn, row.tag_id);
    ListedRule& o = out.rules.emplace_back();
    o.condition_json = row.condition_json;
    o.condition_version = row.condition_version;
    o.days = counts.days;
    o.excluded = counts.excluded;
    o.id = row.id;
    o.valid = !invalid.has_value();
    o.invalid_reason = std::move(invalid);
    o.last_applied_at = row.last_applied_at;
    o.name = row.name;
    o.tag_id = row.tag_id;
    o.updated_at = row.updated_at;
  }
  // Everything in `out` is a copy, so the database can be released before the JSON is written.
  db->reset();
  out.data_generation = std::move(generation);
  out.data_state = data_state;
  return json_response(200, json::to_text(out));
}

// One database lock covers both the check and the insert, so the name and the tag that were
// checked still hold when the row is written.
Response create_chart_tag_rule_handler(const LocalAppState& state, const Request& request) {
  auto input = read_json<TagRuleInput>(request);
  if (!input) return std::move(input.error());
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto draft = checked_rule_draft((*db)->conn(), *input, std::nullopt);
  if (!draft) return std::move(draft.error());
  auto id = local_db::insert_chart_tag_rule((*db)->conn(), *draft, kRuleFeatureVersion);
  if (!id) return error_answer(ErrorKind::InvalidInput, "作れませんでした: " + id.error());
  return json_response(200, json::to_text(CreatedRule{std::move(*id)}));
}

Response update_chart_tag_rule_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto input = read_json<TagRuleInput>(request);
  if (!input) return std::move(input.error());
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto& conn = (*db)->conn();
  // The input is checked before the rule is looked up, so a bad body for an unknown id answers
  // with the input error, and only a valid one reaches the not-found answer.
  auto draft = checked_rule_draft(conn, *input, *id);
  if (!draft) return std::move(draft.error());
  auto row = local_db::get_chart_tag_rule(conn, *id);
  if (!row) return error_answer(ErrorKind::Internal, row.error());
  // Two layers: an empty `row` is a failed read, an empty `*row` means that no rule has this id.
  if (!*row) return error_answer(ErrorKind::NotFound, kRuleNotFound);
  if (auto done = local_db::update_chart_tag_rule(conn, *id, *draft, kRuleFeatureVersion); !done) {
    return error_answer(ErrorKind::InvalidInput, "直せませんでした: " + done.error());
  }
  return ok_answer();
}

Response delete_chart_tag_rule_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto deleted = local_db::delete_chart_tag_rule((*db)->conn(), *id);
  if (!deleted) return error_answer(ErrorKind::Internal, "消せませんでした: " + deleted.error());
  // The delete succeeded but matched no row, which is told apart from a failed delete above.
  if (!*deleted) return error_answer(ErrorKind::NotFound, kRuleNotFound);
  return ok_answer();
}

namespace {

/// The stored rules, or only the one `rule_id` names.
std::expected<std::vector<local_db::ChartTagRuleRow>, Response> rules_to_apply(
    const LocalAppState& state, std::optional<std::string_view> rule_id) {
  std::vector<local_db::ChartTagRuleRow> rules;
  {
    // The block ends the database lock before the caller goes on to take the swap lock. Keeping it
    // would reverse the lock order, in which the database is locked inside the swap lock.
    auto db = lock_db(*state.db);
    if (!db) return std::unexpected(std::move(db.error()));
    auto listed = local_db::list_chart_tag_rules((*db)->conn());
    if (!listed) return std::unexpected(error_answer(ErrorKind::InvalidInput, listed.error()));
    rules = std::move(*listed);
  }
  if (rule_id) {
    std::erase_if(rules, [&](const auto& r) { return r.id != *rule_id; });
    // Only a named rule can be missing. Without `rule_id` an empty table gives an empty list, and
    // applying all rules then answers with no results.
    if (rules.empty()) return std::unexpected(error_answer(ErrorKind::NotFound, kRuleNotFound));
  }
  return rules;
}

/// The trading days every rule is judged on.
struct RuleDays {
  // Shared by all rules of one request; `plan_rule` overwrites the scope mask, the quality flag
  // and the series for each rule, while the rows stay the same.
  day_query::DayEvalContext context;
  /// The position of each row in the whole feature table.
  std::vector<size_t> record_of;
  // Parallel to the context's rows and to `record_of`: index i means the same trading day in all
  // three.
  std::vector<std::optional<DateTime>> anchors;
  /// Every day of the table, for the shift to a rule's target day.
  std::vector<day_features::ShiftKey> shift_keys;
};

// Splits the table into the trading days to judge and the keys of all days. With the statuses
// trading, closed, trading, the rows are days 0 and 2 and `record_of` is {0, 2}, so a match on row
// 1 is shifted from table position 2.
RuleDays rule_days(std::span<const day_features::DayFeatures> features) {
  RuleDays out;
  for (size_t i = 0; i < features.size(); ++i) {
    if (features[i].status != TradingDayStatus::Trading) continue;
    out.record_of.push_back(i);
    out.context.rows.push_back(features[i].to_row());
    out.anchors.push_back(features[i].day_end);
  }
  out.shift_keys.reserve(features.size());
  // No day is left out here, so a position in the keys is also a position in the feature table.
  for (const auto& f : features) out.shift_keys.emplace_back(f.day_finished, f.status);
  return out;
}

/// What one rule would tag, or why it is skipped.
struct Planned {
  // Points into the rule vector held by `apply_rules`, which must outlive the plan and must not be
  // resized meanwhile.
  const local_db::ChartTagRuleRow* rule = nullptr;
  std::vector<std::string> days;
  std::vector<MissedDay> missed;
  // When set, the rule was not judged, and both day lists are empty.
  std::optional<std::string> reason;
};

/// The rule's query judged on `days` inside its scope, each match shifted to
/// its target day. Aggregated bars serve every rule; each rule computes its
/// series into a table of its own, so one rule's cost never counts against
/// another.
Planned plan_rule(const local_db::ChartTagRuleRow& rule, const DayFeaturesReady& ready,
                  const std::optional<std::string>& floor, RuleDays& days,
                  AggregatedSeries& aggregated) {
  // Problems that belong to one rule end up in `reason` instead of an error, so the remaining
  // rules are still judged. The body, the version and the query are checked in that order, and the
  // first failure is the one reported.
  Planned plan;
  plan.rule = &rule;
  auto body = local_db::ChartTagRuleRow::body(rule);
  if (!body) {
    plan.reason = body.error();
  } else if (rule.condition_version != kConditionVersion) {
    plan.reason = "条件の版が古いので適用できません";
  } else if (auto valid = day_query::validate(body->query); !valid) {
    plan.reason = valid.error();
  }
  if (plan.reason) return plan;

  day_query::DayEvalContext& context = days.context;
  const size_t n = context.rows.size();
  const day_rules::RuleScope& scope = body->scope;
  // The mask is rebuilt in full because the context still holds the one of the rule before.
  context.out_of_scope.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    const DayFeatureRow& row = context.rows[i];
    // A day must be finished, not before the data floor and inside the rule's scope; an empty
    // weekday list allows every weekday. Dates are compared as text, which gives the calendar
    // order for year-month-day strings.
    const bool candidate = row.day_finished && (!floor || row.date >= *floor) &&
                           (!scope.from || row.date >= *scope.from) &&
                           (scope.weekdays.empty() ||
                            std::ranges::find(scope.weekdays, row.weekday) != scope.weekdays.end());
    context.out_of_scope[i] = !candidate;
  }
  context.include_quality_flagged = scope.include_quality_flagged;
  // Drops the series of the previous rule, so this rule starts from an empty table; bars already
  // aggregated stay in `aggregated` for reuse.
  context.series = {};
  // A returned value is a refusal in the form of a response. Only its error text is taken, as the
  // skip reason of this rule, so the request as a whole goes on.
  if (auto refused =
          build_series({.bars_1m = ready.bars->bars,
                        .tf_caches = *ready.tf_caches,
                        .rows = context.rows,
                        .anchors = days.anchors,
                        .needed = day_query::needed_timeframes(body->query),
                        .keys = day_query::series_keys(body->query)},
                       aggregated, context.series)) {
    const json::Value* error = refused->body.find("error");
    plan.reason = error && error->as_string() ? *error->as_string() : "条件を計算できません";
    return plan;
  }
  const auto results = day_query::evaluate(body->query, context);
  const auto& features = *ready.features;
  for (size_t i = 0; i < n; ++i) {
    if (results[i].verdict != day_query::Verdict::Match) continue;
    // The shift starts from the position in the whole table, not from the row index, and its
    // result is again a table position.
    auto target = day_features::shift_trading_day(days.shift_keys, days.record_of[i], body->offset);
    if (!target) {
      plan.missed.push_back({context.rows[i].date, std::string(json::enum_text(target.error()))});
      continue;
    }
    std::string date = civil_time::format_date(features[*target].date);
    // The scope test above covers the matched day, not its target, so the floor is checked again.
    // With the floor 2024-01-10, a match whose target is 2024-01-09 is reported as missed with
    // "no_prev" and not tagged.
    if (floor && date < *floor) {
      plan.missed.push_back({context.rows[i].date, "no_prev"});
    } else {
      plan.days.push_back(std::move(date));
    }
  }
  return plan;
}

/// The snapshot text of every day some rule tags, by date.
std::map<std::string, std::string, std::less<>> target_snapshots(const DayFeaturesReady& ready,
                                                                 std::span<const Planned> plans) {
  // The set merges the days of all plans, so a day tagged by three rules gets its snapshot built
  // once.
  std::set<std::string> target_days;
  for (const auto& p : plans) target_days.insert(p.days.begin(), p.days.end());
  std::map<std::string, std::string, std::less<>> snapshots;
  if (target_days.empty()) return snapshots;
  const auto ranges = day_ranges_by_date(*ready.features);
  local_db::ChartTagTarget target;
  target.kind = "day";
  for (const std::string& d : target_days) {
    target.trade_date = d;
    auto it = ranges.find(d);
    const std::optional<DayRangeI12> range =
        it == ranges.end() ? std::nullopt : std::optional<DayRangeI12>(it->second);
    // A day whose snapshot cannot be built gets no entry in the map, and the others are still
    // built.
    if (auto snap = build_target_snapshot(ready.bars->bars, target, range)) {
      snapshots.emplace(d, std::move(*snap));
    }
  }
  return snapshots;
}

/// One planned rule's tags written, unless the rule changed since it was
/// read; its line of the answer.
std::expected<RuleApplied, Response> apply_plan(
    const LocalAppState& state, const Planned& plan,
    const std::map<std::string, std::string, std::less<>>& snapshots, std::string_view generation) {
  const local_db::ChartTagRuleRow& rule = *plan.rule;
  // Decided before the database is locked, since a rule that was not judged writes nothing.
  if (plan.reason) return skipped(rule, *plan.reason);
  auto db = lock_db(*state.db);
  if (!db) return std::unexpected(std::move(db.error()));
  auto& conn = (*db)->conn();
  // The rules were read under an earlier lock that has since been released. This check and the
  // writes below share one lock, so the rule cannot be edited or deleted between them through this
  // connection's lock.
  auto unchanged = local_db::rule_unchanged(conn, rule);
  if (!unchanged) return std::unexpected(error_answer(ErrorKind::InvalidInput, unchanged.error()));
  if (!*unchanged) {
    return skipped(rule, "適用している間に消されたか直されました（もう一度押してください）");
  }
  RuleApplied o;
  o.name = rule.name;
  o.rule_id = rule.id;
  o.missed = plan.missed;
  // A rule without days to tag still counts as applied and gets its mark. If there is no row left
  // to mark, the line turns to "skipped" with a reason.
  if (plan.days.empty()) {
    auto marked = local_db::mark_rule_applied(conn, rule.id);
    if (!marked) return std::unexpected(error_answer(ErrorKind::InvalidInput, marked.error()));
    o.status = *marked ? "applied" : "skipped";
    // Present but empty, so the answer carries a null reason here.
    o.reason.emplace();
    if (!*marked) o.reason->emplace("見つかりませんでした");
    o.days = o.newly_visible = o.already_visible = o.had_exclusion = 0;
    return o;
  }
  auto outcome = local_db::bulk_assign_chart_tag(conn, plan.days, rule.tag_id, std::nullopt,
                                                 {local_db::AssignSourceKind::Rule, rule.id},
                                                 snapshots, generation);
  // A failed assignment skips only this rule, and the loop in `apply_rules` goes on with the next
  // one.
  if (!outcome) return skipped(rule, outcome.error());
  auto marked = local_db::mark_rule_applied(conn, rule.id);
  o.status = "applied";
  // The tags are in place by now, so a failed mark does not fail the request; it only shows as
  // `marked` being false.
  o.marked = marked.value_or(false);
  o.days = outcome->days;
  o.newly_visible = outcome->newly_visible;
  o.already_visible = outcome->already_visible;
  o.had_exclusion = outcome->had_exclusion;
  return o;
}

}  // namespace

// The features are prepared before the swap lock is taken, so data can be swapped in between. Two
// checks cover this: the generation compares the data with what the client saw, and the sequence
// number, read under the lock, tells whether it is still the loaded data. Either mismatch answers
// stale before any rule is judged or written.
std::expected<std::vector<RuleApplied>, Response> apply_rules(
    const LocalAppState& state, std::string_view data_generation,
    std::optional<std::string_view> rule_id) {
  auto rules = rules_to_apply(state, rule_id);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto ready = prepare_day_features(state);
  if (!ready) return std::unexpected(json_response(ready.error()));
  if (ready->generation != data_generation) return std::unexpected(stale(ready->generation));

  // The data stays as judged until every rule's tags are written.
  std::unique_lock swap(market_data_swap_lock());
  if (state.data_seq->load() != ready->seq) return std::unexpected(stale(ready->generation));

  const std::optional<std::string> floor = ready->floor();
  RuleDays days = rule_days(*ready->features);
  AggregatedSeries aggregated;
  std::vector<Planned> plans;
  plans.reserve(rules->size());
  // Every rule is judged before the first tag is written, because the snapshots are built from all
  // plans together.
  for (const auto& rule : *rules) plans.push_back(plan_rule(rule, *ready, floor, days, aggregated));
  // No rule needs its series any more, so the last table is freed before the snapshots are built.
  days.context.series = {};

  const auto snapshots = target_snapshots(*ready, plans);
  std::vector<RuleApplied> out;
  out.reserve(plans.size());
  for (const Planned& plan : plans) {
    auto line = apply_plan(state, plan, snapshots, ready->generation);
    // Failures of the database lock, of the unchanged check, or of the mark for a rule without
    // days end the whole request here, unlike a skipped rule, which is just a line in the answer.
    if (!line) return std::unexpected(std::move(line.error()));
    out.push_back(std::move(*line));
  }
  return out;
}

namespace {

// Shared by both apply routes, so one rule and all rules answer in the same shape.
Response results_answer(std::expected<std::vector<RuleApplied>, Response> results) {
  if (!results) return std::move(results.error());
  return json_response(200, json::to_text(AppliedRules{std::move(*results)}));
}

}  // namespace

Response apply_chart_tag_rule_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto body = read_json<ApplyRulesRequest>(request);
  if (!body) return std::move(body.error());
  return results_answer(apply_rules(state, body->data_generation, *id));
}

Response apply_all_chart_tag_rules_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<ApplyRulesRequest>(request);
  if (!body) return std::move(body.error());
  return results_answer(apply_rules(state, body->data_generation, std::nullopt));
}

// Each handler keeps its own copy of `state`, so it does not depend on the reference passed in
// here. The fixed path apply-all has the same shape as the path with `:id`, but that one is
// registered only for PUT and DELETE, so the POST routes do not overlap.
void add_tag_rule_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Get, "/api/chart/tag-rules", Group::B,
             [state](Request&) -> Reply { return list_chart_tag_rules_handler(state); });
  router.add(Method::Post, "/api/chart/tag-rules", Group::B,
             [state](Request& req) -> Reply { return create_chart_tag_rule_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-rules/apply-all", Group::B,
             [state](Request& req) -> Reply { return apply_all_chart_tag_rules_handler(state, req); });
  router.add(Method::Put, "/api/chart/tag-rules/:id", Group::B,
             [state](Request& req) -> Reply { return update_chart_tag_rule_handler(state, req); });
  router.add(Method::Delete, "/api/chart/tag-rules/:id", Group::B,
             [state](Request& req) -> Reply { return delete_chart_tag_rule_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-rules/:id/apply", Group::B,
             [state](Request& req) -> Reply { return apply_chart_tag_rule_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// These match the header's extern template declarations; a record declared there without its line
// here would leave users of its codec with an unresolved symbol at link time.
template struct Compiled<kovalin::server::TagRuleInput>;
template struct Compiled<kovalin::server::ApplyRulesRequest>;
template struct Compiled<kovalin::server::RuleApplied>;

}  // namespace zu225_vavivavu::platform::json
