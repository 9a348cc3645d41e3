// The connection limits of the server, met by slow clients over loopback,
// and the answers to requests it cannot read.
// No test here measures a delay: each waits for the server to act, with a
// bound far above the limit under test, or moves the server's clock by hand.

#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http_fixture.hpp"
#include "server/answer_budget.hpp"

namespace kovalin::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// A clock that stands still until the test moves it.
class ManualClock {
 public:
  ServerLimits::Clock clock() const {
    return [now = now_] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
  }
  void advance(std::chrono::nanoseconds by) { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
};

/// Answers to GET /hold, completed by the test.
struct HeldReplies {
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingReply>> replies;

  size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  void complete_all() {
    std::lock_guard lock(mutex);
    for (auto& r : replies) r->complete(text_response(200, "held"));
  }
};

/// The bytes of GET /big's answer: far more than the loopback's socket
/// buffers take in for a client that does not read.
constexpr size_t kBigAnswer = 16u << 20;

class LimitedServer {
 public:
  explicit LimitedServer(ServerLimits limits) {
    auto listener = bind_listener_at(0);
    if (!listener) {
      ADD_FAILURE() << listener.error();
      std::abort();
    }
    port_ = listener->port();
    if (!limits.answers)
      limits.answers = std::make_shared<AnswerBudget>(kBigAnswer * 3 / 2, kBigAnswer);
    budget_ = limits.answers;
    Router router;
    router.add(Method::Get, "/ping", Group::A,
               [](Request&) -> Reply { return text_response(200, "pong"); });
    router.add(Method::Get, "/hold", Group::A, [held = held_](Request&) -> Reply {
      auto reply = std::make_shared<PendingReply>();
      std::lock_guard lock(held->mutex);
      held->replies.push_back(reply);
      return reply;
    });
    router.add(Method::Get, "/big", Group::A, [budget = budget_, started = started_](Request&) {
      return when_room(budget, [started]() -> Reply {
        started->fetch_add(1);
        return text_response(200, std::string(kBigAnswer, 'x'));
      });
    });
    server_ = std::make_unique<Server>(std::move(*listener), std::move(router), 2, limits);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~LimitedServer() {
    server_->stop();
    thread_.join();
  }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  uint16_t port() const { return port_; }
  Server& server() { return *server_; }
  AnswerBudget& budget() { return *budget_; }
  HeldReplies& held() { return *held_; }
  /// Times GET /big's work has begun.
  int started() const { return started_->load(); }

  /// Waits until the server counts `n` open connections.
  bool open_becomes(size_t n) {
    return testing::eventually([&] { return server_->open_connections() == n; });
  }
  /// Waits until `n` of them wait for a whole request.
  bool waiting_becomes(size_t n) {
    return testing::eventually([&] { return server_->waiting_connections() == n; });
  }

 private:
  uint16_t port_ = 0;
  std::shared_ptr<AnswerBudget> budget_;
  std::shared_ptr<HeldReplies> held_ = std::make_shared<HeldReplies>();
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

/// A client that sends `sent` and then nothing more.
struct SlowClient {
  /// `receive_buffer` non-zero: the socket takes in at most about that much
  /// that the client has not read.
  SlowClient(uint16_t port, const std::string& sent, int receive_buffer = 0) : socket(ioc) {
    socket.open(tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Far beyond any limit under test: only a server that never acts hits it.
    testing::set_timeouts(socket, 60);
    asio::write(socket, asio::buffer(sent));
  }

  /// Everything the server sends until it closes; `closed` false when the
  /// read stopped for another reason (the 60 s bound).
  std::string read_to_close(bool& closed) {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    return out;
  }

  void send(const std::string& more) { asio::write(socket, asio::buffer(more)); }

  /// One whole answer, the connection left open.
  testing::Answer read_answer() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    boost::beast::http::read(socket, buffer, parser, ec);
    testing::Answer a;
    if (ec) return a;
    a.status = static_cast<int>(parser.get().result_int());
    a.body = parser.get().body();
    return a;
  }

  asio::io_context ioc;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
};

std::string host_line(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

/// What completes kHalfRequest; the connection closes after the answer
/// unless `keep_alive`.
std::string rest_of_request(uint16_t port, bool keep_alive) {
  return "TP/1.1\r\n" + host_line(port) + (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

/// GET /ping on a new connection that closes after the answer.
testing::Answer ping_and_close(uint16_t port) {
  testing::Call call;
  call.target = "/ping";
  call.headers = {{"Connection", "close"}};
  return testing::fetch(port, call);
}

const std::string kHalfRequest = "GET /ping HT";

TEST(ServerLimits, AClientThatNeverFinishesItsHeaderIsClosed) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  LimitedServer server(limits);
  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));
  for (auto& c : clients) {
    bool closed = false;
    EXPECT_EQ(c->read_to_close(closed), "");
    EXPECT_TRUE(closed);
  }
  // A whole request is still served.
  const testing::Answer a = testing::get(server.port(), "/ping");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "pong");
}

TEST(ServerLimits, AnIdleConnectionBetweenRequestsIsClosedToo) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  LimitedServer server(limits);
  SlowClient c(server.port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) + "\r\n\r\n");
  bool closed = false;
  const std::string got = c.read_to_close(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("pong")) << got;
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, AtTheBoundTheConnectionWaitingLongestForARequestMakesRoom) {
  ManualClock clock;
  ServerLimits limits;
  limits.max_connections = 4;
  limits.clock = clock.clock();
  limits.check_every = 0ms;
  LimitedServer server(limits);
  std::vector<std::unique_ptr<SlowClient>> c;
  // A B C D: four that never finish their header fill the bound.
  for (int i = 0; i < 4; ++i)
    c.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));
  ASSERT_TRUE(server.open_becomes(4));

  // A whole request is served, and A, the oldest, gave its place up.
  testing::Answer a = ping_and_close(server.port());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "pong");
  bool closed = false;
  EXPECT_EQ(c[0]->read_to_close(closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(server.open_becomes(3));

  // B finishes its request and stays open after the answer: its wait for
  // the next one begins now, behind C and D.
  c[1]->send(rest_of_request(server.port(), true));
  a = c[1]->read_answer();
  EXPECT_EQ(a.status, 200);
  // The server takes up B's wait only once the answer is written, which the
  // client may read first: E must come after it to stand behind it.
  ASSERT_TRUE(server.waiting_becomes(3));
  c.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));  // E
  ASSERT_TRUE(server.open_becomes(4));

  // Each further request takes the place of C, then D, then B.
  for (size_t next : {2u, 3u, 1u}) {
    SCOPED_TRACE(next);
    a = ping_and_close(server.port());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(c[next]->read_to_close(closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(server.open_becomes(3));
    c.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));
    ASSERT_TRUE(server.open_becomes(4));
  }
}

