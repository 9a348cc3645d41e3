// The one translation unit that speaks HTTP on the socket (Beast over Asio);
// everything above it sees plain Request and Response records.

#include "server/listener.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app_logging.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace kovalin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr size_t kHeaderLimit = 64 * 1024;
/// A body over the limit is still read and dropped up to this size, so that
/// the client gets to read the 413 instead of a reset.
constexpr uint64_t kDrainLimit = 64ull * 1024 * 1024;
/// Bytes a client may send ahead while its request is being answered.
constexpr size_t kPipelineLimit = 1024 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Listener::Impl {
  // Shared with the answers still owed to connections, which may arrive from
  // the blocking pool after the server is gone.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  asio::io_context& ioc = *io;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
uint16_t Listener::port() const { return impl_->port; }

Result<Listener> bind_listener_at(uint16_t port) {
  auto impl = std::make_unique<Listener::Impl>();
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restart bind while old connections linger; a second listener on
  // the port is still refused.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  const tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) {
    app_logging::logger(kLogTarget)->critical("bound listener has no local address: {}", ec.message());
    std::abort();
  }
  impl->port = local.port();
  return Listener(std::move(impl));
}

Result<Listener> bind_listener(uint16_t port) {
  auto log = app_logging::logger(kLogTarget);
  auto bound = bind_listener_at(port);
  if (bound) {
    log->info("TCP bind succeeded on port {}", bound->port());
    return bound;
  }
  log->error("TCP bind 失敗 (port {}): {}", port, bound.error());
  return bound;
}

namespace {

/// One place among the open connections, given back when the connection's
/// session ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
  ~ConnectionSlot() {
    if (open_) open_->fetch_sub(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept : open_(std::move(other.open_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

/// A place when fewer than `limit` are taken.
std::optional<ConnectionSlot> take_slot(const std::shared_ptr<std::atomic<size_t>>& open,
                                        size_t limit) {
  size_t now = open->load();
  do {
    if (now >= limit) return std::nullopt;
  } while (!open->compare_exchange_weak(now, now + 1));
  return ConnectionSlot(open);
}

struct Session {
  Session(tcp::socket socket, std::shared_ptr<asio::io_context> io, const ServerLimits& limits,
          ConnectionSlot slot)
      : io(std::move(io)),
        ex(socket.get_executor()),
        stream(std::move(socket)),
        limits(limits),
        slot(std::move(slot)) {}

  std::weak_ptr<asio::io_context> io;
  /// The connection's strand; set once, so other threads may read it.
  const asio::any_io_executor ex;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  /// Set on the session's strand when a pending reply's answer arrives.
  std::optional<Response> ready;
  const ServerLimits limits;
  ConnectionSlot slot;
};

Request to_request(http::request<http::string_body>& m, bool body_too_long) {
  Request r;
  r.method = method_from_name(std::string_view(m.method_string().data(), m.method_string().size()));
  r.target = std::string(m.target());
  const size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (r.path.empty()) r.path = "/";
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : m) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    r.headers.push_back(Header{std::move(name), std::string(field.value())});
  }
  r.body_too_long = body_too_long;
  if (!body_too_long) r.body = std::move(m.body());
  return r;
}

Reply invoke(const OriginGuard& guard, const Router& router, Request& request) {
  try {
    return handle_request(guard, router, request);
  } catch (...) {
    app_logging::logger(kLogTarget)->error("handler failed: {} {}", method_name(request.method),
                                           request.path);
    app_logging::report_panic(std::current_exception());
  }
  return text_response(500, "Internal Server Error");
}

/// Reads and drops `remaining` body bytes; false when the client stops.
asio::awaitable<bool> drain(Session& s, uint64_t remaining) {
  const uint64_t buffered = std::min<uint64_t>(s.buffer.size(), remaining);
  s.buffer.consume(static_cast<size_t>(buffered));
  remaining -= buffered;
  std::array<char, 16 * 1024> scratch;
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, scratch.size()));
    auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(scratch.data(), want), kTuple);
    if (ec) co_return false;
    remaining -= n;
  }
  co_return true;
}

