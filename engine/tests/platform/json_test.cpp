/*
 * Exercises a JSON library in both directions: text into typed records or generic values, and back
 * into compact or indented text. The small structs below get their JSON shape from specializations
 * of json::Record, json::Enum and json::Tagged, and the tests pass them through from_text,
 * from_value, to_text and to_value. Failed reads are compared by error class, message, position
 * and path, so wording and columns are part of what is pinned. Randomized tests use fixed seeds
 * and compare with std::from_chars, std::to_chars or a plain byte-by-byte escaper. Tests share no
 * mutable state and can run in any order.
 */
#include "zu225_vavivavu/platform/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "zu225_vavivavu/platform/short_text.hpp"

namespace json = zu225_vavivavu::platform::json;

namespace {

// Stands for a scalar that is written as one of a fixed set of names; the names come from the
// json::Enum specialization, not from these identifiers.
enum class Side { Buy, Sell, BothWays };

// Has one field of each kind: required, optional and defaulted. That makes it the main subject for
// the array form, where the kinds differ in what may be left off the end.
struct Leg {
  uint32_t bars = 0;
  // None is written as null, since the record description does not ask for it to be omitted.
  std::optional<double> offset;
  Side side = Side::Buy;
};

// The optional field here is left out of the text when it is none, unlike the one in Leg.
struct Fixed {
  double value = 0;
  std::optional<uint32_t> after;
};
struct Trailing {
  double start = 0;
};
// Has no fields, so alone it writes as {} and inside Stop as just its tag.
struct Atr {};
using Stop = std::variant<Fixed, Trailing, Atr>;

// Nests records, a list, a map, a tagged choice and a free-form value, so one type can produce
// errors at many kinds of path. Its eight fields are also the count named in the array-form length
// message.
struct Plan {
  std::string name;
  std::optional<int32_t> shift;
  std::vector<Leg> legs;
  // A non-zero default: a reader that reset absent fields to false instead of keeping the member's
  // initial value would be caught.
  bool enabled = true;
  std::optional<Stop> stop;
  json::Value params;
  // The narrow value type gives an easy range error inside a map: 255 reads, 256 and -1 are
  // refused with a path such as groups.y.
  std::map<std::string, uint8_t> groups;
  // Can be absent as a whole, which is different from an empty list; the elements cover the full
  // unsigned 64-bit range.
  std::optional<std::vector<uint64_t>> marks;
};

// Serves the rule that a record may refuse keys it does not name, where the other records skip
// them.
struct Strict {
  uint16_t a = 0;
};

// Serves the rule that surplus array elements may be reported as trailing characters rather than
// as a wrong length.
struct Closed {
  uint16_t a = 0;
  std::optional<uint16_t> b;
};

// A required field stands after an optional one, so the array form cannot end early: [1,null]
// still lacks b. It also shows which of two missing required keys is reported first.
struct Pair {
  int32_t a = 0;
  std::optional<std::string> note;
  int32_t b = 0;
};

// Texts of both kinds, plain and optional, beside a number.
struct Labels {
  std::string label;
  zu225_vavivavu::platform::short_text::ShortText code;
  std::optional<std::string> note;
  int64_t n = 0;
};

// A scalar of every width, as record fields.
struct Widths {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  __int128 i128 = 0;
  unsigned __int128 u128 = 0;
  double d = 0;
  std::optional<double> od;
};

}  // namespace

// The specializations stand outside the unnamed namespace because a template can be specialized
// only in a namespace that encloses it. The unnamed namespace is therefore closed above and opened
// again for the tests.
template <>
struct json::Enum<Side> {
  static constexpr std::string_view name = "Side";
  // The order here is the order of the names in the "expected one of" message, so reordering
  // changes the expected error texts. Names match exactly: BUY and Sell are unknown variants.
  static constexpr std::array values = {json::variant(Side::Buy, "buy"),
                                        json::variant(Side::Sell, "sell"),
                                        json::variant(Side::BothWays, "both_ways")};
};
template <>
struct json::Record<Leg> {
  static constexpr std::string_view name = "Leg";
  // In object form both offset and side may be missing. In array form only the defaulted tail may
  // be left off: [4,null] reads with side at Buy, while [1] is a length error because offset is
  // optional, not defaulted.
  static constexpr auto fields =
      json::fields(json::required("bars", &Leg::bars), json::optional("offset", &Leg::offset),
                   json::defaulted("side", &Leg::side));
};
template <>
struct json::Record<Fixed> {
  static constexpr std::string_view name = "Fixed";
  // With after at none the text is {"value":2.5}; with a value the key follows, as in
  // {"value":1.0,"after":2}.
  static constexpr auto fields = json::fields(json::required("value", &Fixed::value),
                                              json::optional("after", &Fixed::after).omit_if_none());
};
template <>
struct json::Record<Trailing> {
  static constexpr std::string_view name = "Trailing";
  static constexpr auto fields = json::fields(json::required("start", &Trailing::start));
};
template <>
struct json::Record<Atr> {
  static constexpr std::string_view name = "Atr";
  // An empty field list is a valid description; the writer still has to open and close the braces.
  static constexpr auto fields = json::fields();
};
template <>
struct json::Tagged<Stop> {
  static constexpr std::string_view name = "Stop";
  // The key that selects the alternative. It is written first, but on reading it may stand
  // anywhere in the object.
  static constexpr std::string_view tag_key = "type";
  using variant_type = Stop;
  // Matched by position with the alternatives of the variant: index 0 is Fixed, 1 is Trailing, 2
  // is Atr. Changing one order without the other would read and write the wrong alternative.
  static constexpr std::array<std::string_view, 3> tags = {"fixed", "trailing", "atr"};
};
template <>
struct json::Record<Plan> {
  static constexpr std::string_view name = "Plan";
  // Declaration order is the order in written objects and the position in the array form. Because
  // shift is optional and not defaulted, ["p"] is refused with length 1 of 8. An empty legs or
  // absent marks disappears from the output, while shift and stop are written as null.
  static constexpr auto fields = json::fields(
      json::required("name", &Plan::name), json::optional("shift", &Plan::shift),
      json::defaulted("legs", &Plan::legs).omit_if_empty(),
      json::defaulted("enabled", &Plan::enabled), json::optional("stop", &Plan::stop),
      json::defaulted("params", &Plan::params), json::defaulted("groups", &Plan::groups),
      json::defaulted("marks", &Plan::marks).omit_if_none());
};
template <>
struct json::Record<Strict> {
  static constexpr std::string_view name = "Strict";
  // Turns {"a":1,"b":2} into the error "unknown field `b`"; without it the key b would be skipped.
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = json::fields(json::required("a", &Strict::a));
};

template <>
struct json::Record<Closed> {
  static constexpr std::string_view name = "Closed";
  // Changes only what a surplus element reports: [1,2,3] gives "trailing characters" instead of an
  // invalid length. Too few elements, as in [], remain a length error.
  static constexpr bool extra_elements_trail = true;
  static constexpr auto fields =
      json::fields(json::required("a", &Closed::a), json::defaulted("b", &Closed::b));
};

template <>
struct json::Record<Labels> {
  static constexpr std::string_view name = "Labels";
  // The omittable note stands between required fields, so its absence tests that the comma before
  // n is still written exactly once.
  static constexpr auto fields = json::fields(
      json::required("label", &Labels::label), json::required("code", &Labels::code),
      json::optional("note", &Labels::note).omit_if_none(), json::required("n", &Labels::n));
};

template <>
struct json::Record<Widths> {
  using T = Widths;
  static constexpr std::string_view name = "Widths";
  // The fields d and od must stay last and in this order: the scalar test cuts the written text
  // from "d": to its end and compares the whole remainder.
  static constexpr auto fields = json::fields(
      json::required("i8", &T::i8), json::required("u8", &T::u8), json::required("i16", &T::i16),
      json::required("u16", &T::u16), json::required("i32", &T::i32),
      json::required("u32", &T::u32), json::required("i64", &T::i64),
      json::required("u64", &T::u64), json::required("i128", &T::i128),
      json::required("u128", &T::u128), json::required("d", &T::d),
      json::optional("od", &T::od));
};

template <>
struct json::Record<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields =
      json::fields(json::required("a", &Pair::a), json::optional("note", &Pair::note),
                   json::required("b", &Pair::b));
};

