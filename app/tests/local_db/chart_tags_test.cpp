/*
 * Covers chart tags from name to storage: trimming and limits of names, creating, changing,
 * listing and deleting tags, and the targets (a day, a day in one timeframe, a bar or a range of
 * bars) that tags are attached to. Targets are read from JSON, validated, normalised and then
 * stored once each, and one that nothing refers to any more is cleaned up. Tests that use the
 * ChartTags fixture run on their own SQLite file, inserting assignments, exclusions, rules and
 * trading days by plain SQL; the rest need no database. Error texts are compared in full, so
 * changing the wording or the order of checks breaks tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {
namespace {

using testing::dump_rows;
using testing::exec;
using testing::integer;
using testing::texts;

// Gives each test an empty, initialised database and helpers that return the stored tag or target
// id.
class ChartTags : public ::testing::Test {
 protected:
  // Uses EXPECT because a googletest ASSERT can only stand in a function returning void. On
  // failure it returns an empty tag, so later checks in the test may fail as a consequence.
  ChartTag create(std::string_view name, std::optional<std::string_view> color = std::nullopt) {
    auto t = create_chart_tag(conn_, name, color);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : ChartTag{};
  }
  // Returns the id of the stored target, whether the call inserted it or found it, which lets
  // tests compare ids to see if two targets share a row.
  std::string target(const ChartTagTarget& t) {
    auto id = upsert_chart_tag_target(conn_, t);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  /// A trading day whose sessions run from 17:00 the evening before to 15:45.
  void add_trading_day_2024_11_05() {
    exec(conn_,
         "INSERT INTO trading_days (date, status, session_version, night_start, night_end, "
         "day_start, day_end, computed_at, source_hash) VALUES ('2024-11-05', 'trading', 2, "
         "'2024-11-04T17:00:00+09:00', '2024-11-05T06:00:00+09:00', '2024-11-05T08:45:00+09:00', "
         "'2024-11-05T15:45:00+09:00', 'now', 'h')");
  }

  testing::TempDir dir_;
  Connection conn_ = testing::init_or_die(dir_.path() / "local.db");
};

// Snapshot and data version are left absent. With start equal to end the target is stored as a
// "bar", not as a "range".
ChartTagTarget range(std::string date, int64_t tf, int64_t start, int64_t end) {
  ChartTagTarget t;
  t.kind = "range";
  t.trade_date = std::move(date);
  t.timeframe = tf;
  t.start_i12 = start;
  t.end_i12 = end;
  return t;
}

// Timeframe and both bar times have to stay unset, since validation refuses a day that carries any
// of them.
ChartTagTarget day(std::string date) {
  ChartTagTarget t;
  t.kind = "day";
  t.trade_date = std::move(date);
  return t;
}

// Builds names by character count: 40 times a three-byte character is 120 bytes, which tells a
// limit in characters from one in bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TagNames, AreTrimmedOfUnicodeWhiteSpaceAndCountedInCharacters) {
  const std::string forty = repeat("上", 40);
  struct Case {
    std::string given;
    std::string want;  // the name, or the error text
    bool ok;
  } cases[] = {
      {"\u3000 上寄上 \t\u3000", "上寄上", true},
      {"  a  b ", "a  b", true},
      {"\u3000 \n", "タグ名を入力してください", false},
      {"", "タグ名を入力してください", false},
      {forty, forty, true},
      {"\u3000" + forty + " ", forty, true},
      {forty + "上", "タグ名は 40 文字までです", false},
  };
  // Trimming comes before counting: forty characters with a full-width space in front and a plain
  // one behind make 42, yet pass. Forty-one without any space do not. White space inside a name is
  // kept as it is, as in "a  b".
  for (const auto& c : cases) {
    auto r = normalize_tag_name(c.given);
    ASSERT_EQ(r.has_value(), c.ok) << c.given;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.want) << c.given;
  }
}

TEST_F(ChartTags, CreatingAnExistingNameInAnyAsciiCaseReturnsTheStoredTag) {
  const ChartTag tag = create("Tag", "#f00");
  EXPECT_EQ(tag.sort_order, 0);
  EXPECT_EQ(tag.created_at, tag.updated_at);
  EXPECT_EQ(tag.color, "#f00");
  // Gives the tag one assignment, so that the second create can show it returns the stored tag
  // with its real count.
  exec(conn_,
       "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) "
       "VALUES ('a1', 't1', '" +
           tag.id + "', 'manual', 'x')");
  const auto before = dump_rows(conn_);

  // Trimmed to "tag", this matches "Tag". The stored spelling and colour win, and the colour
  // passed here is ignored.
  const ChartTag again = create("  tag\u3000", "#0f0");
  EXPECT_EQ(again.id, tag.id);
  EXPECT_EQ(again.name, "Tag");
  EXPECT_EQ(again.color, "#f00");
  EXPECT_EQ(again.assignment_count, 1);
  // Nothing at all was written, so finding an existing tag does not touch its updated_at either.
  EXPECT_EQ(dump_rows(conn_), before);

  // Only ASCII letters fold: full-width letters of another case are another name.
  const ChartTag wide = create("ＴＡＧ");
  const ChartTag wide_lower = create("ｔａｇ");
  EXPECT_NE(wide.id, wide_lower.id);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tags"), 3);
  // A new tag is put at the end: "Tag" has 0, and the two full-width names follow with 1 and 2.
  EXPECT_EQ(wide_lower.sort_order, 2);
  EXPECT_FALSE(wide_lower.color.has_value());
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tags WHERE color IS NULL"), 2);

  // The next order is the highest one plus 1, not the number of tags: with 0, 7 and 2 stored, the
  // new tag gets 8, where counting would give 3 and put it before an existing tag.
  exec(conn_, "UPDATE chart_tags SET sort_order = 7 WHERE id = '" + wide.id + "'");
  EXPECT_EQ(create("next").sort_order, 8);

  auto bad = create_chart_tag(conn_, "\u3000", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "タグ名を入力してください");
}

TEST_F(ChartTags, UpdateRenamesRecoloursAndReorders) {
  const ChartTag tag = create("Tag", "#f00");
  const ChartTag other = create("Other");

  // The name check must leave out the tag being renamed, otherwise changing only the case of a
  // name would clash with itself.
  auto same_name_other_case = update_chart_tag(conn_, tag.id, "TAG", std::nullopt, std::nullopt);
  ASSERT_TRUE(same_name_other_case) << same_name_other_case.error();
  EXPECT_TRUE(*same_name_other_case);

  // Clashes with "Other" after trimming and ASCII folding. The message quotes the trimmed name as
  // the caller typed it, not the stored spelling.
  auto taken = update_chart_tag(conn_, tag.id, " oTHER ", std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "同じ名前のタグがあります: oTHER");

  auto too_long = update_chart_tag(conn_, tag.id, repeat("あ", 41), std::nullopt, std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "タグ名は 40 文字までです");

  // The colour has two layers of optional: an absent outer one leaves the colour alone, and a
  // present outer one with an empty inner one clears it. Here in_place builds the second form; a
  // plain nullopt would mean no change.
  auto cleared = update_chart_tag(conn_, tag.id, std::nullopt,
                                  std::optional<std::optional<std::string_view>>(std::in_place), 5);
  ASSERT_TRUE(cleared && *cleared);
  // Without quote() a NULL colour would turn the whole joined text into NULL, as SQL does with ||.
  EXPECT_EQ(texts(conn_,
                  "SELECT quote(color) || '|' || sort_order || '|' || name FROM chart_tags "
                  "WHERE id = '" +
                      tag.id + "'"),
            std::vector<std::string>{"NULL|5|TAG"});

  // The inner optional is filled this time, so a colour is set. It is stored exactly as given,
  // spaces included, unlike a name.
  auto recoloured = update_chart_tag(conn_, tag.id, std::nullopt,
                                     std::optional<std::string_view>(" blue "), std::nullopt);
  ASSERT_TRUE(recoloured && *recoloured);
  EXPECT_EQ(texts(conn_, "SELECT color FROM chart_tags WHERE id = '" + tag.id + "'"),
            std::vector<std::string>{" blue "});

  // Nothing to change: true, and the stamp stays.
  exec(conn_, "UPDATE chart_tags SET updated_at = 'then' WHERE id = '" + other.id + "'");
  // updated_at was set to a marker beforehand, so any write of a new stamp would show.
  auto nothing = update_chart_tag(conn_, other.id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(nothing && *nothing);
  EXPECT_EQ(texts(conn_, "SELECT updated_at FROM chart_tags WHERE id = '" + other.id + "'"),
            std::vector<std::string>{"then"});

  // An unknown id is answered before the name is looked at.
  const auto before = dump_rows(conn_);
  // The empty name would be an error for a known tag. For an unknown id the call succeeds with
  // false, so callers have to look at the value as well as at the result.
  auto missing = update_chart_tag(conn_, "nope", "", std::nullopt, 1);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  EXPECT_EQ(dump_rows(conn_), before);
}

TEST_F(ChartTags, ListOrdersBySortOrderThenNameAndCountsVisibleAndAllTargets) {
  // "a" cannot stand beside "A" (the column is unique without regard to
  // ASCII case), so "Aa" takes its place after the later sort order; "C"
  // shows that ties are ordered without regard to case.
  const ChartTag b = create("b");
  const ChartTag upper_a = create("A");
  const ChartTag c = create("C");
  const ChartTag later = create("Aa");
  // Creation gave the tags the orders 0 to 3; this ties b, A and C at 0, so that only the name can
  // decide among them.
  exec(conn_, "UPDATE chart_tags SET sort_order = 0 WHERE id IN ('" + b.id + "', '" + upper_a.id +
                  "', '" + c.id + "'); UPDATE chart_tags SET sort_order = 1 WHERE id = '" +
                  later.id + "'");
  // b: visible on t1 (manual and a hidden rule row elsewhere), hidden on t2.
  exec(conn_,
       "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) VALUES "
       "('x1', 't1', '" +
           b.id + "', 'manual', 'x'), ('x2', 't2', '" + b.id +
           "', 'rule', 'x');"
           "INSERT INTO chart_tag_exclusions VALUES ('t2', '" +
           b.id + "', 'x')");
  auto list = list_chart_tags(conn_);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back(t.name);
  // Comparing bytes would give A, C, b, as capitals sort before small letters; ignoring case puts
  // b between them. "Aa" comes last because its sort order is higher, although its name would
  // place it second.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "C", "Aa"}));
  // Tag b is assigned on t1 and t2 but excluded on t2, so it counts 1 visible and 2 in total.
  EXPECT_EQ((*list)[1].assignment_count, 1);
  EXPECT_EQ((*list)[1].total_assignment_count, 2);
  EXPECT_EQ((*list)[0].total_assignment_count, 0);

  // Pins the JSON form: keys in alphabetical order, and a missing colour written as null instead
  // of being left out.
  EXPECT_EQ(json::to_text((*list)[0]), "{\"assignment_count\":0,\"color\":null,\"created_at\":\"" +
                                           upper_a.created_at + "\",\"id\":\"" + upper_a.id +
                                           "\",\"name\":\"A\",\"sort_order\":0,"
                                           "\"total_assignment_count\":0,\"updated_at\":\"" +
                                           upper_a.updated_at + "\"}");
}

TEST_F(ChartTags, DeleteIsRefusedWhileRulesUseTheTagAndOtherwiseTakesItsRowsAlong) {
  const ChartTag used = create("used");
  const ChartTag free = create("free");
  const ChartTag kept = create("kept");
  // The rules go in with rule-2 first, so the order expected below cannot come from insertion.
  // Sorting the names by bytes would also put "R2" before "r1".
  exec(conn_,
       "INSERT INTO chart_tag_rules (id, name, tag_id, target_kind, condition_json, "
       "condition_version, feature_version, updated_at) VALUES "
       "('rule-2', 'R2', '" +
           used.id +
           "', 'day', '{}', 2, 13, 'x'), "
           "('rule-1', 'r1', '" +
           used.id + "', 'day', '{}', 2, 13, 'x')");
  // Three targets that fare differently when "free" is deleted: one shared with other tags, one
  // holding only "free", and one known only through an exclusion of it.
  const std::string shared = target(day("2024-11-05"));
  const std::string only_free = target(day("2024-11-06"));
  const std::string excluded_only = target(day("2024-11-07"));
  exec(conn_,
       "INSERT INTO chart_tag_assignments (id, target_id, tag_id, source, created_at) VALUES "
       "('a1', '" +
           shared + "', '" + free.id +
           "', 'manual', 'x'), "
           "('a2', '" +
           shared + "', '" + kept.id +
           "', 'manual', 'x'), "
           "('a3', '" +
           only_free + "', '" + free.id +
           "', 'search', 'x'), "
           "('a4', '" +
           shared + "', '" + used.id +
           "', 'rule', 'x');"
           "INSERT INTO chart_tag_exclusions VALUES ('" +
           excluded_only + "', '" + free.id + "', 'x')");

  auto rules = rules_using_tag(conn_, used.id);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(*rules,
            (std::vector<std::pair<std::string, std::string>>{{"rule-1", "r1"}, {"rule-2", "R2"}}));
  const auto before = dump_rows(conn_);
  // The refusal names the rules in the same order as rules_using_tag, joined by "・", and comes
  // before any row is changed.
  auto refused = delete_chart_tag(conn_, used.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "このタグはタグ付けフィルターが使っています（r1・R2）。消すとこのタグ付けフィルターも消"
            "えます");
  EXPECT_EQ(dump_rows(conn_), before);

  auto deleted = delete_chart_tag(conn_, free.id);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  // Both of its assignments are gone, the manual one and the one from a search.
  EXPECT_EQ(
      integer(conn_, "SELECT COUNT(*) FROM chart_tag_assignments WHERE tag_id = '" + free.id + "'"),
      0);
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_exclusions"), 0);
  // Only the shared target is left, because "kept" and "used" are still assigned to it. The other
  // two lost their last reference with the tag and were removed.
  EXPECT_EQ(texts(conn_, "SELECT id FROM chart_tag_targets"), std::vector<std::string>{shared});
  auto exists = chart_tag_exists(conn_, free.id);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  // Deleting a tag that is gone succeeds with false, so a repeated request is not an error.
  auto again = delete_chart_tag(conn_, free.id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
}

TEST(ChartTagTargetJson, ReadsObjectAndArrayFormsWithTheReadersMessages) {
  // If the text itself is not valid JSON the test is marked failed, and a default value is passed
  // on so that nothing is read from an empty result.
  const auto read = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return chart_tag_target_from_value(v ? *v : json::Value());
  };
  // An unknown key such as "extra" is ignored, and a null "end_i12" reads the same as a key that
  // is not given, like "data_version".
  auto object =
      read(R"({"kind":"range","trade_date":"2024-11-05","timeframe":5,)"
           R"("start_i12":202411050900,"end_i12":null,"snapshot_json":"{}","extra":[1]})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (ChartTagTarget{"range", "2024-11-05", 5, 202411050900, std::nullopt, "{}",
                                     std::nullopt}));

  // In the array form the position decides the field, in the order kind, trade date, timeframe,
  // start, end, snapshot, version. Trailing optional fields may be left off, so four elements are
  // enough.
  auto array = read(R"(["bar","2024-11-05",1,202411050900])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (ChartTagTarget{"bar", "2024-11-05", 1, 202411050900, std::nullopt,
                                    std::nullopt, std::nullopt}));
  // A null holds the place of an absent field, so that the ones after it keep their position.
  auto seven = read(R"(["bar","2024-11-05",1,null,null,"s","v"])");
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->data_version, "v");

  // The messages depend on what is met first. An array of one element fails for lack of a trade
  // date, and its message names all 7 elements although the last five are optional. A number
  // written 5.0 is not accepted as an integer.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"(["day","2024-11-05",null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["day","2024-11-05",1,2,3,"s","v",8,9])",
       "invalid length 9, expected fewer elements in array"},
      // The elements the record takes are read before the length is judged.
      {R"([1,2,3,4,5,6,7,8,9])", "invalid type: integer `1`, expected a string"},
      {R"(["day"])", "invalid length 1, expected struct ChartTagTarget with 7 elements"},
      {R"([])", "invalid length 0, expected struct ChartTagTarget with 7 elements"},
      {R"({"trade_date":"2024-11-05"})", "missing field `kind`"},
      {R"({"kind":"day"})", "missing field `trade_date`"},
      {R"({"kind":"day","trade_date":"2024-11-05","timeframe":5.0})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"kind":"day","trade_date":"2024-11-05","data_version":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ChartTagTargets, ValidateInTheOrderOfTheChecks) {
  // Leaves snapshot and data version absent; the cases vary only the other five fields, with {}
  // for an absent one.
  const auto t = [](std::string kind, std::string date, std::optional<int64_t> tf,
                    std::optional<int64_t> start, std::optional<int64_t> end) {
    return ChartTagTarget{std::move(kind), std::move(date), tf, start, end,
                          std::nullopt,    std::nullopt};
  };
  // Cases with two faults pin which check comes first: "weird" on 30 February gets the date
  // message, and a "day_tf" with timeframe 0 and a start time gets the timeframe message. In the
  // bar times, 1060 has minute 60, 20241105090 has 11 digits, and 202402290900 is a real leap day,
  // so that case fails only for the hour 24 in its end. Kinds are matched with case, so "Day" is
  // unknown.
  const std::pair<ChartTagTarget, std::optional<std::string>> cases[] = {
      {t("day", "2024-11-05", {}, {}, {}), std::nullopt},
      {t("weird", "2024-02-30", {}, {}, {}),
       "trade_date は YYYY-MM-DD で指定してください: 2024-02-30"},
      {t("day", "2024-1-05", {}, {}, {}), "trade_date は YYYY-MM-DD で指定してください: 2024-1-05"},
      {t("day", "2024-11-05", 1, {}, {}), "day は timeframe / start_i12 / end_i12 を持てません"},
      {t("day", "2024-11-05", {}, {}, 202411050900),
       "day は timeframe / start_i12 / end_i12 を持てません"},
      {t("day_tf", "2024-11-05", 5, {}, {}), std::nullopt},
      {t("day_tf", "2024-11-05", {}, {}, {}), "day_tf は timeframe が要ります"},
      {t("day_tf", "2024-11-05", 0, 1, {}), "時間足は 1 以上です: 0"},
      {t("day_tf", "2024-11-05", 5, 202411050900, {}),
       "day_tf は start_i12 / end_i12 を持てません"},
      {t("range", "2024-11-05", {}, {}, {}), "range は timeframe が要ります"},
      {t("bar", "2024-11-05", -3, {}, {}), "時間足は 1 以上です: -3"},
      {t("bar", "2024-11-05", 1, 202411050900, {}), "bar は start_i12 / end_i12 が要ります"},
      {t("range", "2024-11-05", 1, 202411051060, 202411051100),
       "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: 202411051060"},
      {t("range", "2024-11-05", 1, 202411050900, 20241105090),
       "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: 20241105090"},
      {t("range", "2024-11-05", 1, 202402300900, 202411050900),
       "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: 202402300900"},
      {t("range", "2024-11-05", 1, 202402290900, 202411052400),
       "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: 202411052400"},
      {t("bar", "2024-11-05", 1, 202411050900, 202411050901),
       "bar は start_i12 と end_i12 が同じでなければなりません"},
      {t("range", "2024-11-05", 1, 202411050901, 202411050900),
       "start_i12 は end_i12 以下でなければなりません"},
      // The bar times need not fall on the trade date here.
      {t("range", "2024-11-05", 1, 202301010000, 202312312359), std::nullopt},
      {t("Day", "2024-11-05", {}, {}, {}), "知らない kind です: Day"},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(validate_target(target), want) << target.kind << " " << target.trade_date;
  }

  // A range from a minute to the same minute is one bar and becomes one; an end just one minute
  // later keeps it a range.
  const ChartTagTarget same_minute = range("2024-11-05", 1, 202411050900, 202411050900);
  EXPECT_EQ(normalize_tag_target(same_minute).kind, "bar");
  EXPECT_EQ(normalize_tag_target(range("2024-11-05", 1, 202411050900, 202411050901)).kind, "range");
}

TEST_F(ChartTags, BarTimesAreCheckedAgainstTheTradingDaySpan) {
  add_trading_day_2024_11_05();
  // The start lies exactly on the opening minute and passes, while the end is one minute past
  // 15:45, so the message names the end.
  auto late = upsert_chart_tag_target(conn_, range("2024-11-05", 1, 202411041700, 202411051546));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(),
            "足の時刻 202411051546 は取引日 2024-11-05（202411041700〜202411051545）の外です");
  // Both times are outside here, and the start is the one reported.
  auto early = upsert_chart_tag_target(conn_, range("2024-11-05", 1, 202411041659, 202411051546));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(),
            "足の時刻 202411041659 は取引日 2024-11-05（202411041700〜202411051545）の外です");
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_targets"), 0);

  // Opening and closing minutes both belong to the day, so the widest possible range is accepted.
  target(range("2024-11-05", 1, 202411041700, 202411051545));
  // A day the table does not know is not checked.
  target(range("2024-11-06", 1, 202411041700, 202411051546));
  // Nor is one without session times.
  exec(conn_,
       "INSERT INTO trading_days (date, status, session_version, computed_at, source_hash) "
       "VALUES ('2024-11-07', 'holiday', 2, 'now', 'h')");
  // The day is in the table but has no sessions to compare with, so the 15:46 refused above is
  // stored here.
  target(range("2024-11-07", 1, 202411041700, 202411051546));
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_targets"), 3);

  // The day has sessions, yet the message is about the format: minute 60 is caught before the time
  // is compared with them.
  auto bad_time =
      upsert_chart_tag_target(conn_, range("2024-11-05", 1, 202411051060, 202411051100));
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error(),
            "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: 202411051060");
}

TEST_F(ChartTags, TargetsAreStoredOnceAndAnEmptySnapshotIsFilledInOnce) {
  // Passed in as a range but stored as a "bar", because its ends are equal. A missing snapshot is
  // stored as an empty text, a missing version as NULL.
  const std::string bar = target(range("2024-11-05", 5, 202411050900, 202411050900));
  EXPECT_EQ(texts(conn_,
                  "SELECT kind || '|' || trade_date_i || '|' || timeframe || '|' || "
                  "start_i12 || '|' || end_i12 || '|' || quote(snapshot_json) || '|' || "
                  "quote(data_version) FROM chart_tag_targets"),
            std::vector<std::string>{"bar|20241105|5|202411050900|202411050900|''|NULL"});
  // The same bar, named as such by the caller, must find the row stored from the range and not add
  // a second one.
  ChartTagTarget as_bar = range("2024-11-05", 5, 202411050900, 202411050900);
  as_bar.kind = "bar";
  EXPECT_EQ(target(as_bar), bar);

  // Absent values match only absent values.
  ChartTagTarget d = day("2024-11-05");
  const std::string day_id = target(d);
  ChartTagTarget tf = d;
  tf.kind = "day_tf";
  tf.timeframe = 5;
  const std::string tf_id = target(tf);
  EXPECT_NE(day_id, tf_id);
  // In SQL, NULL = NULL is not true, so a look-up with plain "=" would miss the stored day, whose
  // timeframe and bar times are absent, and add it again.
  EXPECT_EQ(target(d), day_id);

  // An empty snapshot does not count as one, so the version given with it is not stored either and
  // the row stays open to be filled.
  d.snapshot_json = "";
  d.data_version = "ignored";
  EXPECT_EQ(target(d), day_id);
  // The first real snapshot fills the row together with its version; the next one, with 2 bars and
  // v2, comes too late and changes nothing. The id stays the same throughout.
  d.snapshot_json = "{\"bars\":1}";
  d.data_version = "v1";
  EXPECT_EQ(target(d), day_id);
  d.snapshot_json = "{\"bars\":2}";
  d.data_version = "v2";
  EXPECT_EQ(target(d), day_id);
  EXPECT_EQ(texts(conn_,
                  "SELECT snapshot_json || '|' || data_version FROM chart_tag_targets "
                  "WHERE id = '" +
                      day_id + "'"),
            std::vector<std::string>{"{\"bars\":1}|v1"});
  // One bar, one day and one day with a timeframe, after eight calls.
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_targets"), 3);

  // Nothing refers to them: they all go.
  auto cleaned = delete_orphan_targets(conn_);
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(integer(conn_, "SELECT COUNT(*) FROM chart_tag_targets"), 0);
}

}  // namespace
}  // namespace kovalin::local_db
