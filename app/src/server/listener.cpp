// The one translation unit that speaks HTTP on the socket (Beast over Asio);
// everything above it sees plain Request and Response records.

#include "server/listener.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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
#include "server/answer_budget.hpp"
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

struct Session;

/// What a connection is doing, for its time-out and for whether it may make
/// room for another.
enum class Phase : uint8_t {
  /// Waiting for a request's header: a new connection, one idle after an
  /// answer, or one dropping what follows a refused request.
  Header,
  /// Reading a request's body.
  Body,
  /// A whole request is in; its answer is being made.
  Working,
  /// Writing an answer.
  Writing,
};

/// The open connections of one server with what each is doing, under one
/// lock: the accept loop makes room in it and the time-out check walks it.
class Connections {
 public:
  explicit Connections(const ServerLimits& limits) : limits_(limits) {}

  struct Admitted {
    /// 0: refused, every place has a request in progress.
    uint64_t id = 0;
    /// The connection that gave its place up, to be closed.
    std::shared_ptr<Session> evicted;
  };

  /// A place for a new connection, made at the bound by taking it from the
  /// connection that has waited longest without sending a whole request.
  Admitted admit(const std::shared_ptr<Session>& session) {
    Admitted out;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limits_.max_connections) {
      out.evicted = take_oldest_incomplete_locked();
      if (!out.evicted) return out;
    }
    out.id = ++last_id_;
    entries_.emplace(out.id, Entry{session, Phase::Header, limits_.clock(), ++last_ticket_});
    return out;
  }

  /// The connection that has waited longest without sending a whole
  /// request, taken out; none when every one has a request in progress.
  std::shared_ptr<Session> evict_oldest() {
    std::lock_guard lock(mutex_);
    return take_oldest_incomplete_locked();
  }

  /// The connection starts `phase` now; false when it has been closed.
  bool enter(uint64_t id, Phase phase) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.phase = phase;
    it->second.since = limits_.clock();
    it->second.ticket = ++last_ticket_;
    return true;
  }

  void leave(uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  size_t waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) {
      return is_waiting(e.second.phase);
    }));
  }

  /// Takes out the connections whose time is up.
  std::vector<std::shared_ptr<Session>> take_timed_out() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mutex_);
    const auto now = limits_.clock();
    // Near the bound an idle client gets less time: the places are better
    // spent on clients that send.
    const bool crowded = entries_.size() * 4 >= limits_.max_connections * 3;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.since >= timeout_of(it->second.phase, crowded)) {
        if (auto s = it->second.session.lock()) out.push_back(std::move(s));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  struct Entry {
    std::weak_ptr<Session> session;
    Phase phase = Phase::Header;
    std::chrono::steady_clock::time_point since;
    /// Rises with every phase begun: the lowest has waited longest.
    uint64_t ticket = 0;
  };

  static bool is_waiting(Phase phase) { return phase == Phase::Header || phase == Phase::Body; }

  std::chrono::steady_clock::duration timeout_of(Phase phase, bool crowded) const {
    switch (phase) {
      case Phase::Header:
        return crowded ? std::min(limits_.header_timeout, limits_.crowded_header_timeout)
                       : limits_.header_timeout;
      case Phase::Body:
        return limits_.body_timeout;
      case Phase::Writing:
        return limits_.write_timeout;
      case Phase::Working:
        break;
    }
    // The work of a request has time-outs of its own.
    return std::chrono::steady_clock::duration::max();
  }

  std::shared_ptr<Session> take_oldest_incomplete_locked() {
    while (true) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!is_waiting(it->second.phase)) continue;
        if (oldest == entries_.end() || it->second.ticket < oldest->second.ticket) oldest = it;
      }
      if (oldest == entries_.end()) return nullptr;
      auto s = oldest->second.session.lock();
      entries_.erase(oldest);
      // A session that is ending gives its place up anyway.
      if (s) return s;
    }
  }

  const ServerLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t last_id_ = 0;
  uint64_t last_ticket_ = 0;
};

