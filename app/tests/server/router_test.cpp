// The router's choice between a route's handler, 405, 400 for a path
// parameter that cannot be decoded, and the fallback; the kind every
// plain-text refusal is logged with.

#include "server/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../log_capture.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace kovalin::server {
namespace {

namespace json_body = zu225_vavivavu::platform::json_body;

// A minimal body type for the POST route of the logging test; a malformed or wrongly typed body
// has to fail in `read_json` before the handler can use it.
struct Hold {
  int64_t seconds = 0;
};

}  // namespace
}  // namespace kovalin::server

template <>
struct zu225_vavivavu::platform::json::Record<kovalin::server::Hold> {
  using T = kovalin::server::Hold;
  static constexpr std::string_view name = "Hold";
  // `seconds` is required and numeric. `{"seconds":"x"}` is valid JSON that does not fit and is
  // expected as 422, while a bare `{` is not JSON at all and is expected as 400.
  static constexpr auto fields = json::fields(json::required("seconds", &T::seconds));
};

namespace kovalin::server {
namespace {

// One route, its middleware and a fallback, each leaving a trace, so a test can tell how far a
// request got. The lambdas capture `this`, so a Routed has to stay where it was built: a copied
// router would go on writing into the first object.
struct Routed {
  Router router;
  /// The decoded parameter of each handler run.
  std::vector<std::string> handled;
  // Counted before `next` is called, so it rises even when the handler behind the middleware is
  // not reached, as in the 400 cases.
  int through_middleware = 0;

  Routed() {
    // The parameter is dereferenced without a check because the handler is reached only with a
    // decoded one: an empty segment does not match the route, and an unreadable one is answered
    // with 400 first.
    router.add(Method::Delete, "/api/data/batch/:batch_id", Group::B, [this](Request& r) -> Reply {
      handled.push_back(*r.param("batch_id"));
      return text_response(200, "deleted");
    });
    router.set_middleware(Group::B, [this](Request& r, const Handler& next) {
      ++through_middleware;
      return next(r);
    });
    router.set_fallback([](Request&) -> Reply { return text_response(404, "fallback"); });
  }

