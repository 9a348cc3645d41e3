/*
 * Drives the routes that save, list and apply tag rules, which put a tag on the days a query
 * matches. The fixture makes one tag and builds rule bodies as JSON text; bars are loaded by the
 * tests themselves, because some need the state without data. States that saving refuses are made
 * by saving a good rule first and then changing its row or deleting its tag by SQL. Applying needs
 * the current data generation and answers one result per rule, which the tests compare with a
 * later listing and with the tagged days in the database.
 */
#include "server/tag_rules_api.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../local_db/fixture.hpp"
#include "day_fixture.hpp"
#include "server/day_features.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;
namespace synthetic_bars = testing::synthetic_bars;

/// A query every day with a day session matches, and one none matches.
constexpr std::string_view kEveryDay =
    R"({"version":2,"groups":[{"at_least":1,"conditions":[{"lhs":{"column":"day_range"},"op":"gte","value":0}]}]})";
// No day's range is below zero, so this query is valid and matches nothing.
constexpr std::string_view kNoDay =
    R"({"version":2,"groups":[{"at_least":1,"conditions":[{"lhs":{"column":"day_range"},"op":"lt","value":0}]}]})";

// SetUp makes only the tag. Until a test loads bars there is no data generation, which the listing
// and apply refusals check.
struct TagRules : ::testing::Test {
  DayState d;
  std::string tag;

  void SetUp() override { tag = make_tag("mark"); }

  // Goes through the API and needs it to succeed: a refused name leaves no "tag" member to read
  // the id from.
  std::string make_tag(const std::string& name) {
    const json::Value v = parsed(d.post("/api/chart/tags", R"({"name":")" + name + "\"}"));
    return *v.find("tag")->find("id")->as_string();
  }
  // An empty `tag_id` stands for the fixture's tag, so a body with a really empty one has to be
  // written out by hand. The version is fixed at 2 for the same effect. `extra` is raw members
  // without a leading comma, such as `"offset":1`.
  std::string input(const std::string& name, std::string_view query = kEveryDay,
                    const std::string& extra = "", const std::string& tag_id = "") {
    return R"({"name":")" + name + R"(","tag_id":")" + (tag_id.empty() ? tag : tag_id) +
           R"(","condition_version":2,"query":)" + std::string(query) +
           (extra.empty() ? "" : "," + extra) + "}";
  }
  // A refusal is recorded as a failure without ending the test, and the id is then empty.
  std::string create(const std::string& body) {
    const Response r = d.post("/api/chart/tag-rules", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = parsed(r);
    return v.find("id") ? *v.find("id")->as_string() : "";
  }
  Response put(const std::string& id, const std::string& body) {
    return d.call(Method::Put, "/api/chart/tag-rules/" + id, "", body);
  }
  // Returns a copy of the array, since the parsed answer it is taken from is gone when the
  // statement ends.
  json::Array listing() { return *parsed(d.get("/api/chart/tag-rules")).find("rules")->as_array(); }
  // Gives "none" when no features can be prepared, so the result is never mistaken for the empty
  // default of apply_all.
  std::string generation() {
    auto ready = prepare_day_features(d.state);
    return ready ? ready->generation : "none";
  }
  Response apply_all(std::string gen = "") {
    return d.post("/api/chart/tag-rules/apply-all",
                  R"({"data_generation":")" + (gen.empty() ? generation() : gen) + "\"}");
  }
  // An answer without results gives an empty array, so the caller's ASSERT on the size stops the
  // test before it indexes into it.
  json::Array results(const Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = parsed(r);
    return v.find("results") ? *v.find("results")->as_array() : json::Array{};
  }
  // Reads the visible assignments of every tag, not just the fixture's, as yyyymmdd texts in date
  // order.
  std::vector<std::string> tagged_days() {
    return local_db::testing::texts(
        d.state.db->conn,
        "SELECT CAST(t.trade_date_i AS TEXT) FROM chart_tag_visible_assignments a JOIN chart_tag_targets t ON "
        "t.id = a.target_id ORDER BY t.trade_date_i");
  }
  // Changes rows behind the API's back, for states such as an old condition_version that the save
  // route would refuse.
  void exec(const std::string& sql) { local_db::testing::exec(d.state.db->conn, sql); }
};

