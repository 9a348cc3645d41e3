/*
 * Follows tagging rules from JSON text to a validated result. `RuleBody::parse` judges only the
 * shape of the text, so a bad offset, weekday or date gets through it and is refused later by
 * `validate_body`, or by `validate`, which covers the whole draft. Success yields a cleaned copy
 * of the input. The helpers build a draft and a context that pass together, and the refusal tests
 * then spoil a field or two and compare the exact message.
 */
#include "zu225_vavivavu/models/day_rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"

namespace {

using namespace zu225_vavivavu::models::day_rules;
namespace day_query = zu225_vavivavu::models::day_query;

// Both strings are built at start-up in the order written, so kCond must stay above kQuery, which
// copies it.
const std::string kCond =
    R"({"lhs":{"column":"day_range"},"op":"gt","value":100})";
const std::string kQuery = R"({"version":2,"groups":[{"at_least":1,"conditions":[)" + kCond + "]}]}";

// A parse failure is recorded without ending the test, and later checks then see an empty body, so
// the first failure reported is the telling one.
RuleBody body_of(const std::string& text) {
  auto body = RuleBody::parse(text);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
  return body ? *body : RuleBody{};
}

// Must keep passing with `context()`: the refusal tests change a field and read the message as the
// effect of that change alone.
RuleDraft good_draft() {
  RuleDraft d;
  d.name = "寄り付き強い";
  d.tag_id = "tag-1";
  d.target_kind = "day";
  d.body = body_of(R"({"query":)" + kQuery + "}");
  d.condition_version = 2;
  return d;
}

RuleContext context() {
  RuleContext c;
  c.tags = {"tag-1"};
  // Taken names are stored folded, here as "rule"; a raw "Rule" would not match a folded lookup.
  c.taken_names = {fold_name("Rule")};
  return c;
}

std::string refusal(const RuleDraft& d, const RuleContext& c = context()) {
  auto r = validate(d, c);
  return r ? std::string("(passed)") : r.error().text();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DayRules, ParseWritesCompactFormAndDefaults) {
  const RuleBody b = body_of(R"({"query":)" + kQuery + "}");
  EXPECT_EQ(b.offset, 0);
  EXPECT_FALSE(b.scope.from.has_value());
  EXPECT_TRUE(b.scope.weekdays.empty());
  EXPECT_FALSE(b.scope.include_quality_flagged);
  // Offset 0, an absent from and an empty weekday list are left out, while include_quality_flagged
  // is written even when false.
  EXPECT_EQ(*RuleBody::to_json(b),
            R"({"query":)" + day_query::to_json(b.query) +
                R"(,"scope":{"include_quality_flagged":false}})");

  // Every scope member and the offset differ from their defaults, so all must be written, in this
  // order, for the text to come back unchanged.
  const std::string full = R"({"query":)" + day_query::to_json(b.query) +
                           R"(,"scope":{"from":"2024-01-05","weekdays":["Mon","Fri"],)"
                           R"("include_quality_flagged":true},"offset":-1})";
  const RuleBody f = body_of(full);
  EXPECT_EQ(f.offset, -1);
  EXPECT_EQ(f.scope.weekdays, (std::vector<std::string>{"Mon", "Fri"}));
  EXPECT_EQ(*RuleBody::to_json(f), full);

  // The array form, trailing members left off.
  EXPECT_EQ(body_of("[" + kQuery + "]"), b);
  // Array positions stand for query, scope and offset, so the third element sets the offset.
  EXPECT_EQ(body_of("[" + kQuery + R"(,{"include_quality_flagged":true},1])").offset, 1);
}

TEST(DayRules, ParseRefusals) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Wrong type and wrong range are told apart: "1" and 1.5 are not integers, whereas 4294967296 is
  // 2^32, an integer too large for 32 bits. A repeated key is refused; the last one does not win.
  const std::vector<Case> cases = {
      {R"({"scope":{}})", "条件の形が違います: missing field `query`"},
      {"[]", "条件の形が違います: invalid length 0"},
      {R"({"query":)" + kQuery + R"(,"offset":"1"})", "条件の形が違います: invalid type"},
      {R"({"query":)" + kQuery + R"(,"offset":1.5})", "条件の形が違います: invalid type"},
      {R"({"query":)" + kQuery + R"(,"offset":4294967296})", "条件の形が違います: invalid value"},
      {R"({"query":)" + kQuery + R"(,"offset":0,"offset":1})",
       "条件の形が違います: duplicate field `offset`"},
      {R"({"query":)" + kQuery + R"(,"scope":5})", "条件の形が違います: invalid type"},
  };
  for (const auto& c : cases) {
    auto r = RuleBody::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error();
  }
  // The struct name tells which level failed: the same 5 is blamed on RuleScope when nested and on
  // RuleBody at the top.
  auto r = RuleBody::parse(R"({"query":)" + kQuery + R"(,"scope":5})");
  EXPECT_NE(r.error().message.find("struct RuleScope"), std::string::npos) << r.error();
  r = RuleBody::parse("5");
  EXPECT_NE(r.error().message.find("struct RuleBody"), std::string::npos) << r.error();
  EXPECT_NE(RuleBody::parse(R"({"scope":{}})").error().message.find("line 1"), std::string::npos);
}

