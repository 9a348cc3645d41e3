#pragma once
// The interactive replay sessions of the running program. Start-up places one
// empty manager in the shared application state behind a mutex; the manager
// itself is not synchronised.

#include <chrono>
#include <cstddef>

namespace zu225_vavivavu::r2::replay_session {

inline constexpr size_t kDefaultMaxSessions = 100;
inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(1'800);

struct ReplaySessionManager {
  /// The most sessions that may exist at once.
  size_t max_sessions = kDefaultMaxSessions;
  /// How long a session may stay without activity before it expires.
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;

  /// An empty manager with the default limits.
  static ReplaySessionManager create() { return ReplaySessionManager{}; }
};

}  // namespace zu225_vavivavu::r2::replay_session