TEST_F(TagRules, SavingChecksTheDraft) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first body is spelled out because input() cannot write another version. The name of 41
  // characters is one over the limit, and the blank one shows that spaces alone are no name.
  const Case refused[] = {
      {R"({"name":"v1","tag_id":")" + tag + R"(","condition_version":1,"query":)" +
           std::string(kEveryDay) + "}",
       "条件の版が違います（この版は 2、渡されたのは 1）"},
      {input("   "), "名前がありません"},
      {input(std::string(41, 'a')), "名前は 40 文字までです"},
      {input("x", kEveryDay, R"("offset":2)"), "対象日は 前の取引日 / この日 / 次の取引日 のどれかです（2）"},
      {input("x", kEveryDay, "", "nope"), "付けるタグがありません（消されたようです）"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const Response r = d.post("/api/chart/tag-rules", c.body);
    EXPECT_EQ(r.status, 400);
    // The expected body is written by the JSON writer, so any escaping matches what the server
    // sends.
    EXPECT_EQ(r.body, json::to_text(json::Value(json::Object{{"error", json::Value(c.error)}})));
  }
  // An empty tag id has its own message, different from that of an id which no longer exists.
  const Response empty_tag = d.post("/api/chart/tag-rules",
      R"({"name":"x","tag_id":"","condition_version":2,"query":)" + std::string(kEveryDay) + "}");
  EXPECT_EQ(empty_tag.body, R"({"error":"付けるタグがありません"})");
  // A body with fields missing is 422, while a complete body with a bad value is 400.
  EXPECT_EQ(d.post("/api/chart/tag-rules", R"({"name":"x"})").status, 422);

  // Names are compared without regard to case, so "AbC" collides with "abc"; the message shows the
  // name as it was sent. Saving a rule under its own name is no collision.
  const std::string id = create(input("abc"));
  EXPECT_EQ(d.post("/api/chart/tag-rules", input("AbC")).body,
            R"({"error":"同じ名前のタグ付けフィルターがあります: AbC"})");
  EXPECT_EQ(put(id, input("abc")).body, R"({"ok":true})");
  EXPECT_EQ(put("nope", input("other")).status, 404);
  EXPECT_EQ(put("nope", input("other")).body, R"({"error":"タグ付けフィルターが見つかりません"})");
  // The draft is checked before the rule is looked up: the id does not exist, yet the answer is
  // about the offset and not a 404.
  EXPECT_EQ(put("nope", input("other", kEveryDay, R"("offset":2)")).body,
            R"({"error":"対象日は 前の取引日 / この日 / 次の取引日 のどれかです（2）"})");
  const json::Array rules = listing();
  ASSERT_EQ(rules.size(), 1u);
  // The stored text must be readable by the model's own parser. The body named neither an offset
  // nor a scope, so they read back as 0 and no weekdays.
  auto stored = zu225_vavivavu::models::day_rules::RuleBody::parse(
      *rules[0].find("condition_json")->as_string());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->offset, 0);
  EXPECT_TRUE(stored->scope.weekdays.empty());

  // Deleting is not repeatable: the second call finds no rule and answers 404.
  EXPECT_EQ(d.call(Method::Delete, "/api/chart/tag-rules/" + id).body, R"({"ok":true})");
  EXPECT_EQ(d.call(Method::Delete, "/api/chart/tag-rules/" + id).status, 404);
}

