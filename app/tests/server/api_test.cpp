// The local API served for real on a loopback port: routing, the guards, the
// readers' rejections, the user-activity count, the static front end, the
// status endpoints and the rule-code proxy against a stand-in service.

#include "server/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "../log_capture.hpp"
#include "../local_state_fixture.hpp"
#include "../platform/fake_shell.hpp"
#include "auto_import.hpp"
#include "http_fixture.hpp"
#include "local_db/store.hpp"
#include "server/auto_import_api.hpp"
#include "server/status.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::Call;
using testing::eventually;
using testing::fetch;
using testing::get;
using testing::post_json;
using testing::RunningServer;

// Written as `index.html` by the fixture and compared byte for byte with answers, so one text
// serves both the page itself and the 404 fallback that carries the same body.
constexpr std::string_view kIndex = "<!doctype html><title>kovalin</title>";

/// Lets a fake handler's work wait until the test releases it.
class Gate {
 public:
  // The flag is set under the same mutex the waiter checks it with, so a notification can't slip
  // in between the waiter's check and its sleep. The flag stays true, so a wait that starts after
  // `open` returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Bounded at ten seconds, and the result is dropped: a test that fails before it opens the gate
  // is delayed but doesn't hang, and the blocked work then goes on as if released.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Base of the served tests. Handlers added through `serve` capture the test's locals by reference,
// so anything they use has to be declared before the server variable; locals are destroyed in
// reverse order, which ends the server first.
class ApiTest : public ::testing::Test {
 protected:
  // `state` is built from `dir.path()`, so `dir` has to stay declared ahead of it; the reverse
  // destruction order also ends the state before its folder object. `secret.txt` is placed one
  // level above `frontend`, so a path that climbs out would find a real file.
  ApiTest() : state(local_state::testing::make_state(dir.path())) {
    frontend = dir.path() / "frontend";
    fs::create_directories(frontend / "assets");
    write(frontend / "index.html", kIndex);
    write(frontend / "assets" / "app.js", "console.log(1)");
    write(dir.path() / "secret.txt", "secret");
  }

  // The stream is a temporary that is flushed and closed at the end of the statement, so a request
  // sent right after sees the whole text. Opening it this way truncates, so a second write
  // replaces the file.
  static void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // Reads the atomic directly, so a test thread or a handler can sample the number while other
  // requests are running.
  uint32_t busy() const { return state.auto_import->busy_requests.load(); }

  /// The real API plus the fake routes a test adds, served.
  std::unique_ptr<RunningServer> serve(const std::function<void(Router&)>& add = {}) {
    // Extra routes join the real ones before the router is moved into the server. The default
    // `add` is an empty function, which would throw if called, hence the check.
    Router r = api_router(state);
    if (add) add(r);
    return std::make_unique<RunningServer>(std::move(r), frontend);
  }

  local_db::testing::TempDir dir;
  local_state::LocalAppState state;
  fs::path frontend;
};

// Compares the raw text, so key order and spacing count as part of the answer, not just the
// values.
TEST_F(ApiTest, HealthIsTheFixedObject) {
  auto s = serve();
  Answer a = get(s->port(), "/api/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"mode":"local","status":"ok","version":"2.1.0"})");
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_FALSE(a.has("access-control-allow-origin"));
}

// The path has routes, just not for PUT, so the answer is 405 with the methods it does have. A
// path with no route at all takes the 404 fallback instead, which carries no Allow header.
TEST_F(ApiTest, UnlistedMethodIs405WithAllow) {
  auto s = serve();
  Call c;
  c.method = "PUT";
  c.target = "/api/presets";
  Answer a = fetch(s->port(), c);
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header("allow"), "GET,POST");
}