struct Session {
  Session(tcp::socket socket, std::shared_ptr<asio::io_context> io, const ServerLimits& limits,
          std::shared_ptr<Connections> connections, std::shared_ptr<AnswerBudget> answers)
      : io(std::move(io)),
        ex(socket.get_executor()),
        stream(std::move(socket)),
        limits(limits),
        connections(std::move(connections)),
        answers(std::move(answers)) {}
  ~Session() {
    if (id != 0) connections->leave(id);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Starts `phase`; false when the connection has been closed meanwhile.
  bool enter(Phase phase) { return !closed && connections->enter(id, phase); }

  std::weak_ptr<asio::io_context> io;
  /// The connection's strand; set once, so other threads may read it.
  const asio::any_io_executor ex;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  /// Set on the session's strand when a pending reply's answer arrives.
  std::optional<Response> ready;
  const ServerLimits limits;
  std::shared_ptr<Connections> connections;
  std::shared_ptr<AnswerBudget> answers;
  /// Its place among the connections; set once before the session starts.
  uint64_t id = 0;
  /// Set on the strand when the server has closed the connection (its time
  /// was up, or its place went to another).
  bool closed = false;
};

/// Closes a connection from outside its strand: what it waits for ends with
/// an error, and the session ends.
void close_session(std::shared_ptr<Session> s) {
  const auto ex = s->ex;
  asio::post(ex, [s = std::move(s)] {
    s->closed = true;
    boost::system::error_code ignored;
    s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s->stream.close();
  });
}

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
  while (!s->ready) {
    auto [ec, n] = co_await s->stream.async_read_some(s->buffer.prepare(4096), kTuple);
    s->buffer.commit(n);
    if (s->ready) break;
    if (ec == asio::error::operation_aborted && !s->closed) continue;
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
  if (!s.enter(Phase::Writing)) co_return;
  http::response<http::string_body> out{status, 11};
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.body() = std::move(text);
  out.keep_alive(false);
  out.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(s.stream, out, kTuple);
  if (write_ec) co_return;
  boost::system::error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!s.enter(Phase::Header)) co_return;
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
    // every one of them for as long as it likes: the header, the body and
    // the answer each have their time.
    if (!s->enter(Phase::Header)) break;
    {
      auto [ec, n] = co_await http::async_read_header(s->stream, s->buffer, parser, kTuple);
      if (ec) {
        if (auto refusal = refusal_for(ec)) {
          co_await refuse_unreadable(*s, refusal->first, std::move(refusal->second));
        }
        break;
      }
    }
    if (!s->enter(Phase::Body)) break;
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

    if (!s->enter(Phase::Working)) break;
    Reply reply = invoke(guard, router, request);
    std::optional<Response> answer = std::move(reply.now);
    if (!answer) {
      answer = co_await await_reply(s, reply.later);
      if (!answer) break;
    }

    if (!s->enter(Phase::Writing)) break;
    // The answer's bytes count among those in flight until it is written or
    // the client has gone.
    std::shared_ptr<void> keep =
        answer->keep ? std::move(answer->keep) : s->answers->take(answer->body.size());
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

/// Descriptors kept for the program's own files, beside its connections.
constexpr uint64_t kOwnDescriptors = 256;

}  // namespace

size_t connection_bound(size_t wanted, uint64_t open_limit) {
  const uint64_t room = open_limit > 2 * kOwnDescriptors ? open_limit - kOwnDescriptors
                                                         : open_limit / 2;
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(wanted, room)));
}