TEST_F(TagRules, ListingShowsValidityAndCounts) {
  // Without bars the listing still succeeds, with a null generation and the state "unavailable".
  const Response none = d.get("/api/chart/tag-rules");
  EXPECT_EQ(none.body, R"({"data_generation":null,"data_state":"unavailable","rules":[]})");

  // The rules come back sorted by name, so the indexes below are 0 for broken, 1 for good and 2
  // for orphan.
  const std::string good = create(input("good"));
  const std::string gone_tag = make_tag("gone");
  create(input("orphan", kEveryDay, "", gone_tag));
  const std::string broken = create(input("broken"));
  // Leaves JSON that parses but has no query. The listing must return this text unchanged along
  // with the reason it is invalid.
  exec("UPDATE chart_tag_rules SET condition_json = '{\"scope\":{}}' WHERE id = '" + broken + "'");
  // Has to come after the rule is saved, because saving refuses a tag that is gone. The rule
  // itself survives the deletion.
  exec("DELETE FROM chart_tags WHERE id = '" + gone_tag + "'");

  d.load_days({2024, 3, 4}, {2024, 3, 8});
  const json::Value v = parsed(d.get("/api/chart/tag-rules"));
  EXPECT_EQ(*v.find("data_state")->as_string(), "ready");
  EXPECT_EQ(*v.find("data_generation")->as_string(), generation());
  const auto& rules = *v.find("rules")->as_array();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(*rules[0].find("name")->as_string(), "broken");
  EXPECT_EQ(*rules[0].find("valid")->as_bool(), false);
  EXPECT_TRUE(rules[0].find("invalid_reason")->as_string()->starts_with("条件の形が違います: "));
  EXPECT_EQ(*rules[0].find("condition_json")->as_string(), R"({"scope":{}})");
  EXPECT_EQ(*rules[1].find("valid")->as_bool(), true);
  EXPECT_TRUE(rules[1].find("invalid_reason")->is_null());
  EXPECT_TRUE(rules[1].find("last_applied_at")->is_null());
  EXPECT_EQ(*rules[2].find("invalid_reason")->as_string(), "付けるタグがありません（消されたようです）");
  // Pins the number of members, so that a field added to or dropped from a listed rule is noticed.
  EXPECT_EQ(rules[1].as_object()->size(), 11u);

  // Rules that cannot be applied are still answered, so there are three results in the listing's
  // order and index 1 is the same rule in both.
  const auto applied = results(apply_all());
  ASSERT_EQ(applied.size(), 3u);
  const json::Array after = listing();
  EXPECT_EQ(*after[1].find("days")->as_u64(), *applied[1].find("days")->as_u64());
  EXPECT_GT(*after[1].find("days")->as_u64(), 0u);
  EXPECT_EQ(*after[1].find("excluded")->as_u64(), 0u);
  EXPECT_TRUE(after[1].find("last_applied_at")->is_string());
  (void)good;
}

/// `text` with each id replaced by its name and the stored times by a token,
/// so that an answer reads the same from run to run.
std::string masked(std::string text, const std::vector<std::pair<std::string, std::string>>& ids) {
  // The search goes on after the inserted name, so replaced text is not looked at again.
  for (const auto& [id, name] : ids) {
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size())) {
      text.replace(at, id.size(), name);
    }
  }
  // Only quoted times are replaced. A last_applied_at of null stays null, which lets the golden
  // texts tell a rule never applied from an applied one. The `re` delimiter is needed because the
  // pattern itself contains a parenthesis followed by a quote, which would end a plain raw string.
  static const std::regex kTimes(R"re("(updated_at|last_applied_at)":"[^"]*")re");
  return std::regex_replace(text, kTimes, R"("$1":"<time>")");
}

// The stored query is the normalised one: `"kind":"column"` and `"lag":0` were not in the request.
// An offset of 0 is left out, while friday's 1 is written.
constexpr std::string_view kGoldenListingBefore =
    R"({"data_generation":"<generation>","data_state":"ready","rules":[{"condition_json":"{\"scope\":{}}","condition_version":2,"days":0,"excluded":0,"id":"<broken>","invalid_reason":"条件の形が違います: missing field `query` at line 1 column 12","last_applied_at":null,"name":"broken","tag_id":"<tag>","updated_at":"<time>","valid":false},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"weekdays\":[\"Fri\"],\"include_quality_flagged\":false},\"offset\":1}","condition_version":2,"days":0,"excluded":0,"id":"<friday>","invalid_reason":null,"last_applied_at":null,"name":"friday","tag_id":"<tag>","updated_at":"<time>","valid":true},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"lt\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":2,"days":0,"excluded":0,"id":"<nothing>","invalid_reason":null,"last_applied_at":null,"name":"nothing","tag_id":"<tag>","updated_at":"<time>","valid":true},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":1,"days":0,"excluded":0,"id":"<old>","invalid_reason":"条件の版が違います（この版は 2、渡されたのは 1）","last_applied_at":null,"name":"old","tag_id":"<tag>","updated_at":"<time>","valid":false},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":2,"days":0,"excluded":0,"id":"<orphan>","invalid_reason":"付けるタグがありません（消されたようです）","last_applied_at":null,"name":"orphan","tag_id":"<gone-tag>","updated_at":"<time>","valid":false}]})";
