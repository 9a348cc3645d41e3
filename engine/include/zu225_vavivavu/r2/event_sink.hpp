#pragma once
// Where a replay hands its events. Every emit operation does nothing unless
// a sink overrides it, and flush_events succeeds at once unless the sink
// writes somewhere; so the plain R2EventSink is the sink that discards
// everything. Events are passed by reference for the call only: a sink that
// keeps one keeps its own copy. Sinks are used on the replay's thread only.

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/event_stream.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/replay/jsonl_writer.hpp"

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
  // A temporary event: a sink that keeps events may take it over rather than
  // copy it; any other sink sees it as above.
  virtual void emit_signal_observed(SignalObservedEvent&& e) {
    emit_signal_observed(std::as_const(e));
  }
  virtual void emit_entry_candidate(EntryCandidateEvent&& e) {
    emit_entry_candidate(std::as_const(e));
  }
  virtual void emit_entry_rejected(EntryRejectedEvent&& e) {
    emit_entry_rejected(std::as_const(e));
  }
  virtual void emit_exit_decision(ExitDecisionEvent&& e) { emit_exit_decision(std::as_const(e)); }
  virtual void emit_position_state_change(PositionStateChangeEvent&& e) {
    emit_position_state_change(std::as_const(e));
  }
  virtual void emit_unit_state_change(UnitStateChangeEvent&& e) {
    emit_unit_state_change(std::as_const(e));
  }
  virtual void emit_session_event(SessionEvent&& e) { emit_session_event(std::as_const(e)); }
  virtual void emit_warning(WarningEvent&& e) { emit_warning(std::as_const(e)); }
  virtual void emit_entry_filled(EntryFilledEvent&& e) { emit_entry_filled(std::as_const(e)); }
  virtual void emit_exit_filled(ExitFilledEvent&& e) { emit_exit_filled(std::as_const(e)); }
  /// Writes out what the sink buffered; an error is the writer's.
  virtual platform::result::Result<void> flush_events() { return {}; }
};

/// The sink that keeps nothing: a runner's sink until another is set.
class NullEventSink final : public R2EventSink {};

/// Keeps a copy of every event, one list per kind, in emission order.
class VecEventSink : public R2EventSink {
 public:
  std::vector<SignalObservedEvent> signal_observed;
  std::vector<EntryCandidateEvent> entry_candidate;
  std::vector<EntryRejectedEvent> entry_rejected;
  std::vector<ExitDecisionEvent> exit_decision;
  std::vector<PositionStateChangeEvent> position_state_change;
  std::vector<UnitStateChangeEvent> unit_state_change;
  std::vector<SessionEvent> session_event;
  std::vector<WarningEvent> warning;
  std::vector<EntryFilledEvent> entry_filled;
  std::vector<ExitFilledEvent> exit_filled;

  void emit_signal_observed(const SignalObservedEvent& e) override { signal_observed.push_back(e); }
  void emit_signal_observed(SignalObservedEvent&& e) override {
    signal_observed.push_back(std::move(e));
  }
  void emit_entry_candidate(const EntryCandidateEvent& e) override { entry_candidate.push_back(e); }
  void emit_entry_candidate(EntryCandidateEvent&& e) override {
    entry_candidate.push_back(std::move(e));
  }
  void emit_entry_rejected(const EntryRejectedEvent& e) override { entry_rejected.push_back(e); }
  void emit_entry_rejected(EntryRejectedEvent&& e) override {
    entry_rejected.push_back(std::move(e));
  }
  void emit_exit_decision(const ExitDecisionEvent& e) override { exit_decision.push_back(e); }
  void emit_exit_decision(ExitDecisionEvent&& e) override { exit_decision.push_back(std::move(e)); }
  void emit_position_state_change(const PositionStateChangeEvent& e) override {
    position_state_change.push_back(e);
  }
  void emit_position_state_change(PositionStateChangeEvent&& e) override {
    position_state_change.push_back(std::move(e));
  }
  void emit_unit_state_change(const UnitStateChangeEvent& e) override {
    unit_state_change.push_back(e);
  }
  void emit_unit_state_change(UnitStateChangeEvent&& e) override {
    unit_state_change.push_back(std::move(e));
  }
  void emit_session_event(const SessionEvent& e) override { session_event.push_back(e); }
  void emit_session_event(SessionEvent&& e) override { session_event.push_back(std::move(e)); }
  void emit_warning(const WarningEvent& e) override { warning.push_back(e); }
  void emit_warning(WarningEvent&& e) override { warning.push_back(std::move(e)); }
  void emit_entry_filled(const EntryFilledEvent& e) override { entry_filled.push_back(e); }
  void emit_entry_filled(EntryFilledEvent&& e) override { entry_filled.push_back(std::move(e)); }
  void emit_exit_filled(const ExitFilledEvent& e) override { exit_filled.push_back(e); }
  void emit_exit_filled(ExitFilledEvent&& e) override { exit_filled.push_back(std::move(e)); }

