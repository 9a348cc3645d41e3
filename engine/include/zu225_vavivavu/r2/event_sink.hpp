#pragma once
// Where a replay hands its events. Every emit operation does nothing unless
// a sink overrides it, and flush_events succeeds at once unless the sink
// writes somewhere; so the plain R2EventSink is the sink that discards
// everything. Events are passed by reference for the call only: a sink that
// keeps one keeps its own copy. Sinks are used on the replay's thread only.

#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/event_stream.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"

namespace zu225_vavivavu::r2::event_sink {

using event_stream::EntryCandidateEvent;
using event_stream::EntryRejectedEvent;
using event_stream::ExitDecisionEvent;
using event_stream::PositionStateChangeEvent;
using event_stream::SessionEvent;
using event_stream::SignalObservedEvent;
using event_stream::UnitStateChangeEvent;
using event_stream::WarningEvent;
using replay::jsonl_events::EntryFilledEvent;
using replay::jsonl_events::ExitFilledEvent;

class R2EventSink {
 public:
  virtual ~R2EventSink() = default;

  virtual void emit_signal_observed(const SignalObservedEvent&) {}
  virtual void emit_entry_candidate(const EntryCandidateEvent&) {}
  virtual void emit_entry_rejected(const EntryRejectedEvent&) {}
  virtual void emit_exit_decision(const ExitDecisionEvent&) {}
  virtual void emit_position_state_change(const PositionStateChangeEvent&) {}
  virtual void emit_unit_state_change(const UnitStateChangeEvent&) {}
  virtual void emit_session_event(const SessionEvent&) {}
  virtual void emit_warning(const WarningEvent&) {}
  virtual void emit_entry_filled(const EntryFilledEvent&) {}
  virtual void emit_exit_filled(const ExitFilledEvent&) {}
  /// Writes out what the sink buffered; an error is the writer's.
  virtual platform::result::Result<void> flush_events() { return {}; }
};

}  // namespace zu225_vavivavu::r2::event_sink