// The applied rules differ in shape: friday has "marked" and no "reason", while nothing has a null
// "reason" and no "marked". The skipped ones carry only their name, reason, id and status.
constexpr std::string_view kGoldenApplied =
    R"({"results":[{"name":"broken","reason":"条件の形が違います: missing field `query` at line 1 column 12","rule_id":"<broken>","status":"skipped"},{"already_visible":0,"days":1,"had_exclusion":0,"marked":true,"missed":[{"date":"2024-01-12","reason":"no_next"}],"name":"friday","newly_visible":1,"rule_id":"<friday>","status":"applied"},{"already_visible":0,"days":0,"had_exclusion":0,"missed":[],"name":"nothing","newly_visible":0,"reason":null,"rule_id":"<nothing>","status":"applied"},{"name":"old","reason":"条件の版が古いので適用できません","rule_id":"<old>","status":"skipped"},{"name":"orphan","reason":"タグが見つかりません: <gone-tag>","rule_id":"<orphan>","status":"skipped"}]})";
// "days" counts the tag's days, not the rule's: broken, nothing and old show 1 because they share
// the tag that friday put on a day, and orphan, with a tag of its own, shows 0. Only friday and
// nothing get a last_applied_at, so a run that matches no day still counts as applied.
constexpr std::string_view kGoldenListingAfter =
    R"({"data_generation":"<generation>","data_state":"ready","rules":[{"condition_json":"{\"scope\":{}}","condition_version":2,"days":1,"excluded":0,"id":"<broken>","invalid_reason":"条件の形が違います: missing field `query` at line 1 column 12","last_applied_at":null,"name":"broken","tag_id":"<tag>","updated_at":"<time>","valid":false},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"weekdays\":[\"Fri\"],\"include_quality_flagged\":false},\"offset\":1}","condition_version":2,"days":1,"excluded":0,"id":"<friday>","invalid_reason":null,"last_applied_at":"<time>","name":"friday","tag_id":"<tag>","updated_at":"<time>","valid":true},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"lt\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":2,"days":1,"excluded":0,"id":"<nothing>","invalid_reason":null,"last_applied_at":"<time>","name":"nothing","tag_id":"<tag>","updated_at":"<time>","valid":true},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":1,"days":1,"excluded":0,"id":"<old>","invalid_reason":"条件の版が違います（この版は 2、渡されたのは 1）","last_applied_at":null,"name":"old","tag_id":"<tag>","updated_at":"<time>","valid":false},{"condition_json":"{\"query\":{\"version\":2,\"groups\":[{\"at_least\":1,\"conditions\":[{\"kind\":\"column\",\"lhs\":{\"column\":\"day_range\",\"lag\":0},\"op\":\"gte\",\"value\":0}]}]},\"scope\":{\"include_quality_flagged\":false}}","condition_version":2,"days":0,"excluded":0,"id":"<orphan>","invalid_reason":"付けるタグがありません（消されたようです）","last_applied_at":null,"name":"orphan","tag_id":"<gone-tag>","updated_at":"<time>","valid":false}]})";
// The answer for one rule has the same form as that for all. The day was tagged by the earlier
// run, so it moves from newly_visible to already_visible.
constexpr std::string_view kGoldenAppliedOne =
    R"({"results":[{"already_visible":1,"days":1,"had_exclusion":0,"marked":true,"missed":[{"date":"2024-01-12","reason":"no_next"}],"name":"friday","newly_visible":0,"rule_id":"<friday>","status":"applied"}]})";

// The listing and the apply answers' bytes as the page has always read them:
// a rule of each state (valid, its tag gone, unreadable, an old version,
// matching nothing, shifted with a day it misses), before and after applying.
TEST_F(TagRules, ListingAndApplyingKeepTheirBytes) {
  d.load_days({2024, 1, 4}, {2024, 1, 12});
  const std::string gone_tag = make_tag("gone");
  std::vector<std::pair<std::string, std::string>> ids = {{tag, "<tag>"},
                                                          {gone_tag, "<gone-tag>"}};
  // Created in name order, which also fixes the places in `ids`: the two tags are 0 and 1, broken
  // is 2 and friday is 3.
  for (const std::string name : {"broken", "friday", "nothing", "old", "orphan"}) {
    const std::string body = name == std::string("friday")
                                 ? input(name, kEveryDay, R"("scope":{"weekdays":["Fri"]},"offset":1)")
                             : name == std::string("nothing") ? input(name, kNoDay)
                             : name == std::string("orphan")  ? input(name, kEveryDay, "", gone_tag)
                                                              : input(name);
    ids.emplace_back(create(body), "<" + std::string(name) + ">");
  }
  // The rows are spoiled only after all rules are saved, since the API would not accept them in
  // this state.
  exec("UPDATE chart_tag_rules SET condition_json = '{\"scope\":{}}' WHERE name = 'broken'");
  exec("UPDATE chart_tag_rules SET condition_version = 1 WHERE name = 'old'");
  exec("DELETE FROM chart_tags WHERE id = '" + gone_tag + "'");
  // The generation is masked too, as it appears in the listing's text.
  ids.emplace_back(generation(), "<generation>");

  const std::string before = masked(d.get("/api/chart/tag-rules").body, ids);
  EXPECT_EQ(before, kGoldenListingBefore);
  // Must run between the two listings, whose differences are the effect of this call.
  const std::string applied = masked(apply_all().body, ids);
  EXPECT_EQ(applied, kGoldenApplied);
  const std::string after = masked(d.get("/api/chart/tag-rules").body, ids);
  EXPECT_EQ(after, kGoldenListingAfter);
  // Index 3 relies on the order in which the rules were created above.
  const std::string friday = ids[3].first;
  const std::string one = masked(d.post("/api/chart/tag-rules/" + friday + "/apply",
                                        R"({"data_generation":")" + generation() + "\"}")
                                     .body,
                                 ids);
  EXPECT_EQ(one, kGoldenAppliedOne);
}

