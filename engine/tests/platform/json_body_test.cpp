/*
 * Checks how a request body is turned into a typed record and how a bad one is answered. The
 * checks run in a fixed order, content type, length, syntax, then fit to the record, and give the
 * statuses 415, 413, 400 and 422; the first that fails decides the answer. Two small nested
 * records declared here serve as the target. Their descriptions are template specialisations,
 * which cannot stand inside the unnamed namespace and must come before the first read that uses
 * them, so that namespace is closed and opened again around them.
 */
#include "zu225_vavivavu/platform/json_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = zu225_vavivavu::platform::json;
namespace body = zu225_vavivavu::platform::json_body;

namespace {

enum class Logic { And, Or };

struct Group {
  Logic logic = Logic::And;
  std::vector<uint32_t> indicators;
};

struct Hold {
  uint64_t seconds = 0;
  std::vector<Group> groups;
};

}  // namespace

template <>
struct json::Enum<Logic> {
  static constexpr std::string_view name = "Logic";
  // The texts are matched as strings, and a number in their place is refused as malformed.
  static constexpr std::array values = {json::variant(Logic::And, "and"),
                                        json::variant(Logic::Or, "or")};
};
template <>
struct json::Record<Group> {
  static constexpr std::string_view name = "Group";
  // A required field that is absent refuses the body, while an absent defaulted one leaves the
  // member as the struct initialises it, here an empty list.
  static constexpr auto fields = json::fields(json::required("logic", &Group::logic),
                                              json::defaulted("indicators", &Group::indicators));
};
template <>
struct json::Record<Hold> {
  static constexpr std::string_view name = "Hold";
  static constexpr auto fields = json::fields(json::required("seconds", &Hold::seconds),
                                              json::defaulted("groups", &Hold::groups));
};