TEST(ServerLimits, ConnectionsBeyondTheBoundAreAnswered503WhenEveryOneHasARequestInProgress) {
  ServerLimits limits;
  limits.max_connections = 2;
  LimitedServer server(limits);
  const std::string hold = "GET /hold HTTP/1.1\r\n" + host_line(server.port()) + "\r\n";
  SlowClient first(server.port(), hold);
  SlowClient second(server.port(), hold);
  ASSERT_TRUE(testing::eventually([&] { return server.held().count() == 2; }));

  SlowClient third(server.port(), kHalfRequest);
  bool closed = false;
  const std::string got = third.read_to_close(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nToo many connections")) << got;
  EXPECT_TRUE(closed);

  // The requests in progress are answered all the same.
  server.held().complete_all();
  EXPECT_EQ(first.read_answer().body, "held");
  EXPECT_EQ(second.read_answer().body, "held");
}

TEST(ServerLimits, NearTheBoundAClientWaitingForItsHeaderGetsLessTime) {
  ManualClock clock;
  ServerLimits limits;
  limits.max_connections = 8;
  limits.header_timeout = 10s;
  limits.crowded_header_timeout = 1s;
  limits.clock = clock.clock();
  limits.check_every = 0ms;
  LimitedServer server(limits);
  std::vector<std::unique_ptr<SlowClient>> early;
  std::vector<std::unique_ptr<SlowClient>> late;
  for (int i = 0; i < 2; ++i)
    early.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));
  ASSERT_TRUE(server.open_becomes(2));
  clock.advance(2s);
  // Two of eight: the whole header time.
  EXPECT_EQ(server.server().close_timed_out(), 0u);

  for (int i = 0; i < 4; ++i) late.push_back(std::make_unique<SlowClient>(server.port(), ""));
  ASSERT_TRUE(server.open_becomes(6));
  // Six of eight: the two that have waited 2 s are past the shorter time.
  EXPECT_EQ(server.server().close_timed_out(), 2u);
  for (auto& c : early) {
    bool closed = false;
    EXPECT_EQ(c->read_to_close(closed), "");
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(server.open_becomes(4));
  // Four of eight again: the late ones have the whole time.
  clock.advance(2s);
  EXPECT_EQ(server.server().close_timed_out(), 0u);
  clock.advance(8s);
  EXPECT_EQ(server.server().close_timed_out(), 4u);
  EXPECT_TRUE(server.open_becomes(0));
}

