// The router's choice between a route's handler, 405, 400 for a path
// parameter that cannot be decoded, and the fallback.

#include "server/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovalin::server {
namespace {

struct Routed {
  Router router;
  /// The decoded parameter of each handler run.
  std::vector<std::string> handled;
  int through_middleware = 0;

  Routed() {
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

  Response send(Method method, const std::string& path) {
    Request request;
    request.method = method;
    request.path = path;
    Reply reply = router.dispatch(request);
    EXPECT_TRUE(reply.now);
    return reply.now ? *reply.now : Response{};
  }
};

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
    Routed r;
    const Response answer = r.send(c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
      EXPECT_NE(answer.body.find("`batch_id`"), std::string::npos) << answer.body;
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
      EXPECT_EQ(r.handled, std::vector<std::string>{*c.param});
    } else {
      EXPECT_TRUE(r.handled.empty());
    }
  }
}

TEST(Router, APathWithAnUnreadableParameterIsStillARoute) {
  Routed r;
  EXPECT_TRUE(r.router.knows_path("/api/data/batch/%zz"));
  EXPECT_EQ(r.router.methods_of("/api/data/batch/%zz"), std::vector<Method>{Method::Delete});
  EXPECT_FALSE(r.router.knows_path("/api/data/batch/"));
}

}  // namespace
}  // namespace kovalin::server
