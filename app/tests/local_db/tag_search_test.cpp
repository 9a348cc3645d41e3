/*
 * Runs the tag lists, the request parsing and checks, and the search against a real SQLite
 * database in a temporary directory, newly made for each fixture test. Tests fill it through the
 * store's own calls (create a tag, upsert a target, upsert an assignment) and fall back to raw SQL
 * for rows those calls are not used for. Results come back as JSON values, so most checks compare
 * their text or the target ids in row order. A statement tracer shows how many parameters each
 * read takes, which proves the chunking. The request tests and a few filter tests need no stored
 * rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "local_db/tag_folds.hpp"
#include "local_db/tag_search.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::dump_rows;
using testing::exec;
using Rows = std::vector<std::string>;

// Sets only the kind and the date; the other builders start from this target and then overwrite
// the kind, so a day target keeps its timeframe, start and end unset.
ChartTagTarget day(std::string date) {
  ChartTagTarget t;
  t.kind = "day";
  t.trade_date = std::move(date);
  return t;
}

ChartTagTarget day_tf(std::string date, int64_t tf) {
  ChartTagTarget t = day(std::move(date));
  t.kind = "day_tf";
  t.timeframe = tf;
  return t;
}

ChartTagTarget span(std::string kind, std::string date, int64_t tf, int64_t start, int64_t end) {
  ChartTagTarget t = day(std::move(date));
  t.kind = std::move(kind);
  t.timeframe = tf;
  t.start_i12 = start;
  t.end_i12 = end;
  return t;
}

// A bar is a span whose start and end are the same minute, so both columns hold `at`.
ChartTagTarget bar(std::string date, int64_t tf, int64_t at) {
  return span("bar", std::move(date), tf, at, at);
}

std::string text_of(const json::Value& v) { return json::to_text(v); }

const std::string& member_text(const json::Value& row, std::string_view key) {
  static const std::string none = "<none>";
  const json::Value* v = row.find(key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : none;
}

/// "name source [sources]" of each entry of a tag list.
Rows entries(const json::Array& list) {
  Rows out;
  for (const json::Value& e : list) {
    // The sources are rendered as JSON text, so a line reads like `A manual ["manual","rule"]` and
    // pins their order too. The entry must have a "sources" member, because the result of find is
    // dereferenced directly.
    std::string line = member_text(e, "name") + " " + member_text(e, "source") + " " +
                       text_of(*e.find("sources"));
    out.push_back(line);
  }
  return out;
}

/// Records the parameter count of every statement the connection starts whose
/// text begins with `prefix`.
class StatementLog {
 public:
  // The connection keeps `this` as the callback context, so the log must stay at its address while
  // it is registered. SQLite holds one trace callback per connection, so a second log on the same
  // connection would replace this one.
  StatementLog(Connection& conn, std::string prefix) : db_(conn.state().db), prefix_(std::move(prefix)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::trace, this);
  }
  // A zero mask and a null callback switch tracing off before the object goes, so that no later
  // statement calls back into a destroyed log.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<int>& parameter_counts() const { return counts_; }

 private:
  // Static because SQLite takes a plain function pointer; the object comes back through the
  // context argument. For SQLITE_TRACE_STMT the third argument is the prepared statement.
  static int trace(unsigned, void* self, void* p, void*) {
    auto* log = static_cast<StatementLog*>(self);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    // sqlite3_sql gives the text with its placeholders unexpanded, so the prefix test and the
    // count do not depend on the bound values.
    const char* sql = sqlite3_sql(stmt);
    if (sql != nullptr && std::string_view(sql).starts_with(log->prefix_)) {
      log->counts_.push_back(sqlite3_bind_parameter_count(stmt));
    }
    return 0;
  }
  sqlite3* db_;
  std::string prefix_;
  std::vector<int> counts_;
};

// GoogleTest constructs a new fixture for each test, so no rows or tag ids carry over from one
// test to the next.
class TagSearch : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a string. On failure the test goes on with an empty id.
  std::string tag(std::string_view name, std::optional<std::string_view> color = std::nullopt) {
    auto t = create_chart_tag(conn_, name, color);
    EXPECT_TRUE(t) << t.error();
    return t ? t->id : std::string();
  }
  std::string target(const ChartTagTarget& t) {
    auto id = upsert_chart_tag_target(conn_, t);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // ASSERT is possible here because the function returns void, but it leaves only this helper; the
  // calling test keeps running.
  void attach(const std::string& target_id, const std::string& tag_id,
              AssignSourceKind kind = AssignSourceKind::Manual,
              std::optional<std::string_view> note = std::nullopt) {
    auto r = upsert_assignment(conn_, target_id, tag_id, AssignSource{kind, "origin"}, note, true);
    ASSERT_TRUE(r) << r.error();
  }
  /// The target of `t`, tagged by hand with every tag of `tags`.
  std::string tagged(const ChartTagTarget& t, std::initializer_list<std::string> tags) {
    const std::string id = target(t);
    for (const std::string& g : tags) attach(id, g);
    return id;
  }
  // Writes the exclusion straight into the table. The ids are pasted into the SQL text, so they
  // must not contain a quote.
  void exclude(const std::string& target_id, const std::string& tag_id) {
    exec(conn_, "INSERT INTO chart_tag_exclusions VALUES ('" + target_id + "', '" + tag_id +
                    "', 'then')");
  }
  // A target without a key in the map and one with an empty list look alike here. A test that must
  // tell them apart asks the map itself.
  json::Array list_of(const std::string& target_id) {
    auto map = tags_by_target_id(conn_, std::vector<std::string>{target_id});
    EXPECT_TRUE(map) << map.error();
    if (!map) return {};
    auto found = map->find(target_id);
    return found != map->end() ? found->second : json::Array();
  }
  // For searches that are meant to succeed: an error marks the test as failed and gives no rows.
  // Tests that expect an error call search_chart_tag_targets directly.
  std::vector<json::Value> search(const ChartTagQuery& q) {
    auto rows = search_chart_tag_targets(conn_, q);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<json::Value>();
  }
  /// The target ids of the rows found, in their order.
  Rows found(const ChartTagQuery& q) {
    Rows out;
    for (const json::Value& row : search(q)) out.push_back(member_text(row, "target_id"));
    return out;
  }

  // Must be declared before conn_, whose initialiser takes the path from it. Members are destroyed
  // in reverse order, so the connection goes before the directory.
  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

// ---------------------------------------------------------------------------
// Tag lists

TEST_F(TagSearch, ManualEntryCarriesItsNoteAndAColourlessTagShowsNull) {
  const std::string a = tag("A");
  const std::string b = tag("B", "#ff0000");
  const std::string t = target(day("2024-01-05"));
  attach(t, a, AssignSourceKind::Manual, "n");
  attach(t, b, AssignSourceKind::Rule);
  const json::Array list = list_of(t);
  ASSERT_EQ(list.size(), 2u);
  // Comparing the whole text fixes the key order (color, id, name, note, source, sources) and
  // shows that a missing colour or note is written as null rather than left out.
  EXPECT_EQ(text_of(list[0]), R"({"color":null,"id":")" + a +
                                  R"(","name":"A","note":"n","source":"manual","sources":["manual"]})");
  EXPECT_EQ(text_of(list[1]), R"({"color":"#ff0000","id":")" + b +
                                  R"(","name":"B","note":null,"source":"rule","sources":["rule"]})");
}

TEST_F(TagSearch, FoldKeepsTheFirstPairAsHeadAndAddsLaterSources) {
  // Every pair has the same target t1 and tag g1, so whatever the list holds must fold into one
  // entry.
  auto pair = [](std::string source, std::optional<std::string> note) {
    return TagPair{"t1", "g1", "A", std::nullopt, std::move(source), std::move(note)};
  };
  {
    TargetTagMap map = fold_tag_pairs({pair("manual", "n"), pair("rule", "r")});
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map["t1"].size(), 1u);
    EXPECT_EQ(text_of(map["t1"][0]),
              R"({"color":null,"id":"g1","name":"A","note":"n","source":"manual","sources":["manual","rule"]})");
  }
  {
    // The head's missing note stays null although later pairs have the notes "s" and "x": only the
    // source of a later pair is taken. The second "rule" adds nothing, so three pairs give two
    // sources.
    TargetTagMap map =
        fold_tag_pairs({pair("rule", std::nullopt), pair("search", "s"), pair("rule", "x")});
    ASSERT_EQ(map["t1"].size(), 1u);
    EXPECT_EQ(text_of(map["t1"][0]),
              R"({"color":null,"id":"g1","name":"A","note":null,"source":"rule","sources":["rule","search"]})");
  }
}

TEST_F(TagSearch, RowsOfOnePairLeftFromAnOlderFileFoldUnderTheManualOne) {
  // Files from before the unique index may still hold several rows of a pair.
  exec(conn_, "DROP INDEX uq_cta_target_tag");
  const std::string a = tag("A");
  const std::string t = target(day("2024-01-05"));
  // The manual row is both the last inserted and the latest by date. Reading in insertion order,
  // or oldest first, would make the search row the head and show the note "s" instead of "n".
  exec(conn_,
       "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, note, created_at) "
       "VALUES ('r1', '" + t + "', '" + a + "', 'search', 's', '2024-01-01'), "
       "('r2', '" + t + "', '" + a + "', 'rule', NULL, '2024-01-03'), "
       "('r3', '" + t + "', '" + a + "', 'manual', 'n', '2024-01-09')");
  const json::Array list = list_of(t);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(member_text(list[0], "note"), "n");
  EXPECT_THAT(entries(list), ElementsAre(R"(A manual ["manual","rule","search"])"));
}

TEST_F(TagSearch, ListsFollowSortOrderThenNameIgnoringCase) {
  const std::string b = tag("b");
  const std::string a = tag("A");
  const std::string c = tag("c");
  const std::string late = tag("0 first by name, last by order");
  // Giving all three the same order leaves the name to decide among them, whatever order their
  // creation gave them.
  for (const std::string& id : {b, a, c}) {
    ASSERT_TRUE(update_chart_tag(conn_, id, std::nullopt, std::nullopt, 0));
  }
  ASSERT_TRUE(update_chart_tag(conn_, late, std::nullopt, std::nullopt, 1));
  // Attached in the reverse of the expected order, so the order of attachment cannot produce the
  // right list by chance.
  const std::string t = tagged(day("2024-01-05"), {late, c, b, a});
  EXPECT_THAT(entries(list_of(t)),
              ElementsAre(R"(A manual ["manual"])", R"(b manual ["manual"])",
                          R"(c manual ["manual"])",
                          R"(0 first by name, last by order manual ["manual"])"));
}

// Both targets get an exclusion row, and only the source of the assignment differs. An exclusion
// hides what a rule assigned but not what was assigned by hand, and every read below must agree on
// that.
TEST_F(TagSearch, ExcludedRuleAssignmentIsListedNowhereButManualOneStays) {
  const std::string a = tag("A");
  const std::string b = tag("B");
  const std::string hidden = target(day("2024-01-05"));
  attach(hidden, a, AssignSourceKind::Rule);
  exclude(hidden, a);
  const std::string kept = target(day("2024-01-06"));
  attach(kept, b, AssignSourceKind::Manual);
  exclude(kept, b);

  auto map = tags_by_target_id(conn_, std::vector<std::string>{hidden, kept});
  ASSERT_TRUE(map) << map.error();
  // A target whose tags are all hidden has no key in the map at all, rather than an empty list.
  EXPECT_FALSE(map->contains(hidden));
  EXPECT_THAT(entries(map->at(kept)), ElementsAre(R"(B manual ["manual"])"));

  auto dates = tagged_day_dates(conn_, std::nullopt);
  ASSERT_TRUE(dates) << dates.error();
  EXPECT_THAT(*dates, ElementsAre("2024-01-06"));
  auto of_a = tagged_day_dates(conn_, std::string_view(a));
  ASSERT_TRUE(of_a) << of_a.error();
  EXPECT_THAT(*of_a, IsEmpty());

  auto by_date = tags_for_day_dates(conn_, std::vector<std::string>{"2024-01-05", "2024-01-06"});
  ASSERT_TRUE(by_date) << by_date.error();
  EXPECT_EQ(by_date->size(), 1u);
  EXPECT_TRUE(by_date->contains("2024-01-06"));

  EXPECT_THAT(found({}), ElementsAre(kept));
  ChartTagQuery q;
  q.tag_ids = {a};
  EXPECT_THAT(found(q), IsEmpty());
}

TEST_F(TagSearch, ManyTargetsAreReadInStatementsOfAtMost500Ids) {
  const std::string a = tag("A");
  std::vector<std::string> ids;
  {
    // One transaction around the 1,001 targets and their assignments; otherwise each insert would
    // commit on its own.
    auto r = sql::transaction(conn_, sql::Begin::Deferred, [&]() -> Result<void> {
      for (int i = 0; i < 1001; ++i) {
        const std::string id = "t" + std::to_string(i);
        // Adding to the integer gives each target its own date number without regard to the
        // calendar: i = 31 gives 20000132. These rows therefore go in as raw SQL rather than
        // through the target helper.
        exec(conn_, "INSERT INTO chart_tag_targets (id, kind, trade_date_i, created_at) VALUES ('" +
                        id + "', 'day', " + std::to_string(20000101 + i) + ", 'then')");
        attach(id, a);
        ids.push_back(id);
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }
  // Created after the rows are in place, so it sees only the reads that follow. The prefix picks
  // out the tag list statement, whose parameters are the target ids.
  StatementLog log(conn_, "SELECT a.target_id, g.id");
  auto map = tags_by_target_id(conn_, ids);
  ASSERT_TRUE(map) << map.error();
  // 1,001 ids split into 500, 500 and a last statement with the single id left over.
  EXPECT_THAT(log.parameter_counts(), ElementsAre(500, 500, 1));
  EXPECT_EQ(map->size(), 1001u);
  for (const std::string& id : ids) {
    ASSERT_TRUE(map->contains(id)) << id;
    EXPECT_EQ(map->at(id).size(), 1u);
  }

  auto none = tags_by_target_id(conn_, std::vector<std::string>{});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // Still three: the empty id list returned an empty map without starting a tag list statement.
  EXPECT_EQ(log.parameter_counts().size(), 3u);
}

TEST_F(TagSearch, TradeDatesShowZeroPadded) {
  EXPECT_EQ(trade_date_text(20240105), "2024-01-05");
  // The year is padded too: 9991231 splits into year 999, month 12 and day 31, and the text must
  // still be ten characters long.
  EXPECT_EQ(trade_date_text(9991231), "0999-12-31");
  const std::string a = tag("A");
  tagged(day("2024-01-05"), {a});
  auto dates = tagged_day_dates(conn_, std::nullopt);
  ASSERT_TRUE(dates) << dates.error();
  EXPECT_THAT(*dates, ElementsAre("2024-01-05"));
}

// All five targets are tagged and each has its own date, so a kind let through by mistake would
// show up as an extra date.
TEST_F(TagSearch, TaggedDayDatesCountOnlyDayTargets) {
  const std::string a = tag("A");
  const std::string b = tag("B");
  tagged(day("2024-01-05"), {a});
  tagged(day("2024-01-09"), {b});
  tagged(day_tf("2024-01-10", 5), {a});
  tagged(span("range", "2024-01-11", 5, 202401110900, 202401111000), {a});
  tagged(bar("2024-01-12", 1, 202401120900), {a});

  auto all = tagged_day_dates(conn_, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(*all, ElementsAre("2024-01-05", "2024-01-09"));
  auto of_a = tagged_day_dates(conn_, std::string_view(a));
  ASSERT_TRUE(of_a) << of_a.error();
  EXPECT_THAT(*of_a, ElementsAre("2024-01-05"));
}

TEST_F(TagSearch, TagsOfDayDatesReadDatesWithOrWithoutHyphens) {
  const std::string a = tag("A");
  tagged(day("2024-01-05"), {a});
  tagged(bar("2024-01-06", 1, 202401060900), {a});
  target(day("2024-01-07"));  // stored, but carrying nothing visible

  // Each list names the one tagged day in some spelling. The hyphens may be missing and a leading
  // plus sign is accepted, while entries such as "abc" or the empty string are passed over without
  // an error. Two spellings of one date give a single key, always in the hyphenated form.
  for (const Rows& dates : {Rows{"2024-01-05"}, Rows{"20240105"}, Rows{"+20240105", "abc"},
                            Rows{"abc", "2024-01-05", "20240105", "2024-13-40", ""}}) {
    auto map = tags_for_day_dates(conn_, dates);
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->size(), 1u) << dates[0];
    EXPECT_THAT(entries(map->at("2024-01-05")), ElementsAre(R"(A manual ["manual"])"));
  }
  // Four ways to find nothing: the 6th has only a bar, the 7th a day without tags, the 8th no
  // target, and the twenty-digit number does not fit a 64-bit integer. None of them is an error.
  auto others = tags_for_day_dates(conn_, Rows{"2024-01-06", "2024-01-07", "2024-01-08",
                                               "99999999999999999999"});
  ASSERT_TRUE(others) << others.error();
  EXPECT_TRUE(others->empty());
}

TEST_F(TagSearch, ManyDayDatesAreReadInChunks) {
  const std::string a = tag("A");
  Rows dates;
  // Consecutive integers rather than calendar days, written without hyphens; the last is 20000101
  // + 1199 = 20001300.
  for (int i = 0; i < 1200; ++i) dates.push_back(std::to_string(20000101 + i));
  tagged(day("2000-01-01"), {a});
  tagged(day("2000-01-12"), {a});  // 20000112, the 12th of the list
  {
    // 2000-13-00 is no calendar date, so this target is written by SQL, with a fixed id to attach
    // the tag to.
    auto r = sql::execute(conn_,
                          "INSERT INTO chart_tag_targets (id, kind, trade_date_i, created_at) "
                          "VALUES ('late', 'day', 20001300, 'then')");
    ASSERT_TRUE(r) << r.error();
    attach("late", a);  // the 1,200th date, in the third statement
  }
  StatementLog log(conn_, "SELECT id, trade_date_i FROM chart_tag_targets");
  auto map = tags_for_day_dates(conn_, dates);
  ASSERT_TRUE(map) << map.error();
  EXPECT_THAT(log.parameter_counts(), ElementsAre(500, 500, 200));
  Rows keys;
  for (const auto& [date, list] : *map) keys.push_back(date);
  // One key from the first statement's range and one from the last show that the results of all
  // chunks are merged, and that the map runs in date order.
  EXPECT_THAT(keys, ElementsAre("2000-01-01", "2000-01-12", "2000-13-00"));
}

TEST_F(TagSearch, DatabaseFailureEndsTheListsWithAnError) {
  const std::string a = tag("A");
  const std::string t = tagged(day("2024-01-05"), {a});
  // SQLite does not convert a blob to text to suit a column, so the name is stored as a blob and
  // reading it as text must fail. The error has to reach the caller instead of leaving a shorter
  // list.
  exec(conn_, "UPDATE chart_tags SET name = x'41'");
  auto map = tags_by_target_id(conn_, std::vector<std::string>{t});
  EXPECT_FALSE(map);
  auto by_date = tags_for_day_dates(conn_, Rows{"2024-01-05"});
  EXPECT_FALSE(by_date);
  // Text that is not a number stays text even in an integer column, so here it is the date that
  // cannot be read.
  exec(conn_, "UPDATE chart_tag_targets SET trade_date_i = 'x'");
  EXPECT_FALSE(tagged_day_dates(conn_, std::nullopt));
}

// ---------------------------------------------------------------------------
// The request and its validation

TEST(ChartTagQueryJson, ReadsObjectAndArrayFormsWithNullsAsAbsent) {
  // A null leaves the field absent, just as a missing key does, and the unknown key "extra" is
  // ignored.
  auto object = json::from_text<ChartTagQuery>(
      R"({"tag_ids":["a","b"],"match_all":true,"kind":null,"timeframe":5,
          "trade_date_from":"2024-01-01","trade_date_to":null,"order":"oldest",
          "match":"same_tf","extra":1})");
  ASSERT_TRUE(object) << object.error().text();
  ChartTagQuery want;
  want.tag_ids = {"a", "b"};
  want.match_all = true;
  want.timeframe = 5;
  want.trade_date_from = "2024-01-01";
  want.order = "oldest";
  want.match = "same_tf";
  EXPECT_EQ(*object, want);

  // The array form goes by position: tag_ids, match_all, kind, timeframe, trade_date_from. It may
  // stop early, and the fields after its end stay absent, which is why order and match are reset
  // in the expected value.
  auto array = json::from_text<ChartTagQuery>(R"([["a","b"],true,null,5,"2024-01-01"])");
  ASSERT_TRUE(array) << array.error().text();
  want.order.reset();
  want.match.reset();
  EXPECT_EQ(*array, want);

  auto empty = json::from_text<ChartTagQuery>("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, ChartTagQuery{});

  // Wrong types are refused, not converted: a number as kind, a fraction as timeframe, a string as
  // match_all. Null is fine for kind but not for tag_ids. The array has nine elements, one too
  // many, and a bare 5 is neither object nor array.
  for (std::string_view bad :
       {R"({"kind":5})", R"({"timeframe":1.5})", R"({"match_all":"yes"})",
        R"({"tag_ids":null})", R"([[],false,null,null,null,null,null,null,"x"])", "5"}) {
    EXPECT_FALSE(json::from_text<ChartTagQuery>(bad)) << bad;
    // The endpoint reads the body as a value first.
    auto value = json::from_text<json::Value>(bad);
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(json::from_value<ChartTagQuery>(*value)) << bad;
  }
  // Parentheses make nine nulls. The first two are then given valid values, so that the length is
  // the only thing left to refuse.
  json::Array long_form(9, json::Value(nullptr));
  long_form[0] = json::Array();
  long_form[1] = false;
  auto nine = json::from_value<ChartTagQuery>(json::Value(std::move(long_form)));
  ASSERT_FALSE(nine);
  EXPECT_THAT(nine.error().message, ::testing::HasSubstr("invalid length 9"));
  // Eight elements are the full form, and the eighth is match.
  auto eight = json::from_value<ChartTagQuery>(
      json::Value(json::Array{json::Value(json::Array()), json::Value(false), nullptr, nullptr,
                              nullptr, nullptr, nullptr, json::Value("same_tf")}));
  ASSERT_TRUE(eight) << eight.error().text();
  EXPECT_EQ(eight->match, "same_tf");
  auto scalar = json::from_value<ChartTagQuery>(json::Value("x"));
  ASSERT_FALSE(scalar);
  EXPECT_THAT(scalar.error().message, ::testing::HasSubstr("struct ChartTagQuery"));
}

TEST(ChartTagQueryValidation, GivesTheFirstFailureInOrder) {
  // An absent message means that the query is accepted.
  struct Case {
    ChartTagQuery query;
    std::optional<std::string> message;
  };
  // Builds a default query and lets the lambda change it, so that each case shows only the fields
  // it is about.
  auto q = [](auto set) {
    ChartTagQuery out;
    set(out);
    return out;
  };
  const Case cases[] = {
      {ChartTagQuery{}, std::nullopt},
      {q([](auto& x) { x.match = "x"; }), "match は same_day / same_tf / same_target のどれかです: x"},
      {q([](auto& x) { x.match = "SAME_DAY"; }),
       "match は same_day / same_tf / same_target のどれかです: SAME_DAY"},
      {q([](auto& x) {
         // Empty strings for match and order pass just as absent ones do.
         x.match = "";
         x.order = "";
       }),
       std::nullopt},
      {q([](auto& x) {
         // Every field set to an accepted value. 2024 is a leap year, so the 29th of February
         // passes here while the 30th is refused below. The hyphens are required as well:
         // "20240105" is refused, although tags_for_day_dates reads it.
         x.match = "same_target";
         x.kind = "bar";
         x.timeframe = 1;
         x.order = "newest";
         x.trade_date_from = "2024-02-29";
         x.trade_date_to = "2024-03-01";
       }),
       std::nullopt},
      {q([](auto& x) { x.trade_date_from = "2024-02-30"; }),
       "日付は YYYY-MM-DD で指定してください: 2024-02-30"},
      {q([](auto& x) { x.trade_date_to = "20240105"; }),
       "日付は YYYY-MM-DD で指定してください: 20240105"},
      {q([](auto& x) {
         // This case and the other ones with two faults fix the order of the checks: match, then
         // the dates, then kind, then timeframe, then order. Only the first failure is reported.
         x.match = "x";
         x.trade_date_from = "bad";
       }),
       "match は same_day / same_tf / same_target のどれかです: x"},
      {q([](auto& x) {
         x.trade_date_to = "bad";
         x.kind = "week";
       }),
       "日付は YYYY-MM-DD で指定してください: bad"},
      {q([](auto& x) { x.kind = "week"; }), "kind は day / day_tf / range / bar のどれかです: week"},
      {q([](auto& x) {
         x.kind = "Day";
         x.timeframe = 0;
       }),
       "kind は day / day_tf / range / bar のどれかです: Day"},
      {q([](auto& x) { x.timeframe = 0; }), "timeframe は 1 以上です: 0"},
      {q([](auto& x) {
         x.timeframe = -3;
         x.order = "latest";
       }),
       "timeframe は 1 以上です: -3"},
      {q([](auto& x) { x.order = "latest"; }), "order は newest / oldest のどちらかです: latest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_chart_tag_query(c.query), c.message) << (c.message ? *c.message : "ok");
  }
  // Without a match value the scope is the same day, which the match-all search tests rely on as
  // well.
  EXPECT_EQ(MatchScope::parse(std::nullopt)->kind, MatchScope::Kind::SameDay);
  EXPECT_EQ(MatchScope::parse("same_tf")->kind, MatchScope::Kind::SameTf);
  EXPECT_EQ(MatchScope::parse("same_target")->kind, MatchScope::Kind::SameTarget);
}

// ---------------------------------------------------------------------------
// The search

TEST_F(TagSearch, EmptyRequestListsEveryVisiblyTaggedTargetNewestFirst) {
  const std::string a = tag("A");
  const std::string b = tag("B");
  const std::string old_day = tagged(day("2024-01-04"), {a});
  ChartTagTarget snap = day("2024-01-05");
  snap.snapshot_json = R"({"bars":[]})";
  snap.data_version = "v7";
  // Attached as B, A but listed below as A, B.
  const std::string new_day = tagged(snap, {b, a});
  target(day("2024-01-06"));  // no assignment: not found
  // Same date as new_day, yet it must come first: a bar has a start time, while a day target has
  // none and sorts below it.
  const std::string b1 = tagged(bar("2024-01-05", 1, 202401050901), {b});

  const std::vector<json::Value> rows = search({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(member_text(rows[0], "target_id"), b1);
  EXPECT_EQ(member_text(rows[1], "target_id"), new_day);
  EXPECT_EQ(member_text(rows[2], "target_id"), old_day);

  // The creation time comes from the running test, so it is read from the row and put into the
  // expected text.
  const std::string created = member_text(rows[2], "created_at");
  EXPECT_FALSE(created.empty());
  // The full form of a row. Absent columns are null, but a missing snapshot is an empty string
  // with the state "none". The date appears twice, as text and as an integer.
  EXPECT_EQ(text_of(rows[2]),
            R"({"created_at":")" + created +
                R"(","data_version":null,"end_i12":null,"kind":"day","snapshot_json":"",)"
                R"("snapshot_state":"none","start_i12":null,"tags":[{"color":null,"id":")" +
                a +
                R"(","name":"A","note":null,"source":"manual","sources":["manual"]}],)"
                R"("target_id":")" +
                old_day + R"(","timeframe":null,"trade_date":"2024-01-04","trade_date_i":20240104})");
  EXPECT_EQ(member_text(rows[1], "snapshot_state"), "stored");
  EXPECT_EQ(member_text(rows[1], "snapshot_json"), R"({"bars":[]})");
  EXPECT_EQ(member_text(rows[1], "data_version"), "v7");
  EXPECT_THAT(entries(*rows[1].find("tags")->as_array()),
              ElementsAre(R"(A manual ["manual"])", R"(B manual ["manual"])"));
  EXPECT_EQ(text_of(*rows[0].find("start_i12")), "202401050901");
  EXPECT_EQ(text_of(*rows[0].find("end_i12")), "202401050901");
  EXPECT_EQ(text_of(*rows[0].find("timeframe")), "1");
}

TEST_F(TagSearch, TagsAndInclusiveTradeDatesSelectTargets) {
  const std::string a = tag("A");
  const std::string b = tag("B");
  const std::string c = tag("C");
  const std::string d4 = tagged(day("2024-01-04"), {a});
  const std::string d5 = tagged(day("2024-01-05"), {b});
  const std::string d6 = tagged(day("2024-01-06"), {a, b});
  tagged(day("2024-01-07"), {c});

  ChartTagQuery q;
  // Without match_all one of the tags is enough. Target d6 has both and a is asked twice, yet each
  // target appears once.
  q.tag_ids = {a, b, a};
  EXPECT_THAT(found(q), ElementsAre(d6, d5, d4));
  q.trade_date_from = "2024-01-05";
  EXPECT_THAT(found(q), ElementsAre(d6, d5));
  // With both bounds on the 5th, the 5th itself is still found: each end is inclusive.
  q.trade_date_to = "2024-01-05";
  EXPECT_THAT(found(q), ElementsAre(d5));
  q.trade_date_from.reset();
  EXPECT_THAT(found(q), ElementsAre(d5, d4));

  // The search checks the dates and match by itself and gives the same messages as
  // validate_chart_tag_query.
  q.trade_date_from = "2024-02-30";
  auto refused = search_chart_tag_targets(conn_, q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "日付は YYYY-MM-DD で指定してください: 2024-02-30");
  q.trade_date_from.reset();
  q.match = "x";
  refused = search_chart_tag_targets(conn_, q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "match は same_day / same_tf / same_target のどれかです: x");

  // What the search does not check simply finds nothing, or newest first.
  ChartTagQuery loose;
  // validate_chart_tag_query refuses "week", 0 and "latest", but the search lets them through. A
  // caller who wants a message for them must validate first.
  loose.kind = "week";
  EXPECT_THAT(found(loose), IsEmpty());
  loose.kind.reset();
  loose.timeframe = 0;
  EXPECT_THAT(found(loose), IsEmpty());
  loose.timeframe.reset();
  loose.order = "latest";
  EXPECT_EQ(found(loose).size(), 4u);
  EXPECT_EQ(found(loose).front(), found({}).front());
}

TEST_F(TagSearch, OldestFirstReversesEveryTieBreak) {
  const std::string a = tag("A");
  // One trade date: day, day_tf (start 0, two timeframes), range and bars
  // that differ by start, kind and timeframe, and two ranges of one start.
  const Rows ids = {
      tagged(day("2024-01-05"), {a}),
      tagged(day_tf("2024-01-05", 5), {a}),
      tagged(day_tf("2024-01-05", 15), {a}),
      tagged(bar("2024-01-05", 1, 202401050900), {a}),
      tagged(bar("2024-01-05", 5, 202401050900), {a}),
      tagged(span("range", "2024-01-05", 5, 202401050900, 202401051000), {a}),
      tagged(span("range", "2024-01-05", 5, 202401050900, 202401051100), {a}),
      tagged(bar("2024-01-05", 1, 202401051300), {a}),
      tagged(day("2024-01-04"), {a}),
  };
  ChartTagQuery q;
  const Rows newest = found(q);
  q.order = "oldest";
  const Rows oldest = found(q);
  ASSERT_EQ(newest.size(), ids.size());
  // This holds only if oldest first turns round every sort key down to the id. Reversing the date
  // alone would leave targets of one day in the same order.
  EXPECT_EQ(oldest, Rows(newest.rbegin(), newest.rend()));

  // Newest first: later date, then later start, then kind, timeframe and id,
  // all descending.
  std::string range_hi = std::max(ids[5], ids[6]);
  // The two ranges differ only in their end, which is not a sort key, so their ids decide. The ids
  // are not known beforehand, hence the max and min.
  std::string range_lo = std::min(ids[5], ids[6]);
  // Traced: the 13:00 bar leads by start. At 09:00 "range" sorts above "bar", and timeframe 5
  // above 1. Targets without a start follow, "day_tf" (15, then 5) above "day". The day before
  // comes last.
  EXPECT_THAT(newest, ElementsAre(ids[7], range_hi, range_lo, ids[4], ids[3], ids[2], ids[1],
                                  ids[0], ids[8]));
}

// Starts with one date on which no single target has both tags: the day has A, while the
// five-minute day_tf and the one-minute bar have B. A match on both needs tags from more than one
// target.
class MatchAll : public TagSearch {
 protected:
  void SetUp() override {
    a_ = tag("A");
    b_ = tag("B");
    day_ = tagged(day("2024-01-05"), {a_});
    day_tf5_ = tagged(day_tf("2024-01-05", 5), {b_});
    bar1_ = tagged(bar("2024-01-05", 1, 202401050900), {b_});
  }
  ChartTagQuery query(std::optional<std::string> match) {
    ChartTagQuery q;
    q.tag_ids = {a_, b_};
    q.match_all = true;
    q.match = std::move(match);
    return q;
  }
  std::string a_, b_, day_, day_tf5_, bar1_;
};

TEST_F(MatchAll, CoarserTargetsOfTheDaySupplyTagsAndTheFinestStay) {
  // The bar has B and gets A from the day, so it is complete. The day_tf is complete in the same
  // way but coarser than the bar, so it gives way. With same_tf the two have different timeframes,
  // so both stay, each completed by the day.
  EXPECT_THAT(found(query(std::nullopt)), ElementsAre(bar1_));
  EXPECT_THAT(found(query("same_day")), ElementsAre(bar1_));
  EXPECT_THAT(found(query("same_tf")), ElementsAre(bar1_, day_tf5_));
  EXPECT_THAT(found(query("same_target")), IsEmpty());

  // The kind narrows the rows after the matching. If it came first, the day would be gone, nothing
  // would supply A and the bar would not be found.
  ChartTagQuery bars = query("same_day");
  bars.kind = "bar";
  EXPECT_THAT(found(bars), ElementsAre(bar1_));
  ChartTagQuery days = query("same_day");
  days.kind = "day";
  EXPECT_THAT(found(days), IsEmpty());

  // With match_all off the match scope has no effect: every target with either tag is listed.
  ChartTagQuery without = query("same_day");
  without.match_all = false;
  EXPECT_THAT(found(without), ElementsAre(bar1_, day_tf5_, day_));
  without.timeframe = 5;
  EXPECT_THAT(found(without), ElementsAre(day_tf5_));
}

TEST_F(MatchAll, TargetsOfEqualRankCompleteEachOtherWithinTheirScope) {
  const std::string a1 = tagged(bar("2024-01-08", 1, 202401080900), {a_});
  const std::string b1 = tagged(bar("2024-01-08", 1, 202401080901), {b_});
  const std::string b5 = tagged(bar("2024-01-09", 5, 202401090900), {b_});
  const std::string a1b = tagged(bar("2024-01-09", 1, 202401090900), {a_});
  const std::string both = tagged(day("2024-01-10"), {a_, b_});
  ChartTagQuery q = query("same_day");
  // The date bound keeps the targets from SetUp, all on the 5th, out of the results.
  q.trade_date_from = "2024-01-08";
  // On the 8th the two bars have one tag each and complete each other. On the 9th the pair spans
  // timeframes 5 and 1, which same_day allows; same_tf then splits it, and neither half is
  // complete.
  EXPECT_THAT(found(q), ElementsAre(both, b5, a1b, b1, a1));
  q.match = "same_tf";
  EXPECT_THAT(found(q), ElementsAre(both, b1, a1));
  q.match = "same_target";
  EXPECT_THAT(found(q), ElementsAre(both));

  // One distinct tag asked twice: no match-all filter at all.
  ChartTagQuery twice;
  twice.tag_ids = {a_, a_};
  twice.match_all = true;
  twice.match = "same_target";
  twice.trade_date_from = "2024-01-08";
  EXPECT_THAT(found(twice), ElementsAre(both, a1b, a1));
}

TEST_F(MatchAll, FilterWorksOnTheRowsAlone) {
  // Builds only the members these filters are tested with, so no database row is behind them. The
  // timeframe is passed as a JSON value because a day has null there.
  auto row = [](std::string id, std::string kind, int64_t date, json::Value tf,
                std::vector<std::string> tags) {
    json::Array list;
    for (std::string& t : tags) list.push_back(json::Object{{"id", json::Value(std::move(t))}});
    return json::Value(json::Object{{"target_id", json::Value(std::move(id))},
                                    {"kind", json::Value(std::move(kind))},
                                    {"trade_date_i", json::Value(date)},
                                    {"timeframe", std::move(tf)},
                                    {"tags", json::Value(std::move(list))}});
  };
  std::vector<json::Value> rows = {
      row("d", "day", 20240105, nullptr, {"A", "X"}),
      row("r", "range", 20240105, json::Value(5), {"B"}),
      row("w", "week", 20240105, nullptr, {"B"}),  // ranks as a day
      row("o", "bar", 20240106, json::Value(1), {"B"}),  // nothing of its day has A
      row("n", "bar", 20240105, json::Value(1), {}),
  };
  auto ids = [](const std::vector<json::Value>& rs) {
    Rows out;
    for (const json::Value& r : rs) out.push_back(member_text(r, "target_id"));
    return out;
  };
  const Rows tags = {"A", "B"};
  // On the 5th, r has B and takes A from the coarser d. Row n has none of the asked tags, so it
  // neither stays nor displaces r, though it is a bar.
  EXPECT_THAT(ids(keep_matching_rows(rows, tags, {MatchScope::Kind::SameDay})), ElementsAre("r"));
  // The day and the week have no timeframe: a group of their own.
  EXPECT_THAT(ids(keep_matching_rows(rows, tags, {MatchScope::Kind::SameTf})),
              ElementsAre("d", "r", "w"));
  EXPECT_THAT(ids(keep_matching_rows(rows, tags, {MatchScope::Kind::SameTarget})), IsEmpty());
  // Day and week complete each other at rank 0 once the range is gone.
  rows.erase(rows.begin() + 1);
  EXPECT_THAT(ids(keep_matching_rows(rows, tags, {MatchScope::Kind::SameDay})),
              ElementsAre("d", "w"));

  EXPECT_THAT(ids(narrow_rows(rows, "bar", std::nullopt)), ElementsAre("o", "n"));
  EXPECT_THAT(ids(narrow_rows(rows, std::nullopt, 1)), ElementsAre("o", "n"));
  // The two filters are combined: d is a day but its timeframe is null, which does not equal 1.
  EXPECT_THAT(ids(narrow_rows(rows, "day", 1)), IsEmpty());
  EXPECT_EQ(narrow_rows(rows, std::nullopt, std::nullopt).size(), rows.size());
}

TEST_F(TagSearch, FailuresEndTheSearchWithoutChangingAnything) {
  const std::string a = tag("A");
  tagged(day("2024-01-05"), {a});
  const Rows before = dump_rows(conn_);

  // More distinct tags than the statement may take.
  const int limit = sqlite3_limit(conn_.state().db, SQLITE_LIMIT_VARIABLE_NUMBER, 10);
  ChartTagQuery many;
  // Only the first id is a real tag; the rest are merely distinct, so they fill up the statement
  // without matching a target.
  for (int i = 0; i < 10; ++i) many.tag_ids.push_back(i == 0 ? a : "g" + std::to_string(i));
  EXPECT_FALSE(search_chart_tag_targets(conn_, many));
  // Nine tags pass under a limit of ten parameters where ten tags did not, so the statement needs
  // room for more than the tags themselves.
  many.tag_ids.resize(9);
  EXPECT_THAT(found(many), ::testing::SizeIs(1));
  // The limit belongs to the connection, so the old value is put back before anything else runs on
  // it.
  sqlite3_limit(conn_.state().db, SQLITE_LIMIT_VARIABLE_NUMBER, limit);
  EXPECT_EQ(dump_rows(conn_), before);

  // A stored value of the wrong type, in the targets or in the tag lists.
  exec(conn_, "UPDATE chart_tag_targets SET created_at = x'00'");
  EXPECT_FALSE(search_chart_tag_targets(conn_, {}));
  // Repairs the first fault and proves that the search works again, so the next failure can come
  // only from the colour, which is read for the tag lists.
  exec(conn_, "UPDATE chart_tag_targets SET created_at = 'then'");
  EXPECT_THAT(found({}), ::testing::SizeIs(1));
  exec(conn_, "UPDATE chart_tags SET color = x'00'");
  EXPECT_FALSE(search_chart_tag_targets(conn_, {}));
}

}  // namespace
}  // namespace kovalin::local_db
