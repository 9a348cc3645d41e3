/*
 * Runs the calls that attach, exclude, detach and move chart tags against a fresh database in a
 * temporary directory for each test. The fixture seeds three tags and two rules; the tests then
 * add targets, assignments and exclusions, either by raw SQL or by the calls under test. Results
 * are read back as sorted text rows, mostly from chart_tag_visible_assignments, and compared with
 * literal rows. Many refused calls are checked by dumping the rows before and after, so that a
 * partial write would show. Target counts are checked as well, because a target that holds neither
 * an assignment nor an exclusion should not stay behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"

namespace kovalin::local_db {
namespace {

using testing::dump_rows;
using testing::exec;
using testing::integer;
using testing::texts;
using Rows = std::vector<std::string>;

// Fills in only the kind and the date. The date is not checked here, so a test can hand in an
// impossible one such as 2024-11-31 and see the called function refuse it.
ChartTagTarget day(std::string date) {
  ChartTagTarget t;
  t.kind = "day";
  t.trade_date = std::move(date);
  return t;
}

// The batch id lands in the rule_id column, the same column that holds the rule id of a rule row.
// That is how undo_search_batch later finds the rows of one batch.
AssignSource search(std::string batch) {
  return {AssignSourceKind::Search, std::move(batch)};
}
AssignSource rule(std::string id) {
  return {AssignSourceKind::Rule, std::move(id)};
}

/// Tags A and B, and R which the tagging rule "rule-r" uses; day targets of
/// 2024-11-04 to 2024-11-06 (t4, t5, t6) as they are created on first use.
class TagAssignments : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = make_tag("A");
    b_ = make_tag("B");
    r_ = make_tag("R");
    // Both rules start with updated_at 'then', which no clock writes, so a test can detect a
    // renewed rule by comparing with that word. B gets no rule; the unassign test depends on this.
    exec(conn_,
         "INSERT INTO chart_tag_rules (id, name, tag_id, target_kind, condition_json, "
         "condition_version, feature_version, updated_at) VALUES "
         "('rule-r', 'rule of R', '" +
             r_ +
             "', 'day', '{}', 2, 13, 'then'), "
             "('rule-a', 'rule of A', '" +
             a_ + "', 'day', '{}', 2, 13, 'then')");
  }
  // A fatal ASSERT needs a function that returns void, so a failure is only recorded here and the
  // test goes on with an empty id.
  std::string make_tag(std::string_view name) {
    auto t = create_chart_tag(conn_, name, std::nullopt);
    EXPECT_TRUE(t) << t.error();
    return t ? t->id : std::string();
  }
  // Creates the target on first use and gives back its id. Calling a tagging function for the same
  // date afterwards reuses that target.
  std::string target(const std::string& date) {
    auto id = upsert_chart_tag_target(conn_, day(date));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  /// An assignment written directly, with a chosen creation time.
  void put(const std::string& target_id, const std::string& tag, std::string_view source,
           std::string_view origin, std::optional<std::string> note, std::string_view created,
           std::string_view id) {
    // The origin is written to rule_id as given, without any look at chart_tag_rules. Tests use
    // this to store rows of 'rule-b', a rule that is not in the table. A missing note is bound as
    // NULL, which stays distinct from an empty one.
    auto r = sql::execute(conn_,
                          "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, "
                          "rule_id, note, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {id, std::string_view(target_id), std::string_view(tag), source, origin,
                           sql::text_or_null(note), created});
    // A failed ASSERT leaves only this helper, not the test that called it, so later expectations
    // still run.
    ASSERT_TRUE(r) << r.error();
  }
  // Writes the bare exclusion and leaves assignments alone, whereas exclude_chart_tag also deletes
  // a rule row. The INSERT names no columns, so it depends on the table having exactly these three
  // in this order.
  void exclude_row(const std::string& target_id, const std::string& tag) {
    exec(conn_,
         "INSERT INTO chart_tag_exclusions VALUES ('" + target_id + "', '" + tag + "', 'then')");
  }
  /// What the user sees: "date tag source origin note", sorted.
  Rows visible() {
    // quote() keeps NULL and '' apart in the text, and it also keeps a NULL from turning the whole
    // joined string into NULL. The date comes from trade_date_i, so 2024-11-05 reads 20241105.
    return texts(conn_,
                 "SELECT t.trade_date_i || ' ' || g.name || ' ' || v.source || ' ' || "
                 "quote(v.rule_id) || ' ' || quote(v.note) FROM chart_tag_visible_assignments v "
                 "JOIN chart_tag_targets t ON t.id = v.target_id JOIN chart_tags g "
                 "ON g.id = v.tag_id ORDER BY 1");
  }
  Rows exclusions() {
    return texts(conn_,
                 "SELECT t.trade_date_i || ' ' || g.name FROM chart_tag_exclusions e "
                 "JOIN chart_tag_targets t ON t.id = e.target_id JOIN chart_tags g "
                 "ON g.id = e.tag_id ORDER BY 1");
  }
  // The argument is pasted in after FROM, so it may carry a WHERE clause too, as the move test
  // does.
  int64_t count(const std::string& table) {
    return integer(conn_, "SELECT COUNT(*) FROM " + table);
  }

  // dir_ has to be declared before conn_, whose initializer needs the path. Members are destroyed
  // in reverse order, so the connection goes before the directory object.
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
  std::string a_, b_, r_;
};

// From strongest to weakest the sources are manual, search and rule. A target and tag share one
// row, so a second attach alters that row instead of adding another.
TEST_F(TagAssignments, AttachingMergesBySourceStrength) {
  const std::string t5 = target("2024-11-05");
  put(t5, r_, "rule", "rule-r", std::nullopt, "2024-01-01", "row-r");

  // By hand over a visible rule row: the row becomes manual with its note.
  auto by_hand = assign_chart_tag(conn_, day("2024-11-05"), r_, "mine");
  ASSERT_TRUE(by_hand) << by_hand.error();
  // The pair holds the target id and whether a new row was made. It is false here because row-r
  // was already there.
  EXPECT_EQ(*by_hand, (std::pair<std::string, bool>(t5, false)));
  EXPECT_EQ(visible(), (Rows{"20241105 R manual '' 'mine'"}));
  // The id and the creation time survive the change of source, so the row is updated in place and
  // not deleted and inserted again.
  EXPECT_EQ(texts(conn_, "SELECT id || ' ' || created_at FROM chart_tag_assignments"),
            (Rows{"row-r 2024-01-01"}));

  // Equal source: a note replaces the stored one, no note leaves it.
  ASSERT_TRUE(assign_chart_tag(conn_, day("2024-11-05"), r_, "newer"));
  ASSERT_TRUE(assign_chart_tag(conn_, day("2024-11-05"), r_, std::nullopt));
  EXPECT_EQ(visible(), (Rows{"20241105 R manual '' 'newer'"}));

  // Weaker sources change nothing but an empty note.
  auto weaker = upsert_assignment(conn_, t5, r_, rule("rule-r"), "rule note", true);
  ASSERT_TRUE(weaker) << weaker.error();
  EXPECT_FALSE(*weaker);
  EXPECT_EQ(visible(), (Rows{"20241105 R manual '' 'newer'"}));
  // The note is set to an empty string, not NULL, to show that '' also counts as having no note.
  // The search source may then fill the note, while the row stays manual.
  exec(conn_, "UPDATE chart_tag_assignments SET note = ''");
  ASSERT_TRUE(upsert_assignment(conn_, t5, r_, search("batch"), "search note", true));
  EXPECT_EQ(visible(), (Rows{"20241105 R manual '' 'search note'"}));

  // A new row keeps the origin only when asked; a manual one never has one.
  auto fresh = upsert_assignment(conn_, t5, a_, search("batch-1"), std::nullopt, true);
  ASSERT_TRUE(fresh && *fresh);
  ASSERT_TRUE(upsert_assignment(conn_, t5, b_, search("batch-2"), std::nullopt, false));
  // A stronger source brings its own note or none.
  ASSERT_TRUE(upsert_assignment(conn_, t5, b_, AssignSource{AssignSourceKind::Manual, "x"},
                                std::nullopt, true));
  // B was attached by a search and then by hand with origin "x". Its origin reads '' although the
  // last argument asked to keep it.
  EXPECT_EQ(visible(), (Rows{"20241105 A search 'batch-1' NULL", "20241105 B manual '' NULL",
                             "20241105 R manual '' 'search note'"}));
}

TEST_F(TagAssignments, AttachByHandChecksNoteTagAndTarget) {
  // The limit is 500 characters, not bytes. 501 times 'x' is refused, while 500 times メ passes
  // below although it takes 1500 bytes in UTF-8.
  const std::string long_note(501, 'x');
  std::string japanese_note;
  for (int i = 0; i < 500; ++i) japanese_note += "メ";
  const struct {
    ChartTagTarget target;
    std::string tag;
    std::optional<std::string> note;
    std::string message;
  } refused[] = {
      {day("2024-11-05"), a_, long_note, "メモは 500 文字までです"},
      {day("2024-11-05"), "no-such-tag", std::nullopt, "タグが見つかりません: no-such-tag"},
      {day("2024-11-31"), a_, std::nullopt,
       "trade_date は YYYY-MM-DD で指定してください: 2024-11-31"},
  };
  for (const auto& c : refused) {
    // The optional string is turned into an optional view. The view points into the refused array,
    // which outlives the call.
    auto r = assign_chart_tag(conn_, c.target, c.tag,
                              c.note ? std::optional<std::string_view>(*c.note) : std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // An unknown tag is refused with a valid date, so this also shows that no target is left behind
  // when the tag check fails.
  EXPECT_EQ(count("chart_tag_targets"), 0);

  auto ok = assign_chart_tag(conn_, day("2024-11-05"), a_, japanese_note);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->second);
  // Attaching again is not an error. It returns the same target id with false, and the target is
  // not duplicated.
  auto again = assign_chart_tag(conn_, day("2024-11-05"), a_, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->first, ok->first);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(count("chart_tag_targets"), 1);
}

TEST_F(TagAssignments, SearchBatchAttachesAllOrNothingAndUndoesExactly) {
  const std::string t5 = target("2024-11-05");
  // This day already has a rule row before the batch runs, so the batch strengthens that row
  // instead of creating it. Undoing must treat it differently from the other two days.
  put(t5, a_, "rule", "rule-a", std::nullopt, "then", "row-rule");

  const std::vector<std::string> dates = {"2024-11-04", "2024-11-05", "2024-11-06"};
  // Only one of the three dates has a snapshot, which lets the check below compare days with and
  // without one.
  std::map<std::string, std::string, std::less<>> snapshots = {{"2024-11-04", "{\"s\":4}"}};
  auto batch = bulk_assign_chart_tag(conn_, dates, a_, "found", search("batch-1"), snapshots, "v9");
  ASSERT_TRUE(batch) << batch.error();
  // Three dates were asked for, two rows are new (the 4th and the 6th), one was already there (the
  // 5th), and none is excluded.
  EXPECT_EQ(*batch, (BulkAssignOutcome{"batch-1", 3, 2, 1, 0}));
  // The row of the 5th is now a search row, but its origin is empty because batch-1 did not create
  // it. Storing the batch id there would make the undo delete a tag that was present before.
  EXPECT_EQ(visible(), (Rows{"20241104 A search 'batch-1' 'found'", "20241105 A search '' 'found'",
                             "20241106 A search 'batch-1' 'found'"}));
  // The data version is stored only together with a snapshot. The 6th was created by the same call
  // with "v9" and still has NULL.
  EXPECT_EQ(texts(conn_,
                  "SELECT trade_date_i || ' ' || snapshot_json || ' ' || "
                  "quote(data_version) FROM chart_tag_targets ORDER BY 1"),
            (Rows{"20241104 {\"s\":4} 'v9'", "20241105  NULL", "20241106  NULL"}));

  auto undone = undo_search_batch(conn_, "batch-1");
  ASSERT_TRUE(undone) << undone.error();
  // The two rows created by the batch go, and their targets go with them, so one target of three
  // is left. The row of the 5th keeps its search source and does not return to rule.
  EXPECT_EQ(*undone, 2);
  EXPECT_EQ(visible(), (Rows{"20241105 A search '' 'found'"}));
  EXPECT_EQ(count("chart_tag_targets"), 1);

  // An empty id must be refused, because the row of the 5th has an empty origin and would match
  // it.
  auto empty_id = undo_search_batch(conn_, "");
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(visible(), (Rows{"20241105 A search '' 'found'"}));

  // Refusals before the transaction and inside it leave no trace.
  const auto before = dump_rows(conn_);
  // In the last case a valid date comes before the malformed one, so a write made for 2024-11-07
  // has to be rolled back or never started. In the duplicate case the repeated dates are not
  // adjacent.
  const struct {
    std::vector<std::string> dates;
    std::string tag;
    std::string message;
  } refused[] = {
      {{}, a_, "日付が 1 つもありません"},
      {{"2024-11-07", "2024-11-05", "2024-11-08", "2024-11-05"},
       a_,
       "同じ日付が 2 回あります: 2024-11-05"},
      {{"2024-11-07"}, "no-such-tag", "タグが見つかりません: no-such-tag"},
      {{"2024-11-07", "2024/11/08"}, a_, "trade_date は YYYY-MM-DD で指定してください: 2024/11/08"},
  };
  for (const auto& c : refused) {
    auto r = bulk_assign_chart_tag(conn_, c.dates, c.tag, std::nullopt, search("batch-2"), {}, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(dump_rows(conn_), before) << c.message;
  }
  auto long_note = bulk_assign_chart_tag(conn_, {"2024-11-07"}, a_, std::string(501, 'n'),
                                         search("batch-2"), {}, "");
  ASSERT_FALSE(long_note);
  EXPECT_EQ(long_note.error(), "メモは 500 文字までです");
}

TEST_F(TagAssignments, BulkRuleSourceSkipsExcludedDaysWhileSearchCountsAndAttaches) {
  const std::string t4 = target("2024-11-04");
  exclude_row(t4, r_);

  auto by_rule = bulk_assign_chart_tag(conn_, {"2024-11-04", "2024-11-05"}, r_, std::nullopt,
                                       rule("rule-r"), {}, "");
  ASSERT_TRUE(by_rule) << by_rule.error();
  // Of two dates, the 5th gets a new row and the 4th is skipped as excluded. The origin rule-r is
  // reported as the batch.
  EXPECT_EQ(*by_rule, (BulkAssignOutcome{"rule-r", 2, 1, 0, 1}));
  EXPECT_EQ(visible(), (Rows{"20241105 R rule 'rule-r' NULL"}));

  auto by_search = bulk_assign_chart_tag(conn_, {"2024-11-04", "2024-11-05"}, r_, std::nullopt,
                                         search("batch-1"), {}, "");
  ASSERT_TRUE(by_search) << by_search.error();
  // The last three counts overlap. The 4th is both newly attached and counted as excluded, and the
  // 5th already had its rule row, so 1 + 1 + 1 is more than the two dates.
  EXPECT_EQ(*by_search, (BulkAssignOutcome{"batch-1", 2, 1, 1, 1}));
  EXPECT_EQ(visible(), (Rows{"20241104 R search 'batch-1' NULL", "20241105 R search '' NULL"}));

  // A manual source has no origin, so the text given with it is not reported back as a batch.
  auto manual = bulk_assign_chart_tag(conn_, {"2024-11-06"}, r_, std::nullopt,
                                      AssignSource{AssignSourceKind::Manual, "ignored"}, {}, "");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->batch, "");
}

TEST_F(TagAssignments, ExclusionsHideRuleRowsOnly) {
  const std::string t5 = target("2024-11-05");
  put(t5, a_, "manual", "", "kept", "then", "row-manual");
  put(t5, b_, "rule", "rule-b", std::nullopt, "then", "row-rule");

  // The call returns true when the exclusion is new and false when it was already recorded. A
  // manual row stays visible beside its exclusion.
  auto first = exclude_chart_tag(conn_, day("2024-11-05"), a_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto second = exclude_chart_tag(conn_, day("2024-11-05"), a_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(visible(), (Rows{"20241105 A manual '' 'kept'", "20241105 B rule 'rule-b' NULL"}));

  ASSERT_TRUE(exclude_chart_tag(conn_, day("2024-11-05"), b_));
  EXPECT_EQ(visible(), (Rows{"20241105 A manual '' 'kept'"}));
  // The rule row of B has been deleted, not just hidden by the view, so only the manual row of A
  // remains.
  EXPECT_EQ(count("chart_tag_assignments"), 1);

  // A target that carries nothing yet keeps the exclusion for later rule runs.
  ASSERT_TRUE(exclude_chart_tag(conn_, day("2024-11-06"), r_));
  EXPECT_EQ(exclusions(), (Rows{"20241105 A", "20241105 B", "20241106 R"}));

  const auto before = dump_rows(conn_);
  auto no_tag = exclude_chart_tag(conn_, day("2024-11-07"), "no-such-tag");
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error(), "タグが見つかりません: no-such-tag");
  // The tag is valid here, so the refusal comes from the target: the kind day_tf is given without
  // a timeframe.
  auto bad =
      exclude_chart_tag(conn_, ChartTagTarget{"day_tf", "2024-11-07", {}, {}, {}, {}, {}}, a_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "day_tf は timeframe が要ります");
  EXPECT_EQ(dump_rows(conn_), before);

  // Lifting: the last exclusion of a target without assignments takes the target along.
  auto lifted = unexclude_chart_tag(conn_, day("2024-11-06"), r_);
  ASSERT_TRUE(lifted) << lifted.error();
  EXPECT_TRUE(*lifted);
  auto again = unexclude_chart_tag(conn_, day("2024-11-06"), r_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  auto unknown = unexclude_chart_tag(conn_, day("2024-12-24"), r_);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_FALSE(*unknown);
  // Only the target of the 5th is left, since it still has an assignment and exclusions. Asking
  // about 2024-12-24 did not create a target either.
  EXPECT_EQ(count("chart_tag_targets"), 1);
  ASSERT_TRUE(unexclude_chart_tag(conn_, day("2024-11-05"), b_));
  // The rule row does not come back by itself.
  EXPECT_EQ(visible(), (Rows{"20241105 A manual '' 'kept'"}));
}

TEST_F(TagAssignments, UnassignRemovesManualAndSearchRowsAndRefusesRule) {
  const std::string t5 = target("2024-11-05");
  const std::string t6 = target("2024-11-06");
  put(t5, r_, "manual", "", std::nullopt, "then", "r5");
  put(t5, b_, "manual", "", std::nullopt, "then", "b5");
  put(t6, b_, "rule", "rule-b", std::nullopt, "then", "b6");

  const auto before = dump_rows(conn_);
  // The stored row is manual, so the refusal comes from "rule" being in the list and not from what
  // the row holds. The manual part is not carried out either.
  auto refused = unassign_chart_tag_sources(conn_, day("2024-11-05"), b_, {"manual", "rule"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "タグ付けフィルターで付いたものはここでは外せません（除外を使ってください）");
  EXPECT_EQ(dump_rows(conn_), before);

  // No rule uses B: no exclusion is left.
  auto b_removed = unassign_chart_tag_sources(conn_, day("2024-11-05"), b_, {"search", "manual"});
  ASSERT_TRUE(b_removed) << b_removed.error();
  EXPECT_EQ(*b_removed, 1);
  EXPECT_EQ(exclusions(), Rows{});

  // R is used by a rule: the removal leaves an exclusion, which keeps the target.
  auto r_removed = unassign_chart_tag_sources(conn_, day("2024-11-05"), r_, {"manual"});
  ASSERT_TRUE(r_removed) << r_removed.error();
  EXPECT_EQ(*r_removed, 1);
  // Bulk attaching by a rule skips excluded days, so this exclusion stops a rule from putting R
  // back on the day the user removed it from.
  EXPECT_EQ(exclusions(), (Rows{"20241105 R"}));
  EXPECT_EQ(count("chart_tag_targets"), 2);
  EXPECT_EQ(visible(), (Rows{"20241106 B rule 'rule-b' NULL"}));

  // An empty source list, a day that has only a rule row, and a day without a target all give 0
  // and no error. Inside the loop, target is the loop variable and hides the fixture method.
  for (const auto& [target, sources] :
       std::vector<std::pair<ChartTagTarget, std::vector<std::string>>>{
           {day("2024-11-06"), {}},
           {day("2024-11-06"), {"manual"}},
           {day("2024-12-01"), {"manual"}}}) {
    auto none = unassign_chart_tag_sources(conn_, target, b_, sources);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0);
  }
  // An unknown target is answered before "rule" is looked at.
  auto unknown = unassign_chart_tag_sources(conn_, day("2024-12-01"), b_, {"rule"});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, 0);
  EXPECT_EQ(visible(), (Rows{"20241106 B rule 'rule-b' NULL"}));
}

// A lower rank is the stronger one. The comparison is case sensitive, so "Manual" is not
// recognised and gets the weakest rank instead of an error.
TEST_F(TagAssignments, KeepRankOrdersManualSearchThenEverythingElse) {
  EXPECT_EQ(assignment_keep_rank("manual"), 0);
  EXPECT_EQ(assignment_keep_rank("search"), 1);
  EXPECT_EQ(assignment_keep_rank("rule"), 2);
  EXPECT_EQ(assignment_keep_rank("Manual"), 2);
  EXPECT_EQ(assign_source_text(AssignSourceKind::Search), "search");
}

TEST_F(TagAssignments, MovingATagMergesRowsAndHandsOverExclusions) {
  const std::string t4 = target("2024-11-04");
  const std::string t5 = target("2024-11-05");
  const std::string t6 = target("2024-11-06");
  // t4: A manual beside B rule: A's row wins and takes B's note.
  put(t4, a_, "manual", "", std::nullopt, "2024-02-01", "a4");
  // Rank is compared before age. Manual is 0 and rule is 2, so a4 wins although b4 is a month
  // older.
  put(t4, b_, "rule", "rule-b", "b note", "2024-01-01", "b4");
  // t5: both manual; B's earlier row wins and keeps its own note.
  put(t5, a_, "manual", "", "a note", "2024-01-01T10:00:00+00:00", "a5");
  // With equal ranks the creation time decides: 09:00 is before 10:00, so b5 stays. Its own note
  // is kept and 'a note' is lost.
  put(t5, b_, "manual", "", "b note", "2024-01-01T09:00:00+00:00", "b5");
  // t6: an exclusion of A beside a visible rule row of B.
  exclude_row(t6, a_);
  // Once the exclusion of A becomes one of B, it covers this rule row, and b6 goes.
  put(t6, b_, "rule", "rule-b", std::nullopt, "then", "b6");
  // 2024-11-07: A only, moved without a conflict.
  ASSERT_TRUE(assign_chart_tag(conn_, day("2024-11-07"), a_, std::nullopt));

  auto moved = move_chart_tag_assignments(conn_, a_, b_, false);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(moved->has_value());
  // One row moves without a conflict (the 7th) and two pairs are merged (t4 and t5). The next two
  // ones belong to t6, with one exclusion handed over and one rule row dropped. The last one is
  // rule-a, now pointing to B, and false says that A was not deleted.
  EXPECT_EQ(**moved, (TagMoveOutcome{1, 2, 1, 1, 1, false}));
  EXPECT_EQ(visible(), (Rows{"20241104 B manual '' 'b note'", "20241105 B manual '' 'b note'",
                             "20241107 B manual '' NULL"}));
  // The winners keep their own rows, with their ids and creation times.
  EXPECT_EQ(texts(conn_,
                  "SELECT id || ' ' || created_at FROM chart_tag_assignments WHERE id IN "
                  "('a4', 'b4', 'a5', 'b5', 'b6') ORDER BY id"),
            (Rows{"a4 2024-02-01", "b5 2024-01-01T09:00:00+00:00"}));
  EXPECT_EQ(exclusions(), (Rows{"20241106 B"}));
  EXPECT_EQ(count("chart_tag_assignments WHERE tag_id = '" + a_ + "'"), 0);
  // rule-a now names B and its updated_at is renewed, so a copy of the rule read before the move
  // can be recognised as out of date.
  EXPECT_EQ(texts(conn_,
                  "SELECT id || ' ' || (updated_at <> 'then') FROM chart_tag_rules "
                  "WHERE tag_id = '" +
                      b_ + "'"),
            (Rows{"rule-a 1"}));
  auto a_left = chart_tag_exists(conn_, a_);
  ASSERT_TRUE(a_left && *a_left);
}

TEST_F(TagAssignments, MovingAManualRowOntoARuleRowKeepsTheManualOne) {
  const std::string t5 = target("2024-11-05");
  put(t5, a_, "manual", "", "a note", "2024-02-01", "a5");
  put(t5, b_, "rule", "rule-b", std::nullopt, "2024-01-01", "b5");
  auto moved = move_chart_tag_assignments(conn_, a_, b_, false);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(moved->has_value());
  // No row moves without a conflict, one pair is merged, and rule-a is repointed. The surviving a5
  // belonged to the source tag, so it changes its tag while b5 goes.
  EXPECT_EQ(**moved, (TagMoveOutcome{0, 1, 0, 0, 1, false}));
  EXPECT_EQ(texts(conn_, "SELECT id FROM chart_tag_visible_assignments"), (Rows{"a5"}));
  EXPECT_EQ(visible(), (Rows{"20241105 B manual '' 'a note'"}));
}

TEST_F(TagAssignments, MovingWithDeletionAndRefusals) {
  ASSERT_TRUE(assign_chart_tag(conn_, day("2024-11-05"), a_, std::nullopt));
  // With deletion switched on, a move onto itself would end by deleting the tag that had just
  // received the rows.
  auto self = move_chart_tag_assignments(conn_, a_, a_, true);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "同じタグへは移せません");
  // A missing tag on either side gives a successful but empty result, unlike the error for moving
  // a tag to itself. A must survive both calls, because the move below still needs it.
  for (const auto& [from, to] :
       {std::pair(a_, std::string("gone")), std::pair(std::string("gone"), a_)}) {
    auto missing = move_chart_tag_assignments(conn_, from, to, true);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());
  }

  auto moved = move_chart_tag_assignments(conn_, a_, r_, true);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ(**moved, (TagMoveOutcome{1, 0, 0, 0, 1, true}));
  auto a_left = chart_tag_exists(conn_, a_);
  ASSERT_TRUE(a_left);
  EXPECT_FALSE(*a_left);
  // rule-a outlives its tag because the move points it to R as well.
  EXPECT_EQ(texts(conn_, "SELECT id FROM chart_tag_rules WHERE tag_id = '" + r_ + "' ORDER BY id"),
            (Rows{"rule-a", "rule-r"}));
  EXPECT_EQ(visible(), (Rows{"20241105 R manual '' NULL"}));
}

TEST_F(TagAssignments, AFailingMoveChangesNothing) {
  const std::string t5 = target("2024-11-05");
  put(t5, a_, "manual", "", std::nullopt, "then", "a5");
  exclude_row(t5, a_);
  // The repointing step fails at the end of the move; everything before it goes back.
  exec(conn_,
       "CREATE TRIGGER no_repoint BEFORE UPDATE ON chart_tag_rules "
       "BEGIN SELECT RAISE(ABORT, 'repointing refused'); END");
  // The trigger fires only if a rule row is really updated; rule-a, which uses A, makes that
  // certain.
  const auto before = dump_rows(conn_);
  auto moved = move_chart_tag_assignments(conn_, a_, b_, true);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error(), ::testing::HasSubstr("repointing refused"));
  EXPECT_EQ(dump_rows(conn_), before);
  // A transaction left open would make the next call on this connection fail when it begins its
  // own.
  EXPECT_FALSE(sql::in_transaction(conn_));
}

}  // namespace
}  // namespace kovalin::local_db
