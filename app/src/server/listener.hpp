#pragma once
// The listening socket on the IPv4 loopback address and the server that
// serves it: one thread per core runs the connections, each request goes
// through the origin guard, the router and its handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

/// How long a client may take and how many connections may be open at once.
struct ServerLimits {
  /// From the connection's first byte, or the end of its previous answer,
  /// to the end of the request's header; a client that sends less in that
  /// time is closed.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  /// The body, after its header.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  /// Writing one answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  /// Connections served at once; a connection beyond them is answered 503
  /// and closed.
  size_t max_connections = 256;
};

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovalin::server
