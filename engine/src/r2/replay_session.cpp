/*
 * Holds replay sessions by run id and keeps each one's progress, event list, status and optional
 * runner host. create_session expires idle sessions first, then checks the limit and the id, and
 * returns a pointer into the map that callers use to drive the session. A host is attached later;
 * apply_step_output records what each step produced, and mark_cancelled or mark_errored records an
 * early end. Expiry depends on last_activity_at, which the methods here set only at creation, so
 * whoever uses a session must move it forward.
 */
#include "zu225_vavivavu/r2/replay_session.hpp"

#include <utility>

#include "zu225_vavivavu/r2/event_stream.hpp"

namespace zu225_vavivavu::r2::replay_session {

std::string_view status_text(ReplayStatus status) {
  switch (status) {
    case ReplayStatus::Initialized:
      return "initialized";
    case ReplayStatus::Running:
      return "running";
    case ReplayStatus::Paused:
      return "paused";
    case ReplayStatus::Finished:
      return "finished";
    case ReplayStatus::Cancelled:
      return "cancelled";
    case ReplayStatus::Errored:
      return "errored";
  }
  // Reached only by a value outside the enumerators. Having no default case lets the compiler warn
  // when a new status is left out of the switch.
  return "initialized";
}

// Tests two alternatives and takes the third for granted, so a new error type needs its own branch
// here; otherwise std::get throws std::bad_variant_access. With a limit of 4 and 4 sessions held,
// the first branch ends in "(limit=4, active=4)".
std::string display_text(const ReplaySessionError& error) {
  if (const auto* e = std::get_if<TooManySessions>(&error)) {
    return "max concurrent replay sessions reached (limit=" + std::to_string(e->limit) +
           ", active=" + std::to_string(e->active) + ")";
  }
  if (const auto* e = std::get_if<SessionNotFound>(&error)) {
    return "replay session not found: " + e->run_id;
  }
  return "replay session with run_id already exists: " +
         std::get<SessionAlreadyExists>(error).run_id;
}

// ---------------------------------------------------------------------------
// Session

ReplaySession ReplaySession::new_with_run_id(std::string run_id, ReplaySessionMetadata metadata,
                                             Clock::time_point now) {
  ReplaySession s;
  s.metadata = std::move(metadata);
  // The id is copied here and moved on the next line; swapping the two would leave session_id with
  // a moved-from string.
  s.session_id = run_id;
  s.run_id = std::move(run_id);
  s.created_at = now;
  s.last_activity_at = now;
  return s;
}

// The bound is inclusive: with a timeout of 30 s and last activity at second 100, the session is
// live at 129 and expired at 130. A reading earlier than the last activity counts as not expired.
bool ReplaySession::is_expired(Clock::time_point now, std::chrono::nanoseconds timeout) const {
  if (now < last_activity_at) return false;
  return now - last_activity_at >= timeout;
}

void ReplaySession::attach_host(runner_host::RunnerHost new_host, size_t bar_count) {
  total_bars = bar_count;
  host.reset();
  host.emplace(std::move(new_host));
}

// Empties the member before calling shutdown(), so a repeated call finds no host and does nothing.
// The reset is needed because moving from an optional leaves it engaged with a moved-from host.
void ReplaySession::shutdown_host() {
  std::optional<runner_host::RunnerHost> taken = std::move(host);
  host.reset();
  if (taken) taken->shutdown();
}

void ReplaySession::mark_cancelled() {
  status = ReplayStatus::Cancelled;
  shutdown_host();
}

// Unlike mark_cancelled, this leaves the host attached; a caller that wants it stopped calls
// shutdown_host as well.
void ReplaySession::mark_errored(std::string message) {
  status = ReplayStatus::Errored;
  error = std::move(message);
}

// Records one finished step: after bar 7 the current index is 7 and the next is 8. The status
// becomes Finished or Paused whatever it was before, so a status set during the step is
// overwritten.
void ReplaySession::apply_step_output(size_t bar_index, int64_t market_time_i14,
                                      std::vector<platform::json::Value> new_events,
                                      bool reached_end) {
  current_datetime_i14 = market_time_i14;
  current_bar_index = bar_index;
  next_bar_index = bar_index + 1;
  if (!new_events.empty()) {
    // Read before the events are moved out below. The last id changes only if the newest event has
    // a string event_id; otherwise the earlier one stays.
    if (const platform::json::Value* id = new_events.back().find("event_id")) {
      if (const std::string* text = id->as_string()) last_event_id = *text;
    }
  }
  event_count += new_events.size();
  events.reserve(events.size() + new_events.size());
  for (auto& e : new_events) events.push_back(std::move(e));
  status = reached_end ? ReplayStatus::Finished : ReplayStatus::Paused;
}

// ---------------------------------------------------------------------------
// Manager

ReplaySessionManager ReplaySessionManager::with_limits(size_t max_sessions,
                                                       std::chrono::nanoseconds idle_timeout) {
  ReplaySessionManager m;
  m.max_sessions = max_sessions;
  m.idle_timeout = idle_timeout;
  return m;
}

// The pointer refers to the session inside the map and stays usable until that session is erased,
// which the cleanup in a later create_session call can do.
std::expected<ReplaySession*, ReplaySessionError> ReplaySessionManager::create_session(
    std::optional<std::string> run_id, ReplaySessionMetadata metadata) {
  // Must come before both checks, so that expired sessions give back their places and their run
  // ids.
  cleanup_expired();
  // Checked before the id, so a full manager reports TooManySessions even for a run id it already
  // holds. A limit of 0 refuses each request.
  if (sessions.size() >= max_sessions) {
    return std::unexpected(TooManySessions{max_sessions, sessions.size()});
  }
  std::string id;
  if (run_id) {
    if (sessions.contains(*run_id)) return std::unexpected(SessionAlreadyExists{*run_id});
    id = std::move(*run_id);
  } else {
    id = event_stream::generate_run_id();
  }
  ReplaySession session = ReplaySession::new_with_run_id(id, std::move(metadata), clock());
  auto [it, inserted] = sessions.insert_or_assign(std::move(id), std::move(session));
  (void)inserted;
  return &it->second;
}

ReplaySession* ReplaySessionManager::get_session(const std::string& run_id) {
  const auto it = sessions.find(run_id);
  return it == sessions.end() ? nullptr : &it->second;
}

// Hands the session over to the caller with any attached host still in it; shutdown_host is not
// called here.
std::optional<ReplaySession> ReplaySessionManager::remove_session(const std::string& run_id) {
  auto node = sessions.extract(run_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Uses one clock reading for the whole pass and looks at idle time alone, not at status. Ids are
// collected first because erasing inside the range-for would invalidate its iterator.
size_t ReplaySessionManager::cleanup_expired() {
  const Clock::time_point now = clock();
  std::vector<std::string> expired;
  for (const auto& [id, session] : sessions) {
    if (session.is_expired(now, idle_timeout)) expired.push_back(id);
  }
  for (const auto& id : expired) sessions.erase(id);
  return expired.size();
}

// Returns copies, so a caller can remove sessions while walking the list.
std::vector<std::string> ReplaySessionManager::session_ids() const {
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const auto& [id, session] : sessions) out.push_back(id);
  return out;
}

}  // namespace zu225_vavivavu::r2::replay_session