TEST(DayRules, UnknownKeysAreIgnored) {
  EXPECT_EQ(body_of(R"({"query":)" + kQuery + R"(,"extra":1,"scope":{"x":2}})"),
            body_of(R"({"query":)" + kQuery + "}"));
}

TEST(DayRules, NameChecks) {
  RuleDraft d = good_draft();
  // The limit counts characters. Each "あ" takes three bytes in UTF-8, so a byte count would refuse
  // these 40 copies as 120.
  d.name = repeat("あ", 40);
  EXPECT_EQ(refusal(d), "(passed)");
  d.name = repeat("あ", 41);
  EXPECT_EQ(refusal(d), "名前は 40 文字までです");
  d.name = "\u3000\u3000 \u3000";
  EXPECT_EQ(refusal(d), "名前がありません");
  d.name = "";
  EXPECT_EQ(refusal(d), "名前がありません");
  // Trimming comes first, then the comparison in folded form, where "RULE" meets the taken "rule".
  // The message quotes the trimmed name with its capitals kept.
  d.name = "\u3000 RULE \t";
  EXPECT_EQ(refusal(d), "同じ名前のタグ付けフィルターがあります: RULE");
  // Full-width Ｒｕｌｅ against a saved ＲＵＬＥ: a different name.
  RuleContext c = context();
  c.taken_names.insert(fold_name("ＲＵＬＥ"));
  d.name = "Ｒｕｌｅ";
  EXPECT_EQ(refusal(d, c), "(passed)");
  // Two spaces, 40 characters and one wide space make 43, so this passes only because trimming
  // precedes the length check.
  d.name = "  " + repeat("あ", 40) + "\u3000";
  auto r = validate(d, c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, repeat("あ", 40));
  EXPECT_EQ(d.name, "  " + repeat("あ", 40) + "\u3000");
}

TEST(DayRules, FoldNameOnlyAsciiCapitals) {
  // `@` and `[` border A to Z in ASCII and the backtick comes just before `a`, so a range wrong by
  // one would alter them.
  EXPECT_EQ(fold_name("RuLe Z@[`"), "rule z@[`");
  EXPECT_EQ(fold_name("ÀＲｕ"), "ÀＲｕ");
}

TEST(DayRules, DraftChecksInOrder) {
  RuleDraft d = good_draft();
  d.condition_version = 3;
  EXPECT_EQ(refusal(d), "条件の版が違います（この版は 2、渡されたのは 3）");
  d = good_draft();
  // Two faults at once show that the kind is reported before the timeframe.
  d.target_kind = "bar";
  d.timeframe = 5;
  EXPECT_EQ(refusal(d), "いまは取引日のタグ付けフィルターだけです: bar");
  d.target_kind = "day";
  EXPECT_EQ(refusal(d), "取引日のタグ付けフィルターに時間足は付けられません");
  d.timeframe.reset();
  d.tag_id = "";
  EXPECT_EQ(refusal(d), "付けるタグがありません");
  d.tag_id = "gone";
  EXPECT_EQ(refusal(d), "付けるタグがありません（消されたようです）");
  d.tag_id = "tag-1";
  // The offset stays 2 while the name is spoiled below, which is what proves the name comes first.
  d.body.offset = 2;
  EXPECT_EQ(refusal(d), "対象日は 前の取引日 / この日 / 次の取引日 のどれかです（2）");
  // The name is checked before everything else.
  d.name = "rule";
  EXPECT_EQ(refusal(d), "同じ名前のタグ付けフィルターがあります: rule");
}

