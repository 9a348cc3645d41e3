/*
 * Pins the JSON form of the trading rule types: entry rules, signal groups, indicator conditions,
 * exits, and stop-loss and profit-take rules. Most texts go through read_both, which reads them
 * straight from text and through a parsed value and demands the same result or the same error.
 * Accepted values are then written back, both in declared key order and through a generic value
 * with sorted keys, and refused texts are listed with their exact message and path. The tests thus
 * fix which keys may be absent, where null is allowed, and that objects and arrays are
 * interchangeable forms of a structure.
 */
#include "zu225_vavivavu/models/trading_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::trading_rules;

// Reads `text` with both readers (straight from text, and from the parsed
// value) and insists they agree; gives the text reader's result.
template <class T>
json::Expected<T> read_both(std::string_view text) {
  // The direct reader sees the raw text and so can notice things a parsed value has lost, such as
  // a repeated key. Texts of that kind must call json::from_text themselves instead of using this
  // helper.
  auto from_text = json::from_text<T>(text);
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (parsed.has_value()) {
    auto from_value = json::from_value<T>(*parsed);
    // The readers must agree on success before their contents can be compared. A disagreement
    // fails here, and neither branch below runs.
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text.has_value() && from_value.has_value()) {
      EXPECT_TRUE(*from_text == *from_value) << text;
    } else if (!from_text.has_value() && !from_value.has_value()) {
      // Message and path are compared one by one, without the position, which a value that is
      // already parsed cannot be expected to know.
      EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
      EXPECT_EQ(from_text.error().path, from_value.error().path) << text;
    }
  }
  return from_text;
}

// For texts that must be accepted. A refusal is recorded as a failure, but the test goes on with a
// default T, so T has to be default-constructible.
template <class T>
T read_ok(std::string_view text) {
  auto r = read_both<T>(text);
  // The conditional keeps error() from being called on a successful result, because the streamed
  // arguments are written for the success case too.
  EXPECT_TRUE(r.has_value()) << text << ": " << (r.has_value() ? "" : r.error().text());
  return r.has_value() ? *r : T{};
}

// Text made from the generic value lists members alphabetically.
template <class T>
std::string value_text(const T& v) {
  return json::to_text(json::to_value(v));
}

// One refused text with its expected error. An empty path means the outermost value; a missing key
// is reported at the object that lacks it, not under the key's own name. In a path, ? stands for
// an outermost array, so "?[6]" is its seventh element.
struct Refusal {
  const char* text;
  const char* message;  // without position
  const char* path;
};

// Runs each text through both readers. It must return void because ASSERT_FALSE returns from the
// enclosing function, so the first text that is wrongly accepted also ends the rest of that list.
template <class T>
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    auto r = read_both<T>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Entry rule and signal groups

TEST(EntryConfig, ReadsWithoutTimeFilterAndWritesEveryKey) {
  // A key that no field claims is skipped along with its nested value, so requests carrying extra
  // keys still read.
  auto e = read_ok<EntryConfig>(R"({"signal_group":"B","method":3,"colour":[1,{"x":null}]})");
  EXPECT_EQ(e.signal_group, "B");
  EXPECT_EQ(e.method, 3);
  EXPECT_FALSE(e.time_filter.has_value());
  // Writing the structure directly keeps the declared key order and writes an absent filter as
  // null. Through a generic value the same keys come out sorted.
  EXPECT_EQ(json::to_text(e), R"({"signal_group":"B","method":3,"time_filter":null})");
  EXPECT_EQ(value_text(e), R"({"method":3,"signal_group":"B","time_filter":null})");

  EXPECT_EQ(json::to_text(EntryConfig{}), R"({"signal_group":"A","method":1,"time_filter":null})");
  // In array form the elements follow the declared field order, and a trailing optional one may be
  // left out: two elements are enough here, and they equal the defaults.
  EXPECT_TRUE(read_ok<EntryConfig>(R"(["A",1])") == EntryConfig{});
  EXPECT_TRUE(read_ok<EntryConfig>(R"({"signal_group":"A","method":1,"time_filter":null})") ==
              EntryConfig{});
}

TEST(EntryConfig, TimeFilterKeepsRangesAsGiven) {
  // Reading checks the shape only. An end before its start, a start of "x" and an empty end are
  // all kept as given, so code that uses the ranges has to cope with them. 255 is the largest
  // method that fits.
  auto e = read_ok<EntryConfig>(
      R"({"signal_group":"A","method":255,"time_filter":{"ranges":[{"start":"10:00","end":"09:00"},)"
      R"(["x",""]]}})");
  // ASSERT rather than EXPECT, since the checks that follow dereference the filter and index into
  // its ranges.
  ASSERT_TRUE(e.time_filter.has_value());
  ASSERT_EQ(e.time_filter->ranges.size(), 2u);
  EXPECT_EQ(e.time_filter->ranges[0].start, "10:00");
  EXPECT_EQ(e.time_filter->ranges[0].end, "09:00");
  EXPECT_EQ(e.time_filter->ranges[1].start, "x");
  EXPECT_EQ(
      json::to_text(e),
      R"({"signal_group":"A","method":255,"time_filter":{"ranges":[{"start":"10:00","end":"09:00"},)"
      R"({"start":"x","end":""}]}})");
  EXPECT_EQ(value_text(*e.time_filter),
            R"({"ranges":[{"end":"09:00","start":"10:00"},{"end":"","start":"x"}]})");

  // A filter with no ranges is present but empty, and must stay distinguishable from an absent
  // filter.
  auto empty =
      read_ok<EntryConfig>(R"({"signal_group":"A","method":1,"time_filter":{"ranges":[]}})");
  ASSERT_TRUE(empty.time_filter.has_value());
  EXPECT_TRUE(empty.time_filter->ranges.empty());
}