TEST_F(ApiTest, StaticFrontEndAndItsFallback) {
  auto s = serve();
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // Plain, percent-encoded and backslash forms of climbing out, absolute paths, an encoded NUL and
  // a broken escape all have to end in the fallback. For example, `/assets/..%2F..%2Fsecret.txt`
  // decodes to two steps up from `assets`, which is exactly where `secret.txt` lies, so its 404
  // shows a refusal and not a file that happens to be absent. A directory and a route with an
  // extra trailing slash count as missing too.
  const Case cases[] = {
      {"/", 200, std::string(kIndex)},
      {"/index.html", 200, std::string(kIndex)},
      {"/assets/app.js", 200, "console.log(1)"},
      {"/assets/", 404, std::string(kIndex)},
      {"/api/nope", 404, std::string(kIndex)},
      {"/x/y", 404, std::string(kIndex)},
      {"/api/health/", 404, std::string(kIndex)},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, std::string(kIndex)},
      {"/../secret.txt", 404, std::string(kIndex)},
      {"/%2E%2E/secret.txt", 404, std::string(kIndex)},
      {"/assets/..%2F..%2Fsecret.txt", 404, std::string(kIndex)},
      {"/..%5Csecret.txt", 404, std::string(kIndex)},
      {"//etc/passwd", 404, std::string(kIndex)},
      {"/%2Fetc%2Fpasswd", 404, std::string(kIndex)},
      {"/index.html%00.js", 404, std::string(kIndex)},
      {"/%zz", 404, std::string(kIndex)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(s->port(), c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Checked on found files and on fallbacks alike, so a browser keeps neither a page nor a 404
    // that stands in for one.
    EXPECT_EQ(a.header("cache-control"), "no-store");
  }
  EXPECT_EQ(get(s->port(), "/assets/app.js").header("content-type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(get(s->port(), "/").header("content-type"), "text/html; charset=utf-8");
  // HEAD has to announce the length GET would have, here the 37 bytes of `kIndex`, while sending
  // no body.
  Call head;
  head.method = "HEAD";
  Answer h = fetch(s->port(), head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), std::to_string(kIndex.size()));
  EXPECT_EQ(h.body, "");
  // A POST to a file that exists is 405; the next test shows that a POST to a path with no file is
  // 404.
  Call post;
  post.method = "POST";
  post.target = "/index.html";
  Answer p = fetch(s->port(), post);
  EXPECT_EQ(p.status, 405);
  EXPECT_EQ(p.header("cache-control"), "no-store");
}

// The fallback doesn't depend on the method: with neither a route nor a file there is nothing to
// list in Allow, so 404 is expected where 405 would suggest that another method could work.
TEST_F(ApiTest, AnyMethodOnAPathWithoutARouteOrAFileGetsTheFrontEndFallback) {
  auto s = serve();
  const auto call = [&](const char* method, const char* target) {
    Call c;
    c.method = method;
    c.target = target;
    // DELETE goes out without a body, the other methods with one, so both request shapes reach the
    // fallback.
    if (std::string_view(method) != "DELETE") c.body = "{}";
    return fetch(s->port(), c);
  };
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    for (const char* target : {"/api/nope", "/x/y", "/assets/"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const Answer a = call(method, target);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body, kIndex);
      EXPECT_FALSE(a.has("allow"));
      EXPECT_EQ(a.header("cache-control"), "no-store");
    }
  }
  // Removed while the server is running: the same request now has no page to show, yet it keeps
  // its status and its cache header and just loses the body.
  fs::remove(frontend / "index.html");
  const Answer bare = call("POST", "/api/nope");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.body, "");
  EXPECT_FALSE(bare.has("allow"));
  EXPECT_EQ(bare.header("cache-control"), "no-store");
}

TEST_F(ApiTest, LinkOutOfTheFrontEndIsAMissingFile) {
  // The link's own path lies inside the front end and its target exists, so a check of the path
  // text alone would let it through; the 404 requires looking at where the link leads.
  fs::create_symlink(dir.path() / "secret.txt", frontend / "link.txt");
  auto s = serve();
  Answer a = get(s->port(), "/link.txt");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, kIndex);
}

TEST_F(ApiTest, MissingIndexGivesAnEmpty404) {
  // Here the page is gone before the server starts, so starting must not depend on it.
  fs::remove(frontend / "index.html");
  auto s = serve();
  Answer a = get(s->port(), "/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header("cache-control"), "no-store");
}

TEST_F(ApiTest, FrontEndFileIsReadAnewForEveryRequest) {
  auto s = serve();
  EXPECT_EQ(get(s->port(), "/").body, kIndex);
  // The second request must see the new text without a restart, so a copy of the page kept in
  // memory would fail here.
  write(frontend / "index.html", "v2");
  EXPECT_EQ(get(s->port(), "/").body, "v2");
}

TEST_F(ApiTest, SignedPathParameterThatIsNoNumberIs400) {
  std::atomic<int> runs{0};
  // A path no route of the program serves, so the test route can be added.
  auto s = serve([&](Router& r) {
    r.add(Method::Get, "/api/signed-test/:id/rows", Group::B, [&](Request& req) -> Reply {
      // `path_i64` yields either the number or a finished error answer; the handler returns that
      // answer before it counts a run, which is why `runs` must still be 0 after the bad requests.
      auto id = path_i64(req, "id");
      if (!id) return std::move(id.error());
      ++runs;
      return text_response(200, std::to_string(*id));
    });
  });
  Answer bad = get(s->port(), "/api/signed-test/abc/rows");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  // Twenty digits, above the largest signed 64-bit value 9223372036854775807, so an overflow has
  // to be rejected like letters instead of wrapping or being clamped.
  EXPECT_EQ(get(s->port(), "/api/signed-test/99999999999999999999/rows").status, 400);
  EXPECT_EQ(runs.load(), 0);
  Answer ok = get(s->port(), "/api/signed-test/-42/rows");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "-42");
}

