/*
 * Maps the chart-tag and tag-search routes to calls on the local database and turns their results
 * into JSON answers. The handlers that take input read it first and lock the database afterwards,
 * so a request refused for its shape does not wait for the lock. A failed database call becomes an
 * error answer, while a false or empty result from an update, deletion or move is answered as a
 * tag that was not found. The list, create and search handlers let the lock go before they write
 * their text.
 */
#include "server/tags_api.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_rules.hpp"
#include "local_db/tag_search.hpp"
#include "server/db_lock.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace {

struct TagList {
  std::vector<local_db::ChartTag> tags;
};

struct CreatedTag {
  local_db::ChartTag tag;
};

// One rule named in the refusal, so that the client can show what still uses the tag.
struct RuleUsingTag {
  std::string id;
  std::string name;
};

/// The refusal to delete a tag that rules still attach.
struct UsedByRules {
  // The same word as the Error text in delete_chart_tag_handler; keep the two equal.
  std::string error = "used_by_rules";
  std::string message =
      "このタグはタグ付けフィルターが使っています。消すとそのタグ付けフィルターも消えます";
  std::vector<RuleUsingTag> rules;
};

/// The tagged targets a search found, each as the search writes it.
struct FoundTargets {
  std::vector<json::Value> rows;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::TagList> {
  using T = kovalin::server::TagList;
  static constexpr std::string_view name = "TagList";
  static constexpr auto fields = json::fields(required("tags", &T::tags));
};

template <>
struct Record<kovalin::server::CreatedTag> {
  using T = kovalin::server::CreatedTag;
  static constexpr std::string_view name = "CreatedTag";
  static constexpr auto fields = json::fields(required("tag", &T::tag));
};

template <>
struct Record<kovalin::server::RuleUsingTag> {
  using T = kovalin::server::RuleUsingTag;
  static constexpr std::string_view name = "RuleUsingTag";
  static constexpr auto fields = json::fields(required("id", &T::id), required("name", &T::name));
};

template <>
struct Record<kovalin::server::UsedByRules> {
  using T = kovalin::server::UsedByRules;
  static constexpr std::string_view name = "UsedByRules";
  static constexpr auto fields = json::fields(
      required("error", &T::error), required("message", &T::message), required("rules", &T::rules));
};

template <>
struct Record<kovalin::server::FoundTargets> {
  using T = kovalin::server::FoundTargets;
  static constexpr std::string_view name = "FoundTargets";
  static constexpr auto fields = json::fields(required("rows", &T::rows));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

constexpr std::string_view kTagNotFound = "タグが見つかりません";

// Null both for a missing member and for a body that is no object. A member present as JSON null
// still gives a pointer, which update_chart_tag_handler relies on for the colour.
const json::Value* member(const json::Value& body, std::string_view key) {
  return body.is_object() ? body.find(key) : nullptr;
}

Response shape_fault(std::string_view key) {
  return error_answer(ErrorKind::InvalidInput, std::string(key) + " の形が違います");
}

/// An integer that fits a signed 64-bit value; nothing for any other value.
std::optional<int64_t> as_i64(const json::Value& v) {
  if (const uint64_t* u = v.as_u64()) {
    // Tested before the cast: 9223372036854775807 passes, while 9223372036854775808 gives nothing
    // instead of wrapping to a negative number.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(*u);
    }
    return std::nullopt;
  }
  // Negative integers come through their own accessor, already signed, so no range test is needed
  // here.
  if (const int64_t* i = v.as_negative_i64()) return *i;
  return std::nullopt;
}

}  // namespace

Response list_chart_tags_handler(const LocalAppState& state) {
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto tags = local_db::list_chart_tags((*db)->conn());
  if (!tags) return error_answer(ErrorKind::Internal, "タグの取得エラー: " + tags.error());
  // The rows are held in tags by now, so the lock need not last while they are turned into text.
  db->reset();
  return json_response(200, json::to_text(TagList{std::move(*tags)}));
}

Response create_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // A missing or non-string name stays empty and is left to create_chart_tag to judge, unlike the
  // update, which refuses a wrong type itself. The views point into body, which has to live until
  // that call is done.
  std::string_view name;
  if (const json::Value* v = member(*body, "name"); v && v->as_string()) name = *v->as_string();
  std::optional<std::string_view> color;
  if (const json::Value* v = member(*body, "color"); v && v->as_string()) color = *v->as_string();
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto tag = local_db::create_chart_tag((*db)->conn(), name, color);
  if (!tag) return error_answer(ErrorKind::InvalidInput, tag.error());
  db->reset();
  return json_response(200, json::to_text(CreatedTag{std::move(*tag)}));
}

Response update_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  std::optional<std::string_view> name;
  if (const json::Value* v = member(*body, "name")) {
    if (!v->as_string()) return shape_fault("name");
    name = *v->as_string();
  }
  // Two levels keep three cases apart: {} leaves the outer optional empty, {"color": null} sets
  // the outer one with an empty inner one, and {"color": "red"} fills both.
  std::optional<std::optional<std::string_view>> color;
  if (const json::Value* v = member(*body, "color")) {
    if (v->is_null()) {
      // Assigning std::nullopt instead would empty the outer optional and make null look like an
      // absent member.
      color.emplace(std::nullopt);
    } else if (const std::string* s = v->as_string()) {
      color.emplace(*s);
    } else {
      return shape_fault("color");
    }
  }
  std::optional<int64_t> sort_order;
  if (const json::Value* v = member(*body, "sort_order")) {
    // Null, text and integers outside the signed 64-bit range all end as a shape fault; a client
    // that does not want to send an order leaves the member out.
    sort_order = as_i64(*v);
    if (!sort_order) return shape_fault("sort_order");
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto changed = local_db::update_chart_tag((*db)->conn(), *id, name, color, sort_order);
  // An error and a plain false are different outcomes: the first is answered as invalid input with
  // the error's own text, the second as not found.
  if (!changed) return error_answer(ErrorKind::InvalidInput, changed.error());
  if (!*changed) return error_answer(ErrorKind::NotFound, kTagNotFound);
  return ok_answer();
}