namespace {

// One malformed or mismatched input with the exact failure it must give when read as a Plan.
struct Bad {
  const char* text;
  json::ErrorClass error_class;
  const char* message;  // with position
  // Dotted keys and bracketed indexes down to the value that failed. It is empty when the fault
  // belongs to the outermost record itself or lies within the value of a skipped key.
  const char* path;
};

// Adds nothing to the base; the type exists to tie the parameter type to the suite name used by
// TEST_P and the instantiation.
class PlanErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(PlanErrors, AreReportedWithClassPathAndPosition) {
  const Bad& c = GetParam();
  auto r = json::from_text<Plan>(c.text);
  // Must stop the case here, because the lines below read the error, which a successful result
  // does not hold.
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.text;
  EXPECT_EQ(r.error().text(), c.message) << c.text;
  EXPECT_EQ(r.error().path, c.path) << c.text;
}

using EC = json::ErrorClass;
// Columns start at 1 and point at the character where the fault is noticed. In
// {"name":"a","name":"b"} the second key ends at column 18 and the duplicate is reported at the
// colon, 19; a missing field is reported at the closing brace, and a wrong number at its last
// digit. The class is Data when well-formed JSON does not fit the type and Syntax otherwise,
// except that an enumeration given a number, null or list reports "expected value" as Syntax.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanErrors,
    ::testing::Values(
        Bad{R"({})", EC::Data, "missing field `name` at line 1 column 2", ""},
        Bad{R"({"name":"a","name":"b"})", EC::Data, "duplicate field `name` at line 1 column 19", ""},
        Bad{R"({"name":null,"name":"b"})", EC::Data,
            "invalid type: null, expected a string at line 1 column 12", "name"},
        Bad{R"({"name":"a","legs":[{"bars":1},{"bars":5.0}]})", EC::Data,
            "invalid type: floating point `5.0`, expected u32 at line 1 column 42", "legs[1].bars"},
        Bad{R"({"name":"a","legs":[{"bars":5e0}]})", EC::Data,
            "invalid type: floating point `5.0`, expected u32 at line 1 column 31", "legs[0].bars"},
        Bad{R"({"name":"a","legs":[{"bars":-1}]})", EC::Data,
            "invalid value: integer `-1`, expected u32 at line 1 column 30", "legs[0].bars"},
        Bad{R"({"name":"a","legs":[{"bars":4294967296}]})", EC::Data,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 38", "legs[0].bars"},
        Bad{R"({"name":"a","shift":-2147483649})", EC::Data,
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 31", "shift"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":"BUY"}]})", EC::Data,
            "unknown variant `BUY`, expected one of `buy`, `sell`, `both_ways` at line 1 column 42",
            "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":1}]})", EC::Syntax,
            "expected value at line 1 column 38", "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":null}]})", EC::Syntax,
            "expected value at line 1 column 38", "legs[0].side"},
        Bad{R"({"name":"a","legs":[[]]})", EC::Data,
            "invalid length 0, expected struct Leg with 3 elements at line 1 column 22", "legs[0]"},
        Bad{R"({"name":"a","legs":[[1]]})", EC::Data,
            "invalid length 1, expected struct Leg with 3 elements at line 1 column 23", "legs[0]"},
        Bad{R"({"name":"a","legs":[[1,null,"buy",2]]})", EC::Data,
            "invalid length 4, expected struct Leg with 3 elements at line 1 column 34", "legs[0]"},
        Bad{R"({"name":"a","legs":{}})", EC::Data,
            "invalid type: map, expected a sequence at line 1 column 21", "legs"},
        Bad{R"({"name":"a","enabled":null})", EC::Data,
            "invalid type: null, expected a boolean at line 1 column 26", "enabled"},
        Bad{R"({"name":"a","stop":{"value":1}})", EC::Data,
            "missing field `type` at line 1 column 30", "stop"},
        Bad{R"({"name":"a","stop":{"type":"atrx"}})", EC::Data,
            "unknown variant `atrx`, expected one of `fixed`, `trailing`, `atr` at line 1 column 34",
            "stop"},
        Bad{R"({"name":"a","stop":{"start":"x","type":"trailing"}})", EC::Data,
            "invalid type: string \"x\", expected f64 at line 1 column 31", "stop.start"},
        Bad{R"({"name":"a","stop":"fixed"})", EC::Data,
            "invalid type: string \"fixed\", expected internally tagged enum Stop at line 1 column 26",
            "stop"},
        Bad{R"({"name":"a"} x)", EC::Syntax, "trailing characters at line 1 column 14", ""},
        Bad{R"({"name":"a"}{})", EC::Syntax, "trailing characters at line 1 column 13", ""},
        Bad{R"({"name":"a",})", EC::Syntax, "trailing comma at line 1 column 13", ""},
        Bad{"{\"name\":\"a\",\n \"x\": [1, 2,, 3]}", EC::Syntax,
            "expected value at line 2 column 13", ""},
        Bad{R"({"name":"a","x":[1,tru]})", EC::Syntax, "expected ident at line 1 column 23", ""},
        Bad{R"({"name":"a","x":01})", EC::Syntax, "invalid number at line 1 column 18", ""},
        Bad{R"({"name":"a","x":"\q"})", EC::Syntax, "invalid escape at line 1 column 19", ""},
        Bad{R"({"name":"\ud800"})", EC::Syntax,
            "lone leading surrogate in hex escape at line 1 column 16", "name"},
        Bad{"{\"name\":\"\xff\"}", EC::Syntax, "invalid unicode code point at line 1 column 10", "name"},
        Bad{R"({"name":"a","params":1e400})", EC::Syntax, "number out of range at line 1 column 27",
            "params"},
        Bad{R"({"name":"a")", EC::Syntax, "EOF while parsing an object at line 1 column 11", ""},
        Bad{"", EC::Syntax, "EOF while parsing a value at line 1 column 0", ""},
        // a key given twice is refused before its second value is read, also after null
        Bad{R"({"name":"a","shift":null,"shift":1})", EC::Data,
            "duplicate field `shift` at line 1 column 33", ""},
        Bad{R"({"name":"a","legs":[{"bars":1,"bars":[}]})", EC::Data,
            "duplicate field `bars` at line 1 column 37", "legs[0]"},
        // keys match exactly: another case is an unknown key
        Bad{R"({"Name":"a"})", EC::Data, "missing field `name` at line 1 column 12", ""},
        // skipped values are still checked for their form
        Bad{R"({"name":"a","x":{"a":1 "b":2}})", EC::Syntax,
            "expected `,` or `}` at line 1 column 24", ""},
        Bad{R"({"name":"a","x":{"a":[1,]}})", EC::Syntax, "trailing comma at line 1 column 25", ""},
        Bad{"{\"name\":\"a\",\"x\":[\"\xe3\x81\"]}", EC::Syntax,
            "invalid unicode code point at line 1 column 19", ""},
        Bad{"{\"\xc0\x80\":1}", EC::Syntax, "invalid unicode code point at line 1 column 3", ""},
        Bad{R"({"name":"a","x":-})", EC::Syntax, "invalid number at line 1 column 18", ""},
        // enumerations: a text or a one-member object with null; anything else is malformed
        Bad{R"({"name":"a","legs":[{"bars":1,"side":"Sell"}]})", EC::Data,
            "unknown variant `Sell`, expected one of `buy`, `sell`, `both_ways` at line 1 column 43",
            "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":true}]})", EC::Syntax,
            "expected value at line 1 column 38", "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":["buy"]}]})", EC::Syntax,
            "expected value at line 1 column 38", "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":{}}]})", EC::Syntax,
            "expected value at line 1 column 40", "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":{"sell":1}}]})", EC::Data,
            "invalid type: integer `1`, expected unit variant at line 1 column 46", "legs[0].side"},
        Bad{R"({"name":"a","legs":[{"bars":1,"side":{"sell":null,"buy":null}}]})", EC::Syntax,
            "expected `}` at line 1 column 57", "legs[0].side"},
        // tagged choices
        Bad{R"({"name":"a","stop":{"type":1}})", EC::Data,
            "invalid type: integer `1`, expected variant identifier at line 1 column 28", "stop.type"},
        Bad{R"({"name":"a","stop":{"type":"fixed"}})", EC::Data,
            "missing field `value` at line 1 column 35", "stop"},
        Bad{R"({"name":"a","stop":{"type":"fixed","value":1,"type":"fixed"}})", EC::Data,
            "duplicate field `type` at line 1 column 52", "stop"},
        // array form: positions are part of the path
        Bad{R"({"name":"a","legs":[[1,"x"]]})", EC::Data,
            "invalid type: string \"x\", expected f64 at line 1 column 26", "legs[0][1]"},
        Bad{R"(["p"])", EC::Data, "invalid length 1, expected struct Plan with 8 elements at line 1 column 5",
            ""},
        Bad{R"({"name":"a","legs":[7]})", EC::Data,
            "invalid type: integer `7`, expected struct Leg at line 1 column 21", "legs[0]"},
        // paths through lists and maps
        Bad{R"({"name":"a","marks":[1,-1]})", EC::Data,
            "invalid value: integer `-1`, expected u64 at line 1 column 25", "marks[1]"},
        Bad{R"({"name":"a","groups":{"x":1,"y":256}})", EC::Data,
            "invalid value: integer `256`, expected u8 at line 1 column 35", "groups.y"},
        Bad{"{\n  \"name\": \"a\",\n  \"legs\": [\n    {\"bars\": 1},\n    {\"bars\": true}\n  ]\n}",
            EC::Data, "invalid type: boolean `true`, expected u32 at line 5 column 17", "legs[1].bars"},
        Bad{"{\"name\":\n\"a\",\"x\":\n\n  nul}", EC::Syntax, "expected ident at line 4 column 6", ""}));