// Pins the order of the checks as well as their texts: the content type gives 415, then the size
// 413, then the JSON syntax 400, then the fields 422. Clients see these bodies, so a change of
// wording fails here too.
TEST_F(ApiTest, HoldBodyRejections) {
  auto s = serve();
  const std::string path = "/api/data/auto-import/hold";
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";

  Answer plain = post_json(s->port(), path, R"({"seconds":5})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  // Valid JSON of a little over three million bytes, so its length is the one thing wrong with it.
  // An extra field is no reason for rejection, as the next test shows with `other`.
  const std::string big = R"({"seconds":5,"pad":")" + std::string(3'000'000, 'x') + "\"}";
  Answer large = post_json(s->port(), path, big);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "Failed to buffer the request body: length limit exceeded");
  // The same too long body without a JSON type is answered for its type first.
  EXPECT_EQ(post_json(s->port(), path, big, "text/plain").status, 415);

  Answer syntax = post_json(s->port(), path, R"({"seconds":)");
  EXPECT_EQ(syntax.status, 400);
  EXPECT_TRUE(syntax.body.starts_with("Failed to parse the request body as JSON: ")) << syntax.body;

  Answer text = post_json(s->port(), path, R"({"seconds":"x"})");
  EXPECT_EQ(text.status, 422);
  EXPECT_TRUE(text.body.starts_with(prefix + "seconds: ")) << text.body;

  Answer missing = post_json(s->port(), path, "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with(prefix + "missing field `seconds`")) << missing.body;

  // A repeated key is refused rather than settled by taking the first or the last value.
  Answer twice = post_json(s->port(), path, R"({"seconds":1,"seconds":2})");
  EXPECT_EQ(twice.status, 422) << twice.body;
  // None of the rejected bodies may have set a deadline, not even those that contained a usable
  // number.
  EXPECT_EQ(state.auto_import->hold_until.load(), 0);
}