TEST_F(TagRules, ApplyRefusals) {
  // No bars are loaded yet and the generation is made up, but the unknown rule is what gets
  // answered, so the rule is looked up first.
  const Response unknown =
      d.post("/api/chart/tag-rules/nope/apply", R"({"data_generation":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"タグ付けフィルターが見つかりません"})");
  // Without data the answer is 503, not "stale", even though the generation cannot match.
  EXPECT_EQ(apply_all("x").status, 503);
  d.load_days({2024, 3, 4}, {2024, 3, 8});
  // With data but no rules, applying is a success with an empty list.
  EXPECT_EQ(apply_all().body, R"({"results":[]})");
  const std::string id = create(input("r"));
  // The answer names the server's generation, so that a client can tell what it should have
  // loaded.
  EXPECT_EQ(d.post("/api/chart/tag-rules/" + id + "/apply", R"({"data_generation":"old"})").body,
            R"({"error":"stale","message":"データが更新されました。開き直してください","server_generation":")" +
                generation() + "\"}");
  EXPECT_EQ(d.post("/api/chart/tag-rules/apply-all", "{}").status, 422);
  const auto one = results(
      d.post("/api/chart/tag-rules/" + id + "/apply", R"({"data_generation":")" + generation() + "\"}"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*one[0].find("status")->as_string(), "applied");
}

TEST_F(TagRules, OffsetsScopesAndRepeats) {
  // Friday 5 January 2024 is followed by the weekend and the holiday of 8 January.
  d.load_days({2024, 1, 4}, {2024, 1, 12});
  // Two loaded days are Fridays, the 5th and the 12th. Shifted by one trading day, the 5th marks
  // Tuesday the 9th. The 12th is the last loaded day and has no next one, so it is reported as
  // missed and not counted in "days".
  const std::string friday = create(input("friday", kEveryDay, R"("scope":{"weekdays":["Fri"]},"offset":1)"));
  create(input("nothing", kNoDay));
  create(input("old"));
  exec("UPDATE chart_tag_rules SET condition_version = 1 WHERE name = 'old'");

  const auto first = results(apply_all());
  ASSERT_EQ(first.size(), 3u);
  // By name: friday, nothing, old.
  const json::Value& f = first[0];
  EXPECT_EQ(*f.find("rule_id")->as_string(), friday);
  EXPECT_EQ(*f.find("status")->as_string(), "applied");
  EXPECT_EQ(*f.find("marked")->as_bool(), true);
  EXPECT_EQ(*f.find("days")->as_u64(), 1u);
  EXPECT_EQ(*f.find("newly_visible")->as_u64(), 1u);
  EXPECT_EQ(json::to_text(*f.find("missed")), R"([{"date":"2024-01-12","reason":"no_next"}])");
  // The member is absent here, whereas the rule that matched nothing has it with the value null.
  EXPECT_EQ(f.find("reason"), nullptr);
  // One date proves both the shift over the weekend and the holiday, and that Friday itself is not
  // tagged.
  EXPECT_EQ(tagged_days(), std::vector<std::string>{"20240109"});

  const json::Value& n = first[1];
  EXPECT_EQ(*n.find("status")->as_string(), "applied");
  EXPECT_TRUE(n.find("reason")->is_null());
  EXPECT_EQ(*n.find("days")->as_u64(), 0u);
  EXPECT_EQ(n.find("marked"), nullptr);
  // The whole object is compared, so a skipped rule is shown to carry no counts.
  EXPECT_EQ(json::to_text(first[2]),
            R"({"name":"old","reason":"条件の版が古いので適用できません","rule_id":")" +
                *first[2].find("rule_id")->as_string() + R"(","status":"skipped"})");

  // Applying again adds nothing: the day found before is now counted as already visible, and
  // "days" keeps its meaning.
  const auto second = results(apply_all());
  EXPECT_EQ(*second[0].find("newly_visible")->as_u64(), 0u);
  EXPECT_EQ(*second[0].find("already_visible")->as_u64(), *second[0].find("days")->as_u64());
}

