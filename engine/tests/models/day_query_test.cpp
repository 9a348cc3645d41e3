/*
 * Checks how a day query is read from JSON, validated and written back, and which indicator series
 * it asks for. Small string helpers assemble query texts in the member order that to_json writes,
 * so one text can be both input and expected output. read_query judges only the form of the text;
 * unknown columns, empty groups and reversed ranges get past it and are left to validation.
 * Validation rewrites the query in place when it succeeds and leaves it as it was when it refuses,
 * so tests that compare before and after keep a copy.
 */
#include "zu225_vavivavu/models/day_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace json_body = zu225_vavivavu::platform::json_body;
using namespace zu225_vavivavu::models::day_query;
using zu225_vavivavu::models::day_columns::Indicator;

// ---------------------------------------------------------------------------
// Query texts

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The comma goes in front of each part but the first, so an empty list gives an empty string and
  // the callers' brackets close to a plain [].
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "," : "") + parts[i];
  return out;
}

std::string group(uint64_t at_least, const std::vector<std::string>& conditions) {
  // at_least is not tied to the number of conditions: 5 over three conditions is a readable text,
  // and validation lowers it to 3.
  return "{\"at_least\":" + std::to_string(at_least) + ",\"conditions\":[" + join(conditions) +
         "]}";
}

std::string query(const std::vector<std::string>& groups, uint32_t version = 2) {
  // The default 2 is the version that validation accepts. Passing 1 still gives a readable text,
  // which validation then refuses.
  return "{\"version\":" + std::to_string(version) + ",\"groups\":[" + join(groups) + "]}";
}

// One group with at_least 1 holding the given conditions.
std::string q1(const std::vector<std::string>& conditions) {
  return query({group(1, conditions)});
}

std::string operand(const std::string& column, const std::string& more = "") {
  // lag is written out even when it is 0 because to_json writes it too; without it the text could
  // not serve as an expected result. The string in more is pasted in before the closing brace, so
  // it must begin with its own comma and keep the order params, tf, at.
  return "{\"column\":\"" + column + "\",\"lag\":0" + more + "}";
}

// A condition in its written form.
std::string cond(const std::string& lhs, const std::string& rest) {
  // The comma before rest is supplied here, so unlike operand's more it starts without one. A
  // readable condition needs op in it, and rhs and unit go before op to match the written order.
  return "{\"kind\":\"column\",\"lhs\":" + lhs + "," + rest + "}";
}

// value is raw JSON, not a number: passed with its own quotes, 100 becomes a text, and 100 and
// 100.0 give different values.
std::string col_gt(const std::string& column, const std::string& value = "0") {
  return cond(operand(column), "\"op\":\"gt\",\"value\":" + value);
}

// Already in normal form, so validation returns it unchanged and the table can use it on both
// sides. day_range is a stored column, which takes no params, tf or at and adds nothing to the
// series count.
const std::string kDayRangeGt = col_gt("day_range");
// What validation makes of a bare sma operand: period 25, the 1440-minute timeframe and the
// day_close read point are filled in.
const std::string kSmaNormal =
    operand("sma", ",\"params\":{\"period\":25},\"tf\":1440,\"at\":\"day_close\"");

std::string sma_with_period(uint32_t period) {
  // The timeframe and read point stay out, so validation gives these operands the same defaults
  // and the period alone tells their series apart.
  return cond(operand("sma", ",\"params\":{\"period\":" + std::to_string(period) + "}"),
              "\"op\":\"gt\",\"value\":0");
}

std::vector<std::string> repeat(const std::string& s, size_t n) {
  // Parentheses pick the constructor that makes n copies of s; the element type is deduced from s.
  return std::vector(n, s);
}

Operand column_operand(std::string column, uint64_t lag = 0, std::optional<uint32_t> tf = {}) {
  Operand o;
  o.column = std::move(column);
  o.lag = lag;
  o.tf = tf;
  return o;
}

DayQuery read_ok(const std::string& text) {
  auto q = read_query(text);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a DayQuery. After a failed read the test is marked as failed but goes on with an empty
  // query, so later checks may fail as a consequence.
  EXPECT_TRUE(q.has_value()) << text << "\n" << (q ? "" : q.error().text());
  return q ? *q : DayQuery{};
}

// ---------------------------------------------------------------------------
// Validation: one table

enum class With { Search, Rule, Both };

// One row of the validation table. Search and Rule rows run in that mode alone; Both rows run
// twice and must give the same result each time. The first character of expect decides whether
// success or refusal is tested.
struct Case {
  const char* name;
  std::string text;
  With with;
  // A normalised query text (it starts with '{') or the refusal.
  std::string expect;
};

