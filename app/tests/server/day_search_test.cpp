/*
 * Sends day-search and day-columns requests through the in-process router and checks the JSON that
 * comes back. The search tests follow a request along its path: the reader rejects bodies of the
 * wrong shape, the request's own values are checked next, then the presence of market data, then
 * tags in the database, and only after that are days evaluated. The DaySearch fixture supplies ten
 * trading days in two weeks, so the expected counts can be worked out by hand. The catalogue test
 * pins the column list, which must not depend on the loaded data.
 */
#include "server/day_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "day_fixture.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "server/day_columns.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;

// A query without groups sets no condition, so finished days match and the tests can concentrate
// on scope, paging and targets. This and kRange are bare members without braces, to be joined by
// body().
constexpr std::string_view kAll = R"("query":{"version":2,"groups":[]})";
constexpr std::string_view kRange = R"("histogram":{"lhs":{"column":"day_range"}})";

std::string body(std::string_view extra = "") {
  std::string b = "{" + std::string(kAll);
  if (!extra.empty()) b += "," + std::string(extra);
  return b + "}";
}

// Falls back to the raw body when there is no error text, so a failed comparison shows what was
// really answered.
std::string error_of(const Response& r) {
  const json::Value v = parsed(r);
  const json::Value* e = v.find("error");
  return e && e->as_string() ? *e->as_string() : r.body;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : *v.as_object()) out.push_back(k);
  return out;
}

// For successful answers only: it reads the counts object without checking that the key is there.
uint64_t count(const json::Value& answer, std::string_view key) {
  return *answer.find("counts")->find(key)->as_u64();
}

/// Two weeks of market days from Monday 4 March 2024 to Friday 15 March.
struct DaySearch : ::testing::Test {
  // GoogleTest builds a new fixture object for each test, so tags and the visible start set in one
  // test do not reach the next.
  DayState d;
  void SetUp() override { d.load_days({2024, 3, 4}, {2024, 3, 15}); }

  Response search(std::string_view extra = "") {
    return d.post("/api/chart/day-search", body(extra));
  }
  // Creates a tag, puts it on the given day and returns the id, which is what untagged_for
  // expects. The database handle lives only inside this call, so it is released before the test
  // sends its search.
  std::string tag_day(std::string name, std::string date) {
    auto db = lock_db(*d.state.db);
    auto tag = local_db::create_chart_tag((*db)->conn(), name, std::nullopt);
    EXPECT_TRUE(tag.has_value());
    local_db::ChartTagTarget t;
    t.kind = "day";
    t.trade_date = std::move(date);
    EXPECT_TRUE(local_db::assign_chart_tag((*db)->conn(), t, tag->id, std::nullopt).has_value());
    return tag->id;
  }
};

