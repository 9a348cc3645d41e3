/*
 * Drives the chart tag endpoints through the test server state and compares statuses, bodies and
 * table counts. Tags are made over HTTP, while rules, assignments and exclusions are written
 * straight into the database that the handlers read, so each test can set up a state and then look
 * at it through the API. Creation, change, deletion, moving and search each have a test, and one
 * more compares whole bodies with golden texts. Many tables of cases run against one shared state,
 * so a case that succeeds changes what the later checks see.
 */
#include "server/tags_api.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../local_db/fixture.hpp"
#include "day_fixture.hpp"
#include "local_db.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_rules.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;

local_db::ChartTagTarget day(std::string date) {
  local_db::ChartTagTarget t;
  t.kind = "day";
  t.trade_date = std::move(date);
  return t;
}

// The test framework builds a new fixture for each test, so ids, sort orders and row counts start
// afresh and tests do not depend on each other's order.
struct TagsApi : ::testing::Test {
  DayState d;

  local_db::Connection& conn() { return d.state.db->conn; }

  // The name is pasted into the JSON unescaped, so it must not hold quotes or backslashes. A name
  // that exists in another case gives back the id of the stored tag and makes no new one.
  std::string create(std::string name) {
    const json::Value v = parsed(d.post("/api/chart/tags", R"({"name":")" + name + "\"}"));
    return *v.find("tag")->find("id")->as_string();
  }
  std::string add_rule(const std::string& name, const std::string& tag_id) {
    local_db::RuleDraft draft;
    draft.name = name;
    draft.tag_id = tag_id;
    draft.target_kind = "day";
    draft.condition_version = 2;
    auto id = local_db::insert_chart_tag_rule(conn(), draft, 13);
    // An ASSERT macro returns without a value and would not compile in a function that returns a
    // string, so a failure is recorded here and the test goes on with an empty id.
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  Response put(const std::string& id, std::string body) {
    return d.call(Method::Put, "/api/chart/tags/" + id, "", std::move(body));
  }
  Response del(const std::string& id, std::string query = "") {
    return d.call(Method::Delete, "/api/chart/tags/" + id, std::move(query));
  }
  Response move(const std::string& id, std::string body) {
    return d.post("/api/chart/tags/" + id + "/move-to", std::move(body));
  }
  Response search(std::string body) { return d.post("/api/chart/tag-search", std::move(body)); }
  // The array is copied out before the parsed document, a temporary, is destroyed. Each call sends
  // a new request, so the result shows the state at that moment.
  json::Array tags() { return *parsed(d.get("/api/chart/tags")).find("tags")->as_array(); }
  // The table name becomes part of the SQL text, so pass fixed names and no outside input.
  int64_t rows(const std::string& table) {
    return local_db::testing::integer(conn(), "SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(TagsApi, CreateAnswersTheTagOfThatNameInAnyCase) {
  const Response first = d.post("/api/chart/tags", R"({"name":"up","color":"#f00"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value stored = *parsed(first).find("tag");
  EXPECT_EQ(*stored.find("name")->as_string(), "up");
  EXPECT_EQ(*stored.find("color")->as_string(), "#f00");
  EXPECT_EQ(*stored.find("sort_order")->as_u64(), 0u);

  // The name is trimmed and compared without regard to case, so "  Up " finds "up". The answer is
  // the stored tag as it was: the new colour and the new spelling are dropped, and the status is
  // still 200.
  const Response again = d.post("/api/chart/tags", R"({"name":"  Up ","color":"#0f0"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(*parsed(again).find("tag"), stored);
  EXPECT_TRUE(again.body.starts_with(R"({"tag":{"assignment_count":0,"color":"#f00",)"))
      << again.body;

  // On creation a colour that is not a string is stored as null, where a change request answers
  // 400 for the same value. The sort order is 1, which shows that the repeated "up" did not use up
  // a number.
  const Response other = d.post("/api/chart/tags", R"({"name":"down","color":5})");
  const json::Value down = *parsed(other).find("tag");
  EXPECT_TRUE(down.find("color")->is_null());
  EXPECT_EQ(*down.find("sort_order")->as_u64(), 1u);

  for (const char* bad : {R"({"name":5})", R"({"name":"   "})", "{}", "[]"}) {
    const Response r = d.post("/api/chart/tags", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"タグ名を入力してください"})") << bad;
  }
  // One character over the limit of 40.
  const Response long_name = d.post("/api/chart/tags", R"({"name":")" + std::string(41, 'a') + "\"}");
  EXPECT_EQ(long_name.body, R"({"error":"タグ名は 40 文字までです"})");
  EXPECT_EQ(d.post("/api/chart/tags", "{").status, 400);

  // Two tags remain after all the requests above: neither the repeated name nor the refused bodies
  // added a row.
  const json::Array list = tags();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].find("name")->as_string(), "up");
  EXPECT_EQ(d.get("/api/chart/tags").body.substr(0, 9), R"({"tags":[)");
}

TEST_F(TagsApi, ChangeChecksTheShapesBeforeTheDatabase) {
  const std::string up = create("up");
  create("down");
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string answer;
  };
  // The unknown id "nope" shows the order of the checks: a misshapen member gives 400 even though
  // the tag does not exist, and an empty but well-formed body gets as far as the lookup and its
  // 404. With two bad members the name is reported first. 9223372036854775808 is one more than a
  // signed 64-bit integer can hold. The name "DOWN" clashes with "down" because case is ignored,
  // and the message repeats the spelling that was sent.
  const Case cases[] = {
      {"nope", R"({"name":null,"sort_order":1.5})", 400, R"({"error":"name の形が違います"})"},
      {"nope", R"({"color":5})", 400, R"({"error":"color の形が違います"})"},
      {"nope", R"({"sort_order":1.5})", 400, R"({"error":"sort_order の形が違います"})"},
      {"nope", R"({"sort_order":9223372036854775808})", 400,
       R"({"error":"sort_order の形が違います"})"},
      {"nope", R"({"sort_order":"1"})", 400, R"({"error":"sort_order の形が違います"})"},
      {"nope", "{}", 404, R"({"error":"タグが見つかりません"})"},
      {up, R"({"sort_order":-3})", 200, R"({"ok":true})"},
      {up, R"({"name":"DOWN"})", 400, R"({"error":"同じ名前のタグがあります: DOWN"})"},
      {up, R"({"name":"   "})", 400, R"({"error":"タグ名を入力してください"})"},
      {up, "{}", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = put(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The list is ordered by sort order, so the tag at -3 stays ahead of "down" at 1 and index 0 is
  // the changed tag in all the checks below. The value is read with the accessor for negative
  // numbers, unlike the 0 and 1 of the creation test.
  EXPECT_EQ(*tags()[0].find("sort_order")->as_negative_i64(), -3);
  EXPECT_EQ(put(up, R"({"name":"Rise","color":"#123"})").status, 200);
  EXPECT_EQ(*tags()[0].find("color")->as_string(), "#123");
  // A null colour clears the stored one, whereas a null name is refused. Members left out of the
  // body keep their values, so the name is still "Rise".
  EXPECT_EQ(put(up, R"({"color":null})").status, 200);
  EXPECT_TRUE(tags()[0].find("color")->is_null());
  EXPECT_EQ(*tags()[0].find("name")->as_string(), "Rise");
}

constexpr std::string_view kGoldenTags =
    R"({"tags":[{"assignment_count":1,"color":"#0f0","created_at":"<masked>","id":"<a>","name":"a","sort_order":0,"total_assignment_count":1,"updated_at":"<masked>"},{"assignment_count":2,"color":null,"created_at":"<masked>","id":"<r>","name":"r","sort_order":1,"total_assignment_count":2,"updated_at":"<masked>"}]})";
constexpr std::string_view kGoldenCreated =
    R"({"tag":{"assignment_count":0,"color":"#123","created_at":"<masked>","id":"<c>","name":"c","sort_order":2,"total_assignment_count":0,"updated_at":"<masked>"}})";
constexpr std::string_view kGoldenSearch =
    R"({"rows":[{"created_at":"<masked>","data_version":null,"end_i12":null,"kind":"day","snapshot_json":"","snapshot_state":"none","start_i12":null,"tags":[{"color":null,"id":"<r>","name":"r","note":null,"source":"rule","sources":["rule"]}],"target_id":"<masked>","timeframe":null,"trade_date":"2024-03-06","trade_date_i":20240306},{"created_at":"<masked>","data_version":null,"end_i12":null,"kind":"day","snapshot_json":"","snapshot_state":"none","start_i12":null,"tags":[{"color":"#0f0","id":"<a>","name":"a","note":"メモ","source":"manual","sources":["manual"]},{"color":null,"id":"<r>","name":"r","note":null,"source":"rule","sources":["rule"]}],"target_id":"<masked>","timeframe":null,"trade_date":"2024-03-04","trade_date_i":20240304}]})";

// The listing, a creation and a search with their bytes as the page has
// always read them, the ids and stored times masked: a tag with a colour and
// one without, a target with a manual and a rule-made tag and a note.
TEST_F(TagsApi, ListingCreationAndSearchKeepTheirBytes) {
  const std::string a = create("a");
  const std::string r = create("r");
  const std::string rule = add_rule("rule", r);
  // The helper creates tags without a colour, so this change gives "a" the one that the golden
  // texts show; "r" stays null.
  ASSERT_EQ(put(a, R"({"color":"#0f0"})").status, 200);
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-04"), a, "メモ").has_value());
  // 4 March already carries the manual tag, so the rule-made one joins the same target: the search
  // shows one row with two tags for that day and a second row for 6 March. The counts are
  // therefore 1 for "a" and 2 for "r".
  ASSERT_TRUE(local_db::bulk_assign_chart_tag(conn(), {"2024-03-04", "2024-03-06"}, r, std::nullopt,
                                              {local_db::AssignSourceKind::Rule, rule}, {}, "g1")
                  .has_value());
  const auto mask = [&](std::string text) {
    for (const auto& [id, name] : {std::pair{a, std::string("<a>")}, std::pair{r, std::string("<r>")},
                                   std::pair{rule, std::string("<rule>")}}) {
      // The search resumes where the placeholder was put in, and it ends because no placeholder
      // contains the id it stands for.
      for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
        text.replace(at, id.size(), name);
      }
    }
    // The raw string needs its own delimiter because the pattern contains a closing bracket
    // followed by a quote, which would end a plain one early.
    static const std::regex kVarying(R"re("(created_at|updated_at|target_id)":"[^"]*")re");
    return std::regex_replace(text, kVarying, R"("$1":"<masked>")");
  };
  const std::string listed = mask(d.get("/api/chart/tags").body);
  EXPECT_EQ(listed, kGoldenTags);
  // The new tag's id is not known beforehand, so it is masked by its key. Excluding "<" from the
  // value leaves ids that are already masked alone.
  static const std::regex kNewId(R"re("id":"[^"<]*")re");
  const std::string created = std::regex_replace(
      mask(d.post("/api/chart/tags", R"({"name":"c","color":"#123"})").body), kNewId,
      R"("id":"<c>")");
  EXPECT_EQ(created, kGoldenCreated);
  // The tag "c" exists by now but is on no target, so it does not appear in the search.
  const std::string found = mask(search("{}").body);
  EXPECT_EQ(found, kGoldenSearch);
}

TEST_F(TagsApi, DeleteIsRefusedWhileRulesUseTheTag) {
  const std::string tag = create("used");
  const std::string r2 = add_rule("R2", tag);
  const std::string r1 = add_rule("r1", tag);
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-04"), tag, std::nullopt).has_value());
  ASSERT_TRUE(local_db::exclude_chart_tag(conn(), day("2024-03-05"), tag).has_value());
  // The rules are listed by name without regard to case: "r1" comes before "R2", although "R2" was
  // created first and capitals come first in byte order.
  const std::string refusal =
      R"({"error":"used_by_rules","message":"このタグはタグ付けフィルターが使っています。消すとそのタグ付けフィルターも消えます","rules":[{"id":")" +
      r1 + R"(","name":"r1"},{"id":")" + r2 + R"(","name":"R2"}]})";
  // A missing flag and values other than the accepted "1" and "true" count as no consent, and
  // "TRUE" shows that case matters. The answer is 409 with the rules that would be lost.
  for (const char* query : {"", "with_rules=yes", "with_rules=TRUE"}) {
    const Response r = del(tag, query);
    EXPECT_EQ(r.status, 409) << query;
    EXPECT_EQ(r.body, refusal) << query;
  }
  EXPECT_EQ(rows("chart_tags"), 1);
  EXPECT_EQ(rows("chart_tag_rules"), 2);
  // A repeated parameter is refused with plain text and not the JSON error object. It deletes
  // nothing, as the next request still finds the tag.
  const Response twice = del(tag, "with_rules=1&with_rules=1");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.header("content-type").starts_with("text/plain"));

  // With consent the rules go together with the tag, and so do its assignment, its exclusion and
  // the targets that nothing refers to any more.
  EXPECT_EQ(del(tag, "with_rules=1").body, R"({"ok":true})");
  EXPECT_EQ(rows("chart_tags"), 0);
  EXPECT_EQ(rows("chart_tag_rules"), 0);
  EXPECT_EQ(rows("chart_tag_assignments"), 0);
  EXPECT_EQ(rows("chart_tag_exclusions"), 0);
  EXPECT_EQ(rows("chart_tag_targets"), 0);

  const std::string other = create("other");
  add_rule("only", other);
  EXPECT_EQ(del(other, "with_rules=true").body, R"({"ok":true})");
  const std::string free = create("free");
  EXPECT_EQ(del(free).body, R"({"ok":true})");
  const Response gone = del(free);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"タグが見つかりません"})");
}

TEST_F(TagsApi, MoveMergesIntoTheDestination) {
  const std::string a = create("a");
  const std::string b = create("b");
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-04"), a, std::nullopt).has_value());
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-04"), b, std::nullopt).has_value());
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string answer;
  };
  // The last case is the one that changes data, so it has to stay last. Both tags are on 4 March,
  // so the assignment is counted as merged and not as moved. Without "delete_source" the source
  // tag is kept, but an explicit null is a wrong shape; that case names a valid destination so
  // that nothing else can cause the error.
  const Case cases[] = {
      {a, "{}", 400, R"({"error":"to_tag_id が要ります"})"},
      {a, R"({"to_tag_id":5})", 400, R"({"error":"to_tag_id が要ります"})"},
      {a, R"({"to_tag_id":")" + b + R"(","delete_source":null})", 400,
       R"({"error":"delete_source の形が違います"})"},
      {a, R"({"to_tag_id":")" + a + "\"}", 400, R"({"error":"同じタグへは移せません"})"},
      {a, R"({"to_tag_id":"nope"})", 404, R"({"error":"タグが見つかりません"})"},
      {"nope", R"({"to_tag_id":")" + b + "\"}", 404, R"({"error":"タグが見つかりません"})"},
      {a, R"({"to_tag_id":")" + b + "\"}", 200,
       R"({"deleted":false,"exclusions_moved":0,"hidden_by_exclusion":0,"merged":1,"moved":0,"rules_repointed":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = move(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-05"), a, std::nullopt).has_value());
  // The new assignment on 5 March has no counterpart on "b", so it is moved. "merged" is 0 because
  // the first move already took 4 March off "a".
  EXPECT_EQ(move(a, R"({"to_tag_id":")" + b + R"(","delete_source":true})").body,
            R"({"deleted":true,"exclusions_moved":0,"hidden_by_exclusion":0,"merged":0,"moved":1,"rules_repointed":0})");
  EXPECT_EQ(tags().size(), 1u);
}