// Rows whose expect repeats their text state that validation changes nothing; the others give the
// rewritten query or the exact refusal. Some texts break more than one rule, and the expected
// message tells which check has to come first, so reordering checks in the validator changes
// results here.
std::vector<Case> validation_cases() {
  std::vector<std::string> twenty_sma;
  // p runs from 2 to 22, which makes 21 distinct periods, one more than the limit of 20 series. It
  // starts at 2 because a period of 1 is refused, and that message would hide the count.
  for (uint32_t p = 2; p < 23; ++p) twenty_sma.push_back(sma_with_period(p));
  // Fails once its column is looked up. Placed behind a wrong version or among 51 conditions, it
  // shows that those checks run before the conditions are examined.
  const std::string unknown = col_gt("no_such_column");
  // The order of checks can be read off the rows. Version comes before groups, and the number of
  // conditions before at_least, since 51 conditions with at_least 0 are refused for the count. An
  // empty group passes a search untouched, even with at_least 0, but still takes a number, so an
  // error in the next one names group 2. The series limit counts distinct series, not conditions:
  // 21 uses of the same sma pass, while 21 periods do not, even when split 11 and 10 over two
  // groups.
  return {
      // The query and its groups.
      {"version first", query({group(0, {unknown})}, 1), With::Both,
       "条件の版が違います（この版は 2、渡されたのは 1）"},
      {"empty query, search", query({}), With::Search, query({})},
      {"empty query, rule", query({}), With::Rule, "条件のグループがありません"},
      {"20 groups", query(repeat(group(1, {kDayRangeGt}), 20)), With::Both,
       query(repeat(group(1, {kDayRangeGt}), 20))},
      {"21 groups", query(repeat(group(1, {kDayRangeGt}), 21)), With::Both,
       "条件のグループが多すぎます（21 個・上限 20）"},
      {"empty second group, search", query({group(1, {kDayRangeGt}), group(0, {})}), With::Search,
       query({group(1, {kDayRangeGt}), group(0, {})})},
      {"empty second group, rule", query({group(1, {kDayRangeGt}), group(1, {})}), With::Rule,
       "2 個目のグループに条件がありません"},
      {"empty group counts in numbers", query({group(1, {}), group(1, {unknown})}), With::Search,
       "2 個目のグループの 1 個目: 知らない列です: no_such_column"},
      {"50 conditions", q1(repeat(kDayRangeGt, 50)), With::Both, q1(repeat(kDayRangeGt, 50))},
      {"51 conditions before any is looked at", query({group(0, repeat(unknown, 51))}), With::Both,
       "1 個目のグループの条件が多すぎます（51 個・上限 50）"},
      {"at_least 0", query({group(0, {kDayRangeGt})}), With::Both,
       "1 個目のグループの「何個以上」が 1 未満です（0）"},
      {"at_least lowered", query({group(5, repeat(kDayRangeGt, 3))}), With::Both,
       query({group(3, repeat(kDayRangeGt, 3))})},
      {"wrapper numbers",
       query({group(1, {kDayRangeGt}),
              group(1, {kDayRangeGt, kDayRangeGt,
                        cond(operand("weekday"), "\"op\":\"gte\",\"value\":1")})}),
       With::Both, "2 個目のグループの 3 個目: 数の列ではありません: weekday"},
      {"first failing condition wins", q1({kDayRangeGt, unknown, col_gt("date")}), With::Both,
       "1 個目のグループの 2 個目: 知らない列です: no_such_column"},

      // Negation.
      {"not gt", q1({cond(operand("day_range"), "\"op\":\"gt\",\"value\":100,\"not\":true")}),
       With::Both, q1({cond(operand("day_range"), "\"op\":\"lte\",\"value\":100")})},
      {"not lt", q1({cond(operand("day_range"), "\"op\":\"lt\",\"value\":1.5,\"not\":true")}),
       With::Both, q1({cond(operand("day_range"), "\"op\":\"gte\",\"value\":1.5")})},
      {"not not_between",
       q1({cond(operand("day_range"),
                "\"op\":\"not_between\",\"min\":1.0,\"max\":2.0,\"not\":true")}),
       With::Both, q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":1.0,\"max\":2.0")})},
      {"not in", q1({cond(operand("weekday"), "\"op\":\"in\",\"values\":[\"Mon\"],\"not\":true")}),
       With::Both, q1({cond(operand("weekday"), "\"op\":\"not_in\",\"values\":[\"Mon\"]")})},
      {"not is true",
       q1({cond(operand("day_back_to_night_close"), "\"op\":\"is\",\"value\":true,\"not\":true")}),
       With::Both, q1({cond(operand("day_back_to_night_close"), "\"op\":\"is\",\"value\":false")})},
      {"not is with a number",
       q1({cond(operand("day_back_to_night_close"), "\"op\":\"is\",\"value\":1,\"not\":true")}),
       With::Both, "1 個目のグループの 1 個目: はい・いいえが指定されていません"},

      // The condition and its operator.
      {"unknown kind", q1({"{\"kind\":\"formula\",\"lhs\":{\"column\":\"nope\"},\"op\":\"gt\"}"}),
       With::Both, "1 個目のグループの 1 個目: 知らない条件の種類です: formula"},
      {"gt without value", q1({cond(operand("day_range"), "\"op\":\"gt\"")}), With::Both,
       "1 個目のグループの 1 個目: 比べる数が指定されていません"},
      {"gt with a text", q1({col_gt("day_range", "\"100\"")}), With::Both,
       "1 個目のグループの 1 個目: 比べる数が指定されていません"},
      {"lte on minutes", q1({col_gt("t_day_high", "30")}), With::Both,
       q1({col_gt("t_day_high", "30")})},
      {"between on enum",
       q1({cond(operand("weekday"), "\"op\":\"between\",\"min\":1.0,\"max\":2.0")}), With::Both,
       "1 個目のグループの 1 個目: 数の列ではありません: weekday"},
      {"between without max", q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":1.0")}),
       With::Both, "1 個目のグループの 1 個目: 範囲（min / max）が指定されていません"},
      {"between equal bounds",
       q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":10.0,\"max\":10.0")}), With::Both,
       q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":10.0,\"max\":10.0")})},
      {"between reversed",
       q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":10,\"max\":5")}), With::Both,
       "1 個目のグループの 1 個目: 範囲が逆さまです: 10 〜 5"},
      {"not_between reversed fractions",
       q1({cond(operand("day_range"), "\"op\":\"not_between\",\"min\":2.5,\"max\":-0.125")}),
       With::Both, "1 個目のグループの 1 個目: 範囲が逆さまです: 2.5 〜 -0.125"},
      {"reversed large bound",
       q1({cond(operand("day_range"), "\"op\":\"between\",\"min\":1e21,\"max\":0")}), With::Both,
       "1 個目のグループの 1 個目: 範囲が逆さまです: 1000000000000000000000 〜 0"},
      {"unused parts unchecked",
       q1({cond(operand("day_range"),
                "\"op\":\"gt\",\"value\":1,\"min\":9.0,\"max\":1.0,\"values\":[\"x\"]")}),
       With::Both,
       q1({cond(operand("day_range"),
                "\"op\":\"gt\",\"value\":1,\"min\":9.0,\"max\":1.0,\"values\":[\"x\"]")})},
      {"in on a number", q1({cond(operand("day_range"), "\"op\":\"in\",\"values\":[\"Mon\"]")}),
       With::Both, "1 個目のグループの 1 個目: 区分の列ではありません: day_range"},
      {"in empty", q1({cond(operand("weekday"), "\"op\":\"in\"")}), With::Both,
       "1 個目のグループの 1 個目: 選んだ値がありません"},
      {"in first word not allowed",
       q1({cond(operand("weekday"), "\"op\":\"in\",\"values\":[\"Mon\",\"Sat\",\"Sun\"]")}),
       With::Both, "1 個目のグループの 1 個目: weekday に無い値です: Sat"},
      {"in on an indicator enum",
       q1({cond(operand("pb_trend"), "\"op\":\"in\",\"values\":[\"up\"]")}), With::Both,
       q1({cond(operand("pb_trend",
                        ",\"params\":{\"pb_length\":7},"
                        "\"tf\":1440,\"at\":\"day_close\""),
                "\"op\":\"in\",\"values\":[\"up\"]")})},
      {"is on a number", q1({cond(operand("day_range"), "\"op\":\"is\",\"value\":true")}),
       With::Both, "1 個目のグループの 1 個目: はい・いいえの列ではありません: day_range"},
      {"is with a text",
       q1({cond(operand("night_back_to_day_close"), "\"op\":\"is\",\"value\":\"true\"")}),
       With::Both, "1 個目のグループの 1 個目: はい・いいえが指定されていません"},

      // The value spec.
      {"unknown column", q1({unknown}), With::Both,
       "1 個目のグループの 1 個目: 知らない列です: no_such_column"},
      {"prev_day_close not usable", q1({col_gt("prev_day_close")}), With::Both,
       "1 個目のグループの 1 個目: この列は条件に使えません: prev_day_close"},
      {"date not usable", q1({col_gt("date")}), With::Both,
       "1 個目のグループの 1 個目: この列は条件に使えません: date"},
      {"unknown rhs",
       q1({cond(operand("day_high"), "\"rhs\":{\"column\":\"nope\"},\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: 知らない列です: nope"},
      {"rhs not usable",
       q1({cond(operand("day_high"),
                "\"rhs\":{\"column\":\"session_open\"},\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列は条件に使えません: session_open"},
      {"subtracting an enum",
       q1({cond(operand("weekday"),
                "\"rhs\":{\"column\":\"day_close\"},\"op\":\"gt\",\"value\":0")}),
       With::Both,
       "1 個目のグループの 1 個目: 引き算できるのは数の列だけです: weekday − day_close"},
      {"dimensions differ",
       q1({cond(operand("day_range"),
                "\"rhs\":{\"column\":\"day_close\"},\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: 次元の違う列は引けません: day_range と day_close"},
      {"price levels give a price difference",
       q1({cond(operand("day_high"),
                "\"rhs\":" + operand("day_low") + ",\"unit\":\"pct\",\"op\":\"gt\",\"value\":0")}),
       With::Both,
       q1({cond(operand("day_high"),
                "\"rhs\":" + operand("day_low") + ",\"unit\":\"pct\",\"op\":\"gt\",\"value\":0")})},
      {"ratios keep their dimension",
       q1({cond(operand("rsi"),
                "\"rhs\":{\"column\":\"rci\"},\"unit\":\"yen\",\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列にこの単位は付けられません: rsi に yen"},
      {"price level in pct",
       q1({cond(operand("day_high"), "\"unit\":\"pct\",\"op\":\"gt\",\"value\":0")}), With::Both,
       "1 個目のグループの 1 個目: この列にこの単位は付けられません: day_high に pct"},
      {"rsi in yen", q1({cond(operand("rsi"), "\"unit\":\"yen\",\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列にこの単位は付けられません: rsi に yen"},
      {"count in avg_range",
       q1({cond(operand("vol_day"), "\"unit\":\"avg_range\",\"op\":\"gt\",\"value\":0")}),
       With::Both,
       "1 個目のグループの 1 個目: この列にこの単位は付けられません: vol_day に avg_range"},

      // Parameters.
      {"sma filled", q1({cond(operand("sma"), "\"op\":\"gt\",\"value\":0")}), With::Both,
       q1({cond(kSmaNormal, "\"op\":\"gt\",\"value\":0")})},
      {"sma timeframe 4", q1({cond(operand("sma", ",\"tf\":4"), "\"op\":\"gt\",\"value\":0")}),
       With::Both,
       "1 個目のグループの 1 個目: この足種は使えません: 4 分（使えるのは [1, 2, 3, 5, 7, 10, 15, "
       "30, "
       "60, 120, 240, 1440]）"},
      {"sma timeframe kept",
       q1({cond(operand("ema", ",\"params\":{\"period\":5},\"tf\":7"),
                "\"op\":\"gt\",\"value\":0")}),
       With::Both,
       q1({cond(operand("ema", ",\"params\":{\"period\":5},\"tf\":7,\"at\":\"day_close\""),
                "\"op\":\"gt\",\"value\":0")})},
      {"indicator parameter out of range",
       q1({cond(operand("sma", ",\"params\":{\"period\":1}"), "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: sma: 本数 は 2 〜 400 の間です（渡されたのは 1）"},
      {"indicator parameter unknown, before the timeframe",
       q1({cond(operand("sma", ",\"params\":{\"length\":5},\"tf\":4"),
                "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: sma: 知らないパラメータです: length"},
      {"rhs parameters checked",
       q1({cond(operand("sma"),
                "\"rhs\":" + operand("ema", ",\"tf\":8") + ",\"op\":\"gt\",\"value\":0")}),
       With::Both,
       "1 個目のグループの 1 個目: この足種は使えません: 8 分（使えるのは [1, 2, 3, 5, 7, 10, 15, "
       "30, "
       "60, 120, 240, 1440]）"},
      {"rhs normalised",
       q1({cond(operand("sma"),
                "\"rhs\":" + operand("ema", ",\"tf\":5") + ",\"op\":\"gt\",\"value\":0")}),
       With::Both,
       q1({cond(kSmaNormal,
                "\"rhs\":" +
                    operand("ema", ",\"params\":{\"period\":12},\"tf\":5,\"at\":\"day_close\"") +
                    ",\"op\":\"gt\",\"value\":0")})},
      {"stored column with params",
       q1({cond(operand("day_range", ",\"params\":{\"period\":5}"), "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列にパラメータは付けられません: day_range"},
      {"stored column with tf",
       q1({cond(operand("day_range", ",\"tf\":5"), "\"op\":\"gt\",\"value\":0")}), With::Both,
       "1 個目のグループの 1 個目: この列に足種は付けられません: day_range"},
      {"stored column with at",
       q1({cond(operand("day_range", ",\"at\":\"day_close\""), "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列に時点は付けられません: day_range"},
      {"ir with tf and at",
       q1({cond(operand("ir_high", ",\"tf\":5,\"at\":\"day_close\""),
                "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列に足種は付けられません: ir_high"},
      {"avg_day_range with at",
       q1({cond(operand("avg_day_range", ",\"at\":\"day_close\""), "\"op\":\"gt\",\"value\":0")}),
       With::Both, "1 個目のグループの 1 個目: この列に時点は付けられません: avg_day_range"},
      {"avg_day_range filled, no timeframe",
       q1({cond(operand("avg_night_range"), "\"op\":\"gt\",\"value\":0")}), With::Both,
       q1({cond(operand("avg_night_range", ",\"params\":{\"period\":20}"),
                "\"op\":\"gt\",\"value\":0")})},
      {"ir pair rule",
       q1({cond(operand("ir_range", ",\"params\":{\"start\":600,\"end\":540}"),
                "\"op\":\"gt\",\"value\":0")}),
       With::Both,
       "1 個目のグループの 1 個目: ir_range: 開始は終了より後にしないでください（start 600 / end "
       "540）"},

      // The series count.
      {"21 series", q1(twenty_sma), With::Both, "計算する列が多すぎます（21 種類・上限 20）"},
      {"21 series across groups, rule",
       query({group(1, std::vector(twenty_sma.begin(), twenty_sma.begin() + 11)),
              group(1, std::vector(twenty_sma.begin() + 11, twenty_sma.end()))}),
       With::Rule, "計算する列が多すぎます（21 種類・上限 20）"},
      {"21 conditions sharing one series",
       q1(repeat(cond(operand("sma"), "\"op\":\"gt\",\"value\":0"), 21)), With::Both,
       q1(repeat(cond(kSmaNormal, "\"op\":\"gt\",\"value\":0"), 21))},
  };
}

TEST(DayQueryValidation, Table) {
  for (const Case& c : validation_cases()) {
    for (const bool for_search : {true, false}) {
      // Rows for one mode can have another result in the other: a query without groups is accepted
      // for a search and refused for a rule.
      if (c.with == With::Search && !for_search) continue;
      if (c.with == With::Rule && for_search) continue;
      SCOPED_TRACE(std::string(c.name) + (for_search ? " (search)" : " (rule)"));
      // Read anew for each mode, since validation in the first pass may have rewritten its query.
      DayQuery q = read_ok(c.text);
      const DayQuery given = q;
      const auto r = validate_with(q, for_search);
      // Refusal messages begin with Japanese text or a group number, so a leading brace is enough
      // to tell a query from a message.
      if (c.expect.starts_with('{')) {
        // ASSERT leaves the whole test function, so a wrong outcome here also stops the rows after
        // it, while a wrong text below is reported and the loop goes on.
        ASSERT_TRUE(r.has_value()) << r.error();
        // Comparing text also shows what has to disappear: a negated gt 100 must come out as lte
        // 100 with no not member.
        EXPECT_EQ(to_json(q), c.expect);
        // A normalised query validates to itself.
        const DayQuery once = q;
        // A second pass exposes a half-finished rewrite. If a negated gt became lte but kept its
        // not flag, this call would turn it back into gt.
        ASSERT_TRUE(validate_with(q, for_search).has_value());
        EXPECT_EQ(q, once);
      } else {
        ASSERT_FALSE(r.has_value()) << to_json(q);
        EXPECT_EQ(r.error(), c.expect);
        // This covers parts that could have been rewritten before the refusal, such as the
        // defaults of an sma on the left when the ema on the right then fails on timeframe 8.
        EXPECT_EQ(q, given);
      }
    }
  }
}

TEST(DayQueryValidation, ValidateAndValidateForSearchPickTheirOptions) {
  // The version is right and there are no groups, so the missing groups are the one thing the two
  // functions can disagree on.
  DayQuery empty{2, {}};
  EXPECT_TRUE(validate_for_search(empty).has_value());
  EXPECT_EQ(validate(empty).error(), "条件のグループがありません");
  DayQuery q = read_ok(query({group(1, {kDayRangeGt}), group(1, {})}));
  EXPECT_EQ(validate(q).error(), "2 個目のグループに条件がありません");
  // q can be used again because the refusal above left it unchanged; its empty second group is
  // then accepted in search mode.
  EXPECT_TRUE(validate_for_search(q).has_value());
}

// A refusal in a later group leaves the earlier groups as given, even where
// they had already been normalised on the way.
TEST(DayQueryValidation, RefusedQueryIsLeftAsItWas) {
  // The first group offers three rewrites: at_least 9 over one condition would become 1, sma would
  // get its defaults, and the negated gt would become lte. The refusal in group 2 must keep all
  // three out of q.
  const std::string text =
      query({group(9, {cond(operand("sma"), "\"op\":\"gt\",\"value\":1,\"not\":true")}),
             group(1, {cond(operand("day_range"), "\"op\":\"between\",\"min\":10,\"max\":5")})});
  DayQuery q = read_ok(text);
  const DayQuery given = q;
  EXPECT_EQ(validate(q).error(), "2 個目のグループの 1 個目: 範囲が逆さまです: 10 〜 5");
  EXPECT_EQ(q, given);
  // The text is compared as well, which would catch a change that the equality operator passes
  // over.
  EXPECT_EQ(to_json(q), to_json(given));

  // Refused by the series count after every group passed.
  std::vector<std::string> many;
  for (uint32_t p = 2; p < 23; ++p) many.push_back(sma_with_period(p));
  // at_least 30 over 21 conditions would be lowered to 21 and each sma would gain defaults, so
  // there are visible changes to hold back when the 21 series turn out to be too many.
  DayQuery big = read_ok(query({group(30, many)}));
  const DayQuery big_given = big;
  EXPECT_FALSE(validate(big).has_value());
  EXPECT_EQ(big, big_given);
}

TEST(DayQueryValidation, SpecOfAHistogramColumn) {
  ValueSpec spec;
  spec.lhs.column = "macd_hist";
  spec.lhs.tf = 60;
  spec.unit = Unit::AvgRange;
  // The normalised spec comes back as a value of its own in v, unlike the query functions, which
  // rewrite their argument.
  auto v = validate_spec(spec);
  ASSERT_TRUE(v.has_value()) << v.error();
  // All three macd parameters are filled in for the histogram column too, since it shares its
  // series with the macd and signal lines. The given timeframe of 60 is kept and not replaced by
  // the default 1440.
  EXPECT_EQ(v->lhs.params, (Params{{"fast", 12}, {"signal", 9}, {"slow", 26}}));
  EXPECT_EQ(v->lhs.tf, 60u);
  EXPECT_EQ(v->lhs.at, ReadAt::DayClose);
  EXPECT_EQ(v->unit, Unit::AvgRange);
  EXPECT_FALSE(v->rhs.has_value());

  // tf is still 60 from above, so weekday now breaks two rules, one on params and one on the
  // timeframe, and the message shows which is met first. The unit is cleared so that it plays no
  // part.
  spec.lhs.column = "weekday";
  spec.unit.reset();
  spec.lhs.params = {{"period", 5}};
  EXPECT_EQ(validate_spec(spec).error(), "この列にパラメータは付けられません: weekday")
      << "parameters are looked at before the timeframe";
}

TEST(DayQueryValidation, CheckParamsFillsDefaultsAndChecksThePairRule) {
  Operand o;
  o.column = "macd";
  // Only fast is given. slow gets its default 26 before the pair is compared, so 30 is refused
  // against a number the caller did not write.
  o.params = {{"fast", 30}};
  EXPECT_EQ(check_params(Indicator::Macd, o).error(),
            "macd: 短期は長期より小さくしてください（fast 30 / slow 26）");
  // 5 is below 26 and passes; the result holds the given value together with the two defaults.
  o.params = {{"fast", 5}};
  EXPECT_EQ(*check_params(Indicator::Macd, o), (Params{{"fast", 5}, {"signal", 9}, {"slow", 26}}));
  // No indicator stands for a stored column. With no parameters given, the result is an empty list
  // of parameters, not an error.
  EXPECT_EQ(*check_params(std::nullopt, column_operand("day_range")), Params{});
}

// ---------------------------------------------------------------------------
// Series keys

TEST(DayQuerySeries, KeysAreSharedAcrossLinesLagsAndUnits) {
  // The query is read but not validated, and series_keys copes with that: weekday and the unknown
  // column add no key and raise no error. The three macd conditions differ in line, lag and unit,
  // and one spells out 12, 26 and 9, yet they fold into one key, which works only if defaults are
  // filled in when the key is made. ir_range on the right-hand side gives the second key.
  DayQuery q = read_ok(q1({
      cond(operand("macd", ",\"tf\":5"), "\"op\":\"gt\",\"value\":0"),
      cond("{\"column\":\"macd_hist\",\"lag\":3,\"tf\":5}",
           "\"unit\":\"pct\",\"op\":\"gt\",\"value\":0"),
      cond(operand("macd_signal", ",\"params\":{\"fast\":12,\"slow\":26,\"signal\":9},\"tf\":5"),
           "\"op\":\"gt\",\"value\":0"),
      cond(operand("day_range"), "\"rhs\":{\"column\":\"ir_range\"},\"op\":\"gt\",\"value\":0"),
      col_gt("weekday"),
      col_gt("no_such_column"),
  }));
  const auto keys = series_keys(q);
  ASSERT_EQ(keys.size(), 2u);
  // The positions below rely on the order of the keys, in which Macd comes before Ir.
  EXPECT_EQ(keys.begin()->indicator, Indicator::Macd);
  EXPECT_EQ(keys.begin()->tf, 5u);
  // None of the texts gives a read point, so day_close comes from the default here as well.
  EXPECT_EQ(keys.begin()->at, ReadAt::DayClose);
  EXPECT_EQ(std::next(keys.begin())->indicator, Indicator::Ir);
  EXPECT_FALSE(std::next(keys.begin())->tf.has_value());
  EXPECT_FALSE(std::next(keys.begin())->at.has_value());
  // The three conditions at 5 minutes count once, and the Ir key has no timeframe to add.
  EXPECT_EQ(needed_timeframes(q), (std::set<uint32_t>{5}));

  ValueSpec extra;
  extra.lhs.column = "rsi";
  extra.lhs.tf = 60;
  // The arguments are lag 0 and timeframe 1. Both sides of the extra spec count: rsi at 60 and sma
  // at 1 add two keys to the two of the query, and two timeframes to its 5.
  extra.rhs = column_operand("sma", 0, 1);
  EXPECT_EQ(series_keys(q, &extra).size(), 4u);
  EXPECT_EQ(needed_timeframes(q, &extra), (std::set<uint32_t>{1, 5, 60}));
}

TEST(DayQuerySeries, ValidatedQueryNamesTheDefaultTimeframe) {
  DayQuery q = read_ok(q1({cond(operand("sma"), "\"op\":\"gt\",\"value\":0"),
                           cond(operand("ema", ",\"tf\":15"), "\"op\":\"gt\",\"value\":0")}));
  // Validation writes the default 1440 into the sma operand, while the ema keeps its given 15; the
  // timeframes are collected from the rewritten query.
  ASSERT_TRUE(validate(q).has_value());
  EXPECT_EQ(needed_timeframes(q), (std::set<uint32_t>{15, 1440}));
}

// ---------------------------------------------------------------------------
// JSON form

TEST(DayQueryJson, WritesBackByteForByte) {
  // The text has no spaces and its members stand in the writer's order. A literal laid out
  // differently could be read to the same query but would not come back identical.
  const std::string text =
      R"({"version":2,"groups":[{"at_least":1,"conditions":[{"kind":"column","lhs":{"column":"day_range","lag":1},"unit":"avg_range","op":"gte","value":1.5}]}]})";
  const DayQuery q = read_ok(text);
  EXPECT_EQ(to_json(q), text);
  ASSERT_EQ(q.groups.size(), 1u);
  const Condition& c = q.groups[0].conditions[0];
  EXPECT_EQ(c.kind, "column");
  EXPECT_EQ(c.lhs.lag, 1u);
  EXPECT_EQ(c.unit, Unit::AvgRange);
  EXPECT_EQ(c.op, Op::Gte);
  EXPECT_EQ(c.value, json::Value(1.5));

  // Fills all ten members of a condition, so one lost by the reader or the writer shows up. An
  // object is accepted as value at this stage, and not_between keeps its not flag, because folding
  // the two together is left to validation. The quote inside the second word has to be escaped
  // again on output.
  const std::string full =
      R"({"version":2,"groups":[{"at_least":2,"conditions":[{"kind":"column","lhs":{"column":"sma","lag":0,"params":{"period":5},"tf":60,"at":"day_close"},"rhs":{"column":"ema","lag":2},"unit":"yen","op":"not_between","value":{"a":[1,-2,3.0]},"min":-1.5,"max":2.0,"values":["a","b\"c"],"not":true}]}]})";
  EXPECT_EQ(to_json(read_ok(full)), full);
}

TEST(DayQueryJson, DefaultsAndNullsDoNotComeBack) {
  // null counts as absent for rhs, unit, tf, at and value, and unknown keys such as junk are
  // skipped. The missing kind comes back as column and the missing lag as 0. min is held as a
  // floating-point number, so the integer 5 returns as 5.0.
  const DayQuery q = read_ok(
      R"({"extra":[1,{"x":null}],"version":2,"groups":[{"at_least":1,"conditions":[
         {"lhs":{"column":"day_range","params":{},"tf":null,"at":null,"junk":1},"rhs":null,"unit":null,
          "op":"between","value":null,"min":5,"max":7.25,"values":[],"not":false}]}]})");
  EXPECT_EQ(
      to_json(q),
      R"({"version":2,"groups":[{"at_least":1,"conditions":[{"kind":"column","lhs":{"column":"day_range","lag":0},"op":"between","min":5.0,"max":7.25}]}]})");
}

TEST(DayQueryJson, IntegerAndFractionValuesStayApart) {
  const DayQuery a = read_ok(q1({col_gt("day_range", "100")}));
  const DayQuery b = read_ok(q1({col_gt("day_range", "100.0")}));
  // value keeps the kind of number it was given, unlike min and max, so the same amount written as
  // 100 and as 100.0 makes two different queries.
  EXPECT_NE(a, b);
  EXPECT_EQ(to_json(a), q1({col_gt("day_range", "100")}));
  EXPECT_EQ(to_json(b), q1({col_gt("day_range", "100.0")}));
  const auto& v = *a.groups[0].conditions[0].value;
  // The pointer is tested first because the next line reads through it; ASSERT ends the test if it
  // is null.
  ASSERT_NE(v.as_u64(), nullptr);
  EXPECT_EQ(*v.as_u64(), 100u);
}

TEST(DayQueryJson, LaterParameterWins) {
  // A repeated key inside params replaces the earlier one: 5, then 9, leaves 9. A repeated member
  // of the query itself, such as version, is refused instead.
  const DayQuery q = read_ok(q1({cond("{\"column\":\"sma\",\"params\":{\"period\":5,\"period\":9}}",
                                      "\"op\":\"gt\",\"value\":0")}));
  EXPECT_EQ(q.groups[0].conditions[0].lhs.params, (Params{{"period", 9}}));
}

// Arrays give the members by position. The outer 2 is the version and the 1 in the group is
// at_least. A condition runs kind, lhs, rhs, unit, op, value, so the null is needed to hold the
// place of rhs; min, max, values and not are left off. The lhs array is column and lag.
TEST(DayQueryJson, ArrayForms) {
  // Trailing members with defaults may be left off.
  const DayQuery q = read_ok(R"([2,[[1,[["column",["day_range",1],null,"pct","gt",3]]]]])");
  EXPECT_EQ(
      to_json(q),
      R"({"version":2,"groups":[{"at_least":1,"conditions":[{"kind":"column","lhs":{"column":"day_range","lag":1},"unit":"pct","op":"gt","value":3}]}]})");
}

// path leads from the top of the query to the place of the error, and is empty when the query
// object itself is at fault.
struct ReadError {
  const char* name;
  std::string text;
  std::string message;
  std::string path;
};

TEST(DayQueryJson, ReadErrors) {
  const std::string lhs = "\"lhs\":{\"column\":\"day_range\"}";
  // Adds nothing but the braces, so a body can leave out kind, lhs or op, where cond would put in
  // the first two.
  auto one = [&](const std::string& body) { return q1({"{" + body + "}"}); };
  // A missing member is reported at the object that lacks it, a bad value at the member itself.
  // null is refused for members that have a default but are not optional: not, values, kind, lag
  // and params. 4294967296 is 2 to the power of 32, one more than a u32 holds. In array form a
  // group needs both elements, and a condition of two elements stops short of op, which has no
  // default.
  const std::vector<ReadError> cases = {
      {"empty object", "{}", "missing field `version`", ""},
      {"groups only", R"({"groups":[]})", "missing field `version`", ""},
      {"version only", R"({"version":2})", "missing field `groups`", ""},
      {"duplicate key", R"({"version":2,"version":2,"groups":[]})", "duplicate field `version`",
       ""},
      {"group without conditions", query({"{\"at_least\":1}"}), "missing field `conditions`",
       "groups[0]"},
      {"op missing beside a lookalike", one(lhs + ",\"opp\":\"gt\",\"Op\":\"gt\""),
       "missing field `op`", "groups[0].conditions[0]"},
      {"lhs before op", one("\"op\":\"gt\""), "missing field `lhs`", "groups[0].conditions[0]"},
      {"column missing", one("\"lhs\":{\"lag\":1},\"op\":\"gt\""), "missing field `column`",
       "groups[0].conditions[0].lhs"},
      {"op in capitals", one(lhs + ",\"op\":\"GT\""),
       "unknown variant `GT`, expected one of `gt`, `gte`, `lt`, `lte`, `between`, "
       "`not_between`, `in`, `not_in`, `is`",
       "groups[0].conditions[0].op"},
      {"unknown unit", one(lhs + ",\"unit\":\"percent\",\"op\":\"gt\""),
       "unknown variant `percent`, expected one of `yen`, `pct`, `avg_range`",
       "groups[0].conditions[0].unit"},
      {"unknown read point", one("\"lhs\":{\"column\":\"sma\",\"at\":\"day_open\"},\"op\":\"gt\""),
       "unknown variant `day_open`, expected `day_close`", "groups[0].conditions[0].lhs.at"},
      {"null not", one(lhs + ",\"op\":\"gt\",\"not\":null"),
       "invalid type: null, expected a boolean", "groups[0].conditions[0].not"},
      {"null values", one(lhs + ",\"op\":\"in\",\"values\":null"),
       "invalid type: null, expected a sequence", "groups[0].conditions[0].values"},
      {"null kind", one("\"kind\":null," + lhs + ",\"op\":\"gt\""),
       "invalid type: null, expected a string", "groups[0].conditions[0].kind"},
      {"null lag", one("\"lhs\":{\"column\":\"x\",\"lag\":null},\"op\":\"gt\""),
       "invalid type: null, expected u64", "groups[0].conditions[0].lhs.lag"},
      {"null params", one("\"lhs\":{\"column\":\"x\",\"params\":null},\"op\":\"gt\""),
       "invalid type: null, expected a map", "groups[0].conditions[0].lhs.params"},
      {"negative lag", one("\"lhs\":{\"column\":\"x\",\"lag\":-1},\"op\":\"gt\""),
       "invalid value: integer `-1`, expected u64", "groups[0].conditions[0].lhs.lag"},
      {"fractional at_least", query({R"({"at_least":1.5,"conditions":[]})"}),
       "invalid type: floating point `1.5`, expected u64", "groups[0].at_least"},
      {"version out of range", R"({"version":4294967296,"groups":[]})",
       "invalid value: integer `4294967296`, expected u32", "version"},
      {"text min", one(lhs + ",\"op\":\"between\",\"min\":\"1\""),
       "invalid type: string \"1\", expected f64", "groups[0].conditions[0].min"},
      {"params value with a fraction",
       one("\"lhs\":{\"column\":\"sma\",\"params\":{\"period\":5.0}},\"op\":\"gt\""),
       "invalid type: floating point `5.0`, expected u32",
       "groups[0].conditions[0].lhs.params.period"},
      {"group of one element", query({"[1]"}),
       "invalid length 1, expected struct Group with 2 elements", "groups[0]"},
      {"condition too short", q1({"[\"column\",{\"column\":\"x\"}]"}),
       "invalid length 2, expected struct Condition with 10 elements", "groups[0].conditions[0]"},
      {"group as a number", query({"5"}), "invalid type: integer `5`, expected struct Group",
       "groups[0]"},
  };
  for (const ReadError& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_query(c.text);
    ASSERT_FALSE(r.has_value()) << to_json(*r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().path, c.path);
  }
  EXPECT_FALSE(read_query("{\"version\":2,").has_value());
  // Text that breaks off is a syntax error, whereas the cases in the table are well-formed JSON of
  // the wrong shape or range.
  EXPECT_EQ(read_query("{\"version\":2,").error().error_class, json::ErrorClass::Syntax);
}

TEST(DayQueryJson, RequestBodiesCarryTheFieldPath) {
  // The condition has no kind, which is allowed, so the capital GT is its only fault.
  auto r = json_body::read_body<DayQuery>("application/json",
                                          q1({"{\"lhs\":{\"column\":\"x\"},\"op\":\"GT\"}"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 422);
  // Only the path is searched for, so the wording around it can change without breaking this test.
  EXPECT_NE(r.error().text.find("groups[0].conditions[0].op"), std::string::npos) << r.error().text;
  // A query with no groups is an acceptable body: whether groups are required is decided by
  // validation, not by reading.
  auto ok = json_body::read_body<DayQuery>("application/json", query({}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->version, 2u);
}

TEST(DayQueryJson, WordsAndDefaults) {
  EXPECT_EQ(default_kind(), "column");
  // The default exists both as a function and as the initial value of the member, and the two have
  // to agree.
  EXPECT_EQ(Condition{}.kind, "column");
  EXPECT_EQ(word(Op::NotBetween), "not_between");
  EXPECT_EQ(word(Op::Is), "is");
  EXPECT_EQ(word(Unit::AvgRange), "avg_range");
  // Written as JSON, the same words carry quotes.
  EXPECT_EQ(json::to_text(Op::Gte), "\"gte\"");
  EXPECT_EQ(json::to_text(Unit::Pct), "\"pct\"");

  Condition c;
  c.lhs.column = "sma";
  c.rhs = column_operand("ema", 1);
  c.unit = Unit::Yen;
  c.value = json::Value(3);
  // The condition also has a value of 3, but the spec is compared only in the parts that say what
  // is measured: lhs, rhs and unit.
  const ValueSpec s = ValueSpec::of(c);
  EXPECT_EQ(s.lhs, c.lhs);
  EXPECT_EQ(s.rhs, c.rhs);
  EXPECT_EQ(s.unit, c.unit);
}

}  // namespace
