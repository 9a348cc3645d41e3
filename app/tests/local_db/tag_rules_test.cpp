/*
 * Checks how tagging rules are stored, listed, updated and deleted, and how a draft is validated
 * against the stored ones, with a fresh database for each test. Drafts share one condition body,
 * are inserted through the rule functions and come back as rows. Raw SQL sets up the states that
 * need odd column values, old times or a forced failure. A row read earlier can be handed to
 * rule_unchanged, which tells whether the stored rule is still the same; updates, tag moves and
 * deletions must all turn that answer to false.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_rules.hpp"

namespace kovalin::local_db {
namespace {

using testing::exec;
using testing::integer;
namespace day_rules = zu225_vavivavu::models::day_rules;

// This text has to parse, since every draft is built from it. Its query version 2 agrees with the
// condition_version that draft() sets.
const std::string kBody =
    R"({"query":{"version":2,"groups":[{"at_least":1,"conditions":[)"
    R"({"lhs":{"column":"day_range"},"op":"gt","value":100}]}]},"offset":1})";

class TagRules : public ::testing::Test {
 protected:
  void SetUp() override { tag_ = make_tag("朝高"); }
  std::string make_tag(std::string_view name) {
    auto t = create_chart_tag(conn_, name, std::nullopt);
    EXPECT_TRUE(t) << t.error();
    return t ? t->id : std::string();
  }
  // The timeframe stays unset. The feature version is not part of the draft and is passed
  // separately on insert and update.
  RuleDraft draft(std::string name, std::string tag) {
    RuleDraft d;
    d.name = std::move(name);
    d.tag_id = std::move(tag);
    d.target_kind = "day";
    auto body = RuleBody::parse(kBody);
    EXPECT_TRUE(body) << body.error();
    // If parsing fails, the error is already recorded, and the empty body avoids reading a result
    // that holds no value.
    d.body = body ? *body : RuleBody{};
    d.condition_version = 2;
    return d;
  }
  std::string insert(std::string name) {
    auto id = insert_chart_tag_rule(conn_, draft(std::move(name), tag_), 13);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // There are two ways to have no row: the read failed, or it worked and found nothing. Both fail
  // the test, with the error text or "none", and give back a default row.
  ChartTagRuleRow get(const std::string& id) {
    auto row = get_chart_tag_rule(conn_, id);
    EXPECT_TRUE(row && *row) << (row ? "none" : row.error());
    return row && *row ? **row : ChartTagRuleRow{};
  }
  // Keeps the order in which the list call returns the rows, so tests can check the sorting
  // through it.
  std::vector<std::string> names() {
    auto rows = list_chart_tag_rules(conn_);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.name);
    }
    return out;
  }

  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
  std::string tag_;
};

// An unknown id is an ordinary answer for reading and deleting: an empty optional and false, not
// an error.
TEST_F(TagRules, EmptyTableListsNothing) {
  EXPECT_EQ(names(), std::vector<std::string>{});
  auto using_tag = rules_using_tag(conn_, tag_);
  ASSERT_TRUE(using_tag);
  EXPECT_TRUE(using_tag->empty());
  auto missing = get_chart_tag_rule(conn_, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto gone = delete_chart_tag_rule(conn_, "nope");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(TagRules, InsertWritesTheColumnsAndReadsBack) {
  const std::string id = insert("寄り高");
  // The id is a UUID in text form, 36 characters with its hyphens. Index 14 follows 8 digits, a
  // hyphen, 4 digits and another hyphen, and holds the version, here 4 for a random one.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const ChartTagRuleRow row = get(id);
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.name, "寄り高");
  EXPECT_EQ(row.tag_id, tag_);
  EXPECT_EQ(row.target_kind, "day");
  EXPECT_EQ(row.timeframe, std::nullopt);
  // The column holds what to_json writes for the parsed body, which need not match the text of
  // kBody character for character.
  EXPECT_EQ(row.condition_json, *RuleBody::to_json(draft("x", tag_).body));
  EXPECT_EQ(row.condition_version, 2);
  EXPECT_EQ(row.feature_version, 13);
  EXPECT_EQ(row.last_applied_at, std::nullopt);
  EXPECT_NE(row.updated_at.find("+00:00"), std::string::npos) << row.updated_at;
  auto body = ChartTagRuleRow::body(row);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, draft("x", tag_).body);

  // The kind is still "day" although a timeframe is set. The insert stores both as given and does
  // not check one against the other.
  RuleDraft with_tf = draft("足あり", tag_);
  with_tf.timeframe = 5;
  auto tf_id = insert_chart_tag_rule(conn_, with_tf, 14);
  ASSERT_TRUE(tf_id) << tf_id.error();
  EXPECT_EQ(get(*tf_id).timeframe, 5);
  EXPECT_EQ(get(*tf_id).feature_version, 14);
}

TEST_F(TagRules, ListsByNameIgnoringAsciiCaseAndNameIsUniqueWithoutCase) {
  insert("b");
  insert("A");
  insert("c");
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "b", "c"}));
  // "B" differs from the stored "b" only in case. The refusal comes from the UNIQUE constraint of
  // the database, so its message is that of SQLite.
  auto again = insert_chart_tag_rule(conn_, draft("B", tag_), 13);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("UNIQUE"), std::string::npos) << again.error();
}

TEST_F(TagRules, UpdateKeepsIdAndLastAppliedAndRenewsUpdatedAt) {
  const std::string id = insert("前");
  // The time is set far in the past so that the update is sure to write a different one, even when
  // insert and update happen in quick succession.
  exec(conn_, "UPDATE chart_tag_rules SET last_applied_at = 'applied', "
              "updated_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  const ChartTagRuleRow before = get(id);
  auto unchanged = rule_unchanged(conn_, before);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(*unchanged);

  const std::string other = make_tag("別");
  RuleDraft d = draft("後", other);
  d.body.offset = -1;
  ASSERT_TRUE(update_chart_tag_rule(conn_, id, d, 14));
  const ChartTagRuleRow after = get(id);
  EXPECT_EQ(after.id, id);
  EXPECT_EQ(after.name, "後");
  EXPECT_EQ(after.tag_id, other);
  EXPECT_EQ(after.feature_version, 14);
  EXPECT_EQ(after.last_applied_at, "applied");
  EXPECT_NE(after.updated_at, before.updated_at);
  EXPECT_EQ(ChartTagRuleRow::body(after)->offset, -1);
  // The row read before the update no longer matches, while the one read after it does.
  EXPECT_FALSE(*rule_unchanged(conn_, before));
  EXPECT_TRUE(*rule_unchanged(conn_, after));

  // Updating an unknown id is an error, whereas deleting one only answers false.
  auto missing = update_chart_tag_rule(conn_, "no-such-id", d, 13);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "タグ付けフィルターが見つかりません: no-such-id");
}

TEST_F(TagRules, UnchangedIsFalseAfterDeleteOrTagMove) {
  const std::string id = insert("r1");
  const ChartTagRuleRow row = get(id);
  const std::string other = make_tag("移り先");
  // Moving the tag rewrites the rule too, so the row read before the move no longer matches
  // although nobody edited the rule itself.
  auto moved = move_chart_tag_assignments(conn_, tag_, other, false);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(*rule_unchanged(conn_, row));
  EXPECT_EQ(get(id).tag_id, other);

  const ChartTagRuleRow fresh = get(id);
  EXPECT_TRUE(*rule_unchanged(conn_, fresh));
  auto deleted = delete_chart_tag_rule(conn_, id);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // A deleted rule counts as changed; the call still succeeds and answers false.
  EXPECT_FALSE(*rule_unchanged(conn_, fresh));
}

TEST_F(TagRules, BadConditionJsonStillReadsAndLists) {
  exec(conn_,
       "INSERT INTO chart_tag_rules (id, name, tag_id, target_kind, condition_json, "
       "condition_version, feature_version, updated_at) VALUES ('bad', 'bad', '" +
           tag_ + R"(', 'day', '{"scope":{}}', 2, 13, 'then'))");
  // Reading a row does not parse its condition. Only body() does, so one rule with a malformed
  // condition can still be listed and does not block the others.
  const ChartTagRuleRow row = get("bad");
  EXPECT_EQ(names(), std::vector<std::string>{"bad"});
  auto body = ChartTagRuleRow::body(row);
  ASSERT_FALSE(body);
  // rfind with position 0 finds the text only at the very start, so this tests a prefix and leaves
  // the rest of the parser's message open.
  EXPECT_EQ(body.error().message.rfind("条件の形が違います: missing field `query`", 0), 0u)
      << body.error();
}

TEST_F(TagRules, NullInRequiredColumnFailsTheRead) {
  exec(conn_,
       "INSERT INTO chart_tag_rules (id, name, tag_id, target_kind, condition_json, "
       "condition_version, feature_version, updated_at) VALUES ('s', 's', '" +
           tag_ + "', 'day', '{}', 'two', 13, 'then')");
  // condition_version holds the text 'two' where a number is expected. Reading the row fails
  // instead of yielding some default, and a single such row makes the whole list fail.
  EXPECT_FALSE(get_chart_tag_rule(conn_, "s"));
  EXPECT_FALSE(list_chart_tag_rules(conn_));
}

TEST_F(TagRules, DeleteTagWithRulesInOneTransaction) {
  const std::string keep_tag = make_tag("残る");
  insert("消える");
  auto kept = insert_chart_tag_rule(conn_, draft("残る規則", keep_tag), 13);
  ASSERT_TRUE(kept);
  ChartTagTarget day;
  day.kind = "day";
  day.trade_date = "2024-11-05";
  auto assigned = assign_chart_tag(conn_, day, tag_, std::nullopt);
  ASSERT_TRUE(assigned) << assigned.error();

  auto r = delete_chart_tag_with_rules(conn_, tag_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // Only the rule that uses the deleted tag goes; the one on the other tag stays. The assignments
  // of the deleted tag go with it.
  EXPECT_EQ(names(), std::vector<std::string>{"残る規則"});
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tags WHERE id = '" + tag_ + "'"), 0);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_assignments"), 0);
  EXPECT_FALSE(sql::in_transaction(conn_));

  // No tag has the id: the rules naming it still go, and the answer is false.
  exec(conn_,
       "INSERT INTO chart_tag_rules (id, name, tag_id, target_kind, condition_json, "
       "condition_version, feature_version, updated_at) VALUES "
       "('orphan', 'orphan', 'ghost', 'day', '{}', 2, 13, 'then')");
  // Rules are deleted by the tag id they name, whether or not such a tag exists. The result tells
  // only whether a tag was deleted.
  auto ghost = delete_chart_tag_with_rules(conn_, "ghost");
  ASSERT_TRUE(ghost) << ghost.error();
  EXPECT_FALSE(*ghost);
  EXPECT_EQ(names(), std::vector<std::string>{"残る規則"});
}

TEST_F(TagRules, DeleteWithRulesRollsBackOnFailure) {
  insert("規則");
  // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction open. The
  // rule is still there afterwards only if the function itself rolls back.
  exec(conn_, "CREATE TRIGGER no_tag_delete BEFORE DELETE ON chart_tags "
              "BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto r = delete_chart_tag_with_rules(conn_, tag_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("blocked"), std::string::npos) << r.error();
  EXPECT_EQ(names(), std::vector<std::string>{"規則"});
  EXPECT_FALSE(sql::in_transaction(conn_));
}

TEST_F(TagRules, ContextPartsAndValidation) {
  const std::string own = insert("Rule");
  insert("Other");
  auto all = rule_context_parts(conn_, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->tag_ids, std::set<std::string>{tag_});
  // Names are collected in lower case, "Rule" as "rule", so that they can be compared without
  // regard to case.
  EXPECT_EQ(all->taken_names, (std::set<std::string>{"other", "rule"}));
  // Passing the rule's own id leaves its name out. Without that, saving an edited rule under its
  // old name would be refused as a duplicate.
  auto but_own = rule_context_parts(conn_, own);
  ASSERT_TRUE(but_own);
  EXPECT_EQ(but_own->taken_names, std::set<std::string>{"other"});

  day_rules::RuleContext context;
  context.tags = but_own->tag_ids;
  context.taken_names = but_own->taken_names;
  // The rule may keep its name or change only its case; another rule's name is taken.
  EXPECT_TRUE(day_rules::validate(draft("RULE", tag_), context));
  // "OTHER" matches the stored "other" once its case is ignored, and the message repeats the name
  // as it was typed.
  auto taken = day_rules::validate(draft("OTHER", tag_), context);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "同じ名前のタグ付けフィルターがあります: OTHER");
}

}  // namespace
}  // namespace kovalin::local_db