TEST_F(ApiTest, HoldSetsAndLiftsTheDeadline) {
  auto s = serve();
  const std::string path = "/api/data/auto-import/hold";
  // Whole seconds since the epoch by the system clock, the unit the stored deadline is compared
  // in.
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now();
  Answer a = post_json(s->port(), path, R"({"seconds":500,"other":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  const int64_t until = state.auto_import->hold_until.load();
  // A request for 500 seconds is cut to 120. The clock is read before the call and again after it,
  // so the deadline may fall anywhere between the two readings plus 120 and a second that ticks
  // over meanwhile does no harm.
  EXPECT_GE(until, before + 120);
  EXPECT_LE(until, now() + 120);

  // The body may also be an array holding the fields by position. The new hold replaces the longer
  // one still running: the deadline drops from about 120 seconds ahead to at most 10.
  EXPECT_EQ(post_json(s->port(), path, "[10]").status, 200);
  EXPECT_LE(state.auto_import->hold_until.load(), now() + 10);
  // A negative length lifts the hold by storing 0; it doesn't store a deadline in the past.
  EXPECT_EQ(post_json(s->port(), path, R"({"seconds":-5})").status, 200);
  EXPECT_EQ(state.auto_import->hold_until.load(), 0);
}

TEST_F(ApiTest, QueryReadRejectsARepeatedKey) {
  std::vector<std::optional<std::string>> seen;
  auto s = serve([&](Router& r) {
    // A path no route of the program serves, so the test route can be added.
    r.add(Method::Post, "/api/query-test/run", Group::B, [&](Request& req) -> Reply {
      auto q = read_query<AutoImportRunQuery>(req);
      if (!q) return std::move(q.error());
      // Reached only after the query was read, so the size of `seen` also tells how many requests
      // got past the reader.
      seen.push_back(q->allow_gap_sha);
      return text_response(200, "ran");
    });
  });
  Call c;
  c.method = "POST";
  c.target = "/api/query-test/run?allow_gap_sha=a&allow_gap_sha=b";
  Answer twice = fetch(s->port(), c);
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_TRUE(seen.empty());

  c.target = "/api/query-test/run";
  EXPECT_EQ(fetch(s->port(), c).status, 200);
  // An unknown key is ignored, and both `%20` and `+` decode to a space, so `AB%20C+d` arrives as
  // `AB C d`.
  c.target = "/api/query-test/run?other=1&allow_gap_sha=AB%20C+d";
  EXPECT_EQ(fetch(s->port(), c).status, 200);
  // Two entries for three requests: the one with the repeated key left none. The first entry is an
  // absent value, which is distinct from an empty string.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], std::optional<std::string>("AB C d"));
}

TEST_F(ApiTest, SlowUserRequestHoldsTheCountUntilItsAnswer) {
  Gate gate;
  std::atomic<bool> started{false};
  auto s = serve([&](Router& r) {
    r.add(Method::Post, "/api/backtest/slow-test", Group::B, [&](Request&) -> Reply {
      return run_blocking([&] {
        // Set from inside the blocking work, so once the test sees it the request is known to be
        // under way and the count can be read without a race.
        started = true;
        gate.wait();
        return text_response(200, "done");
      });
    });
  });
  Answer answer;
  std::thread client([&] { answer = post_json(s->port(), "/api/backtest/slow-test", "{}"); });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(busy(), 1u);
  // Must come before the join: the client thread is waiting for an answer that the closed gate
  // holds back. `answer` is written by that thread, so it is read only after the join.
  gate.open();
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  // Read without polling, so the count has to be back down by the time the client has its answer.
  EXPECT_EQ(busy(), 0u);
}

// The count follows the connection, not the work: it must fall to 0 when the client goes, while
// the handler is still stuck at the gate.
TEST_F(ApiTest, ClientLeavingEndsTheCountBeforeTheHandler) {
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto s = serve([&](Router& r) {
    r.add(Method::Post, "/api/backtest/slow-test", Group::B, [&](Request&) -> Reply {
      return run_blocking([&] {
        started = true;
        gate.wait();
        finished = true;
        return text_response(200, "done");
      });
    });
  });
  Call c;
  c.method = "POST";
  c.target = "/api/backtest/slow-test";
  c.headers = {{"Content-Type", "application/json"}};
  c.body = "{}";
  // The callback runs while the client is still connected; the hang-up follows it. Waiting for
  // `started` inside it makes sure the request was counted before the client leaves.
  testing::send_and_hang_up(s->port(), c, [&] {
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    EXPECT_EQ(busy(), 1u);
  });
  EXPECT_TRUE(eventually([&] { return busy() == 0; }));
  // Shows that the count fell while the work was still blocked, and not because it had ended.
  EXPECT_FALSE(finished.load());
  gate.open();
  // The work uses the test's locals, so the test waits until it is through with them.
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  // The late end of the work must not lower the count a second time: the counter is unsigned, so
  // going below 0 would show as 4294967295.
  EXPECT_EQ(busy(), 0u);
}

TEST_F(ApiTest, StoppingTheServerReleasesAReplyThatNeverCame) {
  std::weak_ptr<PendingReply> owed;
  std::atomic<bool> asked{false};
  auto s = serve([&](Router& r) {
    r.add(Method::Get, "/api/never", Group::A, [&](Request&) -> Reply {
      auto pending = std::make_shared<PendingReply>();
      // The test keeps just a weak pointer, so whatever still holds the reply after the handler
      // returns is on the server's side. It is stored before `asked` is set, so the test thread
      // reads it only once it is there.
      owed = pending;
      asked = true;
      return pending;
    });
  });
  Call c;
  c.target = "/api/never";
  testing::send_and_hang_up(s->port(), c, [&] {
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    // The client is still connected and waiting: the stop alone must free
    // the connection and what it waits on.
    s.reset();
    EXPECT_TRUE(owed.expired());
  });
}

TEST_F(ApiTest, OnlyUserActivityOfGroupBIsCounted) {
  struct Case {
    Method method;
    const char* path;
    Group group;
    uint32_t expected;
  };
  // Neither the method nor the group decides alone: a group B POST under `/api/stats` isn't
  // counted, nor is a POST of group A, while the last two paths are.
  const Case cases[] = {
      {Method::Post, "/api/stats/run-test", Group::B, 0},
      {Method::Get, "/api/chart/tags/t/x", Group::B, 0},
      {Method::Get, "/api/optimize/summary", Group::B, 0},
      {Method::Post, "/api/testing/group-a-post", Group::A, 0},
      {Method::Post, "/api/chart/tag-rules/r/x", Group::B, 1},
      {Method::Post, "/api/r2/replay/testing-run", Group::B, 1},
  };
  std::mutex mutex;
  std::map<std::string, uint32_t> seen;
  auto s = serve([&](Router& r) {
    for (const auto& c : cases) {
      // The path is copied into the handler because the loop variable has ended by the time a
      // request arrives. The count is sampled inside the handler, the one moment at which the
      // request can show up in it.
      r.add(c.method, c.path, c.group, [&, path = std::string(c.path)](Request&) -> Reply {
        std::lock_guard lock(mutex);
        seen[path] = busy();
        return text_response(200, "ok");
      });
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Call call;
    call.method = std::string(method_name(c.method));
    call.target = c.path;
    EXPECT_EQ(fetch(s->port(), call).status, 200);
    // Taken after the answer and released at the end of each round; held any longer it would block
    // the next request's handler, which locks the same mutex. A path that was not recorded would
    // read as 0, so the status check above is what proves the handler ran.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen[c.path], c.expected);
  }
  EXPECT_EQ(busy(), 0u);
}

TEST_F(ApiTest, OtherOriginsAndHostsAreRefused) {
  std::atomic<int> runs{0};
  auto s = serve([&](Router& r) {
    r.add(Method::Delete, "/api/test/data-user", Group::B, [&](Request&) -> Reply {
      ++runs;
      return text_response(200, "deleted");
    });
  });
  const std::string own = "http://127.0.0.1:" + std::to_string(s->port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool default_host;
    int status;
  };
  const std::string port = std::to_string(s->port());
  // An origin must match in scheme, host and port together, so a wrong port, `https` or `null` is
  // refused. The host must carry the port as well, and the empty entry with `default_host` off
  // sends no Host at all. `localhost` is accepted when host and origin agree on it.
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, true, 403},
      {{{"Origin", "null"}}, true, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, true, 403},
      {{{"Origin", "https://127.0.0.1:" + port}}, true, 403},
      {{{"Host", "evil.example:" + port}}, true, 403},
      {{{"Host", "127.0.0.1"}}, true, 403},
      {{}, false, 403},
      {{{"Origin", own}}, true, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, true, 200},
  };
  int allowed = 0;
  for (const auto& c : cases) {
    Call call;
    call.method = "DELETE";
    call.target = "/api/test/data-user";
    call.headers = c.headers;
    call.default_host = c.default_host;
    Answer a = fetch(s->port(), call);
    // The entry without headers has no first value to print, hence the check before indexing.
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 200) ++allowed;
    if (a.status == 200) {
      // An allowed answer has to name an origin; a wildcard would open it to pages from anywhere.
      EXPECT_NE(a.header("access-control-allow-origin"), "*");
      EXPECT_FALSE(a.header("access-control-allow-origin").empty());
    }
  }
  // Two of the nine cases are allowed, so the handler must have run exactly twice: a refusal has
  // to come before the handler, not just replace its answer, since this route stands for one that
  // deletes.
  EXPECT_EQ(runs.load(), allowed);
  // The static front end is behind the same guard.
  Call page;
  page.headers = {{"Host", "rebound.example:" + port}};
  EXPECT_EQ(fetch(s->port(), page).status, 403);
}

