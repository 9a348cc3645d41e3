#include "zu225_vavivavu/r2/event_sink.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::event_sink;
using zu225_vavivavu::r2::event_stream::EventEnvelopeMeta;

// Overrides one operation only; the others must keep their do-nothing body.
class CountingSink : public R2EventSink {
 public:
  int sessions = 0;
  void emit_session_event(const SessionEvent&) override { ++sessions; }
};

TEST(R2EventSink, DefaultsIgnoreEveryEventAndFlushSucceeds) {
  R2EventSink plain;
  CountingSink counting;
  for (R2EventSink* sink : {&plain, static_cast<R2EventSink*>(&counting)}) {
    const auto meta = EventEnvelopeMeta::replay_basic(20260901090500, "s", 1);
    sink->emit_signal_observed(SignalObservedEvent{});
    sink->emit_entry_candidate(EntryCandidateEvent{});
    sink->emit_entry_rejected(EntryRejectedEvent{});
    sink->emit_exit_decision(ExitDecisionEvent{});
    sink->emit_position_state_change(PositionStateChangeEvent{});
    sink->emit_unit_state_change(UnitStateChangeEvent{});
    sink->emit_session_event(
        SessionEvent::build(meta, "day_end", 20260901151500, std::nullopt, std::nullopt));
    sink->emit_warning(WarningEvent{});
    sink->emit_entry_filled(EntryFilledEvent{});
    sink->emit_exit_filled(ExitFilledEvent{});
    EXPECT_TRUE(sink->flush_events().has_value());
  }
  EXPECT_EQ(counting.sessions, 1);
}

}  // namespace