TEST(DaySearchChecks, RefusesInStepOrder) {
  DayState d;
  struct Case {
    std::string extra;
    int status;
    std::string error;
  };
  // Rows with two faults show which check comes first: weekdays before limit, and the date range
  // before limit. Names are case-sensitive, so "mon" is unknown while "Mon" gets as far as the
  // limit check, and Saturday is not accepted at all. The last row is well formed, and only that
  // one reaches the 503 for missing data.
  const Case before_data[] = {
      {R"("weekdays":["mon"])", 400, "知らない曜日です: mon"},
      {R"("weekdays":["Sat"])", 400, "知らない曜日です: Sat"},
      {R"("weekdays":["Mon"],"limit":0)", 400, "一覧の上限は 1〜5000 です（渡されたのは 0）"},
      {R"("limit":5001)", 400, "一覧の上限は 1〜5000 です（渡されたのは 5001）"},
      {R"("from":"2024-3-9","to":"2024-03-08","limit":0)", 400,
       "from が to より後です: 2024-03-09 〜 2024-03-08"},
      // Paging is the request's own: refused before the missing data is noticed.
      {R"("offset":2)", 400, "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（2）"},
      {R"("histogram":{"lhs":{"column":"day_range"},"bins":0})", 400,
       "区切りの数は 1〜200 です: 0"},
      {std::string(kRange) + R"(,"top_percent":150)", 400, "上位の % は 0〜100 です: 150"},
      {R"("histogram":{"lhs":{"column":"day_range"}})", 503, "data_unavailable"},
  };
  for (const auto& c : before_data) {
    SCOPED_TRACE(c.extra);
    const Response r = d.post("/api/chart/day-search", body(c.extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }

  // With bars loaded the 503 no longer stops a request, so checks that lie behind it, such as the
  // tag lookup, can answer.
  d.load_days({2024, 3, 4}, {2024, 3, 8});
  // The second row has a bad offset and bad bins, and the offset is reported. The limits are
  // tested just outside, with 0 and 201 bins and with -0.5 and 100.5 percent. A top_percent
  // without a histogram is refused because there is no column to take it from.
  const Case with_data[] = {
      {R"("offset":2)", 400, "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（2）"},
      {R"("offset":-2,"histogram":{"lhs":{"column":"day_range"},"bins":0})", 400,
       "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（-2）"},
      {R"("histogram":{"lhs":{"column":"day_range"},"bins":0})", 400, "区切りの数は 1〜200 です: 0"},
      {R"("histogram":{"lhs":{"column":"day_range"},"bins":201})", 400,
       "区切りの数は 1〜200 です: 201"},
      {R"("top_percent":10)", 400, "上位 % を出す列（histogram）が指定されていません"},
      {std::string(kRange) + R"(,"top_percent":100.5)", 400, "上位の % は 0〜100 です: 100.5"},
      {std::string(kRange) + R"(,"top_percent":150)", 400, "上位の % は 0〜100 です: 150"},
      {std::string(kRange) + R"(,"top_percent":-0.5)", 400, "上位の % は 0〜100 です: -0.5"},
      {R"("untagged_for":"nope")", 400, "unknown_tag"},
  };
  for (const auto& c : with_data) {
    SCOPED_TRACE(c.extra);
    const Response r = d.post("/api/chart/day-search", body(c.extra));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(error_of(r), c.error);
  }
  // error_of sees only the short code, so the full body is compared once to pin the message for
  // the user as well.
  EXPECT_EQ(d.post("/api/chart/day-search", body(R"("untagged_for":"nope")")).body,
            R"({"error":"unknown_tag","message":"「まだ付いていない日だけ」に指定されたタグがありません（消されたようです）"})");
  // Both ends of the percentage range belong to it.
  for (const char* ok : {R"("top_percent":0)", R"("top_percent":100)"}) {
    EXPECT_EQ(d.post("/api/chart/day-search", body(std::string(kRange) + "," + ok)).status, 200)
        << ok;
  }
}

// The day features are built by the first search that evaluates, and its
// answer says so ("rebuilt"): a refused request that had evaluated would have
// taken that build from the next good search.
TEST(DaySearchChecks, BadPagingIsRefusedBeforeAnyDayIsEvaluated) {
  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 8});
  struct Case {
    std::string extra;
    std::string error;
  };
  const Case refused[] = {
      {R"("offset":2)", "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（2）"},
      // The unknown tag would be found only in the database, after the paging.
      {R"("offset":-2,"untagged_for":"nope")",
       "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（-2）"},
      {R"("histogram":{"lhs":{"column":"day_range"},"bins":201},"untagged_for":"any")",
       "区切りの数は 1〜200 です: 201"},
      {std::string(kRange) + R"(,"top_percent":-1)", "上位の % は 0〜100 です: -1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.extra);
    const Response r = d.post("/api/chart/day-search", body(c.extra));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  // This must be the first build. Had one of the four refused requests evaluated the days, the
  // table would already be cached and rebuilt would be false here.
  const json::Value first = parsed(d.post("/api/chart/day-search", body()));
  EXPECT_EQ(*first.find("rebuilt")->as_bool(), true);
  const json::Value second = parsed(d.post("/api/chart/day-search", body()));
  EXPECT_EQ(*second.find("rebuilt")->as_bool(), false);
}

// No data is loaded, yet none of these answers is the 503: the body is read before the market data
// is looked at. JSON of the wrong shape gives 422, while text that is not JSON gives 400.
TEST(DaySearchChecks, BodiesThatDoNotFitAreRefusedByTheReader) {
  DayState d;
  const Response missing = d.post("/api/chart/day-search", "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("query"), std::string::npos) << missing.body;
  // An array stands for the struct's fields in order, so it is refused for its length: two
  // elements where the request has 11, and further down none where the histogram has 4.
  const Response short_array =
      d.post("/api/chart/day-search", R"([{"version":2,"groups":[]},null])");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("struct DaySearchRequest with 11 elements"), std::string::npos)
      << short_array.body;
  const Response short_histogram =
      d.post("/api/chart/day-search", body(R"("histogram":[])"));
  EXPECT_EQ(short_histogram.status, 422);
  EXPECT_NE(short_histogram.body.find("struct HistogramRequest with 4 elements"), std::string::npos)
      << short_histogram.body;
  EXPECT_EQ(d.post("/api/chart/day-search", "no json").status, 400);
}

TEST_F(DaySearch, AnswersEveryKeyInByteOrder) {
  const Response r = search();
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = parsed(r);
  // The complete key list is compared, so a member that is added, dropped or moved fails here.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"counts", "data_from", "data_generation",
                                                  "data_to", "funnel", "histogram", "rebuilt",
                                                  "returned", "rows", "top_percentile",
                                                  "truncated"}));
  // Parts that were not asked for are present as null rather than left out, so a client can rely
  // on the keys.
  EXPECT_TRUE(v.find("histogram")->is_null());
  EXPECT_TRUE(v.find("top_percentile")->is_null());
  EXPECT_TRUE(v.find("funnel")->is_array());
  EXPECT_EQ(*v.find("data_from")->as_string(), "2024-03-04");
  EXPECT_EQ(*v.find("data_to")->as_string(), "2024-03-15");
  const auto& rows = *v.find("rows")->as_array();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"date", "groups", "matched", "tags", "target_date",
                                      "target_skip", "target_tags", "total", "verdict"}));
  EXPECT_EQ(*v.find("returned")->as_u64(), rows.size());
  // Nothing is cut off without a small limit, so matched, returned and the row count agree. With
  // no range or tag filter, unfinished days are also the sole difference between total and
  // in_scope.
  EXPECT_EQ(count(v, "matched"), rows.size());
  EXPECT_EQ(count(v, "total"), count(v, "in_scope") + count(v, "excluded_unfinished"));
  // Without an offset a day is its own target, and there is no reason to skip it.
  EXPECT_EQ(*rows[0].find("target_date")->as_string(), *rows[0].find("date")->as_string());
  EXPECT_TRUE(rows[0].find("target_skip")->is_null());

  // The limit shortens the list and sets truncated; the unlimited answer above must leave it
  // false.
  const json::Value limited = parsed(search(R"("limit":3)"));
  EXPECT_EQ(limited.find("rows")->as_array()->size(), 3u);
  EXPECT_EQ(*limited.find("truncated")->as_bool(), true);
  EXPECT_EQ(*v.find("truncated")->as_bool(), false);
}