TEST_F(ApiTest, RefusalsAreLoggedWithTheirReason) {
  auto s = serve([&](Router& r) {
    // Two ways to refuse: this handler answers at once with an error that has a kind, the next one
    // from blocking work with plain text. The log line shows the kind as a prefix, `conflict: `,
    // for the first and just the body for the second.
    r.add(Method::Get, "/api/test/refused-now", Group::A,
          [](Request&) -> Reply { return error_answer(ErrorKind::Conflict, "今は使えません"); });
    r.add(Method::Get, "/api/test/refused-later", Group::A, [](Request&) -> Reply {
      return run_blocking([] { return text_response(400, "bad date"); });
    });
  });
  kovalin::testing::LogCapture logs;
  const std::string port = std::to_string(s->port());
  // A right address with a wrong port, on a route that would otherwise answer 200, so the refusal
  // can come only from the host check.
  Call host;
  host.target = "/api/health";
  host.headers = {{"Host", "127.0.0.1:5173"}};
  EXPECT_EQ(fetch(s->port(), host).status, 403);
  Call origin;
  origin.method = "DELETE";
  origin.target = "/api/data/user";
  origin.headers = {{"Origin", "http://localhost:5173"}};
  EXPECT_EQ(fetch(s->port(), origin).status, 403);
  EXPECT_EQ(get(s->port(), "/api/test/refused-now").status, 409);
  EXPECT_EQ(get(s->port(), "/api/test/refused-later").status, 400);
  EXPECT_EQ(get(s->port(), "/api/health").status, 200);
  // A later answer to the own page comes through, naming its origin.
  Call own;
  own.target = "/api/test/refused-later";
  own.headers = {{"Origin", "http://127.0.0.1:" + port}};
  const Answer later = fetch(s->port(), own);
  EXPECT_EQ(later.status, 400);
  EXPECT_EQ(later.header("access-control-allow-origin"), "http://127.0.0.1:" + port);

  const std::string text = logs.text();
  for (const std::string& line : {
           "warning kovalin::server: request refused: 403 GET /api/health: invalid_input: Host "
           "header is not this "
           "server (127.0.0.1:" +
               port + "): \"127.0.0.1:5173\"\n",
           std::string("warning kovalin::server: request refused: 403 DELETE /api/data/user: "
                       "invalid_input: Origin is not this server's page: \"http://localhost:5173\"\n"),
           std::string("warning kovalin::server: request refused: 409 GET /api/test/refused-now: "
                       "conflict: 今は使えません\n"),
           std::string("warning kovalin::server: request refused: 400 GET "
                       "/api/test/refused-later: bad date\n"),
       }) {
    // Looks for each line within the whole capture, so other log output between the lines does no
    // harm.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Once each, and nothing for the answer that was not a refusal.
  size_t lines = 0;
  for (size_t at = text.find("request refused"); at != std::string::npos;
       at = text.find("request refused", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << text;
}

// With a bound of 2 in 60 seconds, r0 and r1 are logged and r2 to r4 are cut. At second 59 one
// more is cut, making 4. Second 60 opens a new window, whose first line reports those 4; the line
// after it carries no count, so reporting resets it.
TEST(RefusalLog, AFloodIsCutToTheWindowsBoundAndCountedIntoTheNextLine) {
  std::chrono::steady_clock::time_point now{};
  // The clock is a lambda over the local `now`, so the test moves time by adding to it and needs
  // no sleeping.
  RefusalLog log(2, std::chrono::seconds(60), [&] { return now; });
  Request request;
  request.method = Method::Post;
  request.path = "/api/x";
  kovalin::testing::LogCapture logs;
  for (int i = 0; i < 5; ++i) log.refused(400, request, "r" + std::to_string(i));
  now += std::chrono::seconds(59);
  log.refused(400, request, "still cut");
  now += std::chrono::seconds(1);
  log.refused(403, request, "next window");
  log.refused(403, request, "second of it");
  EXPECT_EQ(logs.text(),
            "warning kovalin::server: request refused: 400 POST /api/x: r0\n"
            "warning kovalin::server: request refused: 400 POST /api/x: r1\n"
            "warning kovalin::server: request refused: 403 POST /api/x: next window (4 more "
            "refusals not logged)\n"
            "warning kovalin::server: request refused: 403 POST /api/x: second of it\n");
  // Long outside texts are cut, never mid-character.
  request.path = "/" + std::string(300, 'p');
  // A fresh window again, so the line is not cut by the bound. The path keeps 200 bytes, the slash
  // and 199 letters; the reason ends at 199, because the next character takes three bytes and
  // would be split at 200.
  now += std::chrono::seconds(60);
  kovalin::testing::LogCapture more;
  // Byte 200 lies inside the "日".
  log.refused(404, request, std::string(199, 'a') + "日本");
  EXPECT_EQ(more.text(), "warning kovalin::server: request refused: 404 POST /" +
                             std::string(199, 'p') + ": " + std::string(199, 'a') + "\n");
}

// A preflight is answered with the asking origin, method and header, each named exactly instead of
// by a wildcard.
TEST_F(ApiTest, OwnOriginPreflightNamesOnlyThatOrigin) {
  auto s = serve();
  const std::string own = "http://localhost:" + std::to_string(s->port());
  Call c;
  c.method = "OPTIONS";
  c.target = "/api/data/auto-import/hold";
  c.headers = {{"Host", "localhost:" + std::to_string(s->port())},
               {"Origin", own},
               {"Access-Control-Request-Method", "POST"},
               {"Access-Control-Request-Headers", "content-type"}};
  Answer a = fetch(s->port(), c);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("access-control-allow-origin"), own);
  EXPECT_EQ(a.header("access-control-allow-methods"), "POST");
  EXPECT_EQ(a.header("access-control-allow-headers"), "content-type");
  // Index 1 is the Origin entry in the list above, so its order matters. The refusal must also
  // leave out the allow-origin header, which a browser would take as permission.
  c.headers[1].second = "http://evil.example";
  Answer evil = fetch(s->port(), c);
  EXPECT_EQ(evil.status, 403);
  EXPECT_FALSE(evil.has("access-control-allow-origin"));
}

// Compares whole bodies, so field order is pinned too: the data status comes out sorted by key,
// the update status does not. Fields without a value appear as null instead of being left out.
TEST_F(ApiTest, UpdateAndDataStatus) {
  updater::UpdateStatus st;
  st.frontend_version = "1.2.3";
  state.update_status = std::make_shared<const updater::UpdateStatus>(st);
  {
    data_loader::DataAvailability ready;
    ready.ready = true;
    ready.instrument_id = "zi225";
    ready.data_dir = "/m/zi225";
    ready.market_root_dir = "/m";
    ready.data_dir_exists = true;
    // The value is replaced as a whole under the exclusive lock, and the block ends that lock
    // before any request is sent.
    std::unique_lock lock(state.availability->lock);
    state.availability->value = std::make_shared<const data_loader::DataAvailability>(ready);
  }
  auto s = serve();
  Answer update = get(s->port(), "/api/update-status");
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body,
            R"({"frontend_updated":false,"frontend_version":"1.2.3","current_exe_version":"2.1.0",)"
            R"("exe_update_available":false,"exe_latest_version":null,"exe_download_url":null,)"
            R"("exe_release_notes":null,"compat_update_required":false})");
  // Asked a second time to show that reading the status doesn't use it up.
  EXPECT_EQ(get(s->port(), "/api/update-status").body, update.body);
  Answer data = get(s->port(), "/api/data-status");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body,
            R"({"data_dir":"/m/zi225","data_dir_exists":true,"hint":"","instrument_id":"zi225",)"
            R"("is_first_launch":false,"market_root_dir":"/m","missing_files":[],"ready":true})");
}

