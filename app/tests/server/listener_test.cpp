// The connection limits of the server, met by slow clients over loopback,
// and the answers to requests it cannot read.
// No test here measures a delay: each waits for the server to act, with a
// bound far above the limit under test.

#include "server/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http_fixture.hpp"

namespace kovalin::server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class LimitedServer {
 public:
  explicit LimitedServer(ServerLimits limits) {
    auto listener = bind_listener_at(0);
    if (!listener) {
      ADD_FAILURE() << listener.error();
      std::abort();
    }
    port_ = listener->port();
    Router router;
    router.add(Method::Get, "/ping", Group::A,
               [](Request&) -> Reply { return text_response(200, "pong"); });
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

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

/// A client that sends `sent` and then nothing more.
struct SlowClient {
  SlowClient(uint16_t port, const std::string& sent) : socket(ioc) {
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

  asio::io_context ioc;
  tcp::socket socket;
};

const std::string kHalfRequest = "GET /ping HT";

TEST(ServerLimits, AClientThatNeverFinishesItsHeaderIsClosed) {
  ServerLimits limits;
  limits.header_timeout = 200ms;
  LimitedServer server(limits);
  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<SlowClient>(server.port(), kHalfRequest));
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

TEST(ServerLimits, ConnectionsBeyondTheBoundAreAnswered503AndClosed) {
  ServerLimits limits;
  limits.max_connections = 2;
  LimitedServer server(limits);
  auto first = std::make_unique<SlowClient>(server.port(), kHalfRequest);
  SlowClient second(server.port(), kHalfRequest);

  // The two may not yet be counted when the third arrives; the server takes
  // them in order, so the third is refused once both are.
  SlowClient third(server.port(), kHalfRequest);
  bool closed = false;
  const std::string got = third.read_to_close(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nToo many connections")) << got;
  EXPECT_TRUE(closed);

  // A place comes free when a client leaves.
  first.reset();
  testing::Answer a;
  for (int i = 0; i < 600 && a.status != 200; ++i) {
    a = testing::get(server.port(), "/ping");
    if (a.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.status, 200);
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
      {"two lengths", "POST /ping HTTP/1.1\r\n" + host +
                          "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"field without colon", "GET /ping HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk", "POST /ping HTTP/1.1\r\n" + host +
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // The whole header is sent; the server stops reading it at its limit.
      {"70 KB header", "GET /ping HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70 * 1024, 'a') +
                           "\r\n\r\n",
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