TEST_F(TagsApi, SearchListsTaggedTargets) {
  const std::string a = create("a");
  const std::string r = create("r");
  const std::string rule = add_rule("rule", r);
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-04"), a, std::nullopt).has_value());
  ASSERT_TRUE(local_db::assign_chart_tag(conn(), day("2024-03-06"), a, std::nullopt).has_value());
  // A day whose only tag is rule-made and excluded there.
  ASSERT_TRUE(local_db::bulk_assign_chart_tag(conn(), {"2024-03-05"}, r, std::nullopt,
                                              {local_db::AssignSourceKind::Rule, rule}, {}, "")
                  .has_value());
  // Counted before the exclusion, to show that the day in the middle does have a target. Its
  // absence from the results below then comes from the exclusion.
  ASSERT_EQ(rows("chart_tag_targets"), 3);
  ASSERT_TRUE(local_db::exclude_chart_tag(conn(), day("2024-03-05"), r).has_value());

  auto dates = [&](const std::string& body) {
    const Response res = search(body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    // The document needs a name of its own: the loop below walks an array inside it, and a
    // temporary could be gone before the first pass.
    const json::Value v = parsed(res);
    for (const auto& row : *v.find("rows")->as_array()) {
      out.push_back(*row.find("trade_date")->as_string());
    }
    return out;
  };
  using Dates = std::vector<std::string>;
  // The newest day comes first by default, and empty strings for "order" and "match" mean the same
  // as leaving them out. 5 March is missing because its one tag is excluded there.
  EXPECT_EQ(dates("{}"), (Dates{"2024-03-06", "2024-03-04"}));
  EXPECT_EQ(dates(R"({"order":"","match":""})"), (Dates{"2024-03-06", "2024-03-04"}));
  EXPECT_EQ(dates(R"({"order":"oldest"})"), (Dates{"2024-03-04", "2024-03-06"}));
  // Asking for the tag by id does not bring the excluded day back.
  EXPECT_EQ(dates(R"({"tag_ids":[")" + r + "\"]}"), Dates{});
  EXPECT_EQ(dates(R"({"trade_date_from":"2024-03-05","kind":"day"})"), Dates{"2024-03-06"});
  const json::Value all = parsed(search("{}"));
  const json::Value& row = all.find("rows")->as_array()->front();
  EXPECT_EQ(*row.find("tags")->as_array()->front().find("id")->as_string(), a);

  struct Case {
    std::string body;
    std::string error;
  };
  // These bodies have the right shape but values out of bounds, so the message names the rule and
  // ends with the value that was sent.
  const Case refused[] = {
      {R"({"kind":"week"})",
       "検索条件が違います: kind は day / day_tf / range / bar のどれかです: week"},
      {R"({"timeframe":0})", "検索条件が違います: timeframe は 1 以上です: 0"},
      {R"({"trade_date_from":"2025/06/09"})",
       "検索条件が違います: 日付は YYYY-MM-DD で指定してください: 2025/06/09"},
  };
  for (const auto& c : refused) {
    const Response res = search(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, json::to_text(json::Value(json::Object{{"error", json::Value(c.error)}})));
  }
  // Here the shape itself is wrong: a string in place of a list, and a key given twice. These get
  // a different prefix, and the test leaves the detail after it open.
  for (const char* shape : {R"({"tag_ids":"x"})", R"({"kind":"day","kind":"bar"})"}) {
    const Response res = search(shape);
    EXPECT_EQ(res.status, 400) << shape;
    const json::Value v = parsed(res);
    EXPECT_TRUE(v.find("error")->as_string()->starts_with("検索条件の形が違います: ")) << res.body;
  }
  // Text that is not JSON at all is answered in plain text, so a client cannot count on an "error"
  // member in each 400.
  EXPECT_EQ(search("nope").status, 400);
  EXPECT_TRUE(search("nope").header("content-type").starts_with("text/plain"));
}

}  // namespace
}  // namespace kovalin::server