TEST(EntryConfig, Refusals) {
  // Missing keys are reported in declared order, so an empty object names signal_group first. A
  // whole number out of range is an invalid value, while anything with a fraction or exponent is
  // an invalid type, so 1e0 is refused although it equals 1. The length message names all 3
  // elements even though 2 suffice.
  expect_refusals<EntryConfig>({
      {R"({"signal_group":"A"})", "missing field `method`", ""},
      {R"({"method":1})", "missing field `signal_group`", ""},
      {R"({})", "missing field `signal_group`", ""},
      {R"({"signal_group":"A","method":256})", "invalid value: integer `256`, expected u8",
       "method"},
      {R"({"signal_group":"A","method":-1})", "invalid value: integer `-1`, expected u8", "method"},
      {R"({"signal_group":"A","method":1.5})", "invalid type: floating point `1.5`, expected u8",
       "method"},
      {R"({"signal_group":"A","method":1e0})", "invalid type: floating point `1.0`, expected u8",
       "method"},
      {R"({"signal_group":"A","method":"1"})", "invalid type: string \"1\", expected u8", "method"},
      {R"({"signal_group":"A","method":null})", "invalid type: null, expected u8", "method"},
      {R"({"signal_group":null,"method":1})", "invalid type: null, expected a string",
       "signal_group"},
      {R"({"signal_group":"A","method":1,"time_filter":{}})", "missing field `ranges`",
       "time_filter"},
      {R"({"signal_group":"A","method":1,"time_filter":"09:00"})",
       "invalid type: string \"09:00\", expected struct TimeFilter", "time_filter"},
      {R"({"signal_group":"A","method":1,"time_filter":{"ranges":[{"from":"09:00","to":"10:00"}]}})",
       "missing field `start`", "time_filter.ranges[0]"},
      {R"({"signal_group":"A","method":1,"time_filter":{"ranges":[{"start":"09:00"}]}})",
       "missing field `end`", "time_filter.ranges[0]"},
      {R"(["A"])", "invalid length 1, expected struct EntryConfig with 3 elements", ""},
      {R"([])", "invalid length 0, expected struct EntryConfig with 3 elements", ""},
      {R"(["A",1,null,null])", "invalid length 4, expected struct EntryConfig with 3 elements", ""},
      {R"("A")", "invalid type: string \"A\", expected struct EntryConfig", ""},
  });
  // The only field of this structure is required, so an empty array is too short. A null list is
  // refused as well; an empty list is the way to say there are no ranges.
  expect_refusals<TimeFilter>({
      {R"([])", "invalid length 0, expected struct TimeFilter with 1 element", ""},
      {R"([[],[]])", "invalid length 2, expected struct TimeFilter with 1 element", ""},
      {R"({"ranges":null})", "invalid type: null, expected a sequence", "ranges"},
  });
  expect_refusals<TimeRange>({
      {R"(["09:00"])", "invalid length 1, expected struct TimeRange with 2 elements", ""},
      {R"({"start":"09:00","end":null})", "invalid type: null, expected a string", "end"},
      {R"(5)", "invalid type: integer `5`, expected struct TimeRange", ""},
  });
  // A key given twice can only be seen in the text.
  auto dup = json::from_text<EntryConfig>(R"({"signal_group":"A","method":1,"method":2})");
  // A repeated key of a structure is an error, not a matter of the later one winning. Group maps,
  // tested further down, behave the other way.
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `method`");
}

TEST(SignalGroupDef, DefaultsAndLogic) {
  // Only the conditions are required. An absent name stays empty and an absent logic becomes AND,
  // and both are written out explicitly afterwards.
  auto g = read_ok<SignalGroupDef>(R"({"conditions":[]})");
  EXPECT_FALSE(g.name.has_value());
  EXPECT_TRUE(g.conditions.empty());
  EXPECT_EQ(g.logic, GroupLogic::And);
  EXPECT_EQ(json::to_text(g), R"({"name":null,"conditions":[],"logic":"AND"})");
  EXPECT_EQ(value_text(g), R"({"conditions":[],"logic":"AND","name":null})");

  EXPECT_EQ(read_ok<SignalGroupDef>(R"({"conditions":[],"logic":"AND","name":"買い"})").name,
            "買い");
  // A variant without contents can be given as plain text or as an object with the variant as its
  // single key and null as its value.
  EXPECT_EQ(read_ok<SignalGroupDef>(R"({"conditions":[],"logic":{"AND":null}})").logic,
            GroupLogic::And);
  // Array forms nest: the group, its condition list and the condition itself are all arrays here,
  // with the logic left out at the end.
  auto arr = read_ok<SignalGroupDef>(R"([null,[["rsi",{"period1":14},"above",70]]])");
  ASSERT_EQ(arr.conditions.size(), 1u);
  EXPECT_EQ(arr.conditions[0].threshold, 70.0);
  // The threshold is a floating-point field, so 70 is written back as 70.0. The parameters are
  // held as generic JSON, so their 14 stays a whole number.
  EXPECT_EQ(json::to_text(arr),
            R"({"name":null,"conditions":[{"indicator":"rsi","params":{"period1":14},)"
            R"("condition":"above","threshold":70.0}],"logic":"AND"})");

  // The variant name is case-sensitive in both the text and the object form, and AND is the only
  // one there is. The name may be null or absent, but the conditions may not.
  expect_refusals<SignalGroupDef>({
      {R"({"conditions":[],"logic":"and"})", "unknown variant `and`, expected `AND`", "logic"},
      {R"({"conditions":[],"logic":"OR"})", "unknown variant `OR`, expected `AND`", "logic"},
      {R"({"conditions":[],"logic":{"and":null}})", "unknown variant `and`, expected `AND`",
       "logic"},
      {R"({"name":"x"})", "missing field `conditions`", ""},
      {R"({"conditions":null})", "invalid type: null, expected a sequence", "conditions"},
      {R"([])", "invalid length 0, expected struct SignalGroupDef with 3 elements", ""},
      {R"([null])", "invalid length 1, expected struct SignalGroupDef with 3 elements", ""},
      {R"([null,[],"AND",1])", "invalid length 4, expected struct SignalGroupDef with 3 elements",
       ""},
  });
  // Neither a text nor an object: the enumeration reader cannot start.
  auto null_logic = json::from_text<SignalGroupDef>(R"({"conditions":[],"logic":null})");
  // This goes through the text reader alone, and only the path is pinned, not the message.
  ASSERT_FALSE(null_logic.has_value());
  EXPECT_EQ(null_logic.error().path, "logic");
}