TEST_F(TagRules, ExcludedDaysStayUntagged) {
  d.load_days({2024, 3, 4}, {2024, 3, 8});
  create(input("all"));
  const std::string target = R"({"kind":"day","trade_date":"2024-03-06"})";
  // The exclusion is made before the rule first runs, so the day has no tag that would have to be
  // removed.
  ASSERT_EQ(d.post("/api/chart/tag-exclusions",
                   R"({"tag_id":")" + tag + R"(","target":)" + target + "}")
                .status,
            200);
  const auto r = results(apply_all());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].find("had_exclusion")->as_u64(), 1u);
  // Read from the answer instead of being fixed, because the point is the difference. The excluded
  // day is still counted as a match: if five days match, four become visible and one is under
  // had_exclusion.
  const uint64_t days = *r[0].find("days")->as_u64();
  EXPECT_EQ(*r[0].find("newly_visible")->as_u64(), days - 1);
  const auto tagged = tagged_days();
  EXPECT_EQ(tagged.size(), days - 1);
  // Checks the date as well as the count, so that leaving out a wrong day would not pass.
  EXPECT_EQ(std::ranges::count(tagged, "20240306"), 0);
}

TEST_F(TagRules, EachRuleHasItsOwnSeriesBudget) {
  // About 130,000 one-minute bars: rci 199 and rci 200 each fit the budget,
  // together they would not.
  d.load(synthetic_bars::minute_bars({.first = {2024, 1, 4}, .last = {2024, 6, 7}, .seed = 5}));
  // Guards the premise of the test: with far fewer bars both series would fit together, and with
  // far more even one might not.
  ASSERT_GT(d.state.bars_1m->value->size(), 125'000u);
  ASSERT_LT(d.state.bars_1m->value->size(), 135'000u);
  // RCI lies between -100 and 100, so the condition holds wherever the series has a value and the
  // outcome turns on the cost of the series alone. The period is the only thing that varies.
  auto rci = [](int period) {
    return R"({"version":2,"groups":[{"at_least":1,"conditions":[{"lhs":{"column":"rci","params":{"period":)" +
           std::to_string(period) + R"(},"tf":1},"op":"gte","value":-100}]}]})";
  };
  create(input("a", rci(199)));
  create(input("b", rci(200)));
  // Both rules must pass within one call, which shows that the first one's series is not charged
  // to the second.
  const auto r = results(apply_all());
  ASSERT_EQ(r.size(), 2u);
  for (const auto& one : r) {
    EXPECT_EQ(*one.find("status")->as_string(), "applied") << json::to_text(one);
  }
  // The two series in one rule are over the budget.
  std::string both = rci(199);
  // Splices the second query's condition into the first one's list. "]}]}" marks the end of the
  // conditions array, and the piece taken from rci(200) runs from its {"lhs" up to that same mark,
  // so the result is "conditions":[{rci 199},{rci 200}] in a single group.
  both.insert(both.find("]}]}"), "," + rci(200).substr(rci(200).find("{\"lhs\"")).substr(
                                            0, rci(200).substr(rci(200).find("{\"lhs\"")).find("]}]}")));
  create(input("c", both));
  // The rule over the budget is skipped alone; a and b, applied in the same call, are not affected
  // by it.
  const auto again = results(apply_all());
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(*again[2].find("status")->as_string(), "skipped") << json::to_text(again[2]);
  EXPECT_EQ(*again[0].find("status")->as_string(), "applied");
  EXPECT_EQ(*again[1].find("status")->as_string(), "applied");
}

}  // namespace
}  // namespace kovalin::server