// The failed flag turns each attempt into a ready 500 answer. Two rounds show that reporting the
// failure doesn't clear it; the lock can be taken again only after the flag itself is reset.
TEST_F(ApiTest, PoisonedDatabaseLockAnswers500ForGood) {
  state.db->failed.store(true);
  for (int i = 0; i < 2; ++i) {
    auto locked = lock_db(*state.db);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().status, 500);
    EXPECT_EQ(locked.error().body,
              R"({"error":"DB ロックエラー: poisoned lock: another task failed inside"})");
  }
  state.db->failed.store(false);
  EXPECT_TRUE(lock_db(*state.db));
}

TEST(BindListener, SecondBindReportsTheBindErrorToItsCaller) {
  // Port 0 lets the system choose a free port, so the test can't collide with a running program;
  // the real number is then asked from the listener.
  auto first = bind_listener_at(0);
  ASSERT_TRUE(first) << first.error();
  kovalin::testing::LogCapture log;
  // The failure has to reach both places: the caller, as an error with a message, and the log,
  // whose capture started after the first bind.
  auto second = bind_listener(first->port());
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message.empty());
  EXPECT_NE(log.text().find("error kovalin::server: TCP bind 失敗 (port "), std::string::npos)
      << log.text();
  // The first listener still holds its port.
  EXPECT_FALSE(bind_listener_at(first->port()));

  // The success line must name the port actually obtained, not the 0 that was asked for.
  auto fresh = bind_listener(0);
  ASSERT_TRUE(fresh);
  EXPECT_NE(log.text().find("info kovalin::server: TCP bind succeeded on port " +
                            std::to_string(fresh->port())),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// The rule-code proxy against a stand-in service on loopback.

class RuleProxyTest : public ApiTest {
 protected:
  RuleProxyTest() {
    Router mock;
    mock.add(Method::Post, "/api/rules", Group::A, [this](Request& req) -> Reply {
      std::lock_guard lock(mutex);
      received_bodies.push_back(req.body);
      received_types.emplace_back(req.header("content-type"));
      return json_response(201, std::string(R"({"code":"a"})"));
    });
    mock.add(Method::Get, "/api/rules/:id", Group::A, [this](Request& req) -> Reply {
      const std::string id = *req.param("id");
      {
        // Records both the raw target and the decoded id, so a test can tell how the code was
        // escaped on the way and what it meant on arrival. The lock covers the recording alone.
        std::lock_guard lock(mutex);
        received_targets.push_back(req.target);
        received_ids.push_back(id);
      }
      if (id == "x") return json_response(404, std::string("{}"));
      if (id == "named") return json_response(404, std::string(R"({"error":"ない"})"));
      if (id == "html") {
        Response r;
        r.status = 500;
        r.set_header("content-type", "text/html");
        r.body = "<html><body>oops</body></html>";
        return r;
      }
      if (id == "ok-html") return text_response(200, "<html></html>");
      // Nothing completes this reply, so the caller's own timeout is the only way out.
      if (id == "silent") return std::make_shared<PendingReply>();
      return json_response(200, std::string(R"({"z":1,"a":{"y":2,"b":3}})"));
    });
    service = std::make_unique<RunningServer>(std::move(mock), frontend);
    auto db = lock_db(*state.db);
    // EXPECT is used because ASSERT returns from the function, which a constructor doesn't allow.
    // The database lock ends with the constructor, before a test sends its first request.
    EXPECT_TRUE(local_db::set_setting((*db)->conn(), kRuleCodeBaseUrlKey,
                                      "http://127.0.0.1:" + std::to_string(service->port()) + "/"));
    EXPECT_TRUE(local_db::set_setting((*db)->conn(), kRuleCodeTimeoutMsKey, "300"));
  }

  // Counts the hits of the fixed start of the warning. Each hit is stored in `at`, and the
  // increment steps past it; without that step the search would find the same place again and
  // never end.
  size_t warn_lines(const std::string& log) const {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("warning kovalin::server: ルールコード VPS通信エラー: ", at)) !=
                        std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }

  std::mutex mutex;
  std::vector<std::string> received_bodies;
  std::vector<std::string> received_types;
  std::vector<std::string> received_targets;
  std::vector<std::string> received_ids;
  // Declared last and so destroyed first: its handlers use the mutex and the vectors above, which
  // have to outlive it.
  std::unique_ptr<RunningServer> service;
};

