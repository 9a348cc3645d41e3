#pragma once
// The listening socket on the IPv4 loopback address and the server that
// serves it: one thread per core runs the connections, each request goes
// through the origin guard, the router and its handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/router.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::server {

/// The program's one address: 127.0.0.1 on this port.
inline constexpr uint16_t kPort = 13001;

/// A bound TCP listener on 127.0.0.1.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  /// The port it is bound to.
  uint16_t port() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Binds 127.0.0.1:`port` (0: any free port); the bind error's text else.
zu225_vavivavu::platform::result::Result<Listener> bind_listener_at(uint16_t port);

/// Binds 127.0.0.1:`port` and logs the port, or the ERROR line and the bind
/// error's text. What the user is shown of a failure is the caller's choice.
zu225_vavivavu::platform::result::Result<Listener> bind_listener(uint16_t port = kPort);

class AnswerBudget;

/// How long a client may take and how many connections may be open at once.
struct ServerLimits {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// From the connection's first byte, or the end of its previous answer,
  /// to the end of the request's header; a client that sends less in that
  /// time is closed.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  /// The header time-out while the connections are near their bound (three
  /// quarters of it taken): the room goes to the clients that send.
  std::chrono::milliseconds crowded_header_timeout = std::chrono::seconds(2);
  /// The body, after its header.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  /// Writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  /// Connections served at once (fewer when the process may not open that
  /// many descriptors). At the bound a new connection takes the place of
  /// the one that has waited longest without sending a whole request; when
  /// every connection has a request in progress it is answered 503 and
  /// closed.
  size_t max_connections = 1024;
  /// The clock the time-outs are measured by.
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  /// How often the time-outs are looked at; zero: only by
  /// Server::close_timed_out().
  std::chrono::milliseconds check_every = std::chrono::milliseconds(100);
  /// Where the bytes of the answers being written are counted; the
  /// process's own when empty.
  std::shared_ptr<AnswerBudget> answers;
};

/// The bound a server keeps on its connections: `wanted`, or less when the
/// descriptors the process may open (`open_limit`) leave too little room
/// beside the program's own files.
size_t connection_bound(size_t wanted, uint64_t open_limit);

/// Serves one listener with one router until stopped.
class Server {
 public:
  /// `threads` 0: one per core.
  Server(Listener listener, Router router, unsigned threads = 0, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  /// Serves on the calling thread and its own threads; returns after stop().
  void run();
  /// Ends run(); safe from any thread.
  void stop();

  /// Connections open now (those being closed no longer count).
  size_t open_connections() const;
  /// Of them, those waiting for a whole request: the ones a new connection
  /// at the bound may take the place of.
  size_t waiting_connections() const;
  /// Closes the connections whose time is up by the clock now; how many.
  size_t close_timed_out();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovalin::server