/// Waits for a pending reply while watching the client; nothing when the
/// client went away (the reply is then abandoned).
asio::awaitable<std::optional<Response>> await_reply(std::shared_ptr<Session> s,
                                                     std::shared_ptr<PendingReply> pending) {
  s->ready.reset();
  // Hands the answer to the session's strand. Both are held weakly: a strong
  // hold on the io_context here would close a loop (context → this
  // coroutine's frame → the pending reply → this callback → context) that a
  // reply never completed before the server stops would keep alive forever.
  struct Deliver {
    std::weak_ptr<asio::io_context> io;
    std::weak_ptr<Session> session;

    void operator()(Response r) const {
      // The context stays up while the strand's executor is in use.
      const auto context = io.lock();
      const auto s = session.lock();
      if (!context || !s) return;
      asio::post(s->ex, [weak = session, r = std::move(r)]() mutable {
        auto s = weak.lock();
        if (!s) return;
        s->ready = std::move(r);
        s->stream.cancel();
      });
    }
  };
  if (s->io.expired()) {
    pending->abandon();
    co_return std::nullopt;
  }
  pending->on_ready(Deliver{s->io, s});
  s->stream.expires_never();
  while (!s->ready) {
    auto [ec, n] = co_await s->stream.async_read_some(s->buffer.prepare(4096), kTuple);
    s->buffer.commit(n);
    if (s->ready) break;
    if (ec == asio::error::operation_aborted) continue;
    if (ec || s->buffer.size() > kPipelineLimit) {
      pending->abandon();
      co_return std::nullopt;
    }
  }
  co_return std::move(s->ready);
}

/// The answer owed to a request the parser refused; nothing when the client
/// only went away or went quiet, which is no request to answer.
std::optional<std::pair<http::status, std::string>> refusal_for(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
      return std::pair(http::status::request_header_fields_too_large,
                       std::string("Request Header Fields Too Large"));
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
      return std::pair(http::status::bad_request, "Bad Request: " + ec.message());
    default:
      return std::nullopt;
  }
}