TEST(SignalConditionDef, ParamsAreHeldAsGiven) {
  auto c = read_ok<SignalConditionDef>(R"({"indicator":"rsi","params":null,"condition":"above"})");
  // The params key must be present, but its value may be any JSON, including null. Leaving the key
  // out is an error, as the refusals below show.
  EXPECT_TRUE(c.params.is_null());
  EXPECT_FALSE(c.threshold.has_value());
  EXPECT_EQ(json::to_text(c),
            R"({"indicator":"rsi","params":null,"condition":"above","threshold":null})");
  auto a = read_ok<SignalConditionDef>(R"(["sma",[1,-2,3.0],"cross_up"])");
  // Elements keep their order and their number kind: 1 and -2 stay whole and 3.0 keeps its
  // fraction.
  EXPECT_EQ(json::to_text(a.params), "[1,-2,3.0]");
  EXPECT_EQ(value_text(a),
            R"({"condition":"cross_up","indicator":"sma","params":[1,-2,3.0],"threshold":null})");

  // The threshold is optional, so 3 or 4 elements are accepted; 2 and 5 are refused, and both
  // messages name 4. Text is not converted to a number, even when it looks like one.
  expect_refusals<SignalConditionDef>({
      {R"({"indicator":"rsi","condition":"above"})", "missing field `params`", ""},
      {R"({"indicator":"rsi","params":{},"condition":"above","threshold":"70"})",
       "invalid type: string \"70\", expected f64", "threshold"},
      {R"(["sma",{}])", "invalid length 2, expected struct SignalConditionDef with 4 elements", ""},
      {R"(["sma",{},"x",1,2])",
       "invalid length 5, expected struct SignalConditionDef with 4 elements", ""},
  });
}

TEST(SignalGroupMap, MembersAreGroupKeys) {
  using Map = std::map<std::string, SignalGroupDef>;
  // The keys are free group names, not fixed fields, and std::map keeps them sorted whatever their
  // order in the text.
  auto m = read_ok<Map>(R"({"B":{"conditions":[]},"A":{"name":"a","conditions":[]}})");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("A").name, "a");
  EXPECT_FALSE(m.at("B").name.has_value());
  EXPECT_TRUE(read_ok<Map>("{}").empty());
  // For a map the later of two equal keys replaces the earlier one, whereas a repeated field of a
  // structure is refused. Only the text reader is used, because the repetition is not visible in a
  // parsed value.
  auto later = json::from_text<Map>(
      R"({"A":{"name":"first","conditions":[]},"A":{"name":"second","conditions":[]}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->at("A").name, "second");
  auto bad = read_both<Map>(R"({"A":{"conditions":[]},"B":{"conditions":[],"logic":"or"}})");
  ASSERT_FALSE(bad.has_value());
  // The group's key forms the first part of the path, so an error can be traced to the group that
  // caused it.
  EXPECT_EQ(bad.error().path, "B.logic");
}

// ---------------------------------------------------------------------------
// Indicator conditions and the indicator filter

TEST(IndicatorCondition, WritesEveryKeyInOrderWithSortedParams) {
  // The minimal object form: three required keys plus one level. It also gives the parameters in
  // reverse order, to show that they are written sorted.
  auto c = read_ok<IndicatorCondition>(
      R"({"indicator":"rsi","params":{"period2":5,"period1":14},"condition":"above","threshold":70})");
  EXPECT_EQ(c.indicator, "rsi");
  EXPECT_EQ(c.condition, "above");
  EXPECT_EQ(c.threshold, 70.0);
  // Absent optional keys stay empty, while direction_aware is a plain flag that falls back to
  // false. All of them are still written out, the former as null.
  EXPECT_FALSE(c.threshold2 || c.sell_condition || c.cross_lookback || c.timeframe ||
               c.cross_from || c.cross_within);
  EXPECT_FALSE(c.direction_aware);
  EXPECT_EQ(json::to_text(c),
            R"({"indicator":"rsi","params":{"period1":14,"period2":5},"condition":"above",)"
            R"("threshold":70.0,"threshold2":null,"sell_condition":null,"direction_aware":false,)"
            R"("cross_lookback":null,"timeframe":null,"cross_from":null,"cross_within":null})");
  EXPECT_EQ(value_text(c),
            R"({"condition":"above","cross_from":null,"cross_lookback":null,"cross_within":null,)"
            R"("direction_aware":false,"indicator":"rsi","params":{"period1":14,"period2":5},)"
            R"("sell_condition":null,"threshold":70.0,"threshold2":null,"timeframe":null})");

  // Equal values give equal text whatever the member order of the parameters.
  auto same = read_ok<IndicatorCondition>(
      R"({"threshold":70,"condition":"above","params":{"period1":14,"period2":5},"indicator":"rsi"})");
  EXPECT_EQ(json::to_text(same), json::to_text(c));
}