// Mixes what a lenient reader has to accept: unknown keys at two levels, a leg in array form, a
// tag after its fields and a repeated map key. The skipped value 1e999999 would be out of range if
// converted, so skipping must check only the form of a number.
TEST(JsonRecord, ReadsObjectFormWithDefaultsAndUnknownKeys) {
  auto r = json::from_text<Plan>(
      R"({"zzz":{"deep":[1,{"a":null}],"n":1e999999},"name":"p","legs":[{"bars":3,"offset":2,"extra":[]},)"
      R"([4,null]],"stop":{"after":7,"value":1.5,"type":"fixed"},"params":{"b":14.0,"a":14,"c":-3},)"
      R"("groups":{"x":1,"y":2,"x":3}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->name, "p");
  EXPECT_FALSE(r->shift.has_value());
  ASSERT_EQ(r->legs.size(), 2u);
  EXPECT_EQ(r->legs[0].bars, 3u);
  // The text holds the integer 2; a floating-point field accepts it and later writes 2.0.
  EXPECT_EQ(r->legs[0].offset, 2.0);
  // The second leg is [4,null], so side was never given and keeps its default.
  EXPECT_EQ(r->legs[1].side, Side::Buy);
  EXPECT_TRUE(r->enabled);
  ASSERT_TRUE(r->stop.has_value());
  ASSERT_TRUE(std::holds_alternative<Fixed>(*r->stop));
  EXPECT_EQ(std::get<Fixed>(*r->stop).after, 7u);
  EXPECT_EQ(r->groups.at("x"), 3);  // the later of two equal keys
  // The output is normalized rather than a copy of the input: declared order for record fields,
  // sorted keys in params and groups, the tag moved to the front, the array-form leg turned into
  // an object, unknown keys gone and marks omitted.
  EXPECT_EQ(json::to_text(*r),
            R"({"name":"p","shift":null,"legs":[{"bars":3,"offset":2.0,"side":"buy"},)"
            R"({"bars":4,"offset":null,"side":"buy"}],"enabled":true,)"
            R"("stop":{"type":"fixed","value":1.5,"after":7},"params":{"a":14,"b":14.0,"c":-3},)"
            R"("groups":{"x":3,"y":2}})");
}

// A variant may also be given as an object with the name as its single key and null as its value.
// The name is matched as strictly as in the plain form, so SELL fails as Data.
TEST(JsonRecord, EnumerationReadsFromOneMemberObject) {
  auto r = json::from_text<Leg>(R"({"bars":1,"side":{"sell":null}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->side, Side::Sell);
  auto bad = json::from_text<Leg>(R"({"bars":1,"side":{"SELL":null}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().error_class, json::ErrorClass::Data);
}

// Two of three elements are enough for Leg because side is defaulted. A required field gives no
// such freedom.
TEST(JsonRecord, ArrayFormLeavesOffTrailingDefaults) {
  auto r = json::from_text<Leg>("[7,null]");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->bars, 7u);
  auto one = json::from_text<Trailing>("[]");
  ASSERT_FALSE(one.has_value());
  // The message uses the singular "element" when the record has a single field.
  EXPECT_EQ(one.error().message, "invalid length 0, expected struct Trailing with 1 element");
}

// With one known field the message names it directly, without the "one of" wording used for a list
// of choices.
TEST(JsonRecord, DenyUnknownRefusesUnnamedKeys) {
  auto r = json::from_text<Strict>(R"({"a":1,"b":2})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown field `b`, expected `a`");
}

TEST(JsonRecord, ExtraElementsCanBeRefusedAsTrailing) {
  // The defaulted b may be left off, so one element is a complete array form.
  EXPECT_EQ(json::from_text<Closed>("[1]")->a, 1u);
  // The records are wrapped in a list so that the failure has a path, and so that the first,
  // correct element shows that two elements are accepted.
  auto extra = json::from_text<std::vector<Closed>>("[[1,2],[1,2, 3]]");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().error_class, json::ErrorClass::Data);
  // In the second inner array the comma is at column 12 and the 3 at column 14, so the expected
  // position is directly after the comma.
  EXPECT_EQ(extra.error().text(), "trailing characters at line 1 column 13");
  // The outermost list has no key leading to it, so the path starts with a question mark in place
  // of a name.
  EXPECT_EQ(extra.error().path, "?[1]");
  // The same rule has to hold when reading from a generic value, where no text position exists.
  // The null in second place is accepted for b, so the surplus 3 is the reason for the refusal.
  const auto value = json::parse("[1,null,3]").value();
  EXPECT_EQ(json::from_value<Closed>(value).error().message, "trailing characters");
  // A missing required value is still a length error.
  EXPECT_EQ(json::from_text<Closed>("[]").error().message,
            "invalid length 0, expected struct Closed with 2 elements");
}

// With start before type, the reader meets a field before it knows which alternative it belongs
// to, yet the result must be the same in both orders.
TEST(JsonRecord, TagMayStandAnywhereAndTwiceIsRefused) {
  for (const char* text : {R"({"type":"trailing","start":2})", R"({"start":2,"type":"trailing"})"}) {
    auto r = json::from_text<Stop>(text);
    ASSERT_TRUE(r.has_value()) << text << r.error().text();
    EXPECT_EQ(std::get<Trailing>(*r).start, 2.0);
  }
  // The repeated tag has the same value both times, so the refusal comes from the repetition and
  // not from a conflict.
  auto dup = json::from_text<Stop>(R"({"type":"atr","type":"atr"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `type`");
  // The tag is the whole content here, since Atr brings no fields of its own.
  EXPECT_EQ(json::to_text(Stop{Atr{}}), R"({"type":"atr"})");
}

// Checks the ends of the 64-bit types and the first value beyond each. A reader going through
// double would fail here, because a double holds only 53 significant bits.
TEST(JsonRecord, IntegersAreExactAcrossTheirWholeRange) {
  struct Case {
    const char* text;
    bool ok;
  };
  struct U64 {
    uint64_t v = 0;
  };
  (void)sizeof(U64);
  auto u = json::from_text<uint64_t>("18446744073709551615");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, std::numeric_limits<uint64_t>::max());
  // This is 2^64, one above the maximum; it must be refused and not wrap to 0.
  EXPECT_FALSE(json::from_text<uint64_t>("18446744073709551616").has_value());
  auto i = json::from_text<int64_t>("-9223372036854775808");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(*i, std::numeric_limits<int64_t>::min());
  // This is 2^63: it fits an unsigned 64-bit integer but not the signed one asked for.
  EXPECT_FALSE(json::from_text<int64_t>("9223372036854775808").has_value());
  EXPECT_EQ(json::from_text<double>("5").value(), 5.0);
  // Too small for a double is not an error: the value underflows to zero. Too large is an error,
  // as the number table further down shows.
  EXPECT_EQ(json::from_text<double>("1e-400").value(), 0.0);
}