namespace {

constexpr std::string_view kJson = "application/json";

TEST(JsonBody, ReadsAJsonBodyStraightIntoItsRecord) {
  // The group leaves out indicators and the body is still accepted, because that field is
  // defaulted.
  auto r = body::read_body<Hold>(kJson, R"({"seconds":30,"groups":[{"logic":"or"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->seconds, 30u);
  ASSERT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(r->groups[0].logic, Logic::Or);
}

TEST(JsonBody, ContentTypes) {
  struct Case {
    const char* content_type;
    bool json;
  };
  // Letter case, blanks around the type and parameters after the semicolon do not matter. The
  // subtype must be json as a whole or end in +json with something before the plus, so jsonx,
  // json-seq and a bare +json are refused, and so is any main type other than application.
  for (const Case& c : {Case{"application/json", true}, Case{"Application/JSON", true},
                        Case{"application/json; charset=utf-8", true},
                        Case{" application/json ;charset=UTF-8", true},
                        Case{"application/problem+json", true}, Case{"application/vnd.api+JSON", true},
                        Case{"text/plain", false}, Case{"", false}, Case{"application/jsonx", false},
                        Case{"application/json-seq", false}, Case{"json", false},
                        Case{"application/+json", false}, Case{"/json", false},
                        Case{"application/ json", false}, Case{"text/json", false}}) {
    EXPECT_EQ(body::is_json_content_type(c.content_type), c.json) << '"' << c.content_type << '"';
  }
}

// One row holds the request and the exact answer. The texts are compared whole, so a change of
// wording or of a column breaks the row.
struct Refused {
  const char* content_type;
  std::string body;
  int status;
  std::string text;
};

class JsonBodyRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(JsonBodyRefusals, AnswerTheFirstFailingCheck) {
  const Refused& c = GetParam();
  auto r = body::read_body<Hold>(c.content_type, c.body);
  // The error is read next and exists only on failure, so a body that was accepted must end the
  // test here.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, c.status);
  EXPECT_EQ(r.error().text, c.text);
}

// Well-formed JSON with a member the record does not know, so nothing but its length, or the
// content type before it, can refuse it. The filler alone reaches the limit, and the text around
// it goes past.
const std::string kTooLong = R"({"seconds":1,"x":")" + std::string(body::kBodyLimit, 'a') + "\"}";

// Columns count from 1 and mark where reading stopped: {"seconds":1 is 12 characters long, so its
// early end is at column 12, and an empty body stops at column 0. A missing field is known only at
// the closing brace, column 52 for the second group, whose Logic does not match logic because
// names are case-sensitive. The duplicate is reported at the colon after the second name, column
// 46. The path before the message leads to the innermost value at fault, with list indices from 0.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonBodyRefusals,
    ::testing::Values(
        // valid JSON with the wrong content type
        Refused{"text/plain", R"({"seconds":1})", 415,
                "Expected request with `Content-Type: application/json`"},
        // the content type is checked before the length
        Refused{"text/plain", kTooLong, 415, "Expected request with `Content-Type: application/json`"},
        Refused{"application/json", kTooLong, 413,
                "Failed to buffer the request body: length limit exceeded"},
        // the length before the syntax
        Refused{"application/json", std::string(body::kBodyLimit + 1, '{'), 413,
                "Failed to buffer the request body: length limit exceeded"},
        Refused{"application/json", R"({"seconds":1)", 400,
                "Failed to parse the request body as JSON: EOF while parsing an object at line 1 "
                "column 12"},
        Refused{"application/json", "", 400,
                "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        Refused{"application/json", R"({"seconds":1} {})", 400,
                "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
        // an enumeration given as a number is malformed rather than a wrong type
        Refused{"application/json", R"({"seconds":1,"groups":[{"logic":1}]})", 400,
                "Failed to parse the request body as JSON: expected value at line 1 column 33"},
        // the syntax of skipped values is checked before the fit of later ones
        Refused{"application/json", R"({"x":[1,,2],"seconds":"a"})", 400,
                "Failed to parse the request body as JSON: expected value at line 1 column 9"},
        Refused{"application/json", "{}", 422,
                "Failed to deserialize the JSON body into the target type: missing field `seconds` at "
                "line 1 column 2"},
        Refused{"application/json", R"({"seconds":"30"})", 422,
                "Failed to deserialize the JSON body into the target type: seconds: invalid type: "
                "string \"30\", expected u64 at line 1 column 15"},
        Refused{"application/json", R"({"seconds":1,"groups":[{"logic":"or"},{"Logic":"or"}]})", 422,
                "Failed to deserialize the JSON body into the target type: groups[1]: missing field "
                "`logic` at line 1 column 52"},
        Refused{"application/json", R"({"seconds":1,"groups":[{"logic":"or","indicators":[1,-2]}]})",
                422,
                "Failed to deserialize the JSON body into the target type: groups[0].indicators[1]: "
                "invalid value: integer `-2`, expected u32 at line 1 column 55"},
        Refused{"application/json", R"({"seconds":1,"groups":[{"logic":"and","logic":"and"}]})", 422,
                "Failed to deserialize the JSON body into the target type: groups[0]: duplicate field "
                "`logic` at line 1 column 46"}));

TEST(JsonBody, LimitIsInclusive) {
  std::string padded = R"({"seconds":7})";
  // Blanks after the value are valid JSON, so this is a correct body of exactly the limit; the
  // table above refuses one byte more.
  padded.resize(body::kBodyLimit, ' ');
  auto r = body::read_body<Hold>(kJson, padded);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->seconds, 7u);
}

TEST(JsonBody, OptionalBodyTreatsAnyProblemAsAbsent) {
  // A wrong content type, an empty body and a missing field all come back as no value, so the
  // caller cannot learn which it was.
  EXPECT_FALSE(body::read_optional_body<Hold>("text/plain", R"({"seconds":1})").has_value());
  EXPECT_FALSE(body::read_optional_body<Hold>(kJson, "").has_value());
  EXPECT_FALSE(body::read_optional_body<Hold>(kJson, "{}").has_value());
  // With the generic value as the target there is no record to fit, and any well-formed JSON is
  // accepted.
  auto r = body::read_optional_body<json::Value>(kJson, R"({"a":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->find("a")->as_u64(), 1u);
}

}  // namespace