TEST(IndicatorCondition, EveryKeyReadsInBothForms) {
  // Uses each key, with limits where they matter: cross_lookback holds the largest 64-bit and
  // timeframe the largest 32-bit unsigned value. The parameters mix whole, fractional and negative
  // numbers.
  const char* object =
      R"({"indicator":"ir","params":{"price_source":"low","period1":14.0,"period2":-3,"period":14},)"
      R"("condition":"cross_up","threshold":-1.5,"threshold2":30,"sell_condition":"below",)"
      R"("direction_aware":true,"cross_lookback":18446744073709551615,"timeframe":4294967295,)"
      R"("cross_from":0,"cross_within":7})";
  auto c = read_ok<IndicatorCondition>(object);
  EXPECT_EQ(c.threshold, -1.5);
  EXPECT_EQ(c.threshold2, 30.0);
  EXPECT_EQ(c.sell_condition, "below");
  EXPECT_TRUE(c.direction_aware);
  // The value must come through exactly. Passing it through a double would round it, as a double
  // cannot hold all 64 bits.
  EXPECT_EQ(c.cross_lookback, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.timeframe, 4294967295u);
  // Zero is a value that was given, so the optional is set. Testing the number instead of the
  // optional would confuse it with an absent key.
  EXPECT_EQ(c.cross_from, 0u);
  EXPECT_EQ(c.cross_within, 7u);
  // The parameter value keeps 14, 14.0 and -3 apart.
  EXPECT_NE(c.params.find("period"), nullptr);
  // Each accessor gives a null pointer if the number is held in another form. 14 is found as
  // unsigned, 14.0 only as a float and -3 as a negative integer, which lookback sizing relies on
  // to tell 14 from 14.0.
  EXPECT_NE(c.params.find("period")->as_u64(), nullptr);
  EXPECT_EQ(c.params.find("period1")->as_u64(), nullptr);
  EXPECT_NE(c.params.find("period1")->as_float(), nullptr);
  EXPECT_NE(c.params.find("period2")->as_negative_i64(), nullptr);
  const std::string written = json::to_text(c);
  EXPECT_EQ(
      written,
      R"({"indicator":"ir","params":{"period":14,"period1":14.0,"period2":-3,"price_source":"low"},)"
      R"("condition":"cross_up","threshold":-1.5,"threshold2":30.0,"sell_condition":"below",)"
      R"("direction_aware":true,"cross_lookback":18446744073709551615,"timeframe":4294967295,)"
      R"("cross_from":0,"cross_within":7})");
  // Written text must read back to an equal value, from the declared order as well as from the
  // sorted one.
  EXPECT_TRUE(read_ok<IndicatorCondition>(written) == c);
  EXPECT_TRUE(read_ok<IndicatorCondition>(value_text(c)) == c);

  // The same values as the object above, given by position. Moving a field in the declared order
  // would break this form while the object form went on working.
  auto arr = read_ok<IndicatorCondition>(
      R"(["ir",{"price_source":"low","period1":14.0,"period2":-3,"period":14},"cross_up",-1.5,30,)"
      R"("below",true,18446744073709551615,4294967295,0,7])");
  EXPECT_TRUE(arr == c);

  // Three elements are the least an array may have. The eight after them are optional or have a
  // default.
  auto shortest = read_ok<IndicatorCondition>(R"(["sma",{},"cross_up"])");
  EXPECT_EQ(shortest.indicator, "sma");
  EXPECT_TRUE(shortest.params.is_object());
  EXPECT_FALSE(shortest.threshold.has_value());
  EXPECT_FALSE(shortest.direction_aware);
  // Reaching a later field means filling the ones before it. Null does for the optional levels,
  // but the flag in seventh place needs a real false.
  auto middle = read_ok<IndicatorCondition>(R"(["sma",null,"above",null,null,null,false,3])");
  EXPECT_TRUE(middle.params.is_null());
  EXPECT_EQ(middle.cross_lookback, 3u);
  EXPECT_FALSE(middle.timeframe.has_value());

  auto null_params =
      read_ok<IndicatorCondition>(R"({"indicator":"rsi","params":null,"condition":"above"})");
  EXPECT_TRUE(null_params.params.is_null());
  EXPECT_EQ(
      json::to_text(null_params),
      R"({"indicator":"rsi","params":null,"condition":"above","threshold":null,"threshold2":null,)"
      R"("sell_condition":null,"direction_aware":false,"cross_lookback":null,"timeframe":null,)"
      R"("cross_from":null,"cross_within":null})");
}