// The error path is built the same way as for text, but text() then has no position to add and
// equals the bare message.
TEST(JsonRecord, ReadsFromParsedValueWithPathsButNoPosition) {
  auto v = json::parse(R"({"name":"a","legs":[{"bars":1},{"bars":"x"}]})");
  ASSERT_TRUE(v.has_value());
  auto r = json::from_value<Plan>(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(r.error().path, "legs[1].bars");
  auto ok = json::from_value<Plan>(*json::parse(R"({"name":"a","stop":{"type":"atr"}})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(std::holds_alternative<Atr>(*ok->stop));
}

// The generic value lists members in key order, not in declaration order, and the omission rules
// still apply: legs is empty and marks is none, so neither appears.
TEST(JsonRecord, GenericValueSortsMembersAndKeepsNumberKinds) {
  Plan p;
  p.name = "n";
  p.params = *json::parse(R"({"z":1,"a":[14,-3,14.0]})");
  json::Value v = json::to_value(p);
  EXPECT_EQ(json::to_text(v),
            R"({"enabled":true,"groups":{},"name":"n","params":{"a":[14,-3,14.0],"z":1},)"
            R"("shift":null,"stop":null})");
  // Integer and floating-point numbers stay different kinds even when numerically equal, which is
  // why 14 and 14.0 survive a round trip as written.
  EXPECT_NE(json::Value(uint64_t{14}), json::Value(14.0));
}

// The plain layout starts at 0.00001 and ends below 1e16; outside that range an exponent is used.
// Whole values get ".0" so that they read back as floating point. NaN and infinity have no JSON
// form and become null.
TEST(JsonWriter, DoublesAndEscapes) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{0.1, "0.1"}, Case{1e21, "1e21"}, Case{300.0, "300.0"},
                        Case{-0.0, "-0.0"}, Case{1e-7, "1e-7"}, Case{1e16, "1e16"},
                        Case{1e15, "1000000000000000.0"}, Case{123.456, "123.456"},
                        Case{0.00001, "0.00001"}, Case{5e-324, "5e-324"},
                        Case{std::nan(""), "null"},
                        Case{std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(json::to_text(c.v), c.text);
  }
  EXPECT_EQ(json::to_text(std::string("a\"b\\c\n\x01日本")), "\"a\\\"b\\\\c\\n\\u0001日本\"");
  // 2^100 needs more than 64 bits, so this fails if the writer narrows the value on the way.
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(json::to_text(big), "1267650600228229401496703205376");
}

// The brackets are balanced, so depth is the only thing wrong with the text.
TEST(JsonReader, NestingDepthIsLimited) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The same nesting under an unknown key: skipping a value has to count depth as well, not only
  // building one.
  std::string skipped = R"({"name":"a","x":)" + deep + "}";
  EXPECT_FALSE(json::from_text<Plan>(skipped).has_value());
}

// Each number read as a generic value and written back, or the reader's text.
TEST(JsonReader, NumberForms) {
  // The digit 1 stands at decimal place 401, so the value is 1e-401 times 1e5, or 1e-396. That is
  // below the smallest double and must give 0.0, although the written exponent is positive.
  const std::string tiny_by_zeros = "0." + std::string(400, '0') + "1e5";
  struct Case {
    std::string text;
    // Holds the written number on success and the full error text, with position, on failure; the
    // check below picks whichever applies.
    const char* out;
  };
  // Integers beyond 64 bits fall back to floating point, and -0 loses its sign as an integer while
  // -0.0 keeps it. Range depends on digits and exponent together: 0.0000000000000000001e330 is
  // 1e311 and too large, though its digits alone are tiny. An exponent of twenty nines exceeds 64
  // bits and must still count as huge, not wrap. A text that stops mid-number reports the end of
  // input, while a wrong character reports an invalid number.
  for (const Case& c : {
           Case{"0", "0"}, Case{"-0", "0"}, Case{"-0.0", "-0.0"}, Case{"5.0", "5.0"},
           Case{"5e0", "5.0"}, Case{"1E2", "100.0"}, Case{"-1.5e-3", "-0.0015"},
           Case{"12.5E+1", "125.0"}, Case{"-3", "-3"},
           Case{"18446744073709551615", "18446744073709551615"},
           Case{"18446744073709551616", "1.8446744073709552e19"},
           Case{"-9223372036854775808", "-9223372036854775808"},
           Case{"-9223372036854775809", "-9.223372036854776e18"},
           Case{"1.7976931348623157e308", "1.7976931348623157e308"},
           Case{"1.7976931348623159e308", "number out of range at line 1 column 22"},
           Case{"1e400", "number out of range at line 1 column 5"},
           Case{"-1e400", "number out of range at line 1 column 6"},
           Case{"1e99999999999999999999", "number out of range at line 1 column 22"},
           Case{"1e-400", "0.0"}, Case{"-1e-400", "-0.0"}, Case{"1e-99999999999999999999", "0.0"},
           Case{tiny_by_zeros, "0.0"}, Case{"0.0000000000000000001e330", "number out of range at line 1 column 25"},
           Case{"-", "EOF while parsing a value at line 1 column 1"},
           Case{"1.", "EOF while parsing a value at line 1 column 2"},
           Case{"1e", "EOF while parsing a value at line 1 column 2"},
           Case{"1e+", "EOF while parsing a value at line 1 column 3"},
           Case{"1.e5", "invalid number at line 1 column 3"},
           Case{".5", "expected value at line 1 column 1"},
           Case{"+1", "expected value at line 1 column 1"},
           Case{"01", "invalid number at line 1 column 2"},
           Case{"-01", "invalid number at line 1 column 3"},
           Case{"-a", "invalid number at line 1 column 2"},
           Case{"0x1", "trailing characters at line 1 column 2"},
           Case{"1 2", "trailing characters at line 1 column 3"}}) {
    auto v = json::parse(c.text);
    EXPECT_EQ(v ? json::to_text(*v) : v.error().text(), c.out) << c.text;
  }
}

// Every number the reader takes a shortcut on must equal the correctly rounded
// value of its text.
TEST(JsonReader, DoublesAreCorrectlyRounded) {
  // The fixed seed makes the texts repeatable, so a failing one can be found again.
  std::mt19937_64 rng(7);
  // Up to 22 digits goes past what 64 bits hold, so both short and long digit strings are reached.
  // With coin drawn from 0 to 3, a quarter of the texts get a minus sign and three quarters an
  // exponent.
  std::uniform_int_distribution<int> digits(1, 22), exponent(-30, 30), coin(0, 3);
  // Chosen near rounding limits: 9007199254740993 is 2^53 + 1, exactly halfway between two
  // doubles, and must round to the even one, 9007199254740992.
  std::vector<std::string> texts = {"9007199254740993.0", "9007199254740992.5", "0.1", "4.35",
                                    "1e22",  "1e23", "123.456e-20", "8.988465674311579e307",
                                    "2.2250738585072011e-308", "0.30000000000000004"};
  for (int i = 0; i < 20000; ++i) {
    std::string t = coin(rng) == 0 ? "-" : "";
    const int n = digits(rng);
    // At least one digit precedes the point, because JSON does not allow a number to begin with
    // it. A point equal to n means that no digit follows, which is completed after the loop.
    const int point = std::uniform_int_distribution<int>(1, n)(rng);
    for (int d = 0; d < n; ++d) {
      if (d == point) t += '.';
      // The first of several digits is drawn from 1 to 9, since a leading zero such as 01 is
      // invalid. A single digit may be 0. With n = 3 and point = 1 a result looks like 4.07.
      t += static_cast<char>('0' + (d == 0 && n > 1 ? 1 + rng() % 9 : rng() % 10));
    }
    // Gives a whole number its fraction, so that the text is valid and is read as floating point
    // rather than as an integer.
    if (point == n) t += ".0";
    if (coin(rng) != 0) t += "e" + std::to_string(exponent(rng));
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    double expected = 0;
    // The standard conversion is correctly rounded and serves as the reference for the reader's
    // result.
    std::from_chars(t.data(), t.data() + t.size(), expected);
    auto r = json::from_text<double>(t);
    ASSERT_TRUE(r.has_value()) << t;
    // Comparing bits shows a difference of one unit in the last place and also tells -0.0 from
    // 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<uint64_t>(*r), std::bit_cast<uint64_t>(expected)) << t;
  }
}

// Doubles with few decimals take a shortcut; every form must be the shortest
// that reads back, as the general conversion gives it.
TEST(JsonWriter, DoublesAreShortestInEveryRange) {
  std::mt19937_64 rng(11);
  // Sits around the limits of the layouts: 1e-5 and 1e15 are written plainly, 0.00001234 is just
  // above the lower end, and the values near 2^50 have little or no room left for a fraction.
  std::vector<double> values = {0.1,      0.2,  0.3, 1.005, 123.75, 38250.0, 1e-5, 0.00001234,
                                9.99999,  1e15, 0x1p50, 0x1p50 - 0.5, 1125899906842623.0,
                                4.35,     2.675, 1e-4};
  for (int i = 0; i < 20000; ++i) {
    const int decimals = static_cast<int>(rng() % 8);
    const double whole = static_cast<double>(rng() % 100000000000ULL);
    // Combines an integer below 10^11 with six further decimals and shifts the point by 0 to 7
    // places, giving everyday magnitudes with many digits.
    double v = (whole + static_cast<double>(rng() % 1000000) / 1e6) / std::pow(10.0, decimals);
    // About half the values are rounded to a few decimals, the kind a shortcut for short numbers
    // would take; the rest keep their long fractions.
    if (rng() % 2) v = std::round(v * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    values.push_back(rng() % 3 == 0 ? -v : v);
    // The shift clears the sign bit and the highest exponent bit, so these values are
    // non-negative, finite and below 2, reaching down through very small magnitudes.
    values.push_back(std::bit_cast<double>(rng() >> 2));  // any magnitude
  }
  for (double v : values) {
    // Zero and non-finite values have no part in this comparison: null would not read back as a
    // double, and the zeros are covered by the fixed tables.
    if (v == 0 || !std::isfinite(v)) continue;
    const double a = std::fabs(v);
    const std::string text = json::to_text(v);
    // what reads back
    ASSERT_EQ(std::bit_cast<uint64_t>(json::from_text<double>(text).value()),
              std::bit_cast<uint64_t>(v))
        << text;
    // The same limits at which the writer changes layout: 1e-5 belongs to the plain form, 1e16 to
    // the exponent form.
    if (a >= 1e-5 && a < 1e16) {
      // the plain layout: the shortest fixed form, with ".0" on whole values
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      std::string expected(buf, r.ptr);
      // to_chars gives 38250 without a point, while the writer gives 38250.0.
      if (expected.find('.') == std::string::npos) expected += ".0";
      ASSERT_EQ(text, expected);
    }
  }
}

// The string scanner looks at sixteen or eight bytes at a time: a byte that
// needs a look must be found at every offset.
TEST(JsonReader, SpecialBytesAreFoundAtEveryOffset) {
  // Forty offsets take the special byte through more than two blocks of sixteen. The tail shrinks
  // as the pad grows, so the bytes around it always total 39 and the byte also comes near the
  // closing quote.
  for (size_t at = 0; at < 40; ++at) {
    const std::string pad(at, 'a');
    const std::string tail(39 - at, 'b');
    EXPECT_EQ(json::from_text<std::string>("\"" + pad + "\\n" + tail + "\"").value(),
              pad + "\n" + tail);
    // A valid multi-byte character needs the slow look too, but must come through unchanged.
    EXPECT_EQ(json::from_text<std::string>("\"" + pad + "\xc3\xa9" + tail + "\"").value(),
              pad + "\xc3\xa9" + tail);
    EXPECT_EQ(json::from_text<std::string>("\"" + pad + "\"").value(), pad);
    auto ctl = json::from_text<std::string>("\"" + pad + "\x1f" + tail + "\"");
    ASSERT_FALSE(ctl.has_value());
    // The opening quote is column 1 and the pad fills columns 2 to at + 1, so the offending byte
    // is at at + 2. With at = 0 that is column 2.
    EXPECT_EQ(ctl.error().column, at + 2);
    auto bad = json::from_text<std::string>("\"" + pad + "\xff" + tail + "\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().column, at + 2);
    // Without a closing quote the text ends at each offset inside a block; the scanner has to
    // report the end rather than look for the quote beyond it.
    auto cut = json::from_text<std::string>("\"" + pad);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, "EOF while parsing a string");
  }
}

// Turns a read of any scalar type into one comparable text: the value on success, the message
// without position on failure. One table can then hold rows for different types.
template <class T>
std::string read_as(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return r.error().message;
  // std::to_string has no overload for 128-bit integers, so those go through the library's own
  // writer. Doubles take the other branch and therefore show six decimals.
  if constexpr (sizeof(T) > 8) return json::to_text(*r);
  else return std::to_string(*r);
}

TEST(JsonReader, IntegersKeepTheirWidthAndSign) {
  struct Case {
    // Each row carries an instantiation of read_as; as plain function pointers they all have the
    // same type despite reading different widths.
    std::string (*read)(std::string_view);
    const char* text;
    const char* out;
  };
  // The message tells two failures apart. An integer that is kept exactly but does not fit is an
  // invalid value, as with 256 for u8. From 2^64 on the number is already floating point, so for
  // u64 it is an invalid type. As a double, 18446744073709551615 rounds up to 2^64, which explains
  // the final 6 in the expected text. Reading -0 as a double loses the sign, because the text is
  // an integer.
  for (const Case& c : {
           Case{read_as<uint8_t>, "255", "255"},
           Case{read_as<uint8_t>, "256", "invalid value: integer `256`, expected u8"},
           Case{read_as<int8_t>, "-128", "-128"},
           Case{read_as<int8_t>, "-129", "invalid value: integer `-129`, expected i8"},
           Case{read_as<int8_t>, "128", "invalid value: integer `128`, expected i8"},
           Case{read_as<uint16_t>, "65535", "65535"},
           Case{read_as<uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
           Case{read_as<int16_t>, "-32768", "-32768"},
           Case{read_as<int16_t>, "32768", "invalid value: integer `32768`, expected i16"},
           Case{read_as<uint32_t>, "4294967295", "4294967295"},
           Case{read_as<uint32_t>, "-0", "0"},
           Case{read_as<int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
           Case{read_as<uint64_t>, "18446744073709551615", "18446744073709551615"},
           Case{read_as<uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
           Case{read_as<uint64_t>, "18446744073709551616",
                "invalid type: floating point `1.8446744073709552e19`, expected u64"},
           Case{read_as<int64_t>, "9223372036854775807", "9223372036854775807"},
           Case{read_as<int64_t>, "-9223372036854775808", "-9223372036854775808"},
           Case{read_as<int64_t>, "9223372036854775808",
                "invalid value: integer `9223372036854775808`, expected i64"},
           Case{read_as<int64_t>, "5.0", "invalid type: floating point `5.0`, expected i64"},
           Case{read_as<int64_t>, "5e0", "invalid type: floating point `5.0`, expected i64"},
           Case{read_as<int64_t>, "\"5\"", "invalid type: string \"5\", expected i64"},
           Case{read_as<int64_t>, "true", "invalid type: boolean `true`, expected i64"},
           Case{read_as<int64_t>, "null", "invalid type: null, expected i64"},
           Case{read_as<unsigned __int128>, "18446744073709551615", "18446744073709551615"},
           Case{read_as<unsigned __int128>, "-1", "invalid value: integer `-1`, expected u128"},
           Case{read_as<__int128>, "-9223372036854775808", "-9223372036854775808"},
           Case{read_as<__int128>, "1.5", "invalid type: floating point `1.5`, expected i128"},
           Case{read_as<bool>, "1", "invalid type: integer `1`, expected a boolean"},
           Case{read_as<double>, "18446744073709551615", "18446744073709551616.000000"},
           Case{read_as<double>, "-0", "0.000000"},
           Case{read_as<double>, "[]", "invalid type: sequence, expected f64"}}) {
    EXPECT_EQ(c.read(c.text), c.out) << c.text;
  }
  // Minus 2^127 has no positive counterpart in the type, so a writer that simply negates the value
  // would overflow here.
  EXPECT_EQ(json::to_text(std::numeric_limits<__int128>::min()),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(json::to_text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::to_text(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(JsonReader, StringEscapesAndUtf8) {
  struct Case {
    // Both texts are std::string because a decoded text may contain a zero byte, where a C string
    // would end.
    std::string text;
    std::string out;  // the decoded text, or the reader's message
    bool ok;
  };
  for (const Case& c : {
           Case{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", true},
           Case{R"("\u00e9\u65E5")", "é日", true},
           Case{R"("\ud83d\ude00 \uD83D\uDE00")", "😀 😀", true},
           Case{R"("a\u0000b")", std::string("a\0b", 3), true},
           Case{"\"日本語 \xf0\x9f\x98\x80 \x7f\"", "日本語 😀 \x7f", true},
           Case{R"("\ud800")", "lone leading surrogate in hex escape", false},
           Case{R"("\ud800\u0041")", "lone leading surrogate in hex escape", false},
           Case{R"("\udc00")", "invalid unicode code point", false},
           Case{R"("\u12x4")", "invalid escape", false},
           Case{R"("\x41")", "invalid escape", false},
           Case{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", false},
           Case{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", false},
           Case{"\"\xc0\x80\"", "invalid unicode code point", false},      // overlong
           Case{"\"\xed\xa0\x80\"", "invalid unicode code point", false},  // a surrogate
           Case{"\"\xf4\x90\x80\x80\"", "invalid unicode code point", false},  // beyond U+10FFFF
           Case{"\"\xe3\x81\"", "invalid unicode code point", false},      // cut short
           Case{"\"\x80\"", "invalid unicode code point", false},          // a lone continuation
           Case{"\"\xf8\x88\x80\x80\x80\"", "invalid unicode code point", false},
           Case{R"("abc)", "EOF while parsing a string", false},
           Case{R"("\u00)", "EOF while parsing a string", false}}) {
    auto r = json::from_text<std::string>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, c.out) << c.text;
      EXPECT_EQ(r.error().error_class, json::ErrorClass::Syntax) << c.text;
      // There is no value to compare after a failure, and out held the message rather than a text.
      continue;
    }
    EXPECT_EQ(*r, c.out) << c.text;
    // what reads also writes and reads back the same
    EXPECT_EQ(json::from_text<std::string>(json::to_text(*r)).value(), *r) << c.text;
  }
}

// Required keys are checked in the order of the field list, whatever was present in the text: with
// just b given, a is named. The optional note is never the one reported. In array form the length
// is reported instead of a key.
TEST(JsonRecord, FirstMissingRequiredKeyInDeclarationOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : {Case{"{}", "missing field `a`"}, Case{R"({"b":1})", "missing field `a`"},
                        Case{R"({"a":1})", "missing field `b`"},
                        Case{R"({"note":null,"a":1})", "missing field `b`"},
                        Case{"[1]", "invalid length 1, expected struct Pair with 3 elements"},
                        Case{"[1,null]", "invalid length 2, expected struct Pair with 3 elements"},
                        Case{"[1,null,2,3]", "invalid length 4, expected struct Pair with 3 elements"}}) {
    auto r = json::from_text<Pair>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path, "") << c.text;
  }
  auto r = json::from_text<Pair>(R"({"b":2,"n\u006fte":"x","a":1})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->note, "x");  // keys are compared unescaped
  EXPECT_EQ(json::from_text<Pair>("[1,\"x\",2]")->note, "x");
}

// Indexes are appended to the question mark that stands for the nameless root, and further keys or
// indexes follow as usual: in the grid, 300 is element 1 of row 1.
TEST(JsonRecord, PathOfAListWithoutAName) {
  auto r = json::from_text<std::vector<Leg>>(R"([{"bars":1},{"bars":1,"side":"up"}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "?[1].side");
  auto grid = json::from_text<std::vector<std::vector<uint8_t>>>("[[1],[2,300]]");
  ASSERT_FALSE(grid.has_value());
  EXPECT_EQ(grid.error().path, "?[1][1]");
}

TEST(JsonReader, PathsThroughManyMapKeysStayIntact) {
  // enough levels of short map keys that the path moves its segments
  std::string text;
  // Opens sixteen objects, one for each letter from a to p, each being the value of the key before
  // it.
  for (char c = 'a'; c <= 'p'; ++c) text += std::string("{\"") + c + "\":";
  // The x is not the start of any value, so the failure happens at the innermost level, when the
  // path is at its longest.
  text += "x" + std::string(16, '}');
  auto r = json::parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().path, "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p");
  // One key is a prefix of the next, so a path that kept the segment of the finished member, or
  // cut the new one short, would differ from groups.kk.
  auto g = json::from_text<Plan>(R"({"name":"a","groups":{"k":1,"kk":-1}})");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().path, "groups.kk");
}

// Pins the exact limit: kMaxDepth levels are accepted and one more is refused. The limit is taken
// from the reader, so changing the constant does not break the checks made through nested.
TEST(JsonReader, NestingDepthBoundary) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(json::Reader::kMaxDepth)).has_value());
  EXPECT_FALSE(json::parse(nested(json::Reader::kMaxDepth + 1)).has_value());
  // the record itself is one level: its free-form value may nest one level less
  std::string inner = nested(json::Reader::kMaxDepth - 1);
  EXPECT_TRUE(json::from_text<Plan>(R"({"name":"a","params":)" + inner + "}").has_value());
  EXPECT_TRUE(json::from_text<Plan>(R"({"name":"a","x":)" + inner + "}").has_value());
  // The record is one level, the added list a second, and inner has kMaxDepth - 1, so the total is
  // one over the limit, inside a skipped value.
  auto deep = json::from_text<Plan>(R"({"name":"a","x":[)" + inner + "]}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().error_class, json::ErrorClass::Syntax);
  // a hostile depth far beyond the limit is refused without exhausting the stack
  std::string hostile(1'000'000, '[');
  // The brackets are never closed, so the message also proves that the reader stops at the limit
  // and does not first run to the end of the input.
  EXPECT_EQ(json::parse(hostile).error().message, "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // The same for unclosed objects under an unknown key, which go through the skipping path instead
  // of building a value.
  EXPECT_EQ(json::from_text<Plan>(R"({"name":"a","x":)" + objects).error().message,
            "recursion limit exceeded");
}

// A generic value is already well-formed JSON, so what can fail is its fit to the record. Classes,
// messages and paths must equal those of reading text, with no position added.
TEST(JsonRecord, FromValueKeepsTheRulesAndPaths) {
  struct Case {
    const char* text;
    json::ErrorClass error_class;
    const char* message;
    const char* path;
  };
  for (const Case& c : {
           Case{R"({})", EC::Data, "missing field `name`", ""},
           Case{R"({"name":"a","shift":1.0})", EC::Data,
                "invalid type: floating point `1.0`, expected i32", "shift"},
           Case{R"({"name":"a","legs":[[1]]})", EC::Data,
                "invalid length 1, expected struct Leg with 3 elements", "legs[0]"},
           Case{R"({"name":"a","legs":[{"bars":1,"side":"x"}]})", EC::Data,
                "unknown variant `x`, expected one of `buy`, `sell`, `both_ways`", "legs[0].side"},
           Case{R"({"name":"a","legs":[{"bars":1,"side":2}]})", EC::Syntax, "expected value",
                "legs[0].side"},
           Case{R"({"name":"a","stop":{"value":1}})", EC::Data, "missing field `type`", "stop"},
           Case{R"({"name":"a","stop":{"type":"fixed","value":"1"}})", EC::Data,
                "invalid type: string \"1\", expected f64", "stop.value"},
           Case{R"({"name":"a","groups":{"g":-1}})", EC::Data,
                "invalid value: integer `-1`, expected u8", "groups.g"}}) {
    auto v = json::parse(c.text);
    // Guards the table itself: a row with malformed text would otherwise fail in the parser and
    // never reach the conversion being tested.
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = json::from_value<Plan>(*v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().error_class, c.error_class) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
  auto v = json::parse(R"({"name":"a","legs":[[2,1.5,{"sell":null}]],"stop":["x"]})");
  ASSERT_TRUE(v.has_value());
  auto r = json::from_value<Plan>(*v);
  ASSERT_FALSE(r.has_value());
  // The leg in array form comes earlier in the record and is acceptable, so the path has to name
  // stop, whose list is not a tagged object.
  EXPECT_EQ(r.error().path, "stop");
  EXPECT_EQ(json::from_value<Leg>(*json::parse(R"([2,1.5,{"sell":null}])"))->side, Side::Sell);
}

TEST(JsonRecord, WhatReadsWritesAndReadsBackTheSame) {
  // Uses the extremes of several widths, a negative zero, a leg in array form and nested free-form
  // data, where a loss in any step would change the written text.
  const char* text =
      R"({"name":"日本\"\\\u0001","shift":-2147483648,"legs":[{"bars":4294967295,"offset":-0.0,)"
      R"("side":"both_ways"},[0,1e-7]],"enabled":false,"stop":{"type":"trailing","start":1e21},)"
      R"("params":{"z":[14,-3,14.0,null,true,{"b":{},"a":[]}],"a":"x"},"groups":{"b":0,"a":255},)"
      R"("marks":[0,18446744073709551615]})";
  auto first = json::from_text<Plan>(text);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const std::string written = json::to_text(*first);
  auto second = json::from_text<Plan>(written);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The comparison is with the first output and not with the input, because the array-form leg is
  // written as an object. After one pass the text must no longer change.
  EXPECT_EQ(json::to_text(*second), written);
  // Compares the generic forms as well, which covers the route that sorts members and builds
  // values instead of writing directly.
  EXPECT_EQ(json::to_text(json::to_value(*second)), json::to_text(json::to_value(*first)));
  // the generic value of the record reads back into the record too
  auto third = json::from_value<Plan>(json::to_value(*first));
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(json::to_text(*third), written);
}

// An empty pointer and null stand for each other in both directions. Reading null must give an
// empty pointer, not a pointer to a default Leg.
TEST(JsonRecord, SharedDataWrittenAsNullReadsBackAsNone) {
  std::shared_ptr<const Leg> none;
  EXPECT_EQ(json::to_text(none), "null");
  auto back = json::from_text<std::shared_ptr<const Leg>>("null");
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, nullptr);
  auto leg = json::from_text<std::shared_ptr<const Leg>>(R"({"bars":2})");
  ASSERT_TRUE(leg.has_value());
  EXPECT_EQ((*leg)->bars, 2u);
}

TEST(JsonWriter, TextIsCompactAndEscapesOnlyWhatItMust) {
  // Of these characters only the control byte 0x1f needs an escape. The delete byte, the slash and
  // the line separator U+2028 may stand as they are.
  EXPECT_EQ(json::to_text(std::string("\x7f \xe2\x80\xa8 / \x1f")), "\"\x7f \xe2\x80\xa8 / \\u001f\"");
  std::map<std::string, uint8_t> m{{"q\"k", 1}};
  // Map keys go through the same escaping as values.
  EXPECT_EQ(json::to_text(m), R"({"q\"k":1})");
  Pair p;
  p.a = -1;
  EXPECT_EQ(json::to_text(p), R"({"a":-1,"note":null,"b":0})");
  // Going through the generic value sorts the keys, so b comes before note, unlike in the record's
  // own order above.
  EXPECT_EQ(json::to_text(json::to_value(p)), R"({"a":-1,"b":0,"note":null})");
}

TEST(JsonWriter, AValuesCompactTextIsTheTextItReadsFrom) {
  // Texts with keys in byte order and numbers in their shortest form read
  // and write back byte for byte, whatever needs escaping where.
  for (const char* text : {
           R"(null)", R"(true)", R"(-0.5)", R"(18446744073709551615)", R"(-9223372036854775808)",
           R"("")", R"("x\"y\\z\n\u0001日本")", R"([])", R"({})", R"([[],{},[{}]])",
           R"({"a":1,"b":"x","c":true,"d":null,"e":-2,"f":0.1})",
           R"({"":0,"k\"ey":"v\nal","plain":"a\u001fb","日本":"語"})",
           R"({"a":[1,"s",{"b":{"c":[null,false,1e21]}}],"z":{"y":{}}})",
           R"([{"a":"a key and a value that need no escape and are both long"},"t",3,{"q":[]}])",
       }) {
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(json::to_text(*v), text);
  }
  // Inside other output: the comma before it, none inside it twice.
  json::Object o;
  // These members hold doubles without a JSON form, so null has to be written inside an object
  // that is itself inside a list.
  o.try_emplace("x", json::Value(std::nan("")));
  o.try_emplace("y", json::Value(std::numeric_limits<double>::infinity()));
  std::string out;
  // The writer appends to the string it is given and places commas itself. The caller supplies the
  // structure: each begin needs its end, and inside an object each value needs a key before it.
  json::Writer w(out);
  w.begin_array();
  w.u64(1);
  w.value(json::Value(o));
  w.value(json::Value("s"));
  w.begin_object();
  w.key("k");
  // A whole value with its own brackets follows a key here, and the next key must still get
  // exactly one comma before it.
  w.value(json::Value(json::Array{json::Value(2), json::Value(json::Object{})}));
  w.key("m");
  w.null();
  w.end_object();
  w.end_array();
  EXPECT_EQ(out, R"([1,{"x":null,"y":null},"s",{"k":[2,{}],"m":null}])");
}

// Empty containers stay on one line, and a scalar at the top gets no line break. A record keeps
// its declared field order, whereas a generic value is indented with its keys sorted.
TEST(JsonWriter, PrettyTextIndentsByTwoAndKeepsTheCompactValues) {
  Pair p;
  p.a = -1;
  p.note = "q\"\n";
  EXPECT_EQ(json::to_pretty_text(p), "{\n  \"a\": -1,\n  \"note\": \"q\\\"\\n\",\n  \"b\": 0\n}");
  EXPECT_EQ(json::to_pretty_text(std::vector<Pair>{}), "[]");
  EXPECT_EQ(json::to_pretty_text(json::Value(json::Object{})), "{}");
  EXPECT_EQ(json::to_pretty_text(std::string("x")), "\"x\"");
  auto nested = json::parse(R"({"z":[1,{"b":[],"a":{}},[true,null,-0.5]],"a":"x","m":{"k":2}})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(json::to_pretty_text(*nested),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"m\": {\n"
            "    \"k\": 2\n"
            "  },\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": {},\n"
            "      \"b\": []\n"
            "    },\n"
            "    [\n"
            "      true,\n"
            "      null,\n"
            "      -0.5\n"
            "    ]\n"
            "  ]\n"
            "}");
}

// The writer's escapes, one byte at a time.
std::string quoted_by_byte(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20, so
    // UTF-8 text would be escaped by mistake.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Texts are looked at four, eight or sixteen bytes at a time, the last step
// overlapping the one before it: a byte that needs an escape must be found
// at every position of a text of every length, and a byte that needs none
// left as it is, in every place a text is written.
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfAWord) {
  std::vector<std::string> bytes;
  // The 32 control bytes all need an escape. The list after this adds quote and backslash, and
  // then bytes which look close to special but must pass unchanged, including 0x80 and 0xff: the
  // writer does not check for valid UTF-8.
  for (int c = 0; c < 0x20; ++c) bytes.emplace_back(1, static_cast<char>(c));
  for (const char* b : {"\"", "\\", " ", "/", "\x7f", "\x80", "\xff", "\xc3\xa9", "\xe6\x97\xa5"}) {
    bytes.emplace_back(b);
  }
  for (size_t n = 0; n <= 40; ++n) {
    // Length 0 has no position, so the bound is raised to 1 to run the empty text once.
    for (size_t at = 0; at < std::max<size_t>(n, 1); ++at) {
      for (const std::string& b : bytes) {
        std::string s(n, 'a');
        // Replaces one letter by a candidate of one to three bytes, so with the multi-byte ones
        // the text becomes a little longer than n.
        if (n > 0) s.replace(at, 1, b);
        const std::string want = quoted_by_byte(s);
        ASSERT_EQ(json::to_text(s), want) << n << " " << at;
        // Starts with other content to show that the quoted text is added after it and does not
        // overwrite it.
        std::string appended = "x";
        json::append_quoted(appended, s);
        ASSERT_EQ(appended, "x" + want) << n << " " << at;
        // The same text in three kinds of text field, each of which has to give the same escapes
        // as the single text above.
        Labels l{s, s, s, 7};
        ASSERT_EQ(json::to_text(l), R"({"label":)" + want + R"(,"code":)" + want + R"(,"note":)" +
                                        want + R"(,"n":7})")
            << n << " " << at;
        ASSERT_EQ(json::to_text(std::vector<std::string>{s, "b", s}),
                  "[" + want + R"(,"b",)" + want + "]")
            << n << " " << at;
        ASSERT_EQ(json::to_text(std::map<std::string, int>{{s, 1}}), "{" + want + ":1}")
            << n << " " << at;
      }
    }
  }
  // two at once, anywhere
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 40, 'z');
    // Takes the first byte of a candidate so that the length stays the same. Both draws may hit
    // the same place, and an empty text is skipped because the remainder by its size would be
    // undefined.
    for (int k = 0; k < 2 && !s.empty(); ++k) s[rng() % s.size()] = bytes[rng() % bytes.size()][0];
    ASSERT_EQ(json::to_text(Labels{s, s, std::nullopt, -1}),
              R"({"label":)" + quoted_by_byte(s) + R"(,"code":)" + quoted_by_byte(s) + R"(,"n":-1})");
  }
}

// A text that escapes takes up to six times its length: the buffer must grow
// under it wherever it stands, also right at the end of a buffer's capacity.
TEST(JsonWriter, EscapedTextsGrowTheBufferUnderThem) {
  const std::string controls(5000, '\x01');
  const std::string quotes(3000, '"');
  std::vector<Labels> list;
  for (int i = 0; i < 200; ++i) {
    // The choice yields a temporary string, which the const reference keeps alive until the end of
    // the loop body.
    const std::string& s = i % 3 == 0 ? controls : i % 3 == 1 ? quotes : std::string(i, '\\');
    // The label's requested length grows by seven with each step and substr cuts it at what is
    // there, so escaped texts end at many different places in the output buffer.
    list.push_back(Labels{s.substr(0, static_cast<size_t>(i) * 7), "c", s.substr(0, 10), i});
  }
  std::string want = "[";
  for (const Labels& l : list) {
    // A size above 1 means that an element already follows the opening bracket.
    if (want.size() > 1) want += ',';
    want += R"({"label":)" + quoted_by_byte(l.label) + R"(,"code":"c","note":)" +
            quoted_by_byte(*l.note) + R"(,"n":)" + std::to_string(l.n) + "}";
  }
  want += "]";
  EXPECT_EQ(json::to_text(list), want);
  // Rooms from nothing to almost enough. With the leading mark the output is want.size() + 1 long,
  // so even the largest request is one byte short of it.
  for (size_t room : {size_t{0}, size_t{1}, size_t{64}, want.size() - 1, want.size()}) {
    std::string out = "~";
    out.reserve(room);
    json::append_text(out, list);
    EXPECT_EQ(out, "~" + want) << room;
  }
  std::vector<std::string> texts(100, controls);
  // Two brackets, 99 commas, and for each of the 100 texts two quotes and six characters per
  // control byte: 101 + 100 * 30002 = 3000301.
  EXPECT_EQ(json::to_text(texts).size(), 2 + 99 + 100 * (2 + 6 * controls.size()));
}

// Each scalar at its edges, written alone, as a record's field and as an
// element of a list: the same text everywhere.
TEST(JsonWriter, ScalarsAtTheirEdgesAreWrittenAlike) {
  struct Case {
    double v;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Pairs stand on both sides of each layout limit: 1e-5 is plain and 9.9e-6 has an exponent, 1e15
  // is plain and 1e16 is not. The smallest and largest doubles are included, and the sign of a NaN
  // makes no difference.
  for (const Case& c : {Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{1.0, "1.0"}, Case{-300.0, "-300.0"},
                        Case{38250.0, "38250.0"}, Case{123.75, "123.75"}, Case{0.1, "0.1"},
                        Case{1e-5, "0.00001"}, Case{9.9e-6, "9.9e-6"}, Case{1e15, "1000000000000000.0"},
                        Case{1e16, "1e16"}, Case{-1e16, "-1e16"}, Case{123456789012345680.0, "1.2345678901234568e17"},
                        Case{0x1p50, "1125899906842624.0"}, Case{0x1p53, "9007199254740992.0"},
                        Case{4.9406564584124654e-324, "5e-324"}, Case{-4.9406564584124654e-324, "-5e-324"},
                        Case{2.2250738585072009e-308, "2.225073858507201e-308"},
                        Case{1.7976931348623157e308, "1.7976931348623157e308"},
                        Case{nan, "null"}, Case{-nan, "null"}, Case{inf, "null"}, Case{-inf, "null"}}) {
    EXPECT_EQ(json::to_text(c.v), c.text);
    // The value comes first and last around a fixed 2.0, so a wrong length at either place would
    // damage the neighbouring text.
    EXPECT_EQ(json::to_text(std::vector<double>{c.v, 2.0, c.v}),
              std::string("[") + c.text + ",2.0," + c.text + "]");
    EXPECT_EQ(json::to_text(std::optional<double>(c.v)), c.text);
    Widths w;
    w.d = c.v;
    w.od = c.v;
    const std::string fields = json::to_text(w);
    // Searching with the opening quote finds d and not od. The rest of the text is compared
    // through the closing brace, which covers both fields at once.
    EXPECT_EQ(fields.substr(fields.find(R"("d":)")),
              std::string(R"("d":)") + c.text + R"(,"od":)" + c.text + "}");
  }
  Widths low;
  low.i8 = std::numeric_limits<int8_t>::min();
  low.i16 = std::numeric_limits<int16_t>::min();
  low.i32 = std::numeric_limits<int32_t>::min();
  low.i64 = std::numeric_limits<int64_t>::min();
  // The bit is shifted in the unsigned type, since 2^127 does not fit the signed one; the
  // conversion then gives the minimum.
  low.i128 = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(json::to_text(low),
            R"({"i8":-128,"u8":0,"i16":-32768,"u16":0,"i32":-2147483648,"u32":0,)"
            R"("i64":-9223372036854775808,"u64":0,"i128":-170141183460469231731687303715884105728,)"
            R"("u128":0,"d":0.0,"od":null})");
  Widths high;
  high.i8 = std::numeric_limits<int8_t>::max();
  high.u8 = std::numeric_limits<uint8_t>::max();
  high.i16 = std::numeric_limits<int16_t>::max();
  high.u16 = std::numeric_limits<uint16_t>::max();
  high.i32 = std::numeric_limits<int32_t>::max();
  high.u32 = std::numeric_limits<uint32_t>::max();
  high.i64 = std::numeric_limits<int64_t>::max();
  high.u64 = std::numeric_limits<uint64_t>::max();
  // All bits set, shifted right by one, is 2^127 - 1, the largest signed value.
  high.i128 = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  high.u128 = ~static_cast<unsigned __int128>(0);
  high.d = -1.5;
  EXPECT_EQ(json::to_text(high),
            R"({"i8":127,"u8":255,"i16":32767,"u16":65535,"i32":2147483647,"u32":4294967295,)"
            R"("i64":9223372036854775807,"u64":18446744073709551615,)"
            R"("i128":170141183460469231731687303715884105727,)"
            R"("u128":340282366920938463463374607431768211455,"d":-1.5,"od":null})");
  // every count of digits, at both ends
  for (uint64_t ten = 1; ten != 0; ten = ten <= UINT64_MAX / 10 ? ten * 10 : 0) {
    // For ten = 10 these are 9, 10, 11, 19 and 99. At the last power, 10^19, doubling wraps
    // around, which is defined for unsigned numbers and still gives a usable value; the final
    // entry becomes the maximum because ten times more would not fit.
    for (const uint64_t u : {ten - 1, ten, ten + 1, 2 * ten - 1, ten <= UINT64_MAX / 10 ? 10 * ten - 1 : UINT64_MAX}) {
      Widths w;
      w.u64 = u;
      // Halving first keeps the number in the signed range, and subtracting 1 afterwards reaches
      // the minimum without overflow: for the largest u it is -(2^63 - 1) - 1.
      w.i64 = -static_cast<int64_t>(u / 2) - 1;
      const std::string text = json::to_text(w);
      // The comma belongs to the search, so a number with extra digits at its end would not match.
      EXPECT_NE(text.find(R"("u64":)" + std::to_string(w.u64) + ","), std::string::npos) << text;
      EXPECT_NE(text.find(R"("i64":)" + std::to_string(w.i64) + ","), std::string::npos) << text;
      EXPECT_EQ(json::to_text(std::vector<uint64_t>{u}), "[" + std::to_string(u) + "]");
    }
  }
  EXPECT_EQ(json::to_text(std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, -1}),
            "[-9223372036854775808,0,-1]");
  EXPECT_EQ(json::to_text(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 10}),
            "[18446744073709551615,10]");
}

// A record's fields are written each with a comma before it: the record
// must open with a brace whichever field comes first, and stand in a list
// with one comma on each side.
TEST(JsonWriter, RecordsOpenWhicheverFieldComesFirst) {
  // The last field is omitted, so the closing brace has to follow the first one without a comma.
  EXPECT_EQ(json::to_text(Fixed{2.5, std::nullopt}), R"({"value":2.5})");
  EXPECT_EQ(json::to_text(std::vector<Fixed>{{1, 2}, {3, std::nullopt}}),
            R"([{"value":1.0,"after":2},{"value":3.0}])");
  EXPECT_EQ(json::to_text(Atr{}), "{}");
  EXPECT_EQ(json::to_text(std::vector<Atr>(3)), "[{},{},{}]");
  // For a tagged choice the tag is the first member and the record's own fields follow it. Atr has
  // none, so the object ends right after the tag.
  EXPECT_EQ(json::to_text(std::vector<Stop>{Atr{}, Fixed{1, 4}, Trailing{-0.5}}),
            R"([{"type":"atr"},{"type":"fixed","value":1.0,"after":4},{"type":"trailing","start":-0.5}])");
  EXPECT_EQ(json::to_text(std::vector<std::vector<double>>{{}, {1}, {}}), "[[],[1.0],[]]");
  Labels l{"x", "y", std::nullopt, 0};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  // Records written through json::write share the writer with the direct calls around them, so
  // each must leave it ready for the next key or element to add its comma.
  json::write(w, l);
  w.key("b");
  json::write(w, std::vector<Labels>{l, l});
  w.key("c");
  w.begin_array();
  json::write(w, l);
  w.null();
  // An empty list as the last element must still count as an element and get its comma after the
  // null.
  json::write(w, std::vector<double>{});
  w.end_array();
  w.end_object();
  const std::string one = R"({"label":"x","code":"y","n":0})";
  EXPECT_EQ(out, R"({"a":)" + one + R"(,"b":[)" + one + "," + one + R"(],"c":[)" + one + ",null,[]]}");
}

// The indented text has to carry the same data, including escaped characters, extreme numbers and
// nested empty containers. Comparing the compact form of both avoids depending on the layout.
TEST(JsonWriter, PrettyTextReadsBackAsTheCompactOne) {
  const char* text =
      R"({"name":"日本\"\\\u0001","shift":-2147483648,"legs":[{"bars":4294967295,"offset":-0.0,)"
      R"("side":"both_ways"},[0,1e-7]],"enabled":false,"stop":{"type":"trailing","start":1e21},)"
      R"("params":{"z":[14,-3,14.0,null,true,{"b":{},"a":[]}],"a":"x"},"groups":{"b":0,"a":255},)"
      R"("marks":[0,18446744073709551615]})";
  auto plan = json::from_text<Plan>(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  const std::string pretty = json::to_pretty_text(*plan);
  EXPECT_EQ(pretty.back(), '}');
  auto back = json::from_text<Plan>(pretty);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(json::to_text(*back), json::to_text(*plan));
  // the layouts differ only in white space outside the strings
  auto reparsed = json::parse(json::to_pretty_text(json::to_value(*plan)));
  ASSERT_TRUE(reparsed.has_value());
  // Compares the values themselves, so number kinds must survive too: 14 and 14.0 in params would
  // differ if the indented form dropped the fraction.
  EXPECT_EQ(*reparsed, json::to_value(*plan));
}

}  // namespace