/// Answers an unreadable request and ends the connection. What the client
/// still sends is read and dropped for a while first: closing with unread
/// bytes resets the connection, and the client would lose the answer.
asio::awaitable<void> refuse_unreadable(Session& s, http::status status, std::string text) {
  s.stream.expires_after(s.limits.write_timeout);
  http::response<http::string_body> out{status, 11};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(text);
  out.keep_alive(false);
  out.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(s.stream, out, kTuple);
  if (write_ec) co_return;
  boost::system::error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s.stream.expires_after(s.limits.header_timeout);
  std::array<char, 16 * 1024> scratch;
  for (uint64_t dropped = 0; dropped < kPipelineLimit;) {
    auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> serve_session(std::shared_ptr<Session> s, const OriginGuard& guard,
                                    const Router& router) {
  namespace jb = zu225_vavivavu::platform::json_body;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied after the header: a declared length over it is
    // answered (413 or 415), not refused while the header is read.
    parser.body_limit(boost::none);
    // A client that opens connections and sends half a header would hold
    // every one of them for as long as it likes.
    s->stream.expires_after(s->limits.header_timeout);
    {
      auto [ec, n] = co_await http::async_read_header(s->stream, s->buffer, parser, kTuple);
      if (ec) {
        if (auto refusal = refusal_for(ec)) {
          co_await refuse_unreadable(*s, refusal->first, std::move(refusal->second));
        }
        break;
      }
    }
    s->stream.expires_after(s->limits.body_timeout);
    bool too_long = false;
    bool keep_alive = parser.get().keep_alive();
    const auto length = parser.content_length();
    if (length && *length > jb::kBodyLimit) {
      too_long = true;
      if (*length > kDrainLimit) {
        keep_alive = false;
      } else {
        if (!(co_await drain(*s, *length))) break;
      }
    } else {
      if (parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [ec, n] = co_await http::async_write(s->stream, cont, kTuple);
        if (ec) break;
      }
      parser.body_limit(jb::kBodyLimit);
      auto [ec, n] = co_await http::async_read(s->stream, s->buffer, parser, kTuple);
      if (ec == http::error::body_limit) {
        too_long = true;
        keep_alive = false;
      } else if (ec) {
        if (auto refusal = refusal_for(ec)) {
          co_await refuse_unreadable(*s, refusal->first, std::move(refusal->second));
        }
        break;
      }
    }
    http::request<http::string_body> message = parser.release();
    Request request = to_request(message, too_long);

    Reply reply = invoke(guard, router, request);
    std::optional<Response> answer = std::move(reply.now);
    if (!answer) {
      answer = co_await await_reply(s, reply.later);
      if (!answer) break;
    }

    s->stream.expires_after(s->limits.write_timeout);
    const auto status = static_cast<http::status>(answer->status);
    boost::system::error_code write_ec;
    if (request.method == Method::Head) {
      http::response<http::empty_body> out{status, message.version()};
      for (const auto& h : answer->headers) out.insert(h.name, h.value);
      out.content_length(answer->body.size());
      out.keep_alive(keep_alive);
      auto [ec, n] = co_await http::async_write(s->stream, out, kTuple);
      write_ec = ec;
    } else {
      http::response<http::string_body> out{status, message.version()};
      for (const auto& h : answer->headers) out.insert(h.name, h.value);
      out.body() = std::move(answer->body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      auto [ec, n] = co_await http::async_write(s->stream, out, kTuple);
      write_ec = ec;
    }
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s->stream.close();
}

/// Tells a client beyond the connection bound why, without waiting on it:
/// a client that does not read loses the answer, not a thread.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

struct Server::Impl {
  Router router;
  Listener listener;
  OriginGuard guard;
  unsigned threads = 1;
  ServerLimits limits;
  std::shared_ptr<std::atomic<size_t>> open = std::make_shared<std::atomic<size_t>>(0);
  std::chrono::steady_clock::time_point last_busy_log{};
  // The acceptor is not safe to use from two threads at once: the accept
  // loop and the close of a stop both run on this strand, so a stop cannot
  // close it while another thread starts an accept on it.
  asio::strand<asio::io_context::executor_type> accept_strand;

  Impl(Listener l, Router r, ServerLimits lim)
      : router(std::move(r)),
        listener(std::move(l)),
        limits(lim),
        accept_strand(asio::make_strand(listener.impl().ioc)) {}

  asio::awaitable<void> accept_loop() {
    auto& li = listener.impl();
    for (;;) {
      asio::any_io_executor ex = asio::make_strand(li.ioc);
      auto [ec, socket] = co_await li.acceptor.async_accept(ex, kTuple);
      if (ec) {
        if (!li.acceptor.is_open()) co_return;
        // Out of descriptors and the like: give the running connections a
        // moment to end rather than spin.
        asio::steady_timer pause(li.ioc, 50ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      auto slot = take_slot(open, limits.max_connections);
      if (!slot) {
        refuse_busy(socket);
        // One line a second at most: a flood must not fill the disk.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_busy_log >= 1s) {
          last_busy_log = now;
          app_logging::logger(kLogTarget)
              ->warn("connection refused: {} connections open already", limits.max_connections);
        }
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(std::move(socket), li.io, limits, std::move(*slot));
      asio::co_spawn(session->stream.get_executor(), serve_session(session, guard, router),
                     asio::detached);
    }
  }
};

Server::Server(Listener listener, Router router, unsigned threads, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(router), limits)) {
  impl_->guard.port = impl_->listener.port();
  impl_->threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->listener.port(); }

void Server::run() {
  auto& li = impl_->listener.impl();
  asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < impl_->threads; ++i) workers.emplace_back([&li] { li.ioc.run(); });
  li.ioc.run();
  for (auto& t : workers) t.join();
  // stop() may have ended the loop before its close ran; with no thread left
  // on the context the listening socket is closed here, so that the port
  // refuses connections once run() has returned.
  boost::system::error_code ignored;
  li.acceptor.close(ignored);
}

void Server::stop() {
  auto& li = impl_->listener.impl();
  asio::post(impl_->accept_strand, [&li] {
    boost::system::error_code ignored;
    li.acceptor.close(ignored);
  });
  li.ioc.stop();
}

}  // namespace kovalin::server
