// Error answers: the status each kind gets on the wire, the body, and the
// kind and reason the answer carries for the router's log.

#include "server/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kovalin::server {
namespace {

TEST(ErrorAnswer, EachKindAnswersWithItsStatusAndCarriesKindAndReason) {
  struct Case {
    ErrorKind kind;
    uint16_t status;
  };
  // The statuses the page and its tests have always seen for these refusals.
  for (const Case& c : {Case{ErrorKind::InvalidInput, 400}, Case{ErrorKind::TooLarge, 413},
                        Case{ErrorKind::NotFound, 404}, Case{ErrorKind::Conflict, 409},
                        Case{ErrorKind::TooMany, 429}, Case{ErrorKind::Unavailable, 503},
                        Case{ErrorKind::UpstreamFailed, 502}, Case{ErrorKind::TimedOut, 504},
                        Case{ErrorKind::Cancelled, 503}, Case{ErrorKind::Internal, 500}}) {
    SCOPED_TRACE(zu225_vavivavu::platform::result::kind_name(c.kind));
    const Response r = error_answer(c.kind, "日付 \"x\" が読めません");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"日付 \"x\" が読めません"})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, (Error{c.kind, "日付 \"x\" が読めません"}));
    // A Result's error answers the same.
    const Response same = error_answer(Error{c.kind, "日付 \"x\" が読めません"});
    EXPECT_EQ(same.status, r.status);
    EXPECT_EQ(same.body, r.body);
  }
}

TEST(ErrorAnswer, ABodyOfItsOwnIsWrittenAsItStandsWithTheErrorBesideIt) {
  json::Object body;
  body.emplace("error", json::Value("stale"));
  body.emplace("server_generation", json::Value("g2"));
  const Response answered = error_answer(Error{ErrorKind::Conflict, "stale"}, json::Value(body));
  EXPECT_EQ(answered.status, 409);
  EXPECT_EQ(answered.body, R"({"error":"stale","server_generation":"g2"})");
  ASSERT_TRUE(answered.error);
  EXPECT_EQ(answered.error->kind, ErrorKind::Conflict);

  // A guard's refusal keeps its error when it becomes the answer.
  const Response guarded = json_response(
      error_response(Error{ErrorKind::Unavailable, "data_unavailable"},
                     json::Value(json::Object{{"error", json::Value("data_unavailable")}})));
  EXPECT_EQ(guarded.status, 503);
  EXPECT_EQ(guarded.body, R"({"error":"data_unavailable"})");
  ASSERT_TRUE(guarded.error);
  EXPECT_EQ(*guarded.error, (Error{ErrorKind::Unavailable, "data_unavailable"}));

  // A remote service's status is passed on as it came.
  const Response passed = passed_on_error(418, ErrorKind::UpstreamFailed, "teapot");
  EXPECT_EQ(passed.status, 418);
  EXPECT_EQ(passed.body, R"({"error":"teapot"})");
  ASSERT_TRUE(passed.error);
  EXPECT_EQ(passed.error->kind, ErrorKind::UpstreamFailed);

  // Answers that are no error carry none.
  EXPECT_FALSE(json_response(200, json::Value(json::Object{})).error);
  EXPECT_FALSE(text_response(400, "bad date").error);
}

}  // namespace
}  // namespace kovalin::server
