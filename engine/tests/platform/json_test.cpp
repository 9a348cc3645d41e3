#include "zu225_vavivavu/platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = zu225_vavivavu::platform::json;

namespace {

enum class Side { Buy, Sell, BothWays };

struct Leg {
  uint32_t bars = 0;
  std::optional<double> offset;
  Side side = Side::Buy;
};

struct Fixed {
  double value = 0;
  std::optional<uint32_t> after;
};
struct Trailing {
  double start = 0;
};
struct Atr {};
using Stop = std::variant<Fixed, Trailing, Atr>;

struct Plan {
  std::string name;
  std::optional<int32_t> shift;
  std::vector<Leg> legs;
  bool enabled = true;
  std::optional<Stop> stop;
  json::Value params;
  std::map<std::string, uint8_t> groups;
  std::optional<std::vector<uint64_t>> marks;
};

struct Strict {
  uint16_t a = 0;
};

}  // namespace

template <>
struct json::Enum<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array values = {json::variant(Side::Buy, "buy"),
                                        json::variant(Side::Sell, "sell"),
                                        json::variant(Side::BothWays, "both_ways")};
};
template <>
struct json::Record<Leg> {
  static constexpr std::string_view name = "Leg";
  static constexpr auto fields =
      json::fields(json::required("bars", &Leg::bars), json::optional("offset", &Leg::offset),
                   json::defaulted("side", &Leg::side));
};
template <>
struct json::Record<Fixed> {
  static constexpr std::string_view name = "Fixed";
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
  static constexpr auto fields = json::fields();
};
template <>
struct json::Tagged<Stop> {
  static constexpr std::string_view name = "Stop";
  static constexpr std::string_view tag_key = "type";
  using variant_type = Stop;
  static constexpr std::array<std::string_view, 3> tags = {"fixed", "trailing", "atr"};
};
template <>
struct json::Record<Plan> {
  static constexpr std::string_view name = "Plan";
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
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = json::fields(json::required("a", &Strict::a));
};

namespace {

struct Bad {
  const char* text;
  json::ErrorClass error_class;
  const char* message;  // with position
  const char* path;
};

class PlanErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(PlanErrors, AreReportedWithClassPathAndPosition) {
  const Bad& c = GetParam();
  auto r = json::from_text<Plan>(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().error_class, c.error_class) << c.text;
  EXPECT_EQ(r.error().text(), c.message) << c.text;
  EXPECT_EQ(r.error().path, c.path) << c.text;
}

using EC = json::ErrorClass;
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
        Bad{"", EC::Syntax, "EOF while parsing a value at line 1 column 0", ""}));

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
  EXPECT_EQ(r->legs[0].offset, 2.0);
  EXPECT_EQ(r->legs[1].side, Side::Buy);
  EXPECT_TRUE(r->enabled);
  ASSERT_TRUE(r->stop.has_value());
  ASSERT_TRUE(std::holds_alternative<Fixed>(*r->stop));
  EXPECT_EQ(std::get<Fixed>(*r->stop).after, 7u);
  EXPECT_EQ(r->groups.at("x"), 3);  // the later of two equal keys
  EXPECT_EQ(json::to_text(*r),
            R"({"name":"p","shift":null,"legs":[{"bars":3,"offset":2.0,"side":"buy"},)"
            R"({"bars":4,"offset":null,"side":"buy"}],"enabled":true,)"
            R"("stop":{"type":"fixed","value":1.5,"after":7},"params":{"a":14,"b":14.0,"c":-3},)"
            R"("groups":{"x":3,"y":2}})");
}

TEST(JsonRecord, EnumerationReadsFromOneMemberObject) {
  auto r = json::from_text<Leg>(R"({"bars":1,"side":{"sell":null}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->side, Side::Sell);
  auto bad = json::from_text<Leg>(R"({"bars":1,"side":{"SELL":null}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().error_class, json::ErrorClass::Data);
}

TEST(JsonRecord, ArrayFormLeavesOffTrailingDefaults) {
  auto r = json::from_text<Leg>("[7,null]");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->bars, 7u);
  auto one = json::from_text<Trailing>("[]");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message, "invalid length 0, expected struct Trailing with 1 element");
}

TEST(JsonRecord, DenyUnknownRefusesUnnamedKeys) {
  auto r = json::from_text<Strict>(R"({"a":1,"b":2})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown field `b`, expected `a`");
}

TEST(JsonRecord, TagMayStandAnywhereAndTwiceIsRefused) {
  for (const char* text : {R"({"type":"trailing","start":2})", R"({"start":2,"type":"trailing"})"}) {
    auto r = json::from_text<Stop>(text);
    ASSERT_TRUE(r.has_value()) << text << r.error().text();
    EXPECT_EQ(std::get<Trailing>(*r).start, 2.0);
  }
  auto dup = json::from_text<Stop>(R"({"type":"atr","type":"atr"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `type`");
  EXPECT_EQ(json::to_text(Stop{Atr{}}), R"({"type":"atr"})");
}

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
  EXPECT_FALSE(json::from_text<uint64_t>("18446744073709551616").has_value());
  auto i = json::from_text<int64_t>("-9223372036854775808");
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(*i, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(json::from_text<int64_t>("9223372036854775808").has_value());
  EXPECT_EQ(json::from_text<double>("5").value(), 5.0);
  EXPECT_EQ(json::from_text<double>("1e-400").value(), 0.0);
}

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

TEST(JsonRecord, GenericValueSortsMembersAndKeepsNumberKinds) {
  Plan p;
  p.name = "n";
  p.params = *json::parse(R"({"z":1,"a":[14,-3,14.0]})");
  json::Value v = json::to_value(p);
  EXPECT_EQ(json::to_text(v),
            R"({"enabled":true,"groups":{},"name":"n","params":{"a":[14,-3,14.0],"z":1},)"
            R"("shift":null,"stop":null})");
  EXPECT_NE(json::Value(uint64_t{14}), json::Value(14.0));
}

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
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 100;
  EXPECT_EQ(json::to_text(big), "1267650600228229401496703205376");
}

TEST(JsonReader, NestingDepthIsLimited) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string skipped = R"({"name":"a","x":)" + deep + "}";
  EXPECT_FALSE(json::from_text<Plan>(skipped).has_value());
}

}  // namespace