namespace {

uint64_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

/// At most one line a second: a flood must not fill the disk.
class RareLog {
 public:
  template <class... Args>
  void warn(std::chrono::steady_clock::time_point now, spdlog::format_string_t<Args...> format,
            Args&&... args) {
    std::lock_guard lock(mutex_);
    if (now - last_ < 1s) return;
    last_ = now;
    app_logging::logger(kLogTarget)->warn(format, std::forward<Args>(args)...);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
};

ServerLimits effective(ServerLimits limits) {
  limits.max_connections = connection_bound(limits.max_connections, open_file_limit());
  if (!limits.answers) limits.answers = answer_budget();
  return limits;
}

}  // namespace

struct Server::Impl {
  Router router;
  Listener listener;
  OriginGuard guard;
  unsigned threads = 1;
  const ServerLimits limits;
  std::shared_ptr<Connections> connections;
  RareLog busy_log;
  RareLog crowded_log;
  RareLog descriptors_log;
  // The acceptor is not safe to use from two threads at once: the accept
  // loop and the close of a stop both run on this strand, so a stop cannot
  // close it while another thread starts an accept on it.
  asio::strand<asio::io_context::executor_type> accept_strand;

  Impl(Listener l, Router r, ServerLimits lim)
      : router(std::move(r)),
        listener(std::move(l)),
        limits(effective(std::move(lim))),
        connections(std::make_shared<Connections>(limits)),
        accept_strand(asio::make_strand(listener.impl().ioc)) {}

  size_t close_timed_out() {
    auto timed_out = connections->take_timed_out();
    for (auto& s : timed_out) close_session(std::move(s));
    return timed_out.size();
  }

  asio::awaitable<void> check_loop() {
    auto& li = listener.impl();
    asio::steady_timer timer(li.ioc);
    for (;;) {
      timer.expires_after(limits.check_every);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
      close_timed_out();
    }
  }

  asio::awaitable<void> accept_loop() {
    auto& li = listener.impl();
    for (;;) {
      asio::any_io_executor ex = asio::make_strand(li.ioc);
      auto [ec, socket] = co_await li.acceptor.async_accept(ex, kTuple);
      if (ec) {
        if (!li.acceptor.is_open()) co_return;
        // Out of descriptors: the connection that has waited longest
        // without a whole request gives its one up, and the loop pauses a
        // moment rather than spin on the connection it cannot take.
        if (ec == boost::system::errc::too_many_files_open ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          if (auto oldest = connections->evict_oldest()) close_session(std::move(oldest));
          descriptors_log.warn(std::chrono::steady_clock::now(),
                               "accept failed: {}; {} connections open", ec.message(),
                               connections->size());
          asio::steady_timer pause(li.ioc, 5ms);
          co_await pause.async_wait(kTuple);
        } else {
          asio::steady_timer pause(li.ioc, 50ms);
          co_await pause.async_wait(kTuple);
        }
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session =
          std::make_shared<Session>(std::move(socket), li.io, limits, connections, limits.answers);
      Connections::Admitted admitted = connections->admit(session);
      if (admitted.id == 0) {
        refuse_busy(session->stream.socket());
        busy_log.warn(std::chrono::steady_clock::now(),
                      "connection refused: {} connections open, each with a request in progress",
                      limits.max_connections);
        continue;
      }
      if (admitted.evicted) {
        close_session(std::move(admitted.evicted));
        crowded_log.warn(std::chrono::steady_clock::now(),
                         "{} connections open: the one waiting longest for a request is closed",
                         limits.max_connections);
      }
      session->id = admitted.id;
      asio::co_spawn(session->stream.get_executor(), serve_session(session, guard, router),
                     asio::detached);
    }
  }
};

Server::Server(Listener listener, Router router, unsigned threads, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(listener), std::move(router), std::move(limits))) {
  impl_->guard.port = impl_->listener.port();
  impl_->threads = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->listener.port(); }

void Server::run() {
  auto& li = impl_->listener.impl();
  asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), asio::detached);
  if (impl_->limits.check_every.count() > 0) {
    asio::co_spawn(li.ioc, impl_->check_loop(), asio::detached);
  }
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

size_t Server::open_connections() const { return impl_->connections->size(); }

size_t Server::waiting_connections() const { return impl_->connections->waiting(); }

size_t Server::close_timed_out() { return impl_->close_timed_out(); }

}  // namespace kovalin::server