TEST_F(DaySearch, HistogramWithMedianAndTopPercent) {
  const json::Value v = parsed(search(std::string(kRange) + R"(,"top_percent":0,"from":"2024-03-05")"));
  const json::Value& h = *v.find("histogram");
  ASSERT_TRUE(h.is_object());
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"bins", "count", "excluded_by_range",
                                                  "excluded_by_tag", "excluded_unfinished", "max",
                                                  "median", "min", "unavailable", "values"}));
  // The request names no bins, so this is the default number.
  EXPECT_EQ(h.find("bins")->as_array()->size(), 20u);
  // The range starts on 5 March, which leaves out one trading day, 4 March.
  EXPECT_EQ(*h.find("excluded_by_range")->as_u64(), 1u);
  const auto& values = *h.find("values")->as_array();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(*h.find("count")->as_u64(), values.size());
  // The top 0 % is the largest value.
  EXPECT_EQ(v.find("top_percentile")->as_f64(), h.find("max")->as_f64());
  EXPECT_TRUE(h.find("median")->as_f64().has_value());
  const json::Value& first_bin = h.find("bins")->as_array()->front();
  EXPECT_EQ(keys_of(first_bin), (std::vector<std::string>{"count", "from", "to"}));
}

TEST_F(DaySearch, ScopeCountsAndTheFloor) {
  const std::string early = tag_day("early", "2024-03-05");
  tag_day("later", "2024-03-12");
  // The tagged 5 March lies outside the range: counted by range, not by tag.
  const json::Value v =
      parsed(search(R"("from":"2024-03-06","untagged_for":")" + early + "\"" ));
  // From 6 March on, 4 and 5 March fall outside the range. The day tagged "early" is one of them
  // and is counted once, under range, which leaves 0 for the tag.
  EXPECT_EQ(count(v, "excluded_by_range"), 2u);
  EXPECT_EQ(count(v, "excluded_by_tag"), 0u);
  const json::Value any = parsed(search(R"("from":"2024-03-06","untagged_for":"any")"));
  EXPECT_EQ(count(any, "excluded_by_range"), 2u);
  // "any" excludes days with whatever tag: 12 March is inside the range and tagged, so it counts
  // here and must be absent from the rows.
  EXPECT_EQ(count(any, "excluded_by_tag"), 1u);
  for (const auto& row : *any.find("rows")->as_array()) {
    EXPECT_NE(*row.find("date")->as_string(), "2024-03-12");
  }
  const json::Value mondays = parsed(search(R"("weekdays":["Mon"])"));
  // Days dropped by weekday are counted under range too: of the ten trading days only 4 and 11
  // March are Mondays, leaving 8.
  EXPECT_EQ(count(mondays, "excluded_by_range"), 8u);

  // Taken before the visible start is set, as the baseline for the total.
  const json::Value whole = parsed(search());
  d.set_visible("2024-03-06", true);
  const json::Value cut = parsed(search(R"("offset":-1)"));
  // Days before the floor vanish instead of being excluded: 4 and 5 March leave the total, and the
  // range count stays 0.
  EXPECT_EQ(count(cut, "total"), count(whole, "total") - 2);
  EXPECT_EQ(count(cut, "excluded_by_range"), 0u);
  EXPECT_EQ(*cut.find("data_from")->as_string(), "2024-03-06");
  const auto& rows = *cut.find("rows")->as_array();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(*rows[0].find("date")->as_string(), "2024-03-06");
  // The previous trading day of 6 March exists in the data but lies before the floor, so it must
  // not be revealed as a target. The next row, 7 March, can point to 6 March.
  EXPECT_TRUE(rows[0].find("target_date")->is_null());
  EXPECT_EQ(*rows[0].find("target_skip")->as_string(), "no_prev");
  EXPECT_EQ(*rows[1].find("target_date")->as_string(), "2024-03-06");
}

