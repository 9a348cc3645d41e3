#pragma once
// A real server of the program on an ephemeral loopback port, run on its own
// thread for one test, and a small blocking HTTP client with time-outs.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/api.hpp"
#include "server/listener.hpp"

namespace kovalin::server::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RunningServer {
 public:
  RunningServer(Router router, const std::filesystem::path& frontend) {
    auto listener = bind_listener_at(0);
    if (!listener) {
      ADD_FAILURE() << listener.error();
      std::abort();
    }
    port_ = listener->port();
    server_ = make_server(std::move(*listener), std::move(router), frontend, 2);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Sends Host 127.0.0.1:<port> unless a Host is among the headers.
  bool default_host = true;
};

inline void set_timeouts(tcp::socket& socket, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline http::request<http::string_body> make_request(uint16_t port, const Call& call) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  bool host = false;
  for (const auto& [name, value] : call.headers) {
    req.insert(name, value);
    if (beast::iequals(name, "host")) host = true;
  }
  if (!host && call.default_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = call.body;
  req.prepare_payload();
  return req;
}

/// One request on a fresh connection; status 0 when no answer came in 10 s.
inline Answer fetch(uint16_t port, const Call& call) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return {};
  set_timeouts(socket, 10);
  http::write(socket, make_request(port, call), ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (call.method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  Answer a;
  auto& res = parser.get();
  a.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = std::string(f.value());
  }
  a.body = res.body();
  return a;
}

inline Answer get(uint16_t port, const std::string& target) {
  Call c;
  c.target = target;
  return fetch(port, c);
}

inline Answer post_json(uint16_t port, const std::string& target, const std::string& body,
                        const std::string& content_type = "application/json") {
  Call c;
  c.method = "POST";
  c.target = target;
  c.body = body;
  c.headers = {{"Content-Type", content_type}};
  return fetch(port, c);
}

/// Sends the request, calls `before_closing`, and closes the connection
/// without reading an answer.
template <class F>
inline void send_and_hang_up(uint16_t port, const Call& call, F before_closing) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  ASSERT_FALSE(ec) << ec.message();
  set_timeouts(socket, 10);
  http::write(socket, make_request(port, call), ec);
  ASSERT_FALSE(ec) << ec.message();
  before_closing();
  socket.close(ec);
}

/// Polls `done` every 5 ms until it holds. No time limit: on a loaded
/// machine the other side may take any time to get there, and one that never
/// does is a hang the test runner's own time-out ends.
template <class F>
bool eventually(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

}  // namespace kovalin::server::testing