// The service's 201 becomes a 200 while the object is passed on unchanged. On the way out the body
// is parsed and written anew, so `rules` before `name` arrives sorted as `name`, `rules`.
TEST_F(RuleProxyTest, CreatedIsAnswered200WithTheSameObject) {
  auto s = serve();
  Answer a = post_json(s->port(), "/api/rules", R"({"rules":[1,2],"name":"x"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"code":"a"})");
  std::lock_guard lock(mutex);
  ASSERT_EQ(received_bodies.size(), 1u);
  EXPECT_EQ(received_bodies[0], R"({"name":"x","rules":[1,2]})");
  EXPECT_EQ(received_types[0], "application/json");
}

// A wrong type or broken JSON is answered locally; the empty record proves that the service wasn't
// contacted.
TEST_F(RuleProxyTest, CreateBodyIsReadBeforeTheServiceIsCalled) {
  auto s = serve();
  EXPECT_EQ(post_json(s->port(), "/api/rules", "{}", "text/plain").status, 415);
  EXPECT_EQ(post_json(s->port(), "/api/rules", "{").status, 400);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(received_bodies.empty());
}

TEST_F(RuleProxyTest, ServiceAnswersArePassedBack) {
  auto s = serve();
  // A 404 whose body has no error text gets a message of our own, while the next one keeps the
  // text the service gave. In a found object the keys are sorted at each level: `z`, `a` becomes
  // `a`, `z`, and the inner `y`, `b` becomes `b`, `y`.
  Answer none = get(s->port(), "/api/rules/x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"コードが確認できませんでした。コードをご確認ください。"})");
  Answer named = get(s->port(), "/api/rules/named");
  EXPECT_EQ(named.status, 404);
  EXPECT_EQ(named.body, R"({"error":"ない"})");
  Answer found = get(s->port(), "/api/rules/abc");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"a":{"b":3,"y":2},"z":1})");
}