Response delete_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto query = read_query<DeleteTagQuery>(request);
  if (!query) return std::move(query.error());
  // Exact match: "TRUE", "yes" or no value at all leave the rule check on.
  const bool with_rules = query->with_rules == "1" || query->with_rules == "true";

  // One hold across the rule check and the deletion, so that no rule can
  // start using the tag in between.
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto& conn = (*db)->conn();
  local_db::Result<bool> deleted = false;
  if (with_rules) {
    deleted = local_db::delete_chart_tag_with_rules(conn, *id);
  } else {
    auto rules = local_db::rules_using_tag(conn, *id);
    if (!rules)
      return error_answer(ErrorKind::Internal, "タグ付けフィルターの取得エラー: " + rules.error());
    if (!rules->empty()) {
      UsedByRules refusal;
      // Bound by reference so that the strings can be moved out of rules, which is not used after
      // the loop.
      for (auto& [rule_id, rule_name] : *rules) {
        refusal.rules.push_back({std::move(rule_id), std::move(rule_name)});
      }
      // Returns before the deletion, so a refused request leaves the tag and its rules as they
      // were.
      return error_answer(Error(ErrorKind::Conflict, "used_by_rules"), json::to_value(refusal));
    }
    deleted = local_db::delete_chart_tag(conn, *id);
  }
  if (!deleted) return error_answer(ErrorKind::Internal, "タグの削除エラー: " + deleted.error());
  if (!*deleted) return error_answer(ErrorKind::NotFound, kTagNotFound);
  return ok_answer();
}

Response move_chart_tag_handler(const LocalAppState& state, const Request& request) {
  auto id = path_text(request, "id");
  if (!id) return std::move(id.error());
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Value* to = member(*body, "to_tag_id");
  // Checked here for presence and type only; whether the two tags can be merged is for
  // move_chart_tag_assignments to decide.
  if (to == nullptr || !to->as_string())
    return error_answer(ErrorKind::InvalidInput, "to_tag_id が要ります");
  bool delete_source = false;
  if (const json::Value* v = member(*body, "delete_source")) {
    // When the member is there it has to be a JSON boolean: 1, "true" and null are refused,
    // whereas with_rules of the deletion is query text.
    if (!v->as_bool()) return error_answer(ErrorKind::InvalidInput, "delete_source の形が違います");
    delete_source = *v->as_bool();
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto moved =
      local_db::move_chart_tag_assignments((*db)->conn(), *id, *to->as_string(), delete_source);
  // Three outcomes in two layers: an error is invalid input, an empty optional is a tag not found,
  // and a value is the move's result, hence the double dereference below.
  if (!moved) return error_answer(ErrorKind::InvalidInput, moved.error());
  if (!*moved) return error_answer(ErrorKind::NotFound, kTagNotFound);
  return json_response(200, json::to_value(**moved));
}

Response search_chart_tags_handler(const LocalAppState& state, const Request& request) {
  // Known to be JSON first (else the body reader's plain answer); then read
  // from the text itself, where a repeated member is still visible.
  if (auto body = read_json<json::Value>(request); !body) return std::move(body.error());
  auto query = json::from_text<local_db::ChartTagQuery>(request.body);
  if (!query)
    return error_answer(ErrorKind::InvalidInput, "検索条件の形が違います: " + query.error().text());
  // The sense is reversed here: a value is the text of the fault, and nothing means the query
  // passed.
  if (auto fault = local_db::validate_chart_tag_query(*query)) {
    return error_answer(ErrorKind::InvalidInput, "検索条件が違います: " + *fault);
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  auto rows = local_db::search_chart_tag_targets((*db)->conn(), *query);
  if (!rows) return error_answer(ErrorKind::Internal, "タグの検索エラー: " + rows.error());
  db->reset();
  return json_response(200, json::to_text(FoundTargets{std::move(*rows)}));
}

void add_chart_tag_routes(Router& router, const LocalAppState& state) {
  // The lambdas capture state by value, because they run after this function has returned and its
  // reference parameter may no longer refer to a living object.
  router.add(Method::Get, "/api/chart/tags", Group::B,
             [state](Request&) -> Reply { return list_chart_tags_handler(state); });
  router.add(Method::Post, "/api/chart/tags", Group::B,
             [state](Request& req) -> Reply { return create_chart_tag_handler(state, req); });
  router.add(Method::Put, "/api/chart/tags/:id", Group::B,
             [state](Request& req) -> Reply { return update_chart_tag_handler(state, req); });
  router.add(Method::Delete, "/api/chart/tags/:id", Group::B,
             [state](Request& req) -> Reply { return delete_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tags/:id/move-to", Group::B,
             [state](Request& req) -> Reply { return move_chart_tag_handler(state, req); });
  router.add(Method::Post, "/api/chart/tag-search", Group::B,
             [state](Request& req) -> Reply { return search_chart_tags_handler(state, req); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// The one definition behind the header's extern template declaration; without it, code that uses
// this codec would not link.
template struct Compiled<kovalin::server::DeleteTagQuery>;

}  // namespace zu225_vavivavu::platform::json