TEST(IndicatorCondition, Refusals) {
  // Optional fields accept null, but direction_aware does not: it has a default for absence only,
  // so null and 1 are both refused. The unsigned fields refuse negative, fractional and too large
  // numbers, and 2.0 counts as fractional. Too short an array fails on its length, while a bad
  // element is reported by its index.
  expect_refusals<IndicatorCondition>({
      {R"({"indicator":"rsi","condition":"above","threshold":70})", "missing field `params`", ""},
      {R"({"params":{},"condition":"above"})", "missing field `indicator`", ""},
      {R"({"indicator":null,"params":{},"condition":"above"})",
       "invalid type: null, expected a string", "indicator"},
      {R"({"indicator":"rsi","params":{},"condition":null})",
       "invalid type: null, expected a string", "condition"},
      {R"({"indicator":"rsi","params":{},"condition":"above","direction_aware":null})",
       "invalid type: null, expected a boolean", "direction_aware"},
      {R"({"indicator":"rsi","params":{},"condition":"above","direction_aware":1})",
       "invalid type: integer `1`, expected a boolean", "direction_aware"},
      {R"({"indicator":"rsi","params":{},"condition":"above","timeframe":-5})",
       "invalid value: integer `-5`, expected u32", "timeframe"},
      {R"({"indicator":"rsi","params":{},"condition":"above","timeframe":5.5})",
       "invalid type: floating point `5.5`, expected u32", "timeframe"},
      {R"({"indicator":"rsi","params":{},"condition":"above","timeframe":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "timeframe"},
      {R"({"indicator":"rsi","params":{},"condition":"above","timeframe":"5"})",
       "invalid type: string \"5\", expected u32", "timeframe"},
      {R"({"indicator":"rsi","params":{},"condition":"above","cross_lookback":-1})",
       "invalid value: integer `-1`, expected u64", "cross_lookback"},
      {R"({"indicator":"rsi","params":{},"condition":"above","cross_from":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "cross_from"},
      {R"({"indicator":"rsi","params":{},"condition":"above","cross_within":2.0})",
       "invalid type: floating point `2.0`, expected u32", "cross_within"},
      {R"({"indicator":"rsi","params":{},"condition":"above","threshold2":true})",
       "invalid type: boolean `true`, expected f64", "threshold2"},
      {R"({"indicator":"rsi","params":{},"condition":"above","sell_condition":1})",
       "invalid type: integer `1`, expected a string", "sell_condition"},
      {R"(["sma",{}])", "invalid length 2, expected struct IndicatorCondition with 11 elements",
       ""},
      {R"([])", "invalid length 0, expected struct IndicatorCondition with 11 elements", ""},
      {R"(["sma",{},"above",null,null,null,false,null,null,null,null,null])",
       "invalid length 12, expected struct IndicatorCondition with 11 elements", ""},
      {R"(["sma",{},"above",null,null,null,null])", "invalid type: null, expected a boolean",
       "?[6]"},
      {R"(true)", "invalid type: boolean `true`, expected struct IndicatorCondition", ""},
  });
}

TEST(IndicatorCondition, NonFiniteLevelIsWrittenAsNull) {
  IndicatorCondition c;
  c.indicator = "rsi";
  c.condition = "above";
  c.threshold = std::numeric_limits<double>::infinity();
  c.threshold2 = std::nan("");
  // JSON has no form for infinity or NaN, so both are written as null. As the levels are optional,
  // reading that text back gives absent levels instead of an error.
  const std::string text = json::to_text(c);
  EXPECT_NE(text.find(R"("threshold":null,"threshold2":null)"), std::string::npos) << text;
}

TEST(IndicatorFilterDef, LogicIsFreeText) {
  auto f = read_ok<IndicatorFilterDef>(R"({"conditions":[]})");
  EXPECT_TRUE(f.conditions.empty());
  // Here the logic is a plain string that defaults to lower-case "and". It is neither checked nor
  // brought to one case, so "OR" and "or" stay different values, unlike the fixed AND of a signal
  // group.
  EXPECT_EQ(f.logic, "and");
  EXPECT_EQ(json::to_text(f), R"({"conditions":[],"logic":"and"})");
  EXPECT_EQ(read_ok<IndicatorFilterDef>(R"({"conditions":[],"logic":"OR"})").logic, "OR");
  EXPECT_EQ(read_ok<IndicatorFilterDef>(R"([[],"or"])").logic, "or");
  EXPECT_EQ(read_ok<IndicatorFilterDef>(R"([[]])").logic, "and");

  // One list may mix conditions in array form and in object form.
  auto two = read_ok<IndicatorFilterDef>(
      R"({"logic":"or","conditions":[["sma",{"period1":5},"above"],)"
      R"({"indicator":"rsi","params":{},"condition":"below_value","threshold":30,"timeframe":60}]})");
  ASSERT_EQ(two.conditions.size(), 2u);
  EXPECT_EQ(two.conditions[0].indicator, "sma");
  EXPECT_EQ(two.conditions[1].timeframe, 60u);
  EXPECT_TRUE(read_ok<IndicatorFilterDef>(json::to_text(two)) == two);
  EXPECT_TRUE(read_ok<IndicatorFilterDef>(value_text(two)) == two);
  // A copy is deep.
  IndicatorFilterDef copy = two;
  // Changes the parameters inside the copy from 5 to 9. If the two shared their JSON value, the
  // original would print 9 below.
  copy.conditions[0].params.as_object()->insert_or_assign("period1", json::Value(9));
  EXPECT_EQ(json::to_text(two.conditions[0].params), R"({"period1":5})");

  // Absence gives the default logic, but null does not. The last case shows that the path counts
  // list elements from zero and goes on into the element's key.
  expect_refusals<IndicatorFilterDef>({
      {R"({"logic":"and"})", "missing field `conditions`", ""},
      {R"({"conditions":[],"logic":null})", "invalid type: null, expected a string", "logic"},
      {R"([])", "invalid length 0, expected struct IndicatorFilterDef with 2 elements", ""},
      {R"([[],"and",1])", "invalid length 3, expected struct IndicatorFilterDef with 2 elements",
       ""},
      {R"({"conditions":[["sma",{},"above"],{"indicator":"sma","params":{},"condition":"above",)"
       R"("timeframe":5.5}]})",
       "invalid type: floating point `5.5`, expected u32", "conditions[1].timeframe"},
  });
}

// ---------------------------------------------------------------------------
// Time, signal and reversal exits

TEST(ExitConfig, EmptyFormsHaveNoExits) {
  // An empty object, an empty array, null members and a full array of nulls all mean the same: no
  // exit is configured.
  for (const char* text :
       {"{}", "[]", R"({"time_expire":null,"doten":null})", "[null,null,null,null]"}) {
    auto e = read_ok<ExitConfig>(text);
    EXPECT_TRUE(e == ExitConfig{}) << text;
  }
  EXPECT_EQ(json::to_text(ExitConfig{}),
            R"({"time_expire":null,"time_of_day":null,"reverse_signal":null,"doten":null})");
  EXPECT_EQ(value_text(ExitConfig{}),
            R"({"doten":null,"reverse_signal":null,"time_expire":null,"time_of_day":null})");

  auto tod = read_ok<ExitConfig>(R"({"time_of_day":{"time":"14:55"}})");
  ASSERT_TRUE(tod.time_of_day.has_value());
  // Setting one exit leaves the other three null, and the time is written back as the text it was
  // given.
  EXPECT_EQ(
      json::to_text(tod),
      R"({"time_expire":null,"time_of_day":{"time":"14:55"},"reverse_signal":null,"doten":null})");
}

TEST(ExitConfig, EveryExitReadsInBothForms) {
  // The exits come in an order different from the declared one and in mixed forms. The fill method
  // of a timed exit is free text, so even a phrase no fill rule would know is kept.
  auto e = read_ok<ExitConfig>(
      R"({"doten":{"signal_groups":["B"]},"reverse_signal":{"signal_groups":[]},)"
      R"("time_expire":{"bars":10,"fill_method":"何でも"},"time_of_day":["15:10"]})");
  ASSERT_TRUE(e.time_expire && e.time_of_day && e.reverse_signal && e.doten);
  EXPECT_EQ(e.time_expire->bars, 10u);
  EXPECT_EQ(e.time_expire->fill_method, "何でも");
  // An exit whose group list is empty is still configured, which the ASSERT above has already
  // shown. It is not the same as a null exit.
  EXPECT_TRUE(e.reverse_signal->signal_groups.empty());
  EXPECT_EQ(json::to_text(e),
            R"({"time_expire":{"bars":10,"fill_method":"何でも"},"time_of_day":{"time":"15:10"},)"
            R"("reverse_signal":{"signal_groups":[]},"doten":{"signal_groups":["B"]}})");
  // Brackets matter here: [[]] is the reverse exit as a one-element array whose element is the
  // empty group list, whereas [] in its place would be refused for its length.
  EXPECT_TRUE(read_ok<ExitConfig>(R"([[10,"何でも"],["15:10"],[[]],[["B"]]])") == e);
  EXPECT_TRUE(read_ok<ExitConfig>(value_text(e)) == e);

  auto te = read_ok<TimeExpireExit>(R"([18446744073709551615,"bar_close"])");
  EXPECT_EQ(te.bars, std::numeric_limits<uint64_t>::max());
  // Zero bars and an empty fill method pass the reader; no lower bound is applied at this level.
  EXPECT_EQ(read_ok<TimeExpireExit>(R"({"bars":0,"fill_method":""})").bars, 0u);

  ReverseSignalExit reverse{{"A", "B"}};
  DotenExit doten{{"A", "B"}};
  // Both types are written identically, with no tag. Only the key in the exit configuration tells
  // one from the other, so swapping the keys swaps the meaning.
  EXPECT_EQ(json::to_text(reverse), json::to_text(doten));
  EXPECT_EQ(json::to_text(doten), R"({"signal_groups":["A","B"]})");
}

TEST(ExitConfig, Refusals) {
  // An exit may be null, but the fields inside it may not: once given, it must be complete. Paths
  // lead down to the faulty part, as in doten.signal_groups[1] for the second group. The
  // structures inside need their full length in array form, even though the outer array may be cut
  // short.
  expect_refusals<ExitConfig>({
      {R"({"time_expire":{"bars":10}})", "missing field `fill_method`", "time_expire"},
      {R"({"time_expire":{"bars":-1,"fill_method":"x"}})",
       "invalid value: integer `-1`, expected u64", "time_expire.bars"},
      {R"({"time_expire":{"bars":2.5,"fill_method":"x"}})",
       "invalid type: floating point `2.5`, expected u64", "time_expire.bars"},
      {R"({"time_expire":{"bars":null,"fill_method":"x"}})", "invalid type: null, expected u64",
       "time_expire.bars"},
      {R"({"time_expire":{"bars":1,"fill_method":null}})", "invalid type: null, expected a string",
       "time_expire.fill_method"},
      {R"({"time_expire":5})", "invalid type: integer `5`, expected struct TimeExpireExit",
       "time_expire"},
      {R"({"time_of_day":{"time":null}})", "invalid type: null, expected a string",
       "time_of_day.time"},
      {R"({"time_of_day":{}})", "missing field `time`", "time_of_day"},
      {R"({"doten":{"signal_groups":["A",1]}})", "invalid type: integer `1`, expected a string",
       "doten.signal_groups[1]"},
      {R"({"reverse_signal":{"signal_groups":null}})", "invalid type: null, expected a sequence",
       "reverse_signal.signal_groups"},
      {R"({"reverse_signal":"A"})", "invalid type: string \"A\", expected struct ReverseSignalExit",
       "reverse_signal"},
      {R"({"doten":1})", "invalid type: integer `1`, expected struct DotenExit", "doten"},
      {R"([null,null,null,null,null])",
       "invalid length 5, expected struct ExitConfig with 4 elements", ""},
      {R"(1)", "invalid type: integer `1`, expected struct ExitConfig", ""},
      {R"({"time_expire":[10]})",
       "invalid length 1, expected struct TimeExpireExit with 2 elements", "time_expire"},
      {R"({"time_of_day":[]})", "invalid length 0, expected struct TimeOfDayExit with 1 element",
       "time_of_day"},
      {R"({"reverse_signal":[]})",
       "invalid length 0, expected struct ReverseSignalExit with 1 element", "reverse_signal"},
      {R"({"doten":[]})", "invalid length 0, expected struct DotenExit with 1 element", "doten"},
      {R"({"doten":[[],[]]})", "invalid length 2, expected struct DotenExit with 1 element",
       "doten"},
  });
  EXPECT_FALSE(read_ok<ExitConfig>(R"({"time_of_day":null})").time_of_day.has_value());
}

// ---------------------------------------------------------------------------
// Stop-loss and profit-take rules

TEST(StopLossCondition, FixedReadsFromEveryForm) {
  // The tag may stand before or after the value, an unknown key such as unit is skipped, and 30
  // and 30.0 read alike. In array form the tag has to be the first element.
  for (const char* text : {R"({"type":"fixed","value":30})", R"({"value":30,"type":"fixed"})",
                           R"({"unit":"yen","value":30.0,"type":"fixed"})", R"(["fixed",30])"}) {
    auto c = read_ok<StopLossCondition>(text);
    ASSERT_TRUE(std::holds_alternative<StopLossCondition::Fixed>(c)) << text;
    EXPECT_EQ(std::get<StopLossCondition::Fixed>(c).value, 30.0) << text;
    // Whatever form was read, writing gives one text: tag first, value as a float, unknown key
    // gone.
    EXPECT_EQ(json::to_text(c), R"({"type":"fixed","value":30.0})") << text;
  }
}

TEST(StopLossCondition, VariantsWriteTagFirst) {
  StopLossConfig config;
  // The conditions keep this order through writing and reading, and lists in a different order are
  // different texts.
  config.conditions = {StopLossCondition::AfterBars{3, 20}, StopLossCondition::SignalBar{1.5},
                       StopLossCondition::Fixed{0.25}};
  EXPECT_EQ(json::to_text(config),
            R"({"timing":"intrabar","fill_method":"intrabar","conditions":[)"
            R"({"type":"after_bars","bars":3,"value":20.0},)"
            R"({"type":"signal_bar","mintick_multiplier":1.5},{"type":"fixed","value":0.25}]})");
  // Sorting puts bars ahead of type, so the tag is no longer first. The reader has to find it
  // anywhere in the object for the round trip below to work.
  EXPECT_EQ(value_text(config),
            R"({"conditions":[{"bars":3,"type":"after_bars","value":20.0},)"
            R"({"mintick_multiplier":1.5,"type":"signal_bar"},{"type":"fixed","value":0.25}],)"
            R"("fill_method":"intrabar","timing":"intrabar"})");
  EXPECT_TRUE(read_ok<StopLossConfig>(json::to_text(config)) == config);
  EXPECT_TRUE(read_ok<StopLossConfig>(value_text(config)) == config);
  // In array form the fields after the tag follow their declared order: 3 is the bar count of
  // after_bars and 20 its value.
  EXPECT_TRUE(
      read_ok<StopLossConfig>(
          R"(["intrabar","intrabar",[["after_bars",3,20],["signal_bar",1.5],["fixed",0.25]]])") ==
      config);
  EXPECT_EQ(std::get<StopLossCondition::AfterBars>(
                read_ok<StopLossCondition>(R"({"type":"after_bars","bars":0,"value":1})"))
                .bars,
            0u);
}

TEST(StopLossCondition, Refusals) {
  // Array lengths in these messages leave out the tag, so ["fixed"] has length 0 and
  // ["fixed",30,40] length 2. Indexes in the path do count it, which is why the -1 in
  // ["after_bars",-1,1] sits at ?[1]. A tag with an unknown name is reported at the condition
  // itself, a tag of the wrong type at the tag. The trailing kinds belong to profit taking and are
  // unknown here.
  expect_refusals<StopLossCondition>({
      {R"(["fixed"])",
       "invalid length 0, expected struct variant StopLossCondition::Fixed with 1 element", ""},
      {R"(["fixed",30,40])",
       "invalid length 2, expected struct variant StopLossCondition::Fixed with 1 element", ""},
      {R"(["after_bars",3])",
       "invalid length 1, expected struct variant StopLossCondition::AfterBars with 2 elements",
       ""},
      {R"(["signal_bar"])",
       "invalid length 0, expected struct variant StopLossCondition::SignalBar with 1 element", ""},
      {R"([])", "missing field `type`", ""},
      {R"({"value":30})", "missing field `type`", ""},
      {R"([30,"fixed"])", "invalid type: integer `30`, expected variant identifier", "?[0]"},
      {R"({"type":"fixed"})", "missing field `value`", ""},
      {R"({"type":"fixed","value":"30"})", "invalid type: string \"30\", expected f64", "value"},
      {R"({"type":"fixed","value":null})", "invalid type: null, expected f64", "value"},
      {R"({"type":"after_bars","bars":3})", "missing field `value`", ""},
      {R"({"type":"after_bars"})", "missing field `bars`", ""},
      {R"({"type":"after_bars","bars":-1,"value":1})", "invalid value: integer `-1`, expected u64",
       "bars"},
      {R"({"type":"after_bars","bars":2.5,"value":1})",
       "invalid type: floating point `2.5`, expected u64", "bars"},
      {R"({"type":"after_bars","bars":null,"value":1})", "invalid type: null, expected u64",
       "bars"},
      {R"(["after_bars",-1,1])", "invalid value: integer `-1`, expected u64", "?[1]"},
      {R"({"type":"signal_bar"})", "missing field `mintick_multiplier`", ""},
      {R"({"type":"trailing_reversal","threshold":1,"reversal":2})",
       "unknown variant `trailing_reversal`, expected one of `fixed`, `after_bars`, `signal_bar`",
       ""},
      {R"(["trailing_ratio",1,2])",
       "unknown variant `trailing_ratio`, expected one of `fixed`, `after_bars`, `signal_bar`", ""},
      {R"({"type":5,"value":1})", "invalid type: integer `5`, expected variant identifier", "type"},
      {R"("fixed")",
       "invalid type: string \"fixed\", expected internally tagged enum StopLossCondition", ""},
  });
  // A second tag is refused even when it repeats the same name, and so is a second value. Only the
  // text reader can see either.
  auto twice = json::from_text<StopLossCondition>(R"({"type":"fixed","value":1,"type":"fixed"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `type`");
  auto value_twice = json::from_text<StopLossCondition>(R"({"type":"fixed","value":1,"value":2})");
  ASSERT_FALSE(value_twice.has_value());
  EXPECT_EQ(value_twice.error().message, "duplicate field `value`");
}

TEST(ProfitTakeCondition, EveryVariantInBothForms) {
  ProfitTakeConfig config;
  // Values other than the defaults, so that a reader that ignored these keys would fail the round
  // trip.
  config.timing = FillTiming::Close;
  config.fill_method = FillMethod::NextBarOpen;
  config.conditions = {ProfitTakeCondition::Fixed{30}, ProfitTakeCondition::AfterBars{5, 12.5},
                       ProfitTakeCondition::TrailingReversal{40, 10},
                       ProfitTakeCondition::TrailingRatio{50, 0.3}};
  const std::string text = json::to_text(config);
  EXPECT_EQ(text, R"({"timing":"close","fill_method":"next_bar_open","conditions":[)"
                  R"({"type":"fixed","value":30.0},{"type":"after_bars","bars":5,"value":12.5},)"
                  R"({"type":"trailing_reversal","threshold":40.0,"reversal":10.0},)"
                  R"({"type":"trailing_ratio","threshold":50.0,"ratio":0.3}]})");
  EXPECT_TRUE(read_ok<ProfitTakeConfig>(text) == config);
  EXPECT_TRUE(read_ok<ProfitTakeConfig>(value_text(config)) == config);
  // The timing uses the object form of a variant, and the last condition is an object among arrays
  // with its tag in the middle. All of it must equal the configuration built by hand.
  EXPECT_TRUE(
      read_ok<ProfitTakeConfig>(
          R"([{"close":null},"next_bar_open",[["fixed",30],["after_bars",5,12.5],)"
          R"(["trailing_reversal",40,10],{"ratio":0.3,"type":"trailing_ratio","threshold":50}]])") ==
      config);

  // The mirror image of the stop-loss list: signal_bar is a stop-loss kind and unknown here, while
  // the trailing kinds need both of their numbers. With three values after the tag, trailing_ratio
  // reports length 3 against 2.
  expect_refusals<ProfitTakeCondition>({
      {R"(["fixed"])",
       "invalid length 0, expected struct variant ProfitTakeCondition::Fixed with 1 element", ""},
      {R"(["after_bars",5])",
       "invalid length 1, expected struct variant ProfitTakeCondition::AfterBars with 2 elements",
       ""},
      {R"(["trailing_reversal",40])",
       "invalid length 1, expected struct variant ProfitTakeCondition::TrailingReversal with 2 "
       "elements",
       ""},
      {R"(["trailing_ratio"])",
       "invalid length 0, expected struct variant ProfitTakeCondition::TrailingRatio with 2 "
       "elements",
       ""},
      {R"(["trailing_ratio",1,2,3])",
       "invalid length 3, expected struct variant ProfitTakeCondition::TrailingRatio with 2 "
       "elements",
       ""},
      {R"({"type":"trailing_ratio","ratio":0.5})", "missing field `threshold`", ""},
      {R"({"type":"trailing_reversal","threshold":1})", "missing field `reversal`", ""},
      {R"({"type":"signal_bar","mintick_multiplier":1})",
       "unknown variant `signal_bar`, expected one of `fixed`, `after_bars`, `trailing_reversal`, "
       "`trailing_ratio`",
       ""},
      {R"(null)", "invalid type: null, expected internally tagged enum ProfitTakeCondition", ""},
  });
}

TEST(StopRulesConfig, DefaultsAndRefusals) {
  // The conditions list is required but may be empty. Timing and fill method both fall back to
  // intrabar, and are written out even when they were not given.
  auto s = read_ok<StopLossConfig>(R"({"conditions":[]})");
  EXPECT_EQ(s.timing, StopFillTiming::Intrabar);
  EXPECT_EQ(s.fill_method, StopFillMethod::Intrabar);
  EXPECT_TRUE(s.conditions.empty());
  EXPECT_EQ(json::to_text(s), R"({"timing":"intrabar","fill_method":"intrabar","conditions":[]})");
  EXPECT_EQ(value_text(s), R"({"conditions":[],"fill_method":"intrabar","timing":"intrabar"})");
  // The two defaults are independent: giving a fill method leaves the timing at intrabar.
  auto p = read_ok<ProfitTakeConfig>(R"({"conditions":[],"fill_method":"bar_close"})");
  EXPECT_EQ(p.timing, FillTiming::Intrabar);
  EXPECT_EQ(p.fill_method, FillMethod::BarClose);

  // Timing and fill method have different vocabularies: close is a timing and bar_close a fill
  // method, and each is refused in the other's place. Paths combine list and element indexes, so
  // conditions[0][2] is the value of an after_bars given as an array, counting its tag.
  expect_refusals<StopLossConfig>({
      {R"({})", "missing field `conditions`", ""},
      {R"({"timing":"close"})", "missing field `conditions`", ""},
      {R"({"timing":"bar_close","conditions":[]})",
       "unknown variant `bar_close`, expected `intrabar` or `close`", "timing"},
      {R"({"fill_method":"close","conditions":[]})",
       "unknown variant `close`, expected one of `intrabar`, `bar_close`, `next_bar_open`",
       "fill_method"},
      {R"({"conditions":null})", "invalid type: null, expected a sequence", "conditions"},
      {R"({"conditions":[{"type":"fixed","value":1},{"type":"trailing_reversal"}]})",
       "unknown variant `trailing_reversal`, expected one of `fixed`, `after_bars`, `signal_bar`",
       "conditions[1]"},
      {R"({"conditions":[["after_bars",1,"x"]]})", "invalid type: string \"x\", expected f64",
       "conditions[0][2]"},
      {R"(["intrabar","intrabar"])",
       "invalid length 2, expected struct StopLossConfig with 3 elements", ""},
      {R"([])", "invalid length 0, expected struct StopLossConfig with 3 elements", ""},
      {R"(["intrabar","intrabar",[],1])",
       "invalid length 4, expected struct StopLossConfig with 3 elements", ""},
      {R"("intrabar")", "invalid type: string \"intrabar\", expected struct StopLossConfig", ""},
  });
  // In array form the second place is the fill method, so the second "close" is the one refused,
  // at index 1. No element can be left out, as the conditions come last and are required.
  expect_refusals<ProfitTakeConfig>({
      {R"(["close","close",[]])",
       "unknown variant `close`, expected one of `intrabar`, `bar_close`, `next_bar_open`", "?[1]"},
      {R"(["close","intrabar"])",
       "invalid length 2, expected struct ProfitTakeConfig with 3 elements", ""},
      {R"(5)", "invalid type: integer `5`, expected struct ProfitTakeConfig", ""},
  });
  // Only an absent timing or fill method takes its default; null is refused.
  for (const char* text :
       {R"({"timing":null,"conditions":[]})", R"({"fill_method":null,"conditions":[]})"}) {
    auto r = read_both<StopLossConfig>(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
}

TEST(StopRulesConfig, AbsentConfigurationAndUnit) {
  // The configuration as a whole may be null, meaning that no rule is set, and an empty optional
  // is written as null again.
  auto none = read_ok<std::optional<StopLossConfig>>("null");
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(json::to_text(std::optional<ProfitTakeConfig>{}), "null");
  EXPECT_EQ(read_ok<ValueUnit>(R"("percent")"), ValueUnit::Percent);
  EXPECT_EQ(read_ok<ValueUnit>(R"({"yen":null})"), ValueUnit::Yen);
  EXPECT_EQ(json::to_text(ValueUnit::Percent), R"("percent")");
  // Unit names are case-sensitive. The unit is a type of its own; a unit key inside a condition is
  // merely skipped, as shown above.
  auto bad = read_both<ValueUnit>(R"("Yen")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown variant `Yen`, expected `yen` or `percent`");
}

TEST(StopRulesConfig, NonFiniteValueIsWrittenAsNullAndCannotBeReadBack) {
  StopLossConfig config;
  // The value of a fixed stop is required, not optional, which is what makes a non-finite number
  // behave differently here than in an indicator level.
  config.conditions = {StopLossCondition::Fixed{std::numeric_limits<double>::infinity()}};
  const std::string text = json::to_text(config);
  EXPECT_EQ(
      text,
      R"({"timing":"intrabar","fill_method":"intrabar","conditions":[{"type":"fixed","value":null}]})");
  // The null that stands for infinity is refused on reading, with a path to the exact condition,
  // instead of turning into an absent or zero stop.
  auto back = read_both<StopLossConfig>(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().path, "conditions[0].value");
}

}  // namespace