  // Goes straight to the router, without the origin guard, so no Host header is needed. When there
  // is no immediate reply the expectation fails and an empty Response is returned, which spares
  // the caller from reading an empty optional.
  Response send(Method method, const std::string& path) {
    Request request;
    request.method = method;
    request.path = path;
    Reply reply = router.dispatch(request);
    EXPECT_TRUE(reply.now);
    return reply.now ? *reply.now : Response{};
  }
};

// The path is split before it is decoded: `a%20b%2F%2e` is one segment and reaches the handler as
// `a b/.`. Decoding first would turn `%2F` into a separator and send the request to the fallback.
// A `+` stays a plus, since it stands for a space in form data and not in a path.
TEST(Router, PathParametersAreDecodedOrAnswered400) {
  struct Case {
    Method method;
    const char* path;
    uint16_t status;
    /// The whole body, or its start for a 400.
    const char* body;
    /// The parameter the handler saw; none when it did not run.
    std::optional<std::string> param;
  };
  const Case cases[] = {
      {Method::Delete, "/api/data/batch/b-1", 200, "deleted", "b-1"},
      {Method::Delete, "/api/data/batch/a%20b%2F%2e", 200, "deleted", "a b/."},
      {Method::Delete, "/api/data/batch/%E3%81%82", 200, "deleted", "あ"},
      {Method::Delete, "/api/data/batch/a+b", 200, "deleted", "a+b"},
      // An escape that is no escape names the route but cannot be read.
      {Method::Delete, "/api/data/batch/%zz", 400, "Invalid URL: ", std::nullopt},
      {Method::Delete, "/api/data/batch/%4", 400, "Invalid URL: ", std::nullopt},
      {Method::Delete, "/api/data/batch/ab%", 400, "Invalid URL: ", std::nullopt},
      {Method::Delete, "/api/data/batch/%G1", 400, "Invalid URL: ", std::nullopt},
      // Decodes, but to bytes that are no UTF-8 text.
      {Method::Delete, "/api/data/batch/%FF", 400, "Invalid URL: ", std::nullopt},
      {Method::Delete, "/api/data/batch/%E3%81", 400, "Invalid URL: ", std::nullopt},
      // The method is judged before the parameters.
      {Method::Get, "/api/data/batch/%zz", 405, "", std::nullopt},
      {Method::Get, "/api/data/batch/b-1", 405, "", std::nullopt},
      // An empty parameter names no route.
      {Method::Delete, "/api/data/batch/", 404, "fallback", std::nullopt},
      {Method::Delete, "/api/data/batch/%zz/more", 404, "fallback", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new fixture for each row, so the middleware count of 1 and the one-element `handled` list
    // below speak of this request alone.
    Routed r;
    const Response answer = r.send(c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    // The text after the prefix gives the reason in the decoder's words, so only the prefix and
    // the parameter's name in backquotes are pinned.
    if (c.status == 400) {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
      EXPECT_NE(answer.body.find("`batch_id`"), std::string::npos) << answer.body;
      // "text/plain" is ten characters long; cutting there leaves room for a charset after it.
      EXPECT_EQ(answer.header("content-type").substr(0, 10), "text/plain");
      // Refused where the handler reads its inputs: past the middleware.
      EXPECT_EQ(r.through_middleware, 1);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(answer.header("allow"), "DELETE");
    }
    if (c.param) {
      // Comparing with a list of one element also proves that the handler ran exactly once.
      EXPECT_EQ(r.handled, std::vector<std::string>{*c.param});
    } else {
      EXPECT_TRUE(r.handled.empty());
    }
  }
}

// Matching must not depend on decoding. If `%zz` made the path unknown, a bad escape would be
// answered with the fallback's 404 instead of the 400 that names the parameter.
TEST(Router, APathWithAnUnreadableParameterIsStillARoute) {
  Routed r;
  EXPECT_TRUE(r.router.knows_path("/api/data/batch/%zz"));
  EXPECT_EQ(r.router.methods_of("/api/data/batch/%zz"), std::vector<Method>{Method::Delete});
  EXPECT_FALSE(r.router.knows_path("/api/data/batch/"));
}

// Drives whole requests through `handle_request` and compares the complete captured log with one
// expected line, so a missing, doubled or differently worded line fails.
TEST(Router, EveryPlainTextRefusalIsLoggedWithItsKind) {
  Router router;
  // Added before the GET on the same path; the 405 row expects the allowed methods as `POST,GET`,
  // which is this order.
  router.add(Method::Post, "/api/hold", Group::A, [](Request& r) -> Reply {
    auto hold = read_json<Hold>(r);
    if (!hold) return std::move(hold.error());
    return text_response(200, "held");
  });
  router.add(Method::Get, "/api/hold", Group::A, [](Request& r) -> Reply {
    // The query `a=1&a=2` repeats a key, which the reader refuses with 400 instead of picking one
    // of the two values.
    auto hold = read_query<json::Value>(r);
    if (!hold) return std::move(hold.error());
    return text_response(200, "asked");
  });
  router.add(Method::Get, "/api/hold/:n", Group::A, [](Request& r) -> Reply {
    auto n = path_i64(r, "n");
    if (!n) return std::move(n.error());
    return text_response(200, "numbered");
  });
  // This handler does not look at `name`, yet `/api/named/%zz` is expected as 400, so the refusal
  // comes from the routing and not from a read in the handler.
  router.add(Method::Get, "/api/named/:name", Group::A,
             [](Request&) -> Reply { return text_response(200, "named"); });
  // The port has to agree with the Host header set on each request below; otherwise the guard
  // would answer 403 before the router is asked.
  OriginGuard guard{13001};

  struct Case {
    Method method;
    const char* path;
    const char* query;
    const char* content_type;
    std::string body;
    bool body_too_long;
    uint16_t status;
    /// The body on the wire, exactly; none where it is the reader's own text.
    std::optional<std::string> answered;
    /// What the log line tells after "request refused: ".
    std::string logged;
  };
  const std::string kJson = "application/json";
  // The size limit is reached in two ways with one answer: by the `body_too_long` flag with an
  // empty body, and by a body of `kBodyLimit` letters plus 20 bytes of JSON around them with the
  // flag off.
  const Case cases[] = {
      {Method::Post, "/api/hold", "", "text/plain", R"({"seconds":1})", false, 415,
       "Expected request with `Content-Type: application/json`",
       "415 POST /api/hold: invalid_input: Expected request with `Content-Type: "
       "application/json`"},
      {Method::Post, "/api/hold", "", "application/json", "", true, 413,
       "Failed to buffer the request body: length limit exceeded",
       "413 POST /api/hold: too_large: Failed to buffer the request body: length limit exceeded"},
      {Method::Post, "/api/hold", "", "application/json",
       R"({"seconds":1,"x":")" + std::string(json_body::kBodyLimit, 'a') + "\"}", false, 413,
       "Failed to buffer the request body: length limit exceeded",
       "413 POST /api/hold: too_large: Failed to buffer the request body: length limit exceeded"},
      {Method::Post, "/api/hold", "", "application/json", "{", false, 400, std::nullopt, ""},
      {Method::Post, "/api/hold", "", "application/json", R"({"seconds":"x"})", false, 422,
       std::nullopt, ""},
      {Method::Get, "/api/hold", "a=1&a=2", "", "", false, 400, std::nullopt, ""},
      {Method::Get, "/api/hold/x1", "", "", "", false, 400,
       "Invalid URL: Cannot parse `x1` to a `i64`",
       "400 GET /api/hold/x1: invalid_input: Invalid URL: Cannot parse `x1` to a `i64`"},
      {Method::Get, "/api/named/%zz", "", "", "", false, 400, std::nullopt, ""},
      {Method::Get, "/api/none", "", "", "", false, 404, "",
       "404 GET /api/none: not_found: no route for this path"},
      {Method::Delete, "/api/hold", "", "", "", false, 405, "",
       "405 DELETE /api/hold: invalid_input: method not allowed here (allow: POST,GET)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    request.headers = {{"host", "127.0.0.1:13001"}};
    // Tests the first character: an empty `content_type` means that the header is left out, not
    // sent empty.
    if (*c.content_type) request.headers.push_back({"content-type", c.content_type});
    request.body = c.body;
    request.body_too_long = c.body_too_long;
    // Created inside the loop and before the call, so `text()` holds what this one request logged.
    kovalin::testing::LogCapture logs;
    const Reply reply = handle_request(guard, router, request);
    ASSERT_TRUE(reply.now);
    EXPECT_EQ(reply.now->status, c.status);
    // ASSERT, because the checks below dereference the error; it ends the whole test, so later
    // rows are not tried.
    ASSERT_TRUE(reply.now->error);
    // The line is the kind and the text the caller reads, which is the body
    // where there is one.
    if (!reply.now->body.empty()) {
      EXPECT_EQ(reply.now->error->message, reply.now->body);
      EXPECT_EQ(reply.now->header("content-type").substr(0, 10), "text/plain");
    }
    // An engaged but empty `answered`, as for 404 and 405, demands an empty body; `nullopt`
    // demands some text without fixing its wording.
    if (c.answered) {
      EXPECT_EQ(reply.now->body, *c.answered);
    } else {
      EXPECT_FALSE(reply.now->body.empty());
    }
    // With `logged` empty the line is put together from the row and the body received, for example
    // `400 POST /api/hold: invalid_input: ` and then the reader's text.
    const std::string line = "warning kovalin::server: request refused: " +
                             (c.logged.empty() ? std::to_string(c.status) + " " +
                                                     std::string(method_name(c.method)) + " " +
                                                     c.path + ": invalid_input: " +
                                                     reply.now->body
                                               : c.logged) +
                             "\n";
    EXPECT_EQ(logs.text(), line);
  }
}

// The router is empty, so a request that got past the guard could not end in 403. Here the caller
// reads just `Forbidden`, while the log line also names the offending host and the expected one.
TEST(Router, TheGuardsRefusalIsLoggedWithItsKind) {
  Router router;
  OriginGuard guard{13001};
  Request request;
  // The method is left at its default, which the expected log line shows to be GET.
  request.path = "/api/health";
  request.headers = {{"host", "evil.example:13001"}};
  kovalin::testing::LogCapture logs;
  const Reply reply = handle_request(guard, router, request);
  ASSERT_TRUE(reply.now);
  EXPECT_EQ(reply.now->status, 403);
  EXPECT_EQ(reply.now->body, "Forbidden");
  EXPECT_EQ(logs.text(),
            "warning kovalin::server: request refused: 403 GET /api/health: invalid_input: Host "
            "header is not this server (127.0.0.1:13001): \"evil.example:13001\"\n");
}

}  // namespace
}  // namespace kovalin::server