TEST_F(DaySearch, TargetsAndTheirTags) {
  const std::string tag = tag_day("mark", "2024-03-11");
  const json::Value next = parsed(search(R"("offset":1)"));
  const auto& rows = *next.find("rows")->as_array();
  // At least six rows are needed for the list to reach from 4 March past the weekend.
  ASSERT_GE(rows.size(), 6u);
  // Friday 8 March: its next trading day is Monday 11 March, which carries the tag.
  const json::Value* friday = nullptr;
  for (const auto& row : rows) {
    if (*row.find("date")->as_string() == "2024-03-08") friday = &row;
  }
  // Stops the test before the pointer is used if the day is not in the list.
  ASSERT_NE(friday, nullptr);
  EXPECT_EQ(*friday->find("target_date")->as_string(), "2024-03-11");
  const auto& target_tags = *friday->find("target_tags")->as_array();
  ASSERT_EQ(target_tags.size(), 1u);
  EXPECT_EQ(*target_tags[0].find("id")->as_string(), tag);
  // The day's own tags and its target's tags are kept apart: the mark on 11 March must not show up
  // as a tag of 8 March.
  EXPECT_TRUE(friday->find("tags")->as_array()->empty());
  const json::Value& last = rows.back();
  EXPECT_EQ(*last.find("date")->as_string(), "2024-03-15");
  // The last loaded day has no following day: the target is null with a reason, and its tags are
  // an empty array rather than null.
  EXPECT_TRUE(last.find("target_date")->is_null());
  EXPECT_EQ(*last.find("target_skip")->as_string(), "no_next");
  EXPECT_TRUE(last.find("target_tags")->as_array()->empty());
}

