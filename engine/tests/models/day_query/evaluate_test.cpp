/*
 * These tests pin down how a day query written as JSON is judged against a list of day rows, and
 * how the results are written back as JSON. Small builders turn JSON text into conditions and
 * queries and wrap rows in a context, which the tests then adjust through its quality switch,
 * scope flags and series table before judging. A condition yields match, miss or unavailable, a
 * group counts those against its threshold, and a day combines its groups. Indicator columns are
 * read from the context's series table, so that table has to be filled before a day is evaluated.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace day_series = zu225_vavivavu::models::day_series;
namespace day_columns = zu225_vavivavu::models::day_columns;
using namespace zu225_vavivavu::models::day_query;
using zu225_vavivavu::models::day_features::DayFeatureRow;

// A parse failure is recorded without stopping the test, and a default T is returned. The text and
// parser message are printed, since the checks that follow then run on an empty record and may
// fail for that reason alone.
template <class T>
T parsed(const std::string& text) {
  auto v = json::from_text<T>(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : T{};
}

Condition cond(const std::string& text) {
  return parsed<Condition>(text);
}

// Takes the groups as the text of a JSON array, brackets included, and adds the version and the
// enclosing object.
DayQuery query(const std::string& groups) {
  return parsed<DayQuery>("{\"version\":2,\"groups\":" + groups + "}");
}

// Goes through the JSON value to its text, so a comparison covers key order, number format and
// which keys are left out, not just the field values.
template <class T>
std::string text_of(const T& record) {
  return json::to_text(json::to_value(record));
}

// Fields other than the date keep their defaults. Tests rely on this to get missing numbers: a row
// without avg_day_range20 cannot be measured in avg_range.
DayFeatureRow row(const std::string& date) {
  DayFeatureRow r;
  r.date = date;
  return r;
}

// A day with a day range of 310 yen against a 20-day average of 200, and a
// night session whose link to the day is uncertain.
DayFeatureRow uncertain_day() {
  DayFeatureRow r = row("2024-11-05");
  r.day_range = 310;
  r.avg_day_range20 = 200;
  r.night_close = 38000;
  r.day_close = 38100;
  r.night_link_uncertain = true;
  return r;
}

// Scope flags, quality switch and series table stay at their defaults: with no flags every row is
// in scope, and columns that depend on an uncertain night link are withheld.
DayEvalContext context_of(std::vector<DayFeatureRow> rows) {
  DayEvalContext c;
  c.rows = std::move(rows);
  return c;
}

// On uncertain_day this gives 310 / 200 = 1.55, which reaches 1.5.
const std::string kRangeAvgGte =
    R"({"lhs":{"column":"day_range"},"unit":"avg_range","op":"gte","value":1.5})";
const std::string kNightCloseGt = R"({"lhs":{"column":"night_close"},"op":"gt","value":0})";
// On uncertain_day the range is 310, so this one holds and the next, against 1e9, does not.
const std::string kMatch = R"({"lhs":{"column":"day_range"},"op":"gt","value":0})";
const std::string kMiss = R"({"lhs":{"column":"day_range"},"op":"gt","value":1e9})";
// Reads a row before the first.
const std::string kUnavailable = R"({"lhs":{"column":"day_range","lag":5},"op":"gt","value":0})";

// Neither the threshold nor the list is checked here, so tests can build groups with no conditions
// or with an at_least of 0.
std::string group(int at_least, const std::vector<std::string>& conditions) {
  std::string out = "{\"at_least\":" + std::to_string(at_least) + ",\"conditions\":[";
  for (size_t i = 0; i < conditions.size(); ++i) out += (i ? "," : "") + conditions[i];
  return out + "]}";
}

// One condition matches and the other is withheld because the night link is uncertain. With 1
// match and 1 unknown against a threshold of 2, the group could still be reached, so it is
// unavailable and not a miss.
TEST(DayQueryEvaluate, GroupResultIsWrittenInKeyOrder) {
  const DayQuery q = query("[" + group(2, {kRangeAvgGte, kNightCloseGt}) + "]");
  DayEvalContext c = context_of({uncertain_day()});
  const DayResult day = evaluate_one(q, c, 0);
  ASSERT_EQ(day.groups.size(), 1u);
  // An unavailable condition writes only its verdict; the empty raw and normalized values are left
  // out and not written as null.
  EXPECT_EQ(text_of(day.groups[0]),
            R"({"conditions":[{"normalized":1.55,"raw":310.0,"verdict":"match"},)"
            R"({"verdict":"unavailable"}],"matched":1,"total":2,"unavailable":1,)"
            R"("verdict":"unavailable"})");
  EXPECT_EQ(day.verdict, Verdict::Unavailable);

  // The night session is read once the caller lets flagged days in.
  c.include_quality_flagged = true;
  // The same query and row now give two matches, because 38000 can be read and is above 0.
  const DayResult flagged = evaluate_one(q, c, 0);
  EXPECT_EQ(flagged.verdict, Verdict::Match);
  EXPECT_EQ(flagged.matched, 2u);
  EXPECT_EQ(flagged.groups[0].conditions[1].raw, 38000.0);
}

// A day out of scope gets no group results and zero counts, even though the query has a condition
// that would match it. The flag list may be shorter than the rows.
TEST(DayQueryEvaluate, OutOfScopeDayIsNotJudged) {
  const DayQuery q = query("[" + group(1, {kMatch}) + "]");
  DayEvalContext c = context_of({uncertain_day(), uncertain_day()});
  c.out_of_scope = {true};  // the second day lies past the flags: in scope
  const std::vector<DayResult> days = evaluate(q, c);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(text_of(days[0]),
            R"({"date":"2024-11-05","groups":[],"matched":0,"total":0,"verdict":"out_of_scope"})");
  EXPECT_EQ(days[1].verdict, Verdict::Match);
  EXPECT_EQ(days[1].total, 1u);

  // The stats variant checks scope before judging, so the same condition on identical rows differs
  // between day 0 and day 1.
  EXPECT_EQ(evaluate_condition_for_stats(q.groups[0].conditions[0], c, 0), Verdict::OutOfScope);
  EXPECT_EQ(evaluate_condition_for_stats(q.groups[0].conditions[0], c, 1), Verdict::Match);
  // Scope is the caller's business, not the condition's.
  EXPECT_EQ(evaluate_condition(q.groups[0].conditions[0], c, 0).verdict, Verdict::Match);
}

// A group matches when its matches reach at_least, is unavailable when matches plus unavailable
// ones could reach it, and otherwise misses. Groups are alternatives: one matching group makes the
// day match, failing that one unavailable group makes it unavailable. Groups without conditions do
// not count, and a day with no counting group matches.
TEST(DayQueryEvaluate, GroupAndDayVerdicts) {
  struct Case {
    std::string groups;
    Verdict day;
    std::vector<Verdict> group_verdicts;
  };
  // Against a threshold of 2: 1 match plus 1 unavailable could still reach it, 2 matches do reach
  // it, and 1 match with 2 misses cannot.
  const std::string g_unavailable = group(2, {kMatch, kMiss, kUnavailable});
  const std::string g_match = group(2, {kMatch, kMatch, kMiss});
  const std::string g_miss = group(2, {kMatch, kMiss, kMiss});
  const std::string g_empty = group(1, {});
  const std::vector<Case> cases = {
      {"[" + g_unavailable + "]", Verdict::Unavailable, {Verdict::Unavailable}},
      {"[" + g_match + "]", Verdict::Match, {Verdict::Match}},
      {"[" + g_miss + "]", Verdict::Miss, {Verdict::Miss}},
      {"[" + g_unavailable + "," + g_miss + "]",
       Verdict::Unavailable,
       {Verdict::Unavailable, Verdict::Miss}},
      {"[" + g_match + "," + g_unavailable + "]",
       Verdict::Match,
       {Verdict::Match, Verdict::Unavailable}},
      // An empty group is a miss that leaves the day's verdict alone.
      {"[" + g_miss + "," + g_empty + "]", Verdict::Miss, {Verdict::Miss, Verdict::Miss}},
      {"[" + g_empty + "," + g_match + "]", Verdict::Match, {Verdict::Miss, Verdict::Match}},
      {"[" + g_empty + "]", Verdict::Match, {Verdict::Miss}},
      {"[]", Verdict::Match, {}},
      // An unvalidated at_least of 0 matches whatever the conditions say.
      {"[" + group(0, {kMiss}) + "]", Verdict::Match, {Verdict::Match}},
  };
  const DayEvalContext c = context_of({uncertain_day()});
  for (const Case& t : cases) {
    const DayResult day = evaluate_one(query(t.groups), c, 0);
    EXPECT_EQ(day.verdict, t.day) << t.groups;
    // Stops the test on a size mismatch, since the loop below indexes both lists with the same g.
    ASSERT_EQ(day.groups.size(), t.group_verdicts.size()) << t.groups;
    // The day's counts are sums over its groups, not a count of matching groups.
    uint64_t matched = 0, total = 0;
    for (size_t g = 0; g < day.groups.size(); ++g) {
      EXPECT_EQ(day.groups[g].verdict, t.group_verdicts[g]) << t.groups << " group " << g;
      matched += day.groups[g].matched;
      total += day.groups[g].total;
    }
    EXPECT_EQ(day.matched, matched);
    EXPECT_EQ(day.total, total);
  }
  // Pins the separate counts: the first group has 1 match, 1 miss and 1 unavailable, so the total
  // of 3 includes the condition that could not be judged.
  const DayResult counted = evaluate_one(query("[" + g_unavailable + "," + g_empty + "]"), c, 0);
  EXPECT_EQ(counted.groups[0].matched, 1u);
  EXPECT_EQ(counted.groups[0].unavailable, 1u);
  EXPECT_EQ(counted.groups[0].total, 3u);
  EXPECT_EQ(text_of(counted.groups[1]),
            R"({"conditions":[],"matched":0,"total":0,"unavailable":0,"verdict":"miss"})");
}

// Both bounds of between belong to the range, so not_between misses at exactly 10 and 20. A
// missing bound, a missing value, a value of the wrong JSON type or an operator meant for other
// columns makes the condition unavailable; the string "50" is not turned into a number.
TEST(DayQueryEvaluate, NumericComparisons) {
  struct Case {
    double day_range;
    std::string rest;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {10, R"("op":"between","min":10,"max":20)", Verdict::Match},
      {20, R"("op":"between","min":10,"max":20)", Verdict::Match},
      {20.5, R"("op":"between","min":10,"max":20)", Verdict::Miss},
      {10, R"("op":"not_between","min":10,"max":20)", Verdict::Miss},
      {20, R"("op":"not_between","min":10,"max":20)", Verdict::Miss},
      {9.5, R"("op":"not_between","min":10,"max":20)", Verdict::Match},
      {15, R"("op":"between","min":10)", Verdict::Unavailable},
      {15, R"("op":"not_between","max":20)", Verdict::Unavailable},
      {100, R"("op":"gt","value":100)", Verdict::Miss},
      {100, R"("op":"gte","value":100)", Verdict::Match},
      {100, R"("op":"gte","value":100.0)", Verdict::Match},
      {100, R"("op":"lt","value":100)", Verdict::Miss},
      {100, R"("op":"lte","value":100)", Verdict::Match},
      {-5, R"("op":"gt","value":-6)", Verdict::Match},
      {100, R"("op":"gt","value":"50")", Verdict::Unavailable},
      {100, R"("op":"gt")", Verdict::Unavailable},
      {100, R"("op":"in","values":["up"])", Verdict::Unavailable},
      {100, R"("op":"is","value":true)", Verdict::Unavailable},
      // `not` turns match and miss around, never unavailable.
      {100, R"("op":"gt","value":100,"not":true)", Verdict::Match},
      {15, R"("op":"between","min":10,"max":20,"not":true)", Verdict::Miss},
      {100, R"("op":"gt","value":"50","not":true)", Verdict::Unavailable},
  };
  for (const Case& t : cases) {
    DayFeatureRow r = row("2024-01-04");
    r.day_range = t.day_range;
    const DayEvalContext c = context_of({r});
    const ConditionResult res =
        evaluate_condition(cond(R"({"lhs":{"column":"day_range"},)" + t.rest + "}"), c, 0);
    EXPECT_EQ(res.verdict, t.verdict) << t.day_range << " " << t.rest;
    // A condition that cannot be judged reports no numbers, even where the column itself had a
    // value, as with day_range 100 and the operator `in`.
    if (t.verdict == Verdict::Unavailable) {
      EXPECT_FALSE(res.raw.has_value()) << t.rest;
      EXPECT_FALSE(res.normalized.has_value()) << t.rest;
    } else {
      // These conditions name no unit, so the normalized value equals the raw one.
      EXPECT_EQ(res.raw, t.day_range) << t.rest;
      EXPECT_EQ(res.normalized, t.day_range) << t.rest;
    }
  }
}

// A lag counts rows back from the evaluated one. Running off either end of the rows gives no value
// instead of falling back to the nearest row.
TEST(DayQueryEvaluate, LagReadsEarlierRows) {
  DayFeatureRow first = row("2024-01-04");
  first.day_range = 120;
  DayFeatureRow second = row("2024-01-05");
  second.day_range = 300;
  const DayEvalContext c = context_of({first, second});
  const Condition lagged = cond(R"({"lhs":{"column":"day_range","lag":1},"op":"gt","value":0})");
  EXPECT_EQ(evaluate_condition(lagged, c, 0).verdict, Verdict::Unavailable);
  const ConditionResult on_second = evaluate_condition(lagged, c, 1);
  EXPECT_EQ(on_second.verdict, Verdict::Match);
  EXPECT_EQ(on_second.raw, 120.0);

  // Today against yesterday.
  const Condition grew = cond(
      R"({"lhs":{"column":"day_range"},"rhs":{"column":"day_range","lag":1},"op":"gt","value":100})");
  // The right side is subtracted from the left: 300 - 120 = 180, which is above 100. On the first
  // row the lagged side is missing, so the whole difference is unavailable.
  const ConditionResult res = evaluate_condition(grew, c, 1);
  EXPECT_EQ(res.verdict, Verdict::Match);
  EXPECT_EQ(res.raw, 180.0);
  EXPECT_EQ(evaluate_condition(grew, c, 0).verdict, Verdict::Unavailable);

  Operand op{"day_range", 1, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(read_number(c, 1, op), 120.0);
  EXPECT_EQ(read_number(c, 0, op), std::nullopt);
  // Index 2 is one past the last of the two rows.
  EXPECT_EQ(read_number(c, 2, Operand{"day_range", 0, {}, std::nullopt, std::nullopt}),
            std::nullopt);
  EXPECT_EQ(read_number(c, 1, Operand{"no_such_column", 0, {}, std::nullopt, std::nullopt}),
            std::nullopt);
}

// Operands may be lagged, but the unit's divisor comes from the day being judged. The two rows
// have very different averages, 1000 and 150, so that taking the divisor from the wrong row
// changes the result.
TEST(DayQueryEvaluate, UnitsDivideByTheEvaluatedDay) {
  DayFeatureRow first = row("2024-01-04");
  first.day_high = 36300;
  first.day_low = 36000;
  first.avg_day_range20 = 1000;
  first.prev_day_close = 10000;
  DayFeatureRow second = row("2024-01-05");
  second.day_high = 36400;
  second.day_low = 36250;
  second.avg_day_range20 = 150;
  second.prev_day_close = 36000;
  DayEvalContext c = context_of({first, second});
  const ValueSpec diff{{"day_high", 0, {}, std::nullopt, std::nullopt},
                       Operand{"day_low", 0, {}, std::nullopt, std::nullopt},
                       Unit::AvgRange};
  // The pair holds the raw difference and the normalized value: 36400 - 36250 = 150, divided by
  // that day's average of 150 gives 1.0. The first day gives 300 / 1000 = 0.3.
  EXPECT_EQ(value_at(diff, c, 1), (std::pair{150.0, 1.0}));
  EXPECT_EQ(value_at(diff, c, 0), (std::pair{300.0, 0.3}));

  // The lagged operand reads the first day, the unit the second.
  ValueSpec lagged = diff;
  lagged.lhs.lag = 1;
  lagged.rhs->lag = 1;
  // 36300 - 36000 = 300 comes from the first day and 150 from the second, giving 2.0. Dividing by
  // the first day's average would give 0.3.
  EXPECT_EQ(value_at(lagged, c, 1), (std::pair{300.0, 2.0}));
  lagged.unit = Unit::Pct;
  // The expected value is worked out in the order divide, then multiply by 100, because the
  // comparison is exact and another order could round differently.
  EXPECT_EQ(value_at(lagged, c, 1)->second, 300.0 / 36000.0 * 100);
  lagged.unit = Unit::Yen;
  EXPECT_EQ(value_at(lagged, c, 1), (std::pair{300.0, 300.0}));

  const Condition pct = cond(
      R"({"lhs":{"column":"day_high"},"rhs":{"column":"day_low"},"unit":"pct","op":"gt","value":0})");
  const Condition avg = cond(
      R"({"lhs":{"column":"day_high"},"rhs":{"column":"day_low"},"unit":"avg_range","op":"gt","value":0})");
  EXPECT_EQ(evaluate_condition(pct, c, 1).verdict, Verdict::Match);
  EXPECT_EQ(evaluate_condition(avg, c, 1).verdict, Verdict::Match);
  // The percentage needs a previous close that is present and not zero.
  for (const std::optional<double> base : {std::optional<double>{}, std::optional<double>{0.0}}) {
    c.rows[1].prev_day_close = base;
    EXPECT_EQ(evaluate_condition(pct, c, 1).verdict, Verdict::Unavailable);
  }
  // The average range must be above zero, so -150 is refused here although a negative previous
  // close is accepted below.
  for (const std::optional<double> base :
       {std::optional<double>{}, std::optional<double>{0.0}, std::optional<double>{-150.0}}) {
    c.rows[1].avg_day_range20 = base;
    EXPECT_EQ(evaluate_condition(avg, c, 1).verdict, Verdict::Unavailable);
    // Without a usable divisor the whole pair is empty, so the raw difference of 150 is not
    // reported either.
    EXPECT_EQ(value_at(ValueSpec::of(avg), c, 1), std::nullopt);
  }
  // A negative previous close still divides.
  c.rows[1].prev_day_close = -100;
  // 150 / -100 * 100 = -150, so the sign of the divisor carries through.
  EXPECT_EQ(value_at(ValueSpec::of(pct), c, 1), (std::pair{150.0, -150.0}));
}

// Finite inputs can still overflow. Subtracting the lowest double from the highest gives infinity
// in the raw value, while 1e300 divided by 1e-300 overflows only once the unit is applied.
// Infinity would otherwise pass as greater than 0.
TEST(DayQueryEvaluate, NumbersThatAreNotFiniteAreUnavailable) {
  DayFeatureRow r = row("2024-01-04");
  r.day_high = std::numeric_limits<double>::max();
  r.day_low = -std::numeric_limits<double>::max();
  r.prev_day_close = 1e-300;
  r.day_range = 1e300;
  const DayEvalContext c = context_of({r});
  EXPECT_EQ(evaluate_condition(cond(R"({"lhs":{"column":"day_high"},"rhs":{"column":"day_low"},)"
                                    R"("op":"gt","value":0})"),
                               c, 0)
                .verdict,
            Verdict::Unavailable);
  EXPECT_EQ(evaluate_condition(
                cond(R"({"lhs":{"column":"day_range"},"unit":"pct","op":"gt","value":0})"), c, 0)
                .verdict,
            Verdict::Unavailable);
}

// The uncertain night link withholds night columns wherever they appear: as left side, as right
// side or as a word column. The day close of the same row stays readable.
TEST(DayQueryEvaluate, DirtyColumnsNeedTheQualitySwitch) {
  DayEvalContext c = context_of({uncertain_day()});
  const Condition night = cond(kNightCloseGt);
  const Condition day = cond(R"({"lhs":{"column":"day_close"},"op":"gt","value":0})");
  const Condition night_rhs =
      cond(R"({"lhs":{"column":"day_close"},"rhs":{"column":"night_close"},"op":"gt","value":0})");
  const Condition night_candle =
      cond(R"({"lhs":{"column":"night_candle"},"op":"in","values":["bullish"]})");
  c.rows[0].night_candle = zu225_vavivavu::models::day_features::Candle::Bullish;
  EXPECT_EQ(evaluate_condition(night, c, 0).verdict, Verdict::Unavailable);
  EXPECT_EQ(evaluate_condition(night_rhs, c, 0).verdict, Verdict::Unavailable);
  EXPECT_EQ(evaluate_condition(night_candle, c, 0).verdict, Verdict::Unavailable);
  EXPECT_EQ(evaluate_condition(day, c, 0).verdict, Verdict::Match);
  // Direct reads obey the same switch as conditions.
  EXPECT_EQ(read_number(c, 0, night.lhs), std::nullopt);
  c.include_quality_flagged = true;
  EXPECT_EQ(evaluate_condition(night, c, 0).verdict, Verdict::Match);
  // 38100 - 38000 = 100, now that the night close can be read.
  EXPECT_EQ(evaluate_condition(night_rhs, c, 0).raw, 100.0);
  EXPECT_EQ(evaluate_condition(night_candle, c, 0).verdict, Verdict::Match);
  EXPECT_EQ(read_number(c, 0, night.lhs), 38000.0);
}

// Yes/no columns accept only a JSON true or false, so 1 and "yes" are unavailable. Word columns
// compare exactly, case included, and need `in` or `not_in`. Negation swaps match and miss but
// leaves unavailable as it is; `not_in` with `not` cancels out, which is why ["Wed"] matches a
// Wednesday.
TEST(DayQueryEvaluate, BoolEnumAndTextColumns) {
  DayFeatureRow r = row("2024-01-31");
  r.is_month_end = true;
  r.weekday = "Wed";
  r.day_candle = zu225_vavivavu::models::day_features::Candle::Doji;
  r.day_back_to_night_close = std::nullopt;
  const DayEvalContext c = context_of({r});
  struct Case {
    std::string condition;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {R"({"lhs":{"column":"is_month_end"},"op":"is","value":true})", Verdict::Match},
      {R"({"lhs":{"column":"is_month_end"},"op":"is","value":false})", Verdict::Miss},
      {R"({"lhs":{"column":"is_month_end"},"op":"is","value":false,"not":true})", Verdict::Match},
      {R"({"lhs":{"column":"is_month_end"},"op":"is","value":1})", Verdict::Unavailable},
      {R"({"lhs":{"column":"is_month_end"},"op":"is","value":"yes","not":true})",
       Verdict::Unavailable},
      {R"({"lhs":{"column":"is_month_end"},"op":"is"})", Verdict::Unavailable},
      // The operator of a yes/no column is not looked at.
      {R"({"lhs":{"column":"is_month_end"},"op":"gt","value":true})", Verdict::Match},
      {R"({"lhs":{"column":"day_back_to_night_close"},"op":"is","value":true})",
       Verdict::Unavailable},
      {R"({"lhs":{"column":"weekday"},"op":"in","values":["Tue","Wed"]})", Verdict::Match},
      {R"({"lhs":{"column":"weekday"},"op":"in","values":["wed"]})", Verdict::Miss},
      {R"({"lhs":{"column":"weekday"},"op":"not_in","values":["Mon"]})", Verdict::Match},
      {R"({"lhs":{"column":"weekday"},"op":"not_in","values":["Wed"],"not":true})", Verdict::Match},
      {R"({"lhs":{"column":"weekday"},"op":"is","value":true})", Verdict::Unavailable},
      {R"({"lhs":{"column":"day_candle"},"op":"in","values":["doji"]})", Verdict::Match},
      {R"({"lhs":{"column":"hl_order"},"op":"in","values":["high_first"]})", Verdict::Unavailable},
      {R"({"lhs":{"column":"date"},"op":"in","values":["2024-01-31"]})", Verdict::Unavailable},
      {R"({"lhs":{"column":"no_such_column"},"op":"gt","value":0})", Verdict::Unavailable},
  };
  for (const Case& t : cases) {
    const ConditionResult res = evaluate_condition(cond(t.condition), c, 0);
    EXPECT_EQ(res.verdict, t.verdict) << t.condition;
    // Columns that hold words or yes/no report no numbers even on a match.
    EXPECT_FALSE(res.raw.has_value()) << t.condition;
    EXPECT_FALSE(res.normalized.has_value()) << t.condition;
  }
}

// A context whose series table holds pb_trend lines for the operand
// {"params":{"pb_length":5},"tf":1440}.
DayEvalContext trend_context(const day_series::Line& classes) {
  // One row is made per entry, so a day index is also the position in the series.
  std::vector<DayFeatureRow> rows;
  for (size_t i = 0; i < classes.size(); ++i)
    rows.push_back(row("2024-02-" + std::to_string(10 + i)));
  DayEvalContext c = context_of(std::move(rows));
  const auto* column = day_columns::column("pb_trend");
  const auto key = day_series::key_for(*column, {{"pb_length", 5}}, 1440);
  // The table entry has room for each line of the indicator, but only the first is filled. Other
  // columns that read the same entry find their line empty.
  day_series::Lines lines(day_series::line_count(column->indicator.value()));
  lines[0] = classes;
  c.series.series[*key] = lines;
  return c;
}

// Class numbers become words by position. 1.7 is cut to 1 and matches, where rounding to 2 would
// miss. -3.0 and NaN match just as 0.0 does. 4.0 still names a word, though not a wanted one,
// while 5.0 lies past the list and is unavailable, as is an empty entry.
TEST(DayQueryEvaluate, IndicatorEnumReadsTheWordAtTheSeriesPosition) {
  const day_series::Line classes = {
      0.0, 1.0, 2.0, std::nullopt, -3.0, 1.7, 4.0, 5.0, std::numeric_limits<double>::quiet_NaN()};
  const DayEvalContext c = trend_context(classes);
  // The `at` here plays no part in finding the series: the table key was built from the column,
  // the parameters and the tf of 1440 alone.
  const Condition up =
      cond(R"({"lhs":{"column":"pb_trend","params":{"pb_length":5},"tf":1440,"at":"day_close"},)"
           R"("op":"in","values":["up","up_effective"]})");
  const std::vector<Verdict> expected = {
      Verdict::Match, Verdict::Match, Verdict::Miss,        Verdict::Unavailable, Verdict::Match,
      Verdict::Match, Verdict::Miss,  Verdict::Unavailable, Verdict::Match};
  for (size_t d = 0; d < classes.size(); ++d) {
    EXPECT_EQ(evaluate_condition(up, c, d).verdict, expected[d]) << d;
  }
  // Another parameter set is another series, one that was not prepared.
  Condition other = up;
  other.lhs.params = {{"pb_length", 6}};
  EXPECT_EQ(evaluate_condition(other, c, 0).verdict, Verdict::Unavailable);
  // The wave line of the same key was left without entries.
  const Condition wave = cond(
      R"({"lhs":{"column":"pb_wave","params":{"pb_length":5},"tf":1440},"op":"in","values":["wave_up"]})");
  EXPECT_EQ(evaluate_condition(wave, c, 0).verdict, Verdict::Unavailable);
}

// Preparing the series and judging the days are separate steps: the prepared table must be moved
// into the context, since evaluation only reads what is there.
TEST(DayQueryEvaluate, SeriesArePreparedForTheQuery) {
  std::vector<DayFeatureRow> rows;
  const std::vector<std::optional<double>> ranges = {100, 200, 300, 400};
  for (size_t i = 0; i < ranges.size(); ++i) {
    rows.push_back(row("2024-03-0" + std::to_string(i + 1)));
    rows.back().day_range = ranges[i];
  }
  const DayQuery q = query("[" +
                           group(1, {R"({"lhs":{"column":"avg_day_range","params":{"period":2}},)"
                                     R"("op":"gt","value":0})"}) +
                           "]");
  const std::vector<std::string> dates = {"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04"};
  const std::vector<std::optional<zu225_vavivavu::platform::civil_time::DateTime>> anchors(4);
  day_series::SeriesInputs inputs;
  inputs.dates = dates;
  inputs.anchors = anchors;
  auto table = prepare_series_for(q, nullptr, rows, inputs);
  ASSERT_TRUE(table.has_value()) << table.error();
  // The context takes its own copy, because rows is needed again for the expected averages and the
  // second preparation.
  DayEvalContext c = context_of(rows);
  c.series = std::move(*table);
  const std::vector<DayResult> days = evaluate(q, c);
  const day_series::Line expected = day_series::avg_range(rows, 2, day_series::RangeSession::Day);
  // These two checks make sure the loop below meets both a missing and a present average, so
  // neither of its branches goes untested.
  ASSERT_FALSE(expected[1].has_value());
  ASSERT_TRUE(expected[3].has_value());
  for (size_t d = 0; d < days.size(); ++d) {
    EXPECT_EQ(days[d].groups[0].conditions[0].raw, expected[d]) << d;
    EXPECT_EQ(days[d].verdict, expected[d] ? Verdict::Match : Verdict::Unavailable) << d;
    EXPECT_EQ(days[d], evaluate_one(q, c, d));
  }
  // A direct read of an indicator column goes to the same table and gives the same number.
  EXPECT_EQ(read_number(c, 3, q.groups[0].conditions[0].lhs), expected[3]);

  // The extra spec's series is prepared beside the query's.
  const ValueSpec extra{{"avg_day_range", 0, {{"period", 3}}, std::nullopt, std::nullopt},
                        std::nullopt,
                        std::nullopt};
  auto both = prepare_series_for(q, &extra, rows, inputs);
  ASSERT_TRUE(both.has_value());
  // Periods 2 and 3 are different parameter sets, so they take two entries and do not share one.
  EXPECT_EQ(both->series.size(), 2u);

  // A context without the series judges the condition unavailable.
  c.series = {};
  // Day 3 matched above with the table in place, so only the missing series changes its verdict.
  EXPECT_EQ(evaluate_one(q, c, 3).verdict, Verdict::Unavailable);
}

// The list has one entry per row, empty where the day is out of scope or the value cannot be
// formed.
TEST(DayQueryEvaluate, ValuesFollowScopeAndValueAt) {
  std::vector<DayFeatureRow> rows = {row("2024-01-04"), row("2024-01-05"), row("2024-01-09")};
  rows[0].day_range = 100;
  rows[0].avg_day_range20 = 50;
  rows[1].day_range = 200;
  rows[1].avg_day_range20 = 100;
  rows[2].day_range = 300;
  DayEvalContext c = context_of(rows);
  c.out_of_scope = {false, true};
  const ValueSpec spec{
      {"day_range", 0, {}, std::nullopt, std::nullopt}, std::nullopt, Unit::AvgRange};
  // 100 / 50 = 2.0; the second day is flagged out of scope. The third lies past the two flags and
  // so is in scope, but is empty for want of an average.
  EXPECT_EQ(values(spec, c), (std::vector<std::optional<double>>{2.0, std::nullopt, std::nullopt}));
  c.out_of_scope.clear();
  EXPECT_EQ(values(spec, c), (std::vector<std::optional<double>>{2.0, 2.0, std::nullopt}));
}

// Judging every day at once and judging one day read the same numbers.
TEST(DayQueryEvaluate, WholeRunAgreesWithSingleDays) {
  std::vector<DayFeatureRow> rows;
  for (int i = 0; i < 6; ++i) {
    DayFeatureRow r = row("2024-06-1" + std::to_string(i));
    // The gaps differ by row: day 2 lacks a range, day 3 an average, day 4 has a zero close, and
    // odd days have an uncertain night link. This gives the two ways of judging many chances to
    // disagree.
    if (i != 2) r.day_range = 100.0 * (i + 1);
    if (i != 3) r.avg_day_range20 = 150;
    r.prev_day_close = i == 4 ? 0.0 : 38000.0;
    r.night_close = 37900.0 + i;
    r.night_link_uncertain = i % 2 == 1;
    r.is_month_end = i == 5;
    r.weekday = i == 1 ? "Sat" : "Mon";  // a word outside the column's list
    r.sq_kind = i == 0 ? "" : "none";
    rows.push_back(r);
  }
  const DayQuery q =
      query("[" +
            group(2, {R"({"lhs":{"column":"day_range"},"unit":"avg_range","op":"gte","value":1})",
                      R"({"lhs":{"column":"day_range","lag":2},"rhs":{"column":"night_close"},)"
                      R"("unit":"pct","op":"lt","value":0})",
                      R"({"lhs":{"column":"night_close"},"op":"gt","value":37901})"}) +
            "," +
            group(1, {R"({"lhs":{"column":"weekday"},"op":"in","values":["Sat"]})",
                      R"({"lhs":{"column":"weekday","lag":1},"op":"not_in","values":["Mon"]})",
                      R"({"lhs":{"column":"sq_kind"},"op":"in","values":["none"],"not":true})",
                      R"({"lhs":{"column":"is_month_end","lag":1},"op":"is","value":false})"}) +
            "]");
  for (const bool flagged : {false, true}) {
    DayEvalContext c = context_of(rows);
    c.include_quality_flagged = flagged;
    // Five flags for six rows: day 4 is out of scope, and day 5 is in scope because it lies past
    // the list.
    c.out_of_scope = {false, false, false, false, true};
    const std::vector<DayResult> all = evaluate(q, c);
    ASSERT_EQ(all.size(), rows.size());
    for (size_t d = 0; d < rows.size(); ++d) {
      EXPECT_EQ(all[d], evaluate_one(q, c, d)) << d;
      // An out-of-scope day has no group results to index, and evaluate_condition would judge it
      // regardless of scope.
      if (!c.in_scope(d)) continue;
      for (size_t g = 0; g < q.groups.size(); ++g) {
        for (size_t i = 0; i < q.groups[g].conditions.size(); ++i) {
          EXPECT_EQ(all[d].groups[g].conditions[i],
                    evaluate_condition(q.groups[g].conditions[i], c, d))
              << d << " " << g << " " << i;
        }
      }
    }
    // Spot checks of what both agree on.
    EXPECT_EQ(all[1].groups[1].conditions[0].verdict, Verdict::Match);  // "Sat" read exactly
    EXPECT_EQ(all[2].groups[1].conditions[1].verdict, Verdict::Match);  // yesterday was "Sat"
    // An empty text is a word too, just not "none".
    EXPECT_EQ(all[0].groups[1].conditions[2].verdict, Verdict::Match);
    // Day 1 holds "none", so `in` matches and the negation turns it into a miss.
    EXPECT_EQ(all[1].groups[1].conditions[2].verdict, Verdict::Miss);
    EXPECT_EQ(all[3].groups[0].conditions[0].verdict, Verdict::Unavailable);  // no average
    // 37901 is not greater than 37901, so it misses once the flagged night session may be read.
    EXPECT_EQ(all[1].groups[0].conditions[2].verdict,
              flagged ? Verdict::Miss : Verdict::Unavailable);
    // The lag of 2 reads day 0's range of 100, while the night close is day 2's own, 37902.
    EXPECT_EQ(all[2].groups[0].conditions[1].raw, 100.0 - 37902.0);
    // Either way the second group decides: day 4 was no month end, which is the one match it
    // needs. Without the switch the first group has 1 match and 2 unavailable, and is itself
    // unavailable.
    EXPECT_EQ(all[5].verdict, Verdict::Match);
  }
}

// The result includes an unavailable condition whose numbers are absent from the text, so reading
// it back must restore them as empty for the two results to compare equal.
TEST(DayQueryEvaluate, ResultsReadBackFromTheirJson) {
  const DayQuery q = query("[" + group(2, {kRangeAvgGte, kNightCloseGt}) + "]");
  const DayResult day = evaluate_one(q, context_of({uncertain_day()}), 0);
  const auto back = json::from_text<DayResult>(text_of(day));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, day);
}

}  // namespace