TEST(DayRules, BodyChecks) {
  struct Case {
    std::string scope_and_offset;
    std::string message;
  };
  // "2024-02-30" fits the pattern but is no real day, and an empty from counts as given, not as
  // absent. Weekday names match by exact case, so "Mon" passes and "mon" after it is the one
  // reported.
  const std::vector<Case> cases = {
      {R"("offset":2)", "対象日は 前の取引日 / この日 / 次の取引日 のどれかです（2）"},
      {R"("offset":-2)", "対象日は 前の取引日 / この日 / 次の取引日 のどれかです（-2）"},
      {R"("scope":{"weekdays":["Mon","mon"]})", "知らない曜日です: mon"},
      {R"("scope":{"weekdays":["Sat"]})", "知らない曜日です: Sat"},
      {R"("scope":{"from":"2024/01/05"})", "いつからの形が違います（YYYY-MM-DD）: 2024/01/05"},
      {R"("scope":{"from":"2024-02-30"})", "いつからの形が違います（YYYY-MM-DD）: 2024-02-30"},
      {R"("scope":{"from":"2024-01-05x"})", "いつからの形が違います（YYYY-MM-DD）: 2024-01-05x"},
      {R"("scope":{"from":""})", "いつからの形が違います（YYYY-MM-DD）: "},
      // A bad from is reported before a bad weekday.
      {R"("scope":{"from":"x","weekdays":["mon"]})", "いつからの形が違います（YYYY-MM-DD）: x"},
  };
  for (const auto& c : cases) {
    const RuleBody b = body_of(R"({"query":)" + kQuery + "," + c.scope_and_offset + "}");
    auto r = validate_body(b);
    ASSERT_FALSE(r.has_value()) << c.scope_and_offset;
    EXPECT_EQ(r.error().text(), c.message);
  }
  for (int offset : {-1, 0, 1}) {
    RuleBody b = body_of(R"({"query":)" + kQuery + "}");
    b.offset = offset;
    EXPECT_TRUE(validate_body(b).has_value()) << offset;
  }
}

// The foreign kind stands second, after an ordinary condition, so a search that stopped at the
// first would miss it.
TEST(DayRules, KindRefusedBeforeQueryValidation) {
  // Version 9 alone would fail the day query's own validation.
  const std::string bad_kind =
      R"({"query":{"version":9,"groups":[{"at_least":1,"conditions":[)" + kCond + "," +
      R"({"kind":"x","lhs":{"column":"day_range"},"op":"gt","value":1})" + "]}]}}";
  auto r = validate_body(body_of(bad_kind));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "タグ付けフィルターに使えない条件の種類です: x");
}

TEST(DayRules, QueryMessageUnchangedAndNormalised) {
  // Tagging-rule options: an empty query and an empty group are refused.
  for (const std::string& q : {std::string(R"({"version":2,"groups":[]})"),
                              std::string(R"({"version":2,"groups":[{"at_least":1,"conditions":[]}]})")}) {
    RuleBody b = body_of(R"({"query":)" + q + "}");
    // `day_query::validate` normalises its argument in place, so it gets a copy and b.query stays
    // as parsed.
    day_query::DayQuery copy = b.query;
    auto expected = day_query::validate(copy);
    ASSERT_FALSE(expected.has_value());
    auto r = validate_body(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), expected.error());
  }
  RuleBody b = body_of(R"({"query":{"version":2,"groups":[{"at_least":1,"conditions":[)"
                       R"({"lhs":{"column":"day_range"},"op":"gt","value":1,"not":true}]}]},)"
                       R"("scope":{"from":"2024-1-5","weekdays":["Mon","Fri"]}})");
  day_query::DayQuery normal = b.query;
  ASSERT_TRUE(day_query::validate(normal).has_value());
  // Guards the comparison below: had the query been normal already, equality would prove nothing.
  ASSERT_NE(normal, b.query);
  auto r = validate_body(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->query, normal);
  EXPECT_EQ(r->scope.from, "2024-01-05");
  EXPECT_EQ(r->scope.weekdays, (std::vector<std::string>{"Mon", "Fri"}));

  RuleDraft d = good_draft();
  d.body = b;
  auto v = validate(d, context());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->body, *r);
  EXPECT_EQ(d.body, b);  // the draft itself is untouched
}

// Single digits are padded, but a three-digit month is refused although its number is 1. 29
// February depends on the leap year: 2024 has it, 2023 does not.
TEST(DayRules, NormaliseDate) {
  EXPECT_EQ(normalise_date("2024-1-5"), "2024-01-05");
  EXPECT_EQ(normalise_date("2024-02-29"), "2024-02-29");
  EXPECT_EQ(normalise_date("2023-02-29"), std::nullopt);
  EXPECT_EQ(normalise_date("2024-13-01"), std::nullopt);
  EXPECT_EQ(normalise_date("2024-001-05"), std::nullopt);
  EXPECT_EQ(normalise_date("-2024-01-05"), std::nullopt);
}

TEST(DayRules, NonFiniteNumberIsNotWritten) {
  RuleBody b = body_of(R"({"query":{"version":2,"groups":[{"at_least":1,"conditions":[)"
                       R"({"lhs":{"column":"day_range"},"op":"between","min":1.0,"max":2.0}]}]}})");
  // JSON cannot express infinity, so the value is set in memory after a finite 2.0 was parsed.
  b.query.groups[0].conditions[0].max = std::numeric_limits<double>::infinity();
  auto r = RuleBody::to_json(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("条件を書き出せません: ", 0), 0u);
}

}  // namespace