TEST(DayColumns, CatalogueOfEveryColumn) {
  // No market data is loaded, and the catalogue must still answer 200, unlike a search.
  DayState d;
  const Response empty = d.get("/api/chart/day-columns");
  ASSERT_EQ(empty.status, 200);
  const json::Value v = parsed(empty);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"columns", "common", "common_bundles",
                                                  "condition_version", "feature_version",
                                                  "headings", "items"}));
  const auto& columns = *v.find("columns")->as_array();
  ASSERT_EQ(columns.size(), 112u);
  // Holds pointers into v, which therefore has to stay alive and unchanged while the map is used.
  std::map<std::string, const json::Value*> by_name;
  for (const auto& c : columns) {
    EXPECT_EQ(c.as_object()->size(), 19u);
    by_name[*c.find("name")->as_string()] = &c;
  }
  // A repeated name would overwrite its map entry, so the same 112 here proves that the names are
  // unique.
  EXPECT_EQ(by_name.size(), 112u);
  EXPECT_EQ(*columns.front().find("name")->as_string(), "date");
  EXPECT_EQ(*columns.back().find("name")->as_string(), "night_link_uncertain");

  const json::Value& sma = *by_name.at("sma");
  EXPECT_EQ(sma.find("timeframes")->as_array()->size(), 12u);
  // 1440 minutes is one day, so the average is daily unless the request says otherwise.
  EXPECT_EQ(*sma.find("default_timeframe")->as_u64(), 1440u);
  EXPECT_EQ(json::to_text(*sma.find("params")),
            R"([{"default":25,"kind":"count","label":"本数","max":400,"min":2,"name":"period"}])");
  EXPECT_EQ(*sma.find("source")->as_string(), "computed");
  const json::Value& ir_low = *by_name.at("ir_low");
  // A column without a choice of timeframe has an empty list and a null default.
  EXPECT_TRUE(ir_low.find("timeframes")->as_array()->empty());
  EXPECT_TRUE(ir_low.find("default_timeframe")->is_null());
  // The two rules differ at equality: start and end may be the same here, while fast must be
  // strictly below slow for the three columns in the loop that follows.
  EXPECT_EQ(json::to_text(*ir_low.find("param_rules")),
            R"([{"allow_equal":true,"greater":"end","less":"start","message":"開始は終了より後にしないでください"}])");
  EXPECT_EQ(ir_low.find("params")->as_array()->size(), 2u);
  for (const char* macd : {"macd", "macd_signal", "macd_hist"}) {
    EXPECT_EQ(json::to_text(*by_name.at(macd)->find("param_rules")),
              R"([{"allow_equal":false,"greater":"slow","less":"fast","message":"短期は長期より小さくしてください"}])");
  }
  const std::string three =
      R"([{"label":"円","unit":"yen"},{"label":"%","unit":"pct"},{"label":"20 日平均値幅倍","unit":"avg_range"}])";
  EXPECT_EQ(json::to_text(*by_name.at("day_range")->find("units")), three);
  EXPECT_EQ(json::to_text(*by_name.at("day_range")->find("diff_units")), three);
  // A column's own units and the units of its difference to another column are separate lists:
  // night_open is offered in yen alone, but a difference from it also in percent and average
  // ranges.
  EXPECT_EQ(json::to_text(*by_name.at("night_open")->find("units")), R"([{"label":"円","unit":"yen"}])");
  EXPECT_EQ(json::to_text(*by_name.at("night_open")->find("diff_units")), three);
  EXPECT_EQ(json::to_text(*by_name.at("night_open")->find("dirty_when")),
            R"([{"flag":"night_link_uncertain","label":"ナイトの結び付きが不確か"}])");
  EXPECT_EQ(json::to_text(*by_name.at("rsi")->find("units")), "[]");
  EXPECT_EQ(json::to_text(*by_name.at("rsi")->find("diff_units")), "[]");
  EXPECT_TRUE(by_name.at("avg_day_range")->find("timeframes")->as_array()->empty());
  EXPECT_EQ(by_name.at("avg_day_range")->find("params")->as_array()->size(), 1u);
  // Being in the catalogue does not make a column usable in a condition: date is listed but marked
  // unusable.
  EXPECT_EQ(*by_name.at("date")->find("usable")->as_bool(), false);
  EXPECT_EQ(*by_name.at("date")->find("source")->as_string(), "stored");
  // Five weekdays, in line with the search refusing "Sat".
  EXPECT_EQ(by_name.at("weekday")->find("values")->as_array()->size(), 5u);
  EXPECT_EQ(json::to_text(*by_name.at("all_t_high")->find("notes")).find("minutes_cross_break") !=
                std::string::npos,
            true);

  EXPECT_EQ(v.find("headings")->as_array()->size(), 13u);
  EXPECT_EQ(*v.find("headings")->as_array()->back().as_string(), "データの質");
  EXPECT_EQ(v.find("common_bundles")->as_array()->size(), 10u);
  // The same number as the version the queries in these tests carry.
  EXPECT_EQ(*v.find("condition_version")->as_u64(), 2u);
  EXPECT_EQ(*v.find("feature_version")->as_u64(), 13u);
  EXPECT_FALSE(v.find("common")->as_array()->empty());
  const auto& items = *v.find("items")->as_array();
  ASSERT_EQ(items.size(), 21u);
  EXPECT_EQ(json::to_text(items[0]),
            R"({"label":"寄り","subjects":[{"column":"day_open","label":"日中","subject":"day"},{"column":"night_open","label":"ナイト","subject":"night"}]})");
  EXPECT_EQ(items[1].find("subjects")->as_array()->size(), 3u);

  d.load_days({2024, 3, 4}, {2024, 3, 5});
  // Loading days must not change a byte of the catalogue.
  EXPECT_EQ(d.get("/api/chart/day-columns").body, empty.body);
}

}  // namespace
}  // namespace kovalin::server