TEST(AnswersInFlight, ALargeAnswerWaitsUntilAClientThatDoesNotReadIsClosed) {
  ManualClock clock;
  ServerLimits limits;
  limits.write_timeout = 60s;
  limits.clock = clock.clock();
  limits.check_every = 0ms;
  LimitedServer server(limits);
  const std::string big = "GET /big HTTP/1.1\r\n" + host_line(server.port()) + "\r\n";

  // The first client never reads: its answer is counted while the write
  // waits on it.
  SlowClient deaf(server.port(), big, 4096);
  ASSERT_TRUE(testing::eventually([&] { return server.budget().held() == kBigAnswer; }));
  // The budget counts the answer from the start of its work; its write time
  // runs from the first bytes the client is sent.
  ASSERT_TRUE(testing::eventually([&] { return deaf.socket.available() > 0; }));
  // A second answer would not fit beside it: its work waits.
  SlowClient reader(server.port(), big);
  ASSERT_TRUE(testing::eventually([&] { return server.budget().waiting() == 1; }));
  EXPECT_EQ(server.started(), 1);
  EXPECT_EQ(server.budget().held(), kBigAnswer);

  // The write time-out ends the first answer, and the second begins.
  clock.advance(59s);
  EXPECT_EQ(server.server().close_timed_out(), 0u);
  clock.advance(1s);
  EXPECT_EQ(server.server().close_timed_out(), 1u);
  bool closed = false;
  const std::string partial = deaf.read_to_close(closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(partial.size(), kBigAnswer);

  const testing::Answer a = reader.read_answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), kBigAnswer);
  EXPECT_EQ(server.started(), 2);
  EXPECT_EQ(server.budget().waiting(), 0u);
  // Written: nothing is counted any more.
  EXPECT_TRUE(testing::eventually([&] { return server.budget().held() == 0; }));
}

TEST(ServerLimits, TheBoundLeavesDescriptorsForTheProgramsOwnFiles) {
  struct Case {
    size_t wanted;
    uint64_t open_limit;
    size_t bound;
  };
  const Case cases[] = {
      {1024, 1'048'576, 1024}, {1024, 1024, 768}, {1024, 20'000, 1024},
      {1024, 300, 150},        {1024, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_bound(c.wanted, c.open_limit), c.bound) << c.open_limit;
  }
}

TEST(UnreadableRequests, AreAnsweredBeforeTheConnectionCloses) {
  LimitedServer server(ServerLimits{});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
    const char* status_line;
  };
  const Case cases[] = {
      {"negative length", "GET /ping HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length not a number", "POST /ping HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths",
       "POST /ping HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"field without colon", "GET /ping HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk",
       "POST /ping HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // The whole header is sent; the server stops reading it at its limit.
      {"70 KB header",
       "GET /ping HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowClient client(server.port(), c.sent);
    bool closed = false;
    const std::string got = client.read_to_close(closed);
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  // The server goes on serving.
  const testing::Answer a = testing::get(server.port(), "/ping");
  EXPECT_EQ(a.status, 200);
}

}  // namespace
}  // namespace kovalin::server