  /// Every run id of the kept events once, ascending; fill events without
  /// one add nothing.
  std::vector<std::string> all_run_ids_unique() const;
  /// Every event id of the kept events, ascending, repeats kept.
  std::vector<std::string> all_event_ids_sorted() const;
};

/// Writes every event as one JSON line of its file. An event that cannot be
/// written is lost, but its failure is kept and the next flush_events()
/// reports it (the first such failure, once).
class JsonlEventSink : public R2EventSink {
 public:
  /// Creates the file at `path` or empties an existing one.
  static platform::result::Result<JsonlEventSink> create(const std::string& path);

  // A temporary is written as any other event.
  using R2EventSink::emit_entry_candidate;
  using R2EventSink::emit_entry_filled;
  using R2EventSink::emit_entry_rejected;
  using R2EventSink::emit_exit_decision;
  using R2EventSink::emit_exit_filled;
  using R2EventSink::emit_position_state_change;
  using R2EventSink::emit_session_event;
  using R2EventSink::emit_signal_observed;
  using R2EventSink::emit_unit_state_change;
  using R2EventSink::emit_warning;
  void emit_signal_observed(const SignalObservedEvent& e) override { write(e); }
  void emit_entry_candidate(const EntryCandidateEvent& e) override { write(e); }
  void emit_entry_rejected(const EntryRejectedEvent& e) override { write(e); }
  void emit_exit_decision(const ExitDecisionEvent& e) override { write(e); }
  void emit_position_state_change(const PositionStateChangeEvent& e) override { write(e); }
  void emit_unit_state_change(const UnitStateChangeEvent& e) override { write(e); }
  void emit_session_event(const SessionEvent& e) override { write(e); }
  void emit_warning(const WarningEvent& e) override { write(e); }
  void emit_entry_filled(const EntryFilledEvent& e) override { write(e); }
  void emit_exit_filled(const ExitFilledEvent& e) override { write(e); }
  platform::result::Result<void> flush_events() override;

 private:
  explicit JsonlEventSink(replay::jsonl_writer::JsonlWriter writer) : writer_(std::move(writer)) {}

  template <class Event>
  void write(const Event& event) {
    auto r = writer_.write_event(event);
    if (!r && !failure_) failure_ = replay::replay_error::display_text(r.error());
  }

  replay::jsonl_writer::JsonlWriter writer_;
  std::optional<std::string> failure_;
};

/// A counted handle to one sink for one thread: no atomics, no lock; a
/// borrow flag catches (in debug builds) a use while another is running or
/// while a view from events() is held.
template <class Sink>
class SharedSink : public R2EventSink {
  struct Box;

 public:
  /// A view of the shared sink; emits are a programming error while one is
  /// held.
  class View {
   public:
    explicit View(const SharedSink& owner) : box_(owner.box_) { ++box_->readers; }
    View(const View& other) : box_(other.box_) { ++box_->readers; }
    View& operator=(const View&) = delete;
    ~View() { --box_->readers; }
    const Sink& operator*() const { return box_->sink; }
    const Sink* operator->() const { return &box_->sink; }

   private:
    Box* box_;
  };

  explicit SharedSink(Sink sink) : box_(new Box{std::move(sink)}) {}
  SharedSink(const SharedSink& other) : box_(other.box_) { ++box_->count; }
  SharedSink& operator=(SharedSink other) {
    std::swap(box_, other.box_);
    return *this;
  }
  ~SharedSink() override {
    if (--box_->count == 0) {
      assert(box_->readers == 0);
      delete box_;
    }
  }