TEST_F(RuleProxyTest, ServiceFailuresAre503WithOneWarnLineEach) {
  auto s = serve();
  const std::string down =
      R"({"error":"サーバーに接続できません。インターネット接続を確認してください。"})";
  {
    // A capture for each block, so each count covers one request alone.
    kovalin::testing::LogCapture log;
    Answer html = get(s->port(), "/api/rules/html");
    EXPECT_EQ(html.status, 503);
    EXPECT_EQ(html.body, down);
    EXPECT_EQ(warn_lines(log.text()), 1u) << log.text();
  }
  {
    kovalin::testing::LogCapture log;
    // The status is 200 but the body isn't JSON, so success is judged by the body as well as by
    // the status.
    EXPECT_EQ(get(s->port(), "/api/rules/ok-html").status, 503);
    EXPECT_EQ(warn_lines(log.text()), 1u) << log.text();
  }
  {
    kovalin::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    Answer silent = get(s->port(), "/api/rules/silent");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.status, 503);
    EXPECT_EQ(silent.body, down);
    // Shows that the 503 came from waiting out the configured 300 ms and not from an early
    // failure; the 50 ms below it allow for timer slack. No upper bound is set, so a loaded
    // machine doesn't fail the test.
    EXPECT_GE(waited, 250ms);
    EXPECT_EQ(warn_lines(log.text()), 1u) << log.text();
  }
}

TEST_F(RuleProxyTest, UnreachableServiceIs503) {
  // A port that was just free: nothing listens there.
  uint16_t free_port = 0;
  {
    auto l = bind_listener_at(0);
    ASSERT_TRUE(l);
    // The listener closes at the end of this block, which leaves a port number with nobody behind
    // it.
    free_port = l->port();
  }
  {
    auto db = lock_db(*state.db);
    // Overwrites the address the fixture stored. The block then frees the database lock before the
    // server starts.
    ASSERT_TRUE(local_db::set_setting((*db)->conn(), kRuleCodeBaseUrlKey,
                                      "http://127.0.0.1:" + std::to_string(free_port)));
  }
  auto s = serve();
  kovalin::testing::LogCapture log;
  Answer a = post_json(s->port(), "/api/rules", "{}");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(warn_lines(log.text()), 1u) << log.text();
}

TEST_F(RuleProxyTest, CodeTravelsAsOnePathSegment) {
  auto s = serve();
  // The code decodes to `a/../..?q=1#f`, and its slashes, question mark and hash must not change
  // the outgoing URL. Dots are sent as `%2E` too, since a plain `..` segment could be folded away
  // as a step up before it reaches the service.
  EXPECT_EQ(get(s->port(), "/api/rules/a%2F..%2F..%3Fq%3D1%23f").status, 200);
  EXPECT_EQ(get(s->port(), "/api/rules/..").status, 200);
  EXPECT_EQ(get(s->port(), "/api/rules/%E3%81%82").status, 200);
  std::lock_guard lock(mutex);
  // Requests went out one after another, so the indexes follow their order. The id arriving
  // decoded and complete shows that the whole code matched the route's single `:id` segment.
  ASSERT_EQ(received_ids.size(), 3u);
  EXPECT_EQ(received_ids[0], "a/../..?q=1#f");
  EXPECT_EQ(received_targets[0], "/api/rules/a%2F%2E%2E%2F%2E%2E%3Fq%3D1%23f");
  EXPECT_EQ(received_ids[1], "..");
  EXPECT_EQ(received_ids[2], "あ");
}

}  // namespace
}  // namespace kovalin::server
