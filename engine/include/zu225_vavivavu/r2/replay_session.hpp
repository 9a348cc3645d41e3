#pragma once
// The interactive replay sessions of the running program. Start-up places one
// empty manager in the shared application state behind a mutex; the manager
// itself is not synchronised, and its callers hold that mutex through every
// operation, also while one waits for a session's worker to stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/r2/runner_host.hpp"

namespace zu225_vavivavu::r2::replay_session {

inline constexpr size_t kDefaultMaxSessions = 100;
inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::seconds(1'800);

using Clock = std::chrono::system_clock;

enum class ReplayStatus : uint8_t {
  Initialized = 0,
  Running = 1,
  Paused = 2,
  Finished = 3,
  Cancelled = 4,
  Errored = 5,
};

/// "initialized", "running", "paused", "finished", "cancelled", "errored".
std::string_view status_text(ReplayStatus status);

/// What a session was created for; kept as given.
struct ReplaySessionMetadata {
  std::optional<std::string> strategy_id{};
  std::optional<std::string> strategy_name{};
  std::optional<std::string> from{};
  std::optional<std::string> to{};
  std::optional<uint32_t> timeframe_minutes{};
  std::optional<uint64_t> bar_count{};

  friend bool operator==(const ReplaySessionMetadata&, const ReplaySessionMetadata&) = default;
};

struct TooManySessions {
  size_t limit = 0;
  size_t active = 0;
};
struct SessionNotFound {
  std::string run_id;
};
struct SessionAlreadyExists {
  std::string run_id;
};
using ReplaySessionError = std::variant<TooManySessions, SessionNotFound, SessionAlreadyExists>;

/// "max concurrent replay sessions reached (limit={}, active={})",
/// "replay session not found: {}", "replay session with run_id already exists: {}".
std::string display_text(const ReplaySessionError& error);

struct ReplaySession {
  ReplaySessionMetadata metadata{};
  std::optional<int64_t> current_datetime_i14{};
  std::optional<size_t> current_bar_index{};
  std::optional<size_t> total_bars{};
  std::optional<runner_host::RunnerHost> host{};
  std::string session_id{};
  /// The copy the endpoints report.
  std::string run_id{};
  std::string mode = "replay";
  std::vector<platform::json::Value> events{};
  std::optional<std::string> last_event_id{};
  std::optional<std::string> error{};
  Clock::time_point created_at{};
  Clock::time_point last_activity_at{};
  size_t next_bar_index = 0;
  size_t event_count = 0;
  ReplayStatus status = ReplayStatus::Initialized;

  /// Created and last active at `now`.
  static ReplaySession new_with_run_id(std::string run_id, ReplaySessionMetadata metadata,
                                       Clock::time_point now);

  void touch(Clock::time_point now) { last_activity_at = now; }
  /// Idle for `timeout` or longer at `now`; never when `now` lies before the
  /// last activity.
  bool is_expired(Clock::time_point now, std::chrono::nanoseconds timeout) const;
  /// A host already attached is shut down first.
  void attach_host(runner_host::RunnerHost new_host, size_t bar_count);
  /// Stops and joins the worker, if any; the status stays.
  void shutdown_host();
  void mark_cancelled();
  void mark_errored(std::string message);
  void apply_step_output(size_t bar_index, int64_t market_time_i14,
                         std::vector<platform::json::Value> new_events, bool reached_end);
};

struct ReplaySessionManager {
  std::unordered_map<std::string, ReplaySession> sessions{};
  /// The most sessions that may exist at once.
  size_t max_sessions = kDefaultMaxSessions;
  /// How long a session may stay without activity before it expires.
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;
  /// The wall clock; tests give their own.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };

  /// An empty manager with the default limits.
  static ReplaySessionManager create() { return ReplaySessionManager{}; }
  static ReplaySessionManager with_limits(size_t max_sessions, std::chrono::nanoseconds idle_timeout);

  /// Expires idle sessions first. Without a run id the session gets a fresh
  /// random one.
  std::expected<ReplaySession*, ReplaySessionError> create_session(
      std::optional<std::string> run_id, ReplaySessionMetadata metadata);
  ReplaySession* get_session(const std::string& run_id);
  std::optional<ReplaySession> remove_session(const std::string& run_id);
  /// Removes (and stops the workers of) every expired session; the clock is
  /// read once.
  size_t cleanup_expired();
  std::vector<std::string> session_ids() const;
};

}  // namespace zu225_vavivavu::r2::replay_session
