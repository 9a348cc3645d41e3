/*
 * Exercises the event sinks behind one interface: the base class that ignores events, a sink kept
 * in memory and shared by its handles, one that keeps nothing, and one that writes JSON lines.
 * Events go in through emit calls whose effect shows in flush_events, in the stored lists or in
 * the file. The session helper supplies events with chosen ids and otherwise fixed content, which
 * lets stored events be compared with freshly built ones.
 */
#include "zu225_vavivavu/r2/event_sink.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::event_sink;
namespace types = zu225_vavivavu::r2::types;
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
  // The cast gives both pointers the same type, without which the braced list has no element type
  // to deduce.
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

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

using zu225_vavivavu::testing::TempDir;

SessionEvent session(std::string event_id, std::string run_id) {
  auto meta = EventEnvelopeMeta::replay_basic(20260901151500, "s", 1);
  meta.event_id = std::move(event_id);
  meta.run_id = std::move(run_id);
  return SessionEvent::build(std::move(meta), "day_end", 20260901151500, std::nullopt,
                             std::nullopt);
}

TEST(SharedVecEventSink, HandlesShareOneSink) {
  SharedVecEventSink a;
  EXPECT_TRUE(a.events()->session_event.empty());
  EXPECT_TRUE(a.events()->all_run_ids_unique().empty());
  EXPECT_TRUE(a.events()->all_event_ids_sorted().empty());

  SharedVecEventSink b = a;
  // Copying a handle adds an owner, not a second store: what b emits below is read through a.
  EXPECT_EQ(a.use_count(), 2u);
  R2EventSink& as_sink = b;
  // The same event goes in twice: both copies are stored and its event id is listed twice, while
  // the run id is listed once.
  as_sink.emit_session_event(session("2", "b"));
  as_sink.emit_session_event(session("2", "b"));
  a.emit_session_event(session("1", "a"));
  SignalObservedEvent sig;
  sig.event_id = "0";
  sig.run_id = "b";
  b.emit_signal_observed(sig);
  EntryFilledEvent fill;  // no ids: stored, but adds nothing to the queries
  b.emit_entry_filled(fill);
  ExitFilledEvent exit;
  exit.run_id = "c";
  exit.event_id = "3";
  b.emit_exit_filled(exit);
  EXPECT_TRUE(b.flush_events().has_value());

  const auto view = a.events();
  EXPECT_EQ(view->session_event.size(), 3u);
  // Stored events keep the order of emission, so the event with id 2 is first although the sorted
  // id query begins with 0.
  EXPECT_EQ(view->session_event[0], session("2", "b"));
  EXPECT_EQ(view->entry_filled.size(), 1u);
  EXPECT_EQ(view->all_run_ids_unique(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(view->all_event_ids_sorted(), (std::vector<std::string>{"0", "1", "2", "2", "3"}));
}

TEST(SharedVecEventSink, KeepsATemporaryAndANamedEventAlikeAndLeavesTheNamedOneAsItWas) {
  SharedVecEventSink mine;
  SharedVecEventSink runner = mine;
  R2EventSink& sink = runner;
  // The ids are long enough to need heap storage in the usual string implementations, so text
  // moved out of a named event would be missed by the checks below.
  const SessionEvent named =
      session("e-0123456789abcdef0123456789abcdef", "r-long-run-id-0123456789");
  sink.emit_session_event(named);
  sink.emit_session_event(
      session("e-0123456789abcdef0123456789abcdef", "r-long-run-id-0123456789"));
  SignalObservedEvent observed;
  observed.run_id = "r-long-run-id-0123456789";
  observed.direction = "long";
  sink.emit_signal_observed(observed);
  // The explicit copy is a temporary that a sink may consume; observed itself is not const, so the
  // check on its run_id would show if it had been consumed too.
  sink.emit_signal_observed(SignalObservedEvent(observed));
  EXPECT_EQ(named.run_id, "r-long-run-id-0123456789");
  EXPECT_EQ(observed.run_id, "r-long-run-id-0123456789");
  const auto view = mine.events();
  ASSERT_EQ(view->session_event.size(), 2u);
  EXPECT_EQ(view->session_event[0], named);
  EXPECT_EQ(view->session_event[1], named);
  ASSERT_EQ(view->signal_observed.size(), 2u);
  EXPECT_EQ(view->signal_observed[0], observed);
  EXPECT_EQ(view->signal_observed[1], observed);
}

TEST(NullEventSink, KeepsNothing) {
  NullEventSink sink;
  sink.emit_session_event(session("1", "a"));
  sink.emit_warning(WarningEvent{});
  EXPECT_TRUE(sink.flush_events().has_value());
  // Holds at compile time: the null sink adds no data to the base.
  static_assert(sizeof(NullEventSink) == sizeof(R2EventSink));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonlEventSink, WritesOneLinePerEventInStreamForm) {
  TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  {
    auto sink = JsonlEventSink::create(path.string());
    ASSERT_TRUE(sink) << sink.error();
    SharedJsonlEventSink shared(std::move(*sink));
    SharedJsonlEventSink other = shared;
    SignalObservedEvent sig = SignalObservedEvent::build(
        EventEnvelopeMeta::replay_basic(20260901090500, "s", 1),
        types::ObservedSignal{.signal = {.break_price = NAN,
                                         .bar_high = 1,
                                         .bar_low = 2,
                                         .direction = types::R2Direction::Long,
                                         .has_simultaneous_break = false},
                              .signal_parent_index = 3,
                              .signal_kind = zu225_vavivavu::r2::types::SignalSource::CandleBreak});
    shared.emit_signal_observed(sig);
    other.emit_session_event(session("1", "a"));
    // Both handles write through one sink, so the flush by other also brings out the event that
    // shared emitted.
    ASSERT_TRUE(other.flush_events().has_value());
    const std::string text = read_file(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_TRUE(text.starts_with("{\"event_type\":\"signal_observed\",")) << text;
    // JSON has no NaN, so the price becomes null; the judge value, absent in the session event, is
    // written as null and not left out.
    EXPECT_NE(text.find("\"break_price\":null"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"judge_value\":null}\n"));
    // Emitted without a flush. It reaches the file when the block ends and the handles go away,
    // which gives the third line.
    shared.emit_session_event(session("2", "a"));
  }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // written on drop
  // The directory named no does not exist and create does not make it, so opening the file fails
  // and the result holds no sink.
  EXPECT_FALSE(JsonlEventSink::create((dir.path() / "no" / "x.jsonl").string()));
}

TEST(JsonlEventSink, ALostEventIsReportedByTheNextFlushOnce) {
  // Opening this Linux device works but writes to it fail as on a full disk; where it does not
  // exist the test is skipped.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto sink = JsonlEventSink::create("/dev/full");
  ASSERT_TRUE(sink);
  // Enough events to overflow the buffer: the write that passes it on fails.
  for (int i = 0; i < 100; ++i) sink->emit_session_event(session(std::to_string(i), "a"));
  // The emit calls above gave no sign of trouble, so the failed write has to be remembered until
  // this flush.
  const auto first = sink->flush_events();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("JSONL I/O error: ")) << first.error();
  // The buffered bytes still cannot be written: the flush itself fails.
  EXPECT_FALSE(sink->flush_events());
}

}  // namespace
