/*
 * Builds the event records of a run and the random ids they carry. Each build function takes an
 * envelope by value, lets fill_head move the common members into the record, then adds the members
 * particular to that event. Ids come from a per-thread pool of random bytes, so making them needs
 * no lock. The end of the code instantiates the JSON codecs for the records.
 */
#include "zu225_vavivavu/r2/event_stream.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::event_stream {

namespace {

// Moves the head members out of the envelope; the carried members are taken
// by each builder that has them.
void fill_head(EventHead& head, std::string_view event_type, EventEnvelopeMeta& meta) {
  head.event_type = std::string(event_type);
  head.event_id = std::move(meta.event_id);
  head.run_id = std::move(meta.run_id);
  head.correlation_id = std::move(meta.correlation_id);
  head.schema_version = meta.schema_version;
  head.event_time_i14 = meta.event_time_i14;
  head.market_time_i14 = meta.market_time_i14;
  head.strategy_id = std::move(meta.strategy_id);
  head.strategy_revision = meta.strategy_revision;
  head.mode = std::move(meta.mode);
  head.replay_source = std::move(meta.replay_source);
}

}  // namespace

namespace {

// libuuid makes several system calls for every id, and a replay answer
// carries tens of thousands of them; ids are therefore cut from a buffer of
// kernel randomness refilled once per 256 ids. A child process starts with
// an empty buffer so that it never repeats its parent's ids.
struct RandomPool {
  std::array<uint8_t, 4096> bytes{};
  // Offset of the first byte not yet handed out. Starting at the full size marks the pool as
  // empty, so the first id triggers a refill.
  size_t used = 4096;
};
// One pool per thread: two threads cannot cut the same slice, and no locking is needed.
thread_local RandomPool tls_pool;

// After a fork the child has only the thread that called it, so resetting this thread's pool
// covers every pool the child can still use.
void forget_pool_in_child() { tls_pool.used = tls_pool.bytes.size(); }

// Returns false when the kernel refuses. The offset is then left as it was, so half-filled bytes
// are not handed out and the next id tries again.
bool refill(RandomPool& pool) {
  // A function-local static runs its initializer once per process even with several threads, so
  // the fork handler is not registered again at each refill.
  static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  (void)registered;
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for a request this large, so the loop goes on
  // from where the last call stopped. An interrupted call is simply repeated.
  while (filled < pool.bytes.size()) {
    const ssize_t got = getrandom(pool.bytes.data() + filled, pool.bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  // Set only once the whole buffer is fresh; this is what makes the bytes available.
  pool.used = 0;
  return true;
}

void random_uuid(uuid_t raw) {
  RandomPool& pool = tls_pool;
  // An offset of 4080 still has room for the last 16 bytes; at 4096 the pool is spent and is
  // refilled. If that fails, libuuid supplies this one id, so the caller gets an id either way.
  if (pool.used + 16 > pool.bytes.size() && !refill(pool)) {
    uuid_generate_random(raw);
    return;
  }
  std::memcpy(raw, pool.bytes.data() + pool.used, 16);
  pool.used += 16;
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

}  // namespace

// Gives the UUID as 32 lowercase hex digits without hyphens. It serves for event ids as well as
// run ids.
std::string generate_run_id() {
  uuid_t raw;
  random_uuid(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // High half first, so the text reads in byte order: byte 0x4f at i = 6 becomes '4' at position
    // 12 and 'f' at position 13.
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  return out;
}

EventEnvelopeMeta EventEnvelopeMeta::replay_basic(int64_t event_time_i14, std::string strategy_id,
                                                  uint32_t strategy_revision) {
  EventEnvelopeMeta meta;
  // Both ids are drawn anew on each call, so two envelopes made here do not share a run_id unless
  // the caller sets one.
  meta.event_id = generate_run_id();
  meta.run_id = generate_run_id();
  meta.schema_version = 1;
  meta.event_time_i14 = event_time_i14;
  meta.strategy_id = std::move(strategy_id);
  meta.strategy_revision = strategy_revision;
  meta.mode = "replay";
  return meta;
}

SessionEvent SessionEvent::build(EventEnvelopeMeta meta, std::string session_kind,
                                 int64_t session_boundary_i14, std::optional<bool> judge_result,
                                 std::optional<double> judge_value) {
  SessionEvent e;
  fill_head(e, "session_event", meta);
  e.session_kind = std::move(session_kind);
  e.session_boundary_i14 = session_boundary_i14;
  e.judge_result = judge_result;
  e.judge_value = judge_value;
  return e;
}

ExitDecisionEvent ExitDecisionEvent::build(EventEnvelopeMeta meta, const types::R2ExitEvent& exit,
                                           std::string trade_id, std::string direction,
                                           std::string exit_bar_source, std::string bar_kind) {
  ExitDecisionEvent e;
  fill_head(e, "exit_decision", meta);
  // The unit index and the trade id come from the exit and the arguments; those in the envelope
  // are not used for this event. The exit is a const reference, so its members are copied.
  e.unit_index = exit.unit_index;
  e.trade_id = std::move(trade_id);
  e.direction = std::move(direction);
  e.exit_reason = exit.exit_reason;
  e.intent_exit_price = exit.intent_exit_price;
  e.intent_exit_datetime_i14 = exit.intent_exit_datetime_i14;
  e.exit_on_open = exit.exit_on_open;
  e.exit_fill_kind = exit.exit_fill_kind;
  e.target_reached = exit.target_reached;
  e.from_1s = exit.from_1s;
  e.exit_bar_source = std::move(exit_bar_source);
  e.bar_kind = std::move(bar_kind);
  return e;
}

EntryRejectedEvent EntryRejectedEvent::build(EventEnvelopeMeta meta, SignalSource signal_kind,
                                             std::string direction, uint64_t signal_parent_index,
                                             EntryDropReason drop_reason,
                                             std::optional<std::string> drop_reason_detail) {
  EntryRejectedEvent e;
  fill_head(e, "entry_rejected", meta);
  // Read after fill_head, which does not touch this member.
  e.source_signal_index = meta.source_signal_index;
  e.signal_kind = signal_kind;
  e.direction = std::move(direction);
  e.signal_parent_index = signal_parent_index;
  e.drop_reason = drop_reason;
  e.drop_reason_detail = std::move(drop_reason_detail);
  return e;
}

EntryCandidateEvent EntryCandidateEvent::build(EventEnvelopeMeta meta, Entry entry) {
  EntryCandidateEvent e;
  fill_head(e, "entry_candidate", meta);
  e.source_signal_index = meta.source_signal_index;
  // The unit index comes from the envelope, whereas target_unit_index below comes from the entry;
  // the two are separate members and are not compared here.
  e.unit_index = meta.unit_index;
  e.trade_id = std::move(meta.trade_id);
  e.signal_kind = std::move(entry.signal_kind);
  e.direction = std::move(entry.direction);
  e.target_unit_index = std::move(entry.target_unit_index);
  e.creates_new_position = std::move(entry.creates_new_position);
  e.intent_entry_price = std::move(entry.intent_entry_price);
  e.intent_entry_datetime_i14 = std::move(entry.intent_entry_datetime_i14);
  e.intent_entry_datetime_i14_1s = std::move(entry.intent_entry_datetime_i14_1s);
  e.signal_parent_index = std::move(entry.signal_parent_index);
  e.entry_on_open = std::move(entry.entry_on_open);
  e.entry_fill_kind = std::move(entry.entry_fill_kind);
  e.entry_execution_method = std::move(entry.entry_execution_method);
  return e;
}

SignalObservedEvent SignalObservedEvent::build(EventEnvelopeMeta meta,
                                               const types::ObservedSignal& observed) {
  SignalObservedEvent e;
  fill_head(e, "signal_observed", meta);
  e.source_signal_index = meta.source_signal_index;
  e.signal_kind = observed.signal_kind;
  // The record stores the direction as text, while the observed signal holds the enum.
  e.direction = std::string(types::direction_event_text(observed.signal.direction));
  e.signal_parent_index = observed.signal_parent_index;
  e.break_price = observed.signal.break_price;
  e.bar_high = observed.signal.bar_high;
  e.bar_low = observed.signal.bar_low;
  e.has_simultaneous_break = observed.signal.has_simultaneous_break;
  return e;
}

UnitStateChangeEvent UnitStateChangeEvent::build(EventEnvelopeMeta meta, Change change) {
  UnitStateChangeEvent e;
  fill_head(e, "unit_state_change", meta);
  e.unit_index = std::move(change.unit_index);
  e.trade_id = std::move(change.trade_id);
  e.transition = std::move(change.transition);
  // The states before and after are stored as the caller gives them; nothing here checks that they
  // fit the transition.
  e.unit_status_before = std::move(change.unit_status_before);
  e.unit_status_after = std::move(change.unit_status_after);
  e.pending_session_exit_after = std::move(change.pending_session_exit_after);
  e.skipped_session_exit_i_after = std::move(change.skipped_session_exit_i_after);
  return e;
}

PositionStateChangeEvent PositionStateChangeEvent::build(EventEnvelopeMeta meta, Change change) {
  PositionStateChangeEvent e;
  fill_head(e, "position_state_change", meta);
  e.trade_id = std::move(change.trade_id);
  e.transition = std::move(change.transition);
  e.direction = std::move(change.direction);
  // Unit counts, active indices and running results are taken over as given, so the caller must
  // collect them at one consistent moment.
  e.num_units_before = std::move(change.num_units_before);
  e.num_units_after = std::move(change.num_units_after);
  e.active_unit_indices_after = std::move(change.active_unit_indices_after);
  e.mfe = std::move(change.mfe);
  e.mae = std::move(change.mae);
  e.aggregated_unrealized_pnl = std::move(change.aggregated_unrealized_pnl);
  return e;
}

}  // namespace zu225_vavivavu::r2::event_stream

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation has the codec code for these records generated in this translation unit.
template struct Compiled<r2::event_stream::SessionEvent>;
template struct Compiled<r2::event_stream::WarningEvent>;
template struct Compiled<r2::event_stream::ExitDecisionEvent>;
template struct Compiled<r2::event_stream::EntryRejectedEvent>;
template struct Compiled<r2::event_stream::EntryCandidateEvent>;
template struct Compiled<r2::event_stream::SignalObservedEvent>;
template struct Compiled<r2::event_stream::UnitStateChangeEvent>;
template struct Compiled<r2::event_stream::PositionStateChangeEvent>;

}  // namespace zu225_vavivavu::platform::json