  /// The shared sink's events, for as long as the view lives.
  View events() const {
    assert(!box_->busy);
    return View(*this);
  }
  /// Handles sharing the sink.
  size_t use_count() const { return box_->count; }

  void emit_signal_observed(const SignalObservedEvent& e) override {
    with([&](Sink& s) { s.emit_signal_observed(e); });
  }
  void emit_signal_observed(SignalObservedEvent&& e) override {
    with([&](Sink& s) { s.emit_signal_observed(std::move(e)); });
  }
  void emit_entry_candidate(const EntryCandidateEvent& e) override {
    with([&](Sink& s) { s.emit_entry_candidate(e); });
  }
  void emit_entry_candidate(EntryCandidateEvent&& e) override {
    with([&](Sink& s) { s.emit_entry_candidate(std::move(e)); });
  }
  void emit_entry_rejected(const EntryRejectedEvent& e) override {
    with([&](Sink& s) { s.emit_entry_rejected(e); });
  }
  void emit_entry_rejected(EntryRejectedEvent&& e) override {
    with([&](Sink& s) { s.emit_entry_rejected(std::move(e)); });
  }
  void emit_exit_decision(const ExitDecisionEvent& e) override {
    with([&](Sink& s) { s.emit_exit_decision(e); });
  }
  void emit_exit_decision(ExitDecisionEvent&& e) override {
    with([&](Sink& s) { s.emit_exit_decision(std::move(e)); });
  }
  void emit_position_state_change(const PositionStateChangeEvent& e) override {
    with([&](Sink& s) { s.emit_position_state_change(e); });
  }
  void emit_position_state_change(PositionStateChangeEvent&& e) override {
    with([&](Sink& s) { s.emit_position_state_change(std::move(e)); });
  }
  void emit_unit_state_change(const UnitStateChangeEvent& e) override {
    with([&](Sink& s) { s.emit_unit_state_change(e); });
  }
  void emit_unit_state_change(UnitStateChangeEvent&& e) override {
    with([&](Sink& s) { s.emit_unit_state_change(std::move(e)); });
  }
  void emit_session_event(const SessionEvent& e) override {
    with([&](Sink& s) { s.emit_session_event(e); });
  }
  void emit_session_event(SessionEvent&& e) override {
    with([&](Sink& s) { s.emit_session_event(std::move(e)); });
  }
  void emit_warning(const WarningEvent& e) override {
    with([&](Sink& s) { s.emit_warning(e); });
  }
  void emit_warning(WarningEvent&& e) override {
    with([&](Sink& s) { s.emit_warning(std::move(e)); });
  }
  void emit_entry_filled(const EntryFilledEvent& e) override {
    with([&](Sink& s) { s.emit_entry_filled(e); });
  }
  void emit_entry_filled(EntryFilledEvent&& e) override {
    with([&](Sink& s) { s.emit_entry_filled(std::move(e)); });
  }
  void emit_exit_filled(const ExitFilledEvent& e) override {
    with([&](Sink& s) { s.emit_exit_filled(e); });
  }
  void emit_exit_filled(ExitFilledEvent&& e) override {
    with([&](Sink& s) { s.emit_exit_filled(std::move(e)); });
  }
  platform::result::Result<void> flush_events() override {
    platform::result::Result<void> r;
    with([&](Sink& s) { r = s.flush_events(); });
    return r;
  }

 private:
  struct Box {
    Sink sink;
    size_t count = 1;
    size_t readers = 0;
    bool busy = false;
  };

  template <class F>
  void with(F&& f) {
    assert(!box_->busy && box_->readers == 0);
    box_->busy = true;
    f(box_->sink);
    box_->busy = false;
  }

  Box* box_;
};

/// A shared in-memory sink: the creator keeps one handle and reads the
/// events after the run; the runner holds a copy.
class SharedVecEventSink : public SharedSink<VecEventSink> {
 public:
  SharedVecEventSink() : SharedSink(VecEventSink{}) {}
};

/// A shared JSON-lines sink; its flush_events() flushes the shared file.
class SharedJsonlEventSink : public SharedSink<JsonlEventSink> {
 public:
  explicit SharedJsonlEventSink(JsonlEventSink sink) : SharedSink(std::move(sink)) {}
};

}  // namespace zu225_vavivavu::r2::event_sink
