/*
 * Drives the live engine through whole trades the way a run would. A parent close installs a
 * candidate, an arriving second triggers it and submits an intent to the emitter, and applying the
 * filled records opens the position and sends an event to the sink. Exits follow the same two
 * steps. Submitting and applying are separate calls, so a position does not open or close until
 * the test drains the broker. Fixture wires an engine to a paper broker and a recording sink;
 * other tests use a bare engine to show what happens without a strategy or a real broker.
 */
#include "zu225_vavivavu/r2/live/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include "zu225_vavivavu/r2/live/paper.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

// Counts the allocations of this program, to show that a flat second makes
// none.
namespace {
// A running total for the whole program; the test that uses it compares two readings.
size_t g_allocations = 0;
}  // namespace

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  ++g_allocations;
  // A request for zero bytes is raised to one, because malloc(0) may return null and would then
  // look like a failed allocation.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Both forms release with free, to match the malloc in operator new.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::live;
using engine::R2LiveEngine;
using engine::Bar1s;
using engine::EntryFilledEvent;
using engine::ExitFilledEvent;
using engine::OhlcBar;
using candidate::PendingEntryCandidate;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::event_sink::VecEventSink;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::r2::types::SignalSource;

constexpr R2Direction L = R2Direction::Long;
constexpr R2Direction S = R2Direction::Short;
constexpr int64_t kParent = 20240105090000;
// Three minutes and twelve seconds after kParent, so that the cut to the minute (09:03:00) can be
// told apart from the exact second in the events.
constexpr int64_t kEntry = 20240105090312;

// From an entry at 38,000 a long leaves at 38,050 or 37,970 and a short at 37,950 or 38,030. The
// exit prices and profits expected below follow from these two distances.
sj::StrategySpec strategy() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 2;
  s.instrument.tick_size = 5;
  s.exit.target_profit = {true, 50};
  s.exit.stop_loss = {true, 30};
  return s;
}

PendingEntryCandidate pending(R2Direction d, double trigger, uint64_t parent_index = 4,
                              SignalSource kind = SignalSource::HlBandBreakout) {
  PendingEntryCandidate c;
  c.signal.source_signal_index = 7;
  // Side and price are stored in the signal and again in the candidate. Parent-close exits are
  // handed the signal while triggering concerns the candidate, so the builder gives both the same
  // values.
  c.signal.signal.direction = d;
  c.signal.signal.break_price = trigger;
  c.signal.signal.bar_high = 38020;
  c.signal.signal.bar_low = 37980;
  c.signal.signal_parent_index = parent_index;
  // This kind becomes the entry_signal_type text of the entry event. The candidate's own
  // signal_kind text below is a different field.
  c.signal.signal_kind = kind;
  c.signal_kind = "intrabar_break";
  c.signal_id = "run-sig-" + std::to_string(parent_index);
  c.strategy_id = "strat";
  c.strategy_revision = 2;
  c.trigger_price = trigger;
  c.parent_index = parent_index;
  c.direction = d;
  // With this flag off, a triggered candidate can still be filled by the broker, but the fill
  // opens no position. Tests that need that behaviour switch it off themselves.
  c.fill_enabled = true;
  return c;
}

Bar1s sec(int64_t t, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = t;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

// The bar's own stamp is fixed; tests pass the time of the parent close separately and reuse one
// bar for several closes.
OhlcBar parent_bar(int64_t open, int64_t high, int64_t low, int64_t close) {
  return synthetic::make_bar(DateTime{{2024, 1, 5}, 0, 10, 0}, open, high, low, close);
}

/// An engine with a paper broker and a recording sink.
struct Fixture {
  R2LiveEngine engine;
  // Points into the sink that the engine owns. It must not be used once a test has given the
  // engine another sink.
  VecEventSink* sink = nullptr;

  explicit Fixture(sj::StrategySpec spec = strategy())
      : engine(R2LiveEngine::new_with_strategy_and_emitter(std::move(spec),
                                                           std::make_unique<paper::PaperBroker>())) {
    engine.set_run_id("run");
    auto s = std::make_unique<VecEventSink>();
    // Taken before the move, since the unique_ptr is null afterwards.
    sink = s.get();
    engine.set_event_sink(std::move(s));
  }
  // Valid because the constructor installed a PaperBroker. With any other emitter this unchecked
  // cast would be undefined behaviour.
  paper::PaperBroker& broker() { return static_cast<paper::PaperBroker&>(engine.emitter()); }
  // Draining takes the records out of the broker, so a fill is applied by one drain and a later
  // drain does not see it again.
  std::vector<EntryFilledEvent> drain_entries() { return engine.apply_filled_orders(engine.emitter()); }
  std::vector<ExitFilledEvent> drain_exits() { return engine.apply_filled_exits(engine.emitter()); }
  /// A candidate at the 09:00 parent close that fills in the second 09:03:12.
  void enter(R2Direction d, double price) {
    // The order matters: the candidate has to be installed before the second arrives, and the
    // position exists only after the drain. An ASSERT that fails here leaves this helper but not
    // the calling test, which would then run on without a position.
    engine.on_parent_close(kParent, 4, pending(d, price));
    // All four prices equal the trigger, so the same bar triggers a long and a short.
    ASSERT_TRUE(engine.on_second_arrival(sec(kEntry, price, price, price, price)));
    ASSERT_EQ(drain_entries().size(), 1u);
    ASSERT_TRUE(engine.active_position);
  }
};

TEST(LiveEngine, StartsEmpty) {
  const R2LiveEngine a;
  const R2LiveEngine b;
  // Without set_run_id an engine makes its own id of 32 characters, different for each engine.
  EXPECT_EQ(a.run_id.size(), 32u);
  EXPECT_NE(a.run_id, b.run_id);
  EXPECT_FALSE(a.strategy);
  EXPECT_FALSE(a.active_position);
  EXPECT_FALSE(a.pending_candidate);
  EXPECT_EQ(a.fill_sequence, 0u);
}

// Follows one short from candidate to closed position, then checks that repeated decisions fill
// nothing and that a new trade can start.
TEST(LiveEngine, EntryAndExitFillsMakeEvents) {
  Fixture f;
  f.engine.on_parent_close(kParent, 4, pending(S, 38000));
  // The low of 37,995 reaches the short's trigger at 38,000. The hit consumes the candidate and
  // the entry is counted at once, before the fill has been applied.
  const auto hit = f.engine.on_second_arrival(sec(kEntry, 38010, 38010, 37995, 38000));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->hit_datetime_i14, kEntry);
  EXPECT_EQ(hit->entry_bar_index, 4);
  EXPECT_FALSE(f.engine.pending_candidate);
  EXPECT_EQ(f.engine.short_entries, 1);
  EXPECT_EQ(f.engine.entry_parent_time, kParent);

  const auto entries = f.drain_entries();
  ASSERT_EQ(entries.size(), 1u);
  const EntryFilledEvent& e = entries[0];
  // Event ids are the fill sequence padded to ten digits. Entries and exits share that sequence,
  // so the exit below gets 1 and the next entry gets 2.
  EXPECT_EQ(e.event_id, "0000000000");
  // 09:03:12 cut to its minute; the exact second is in the field checked next.
  EXPECT_EQ(e.datetime_i, 20240105090300);
  EXPECT_EQ(e.entry_datetime_i14_1s, kEntry);
  EXPECT_EQ(e.trade_id, "r2-live-trade-20240105090312-0");
  // Built from the run id, "-trade-" and the trade id. The exit hit and the exit event must carry
  // the same text, which ties both ends of a trade together.
  EXPECT_EQ(e.correlation_id, "run-trade-r2-live-trade-20240105090312-0");
  EXPECT_EQ(e.run_id, "run");
  EXPECT_EQ(e.mode, "paper");
  EXPECT_EQ(e.num_units, 1u);
  EXPECT_EQ(e.entry_signal_type, "hlband_breakout");
  EXPECT_EQ(e.direction, "short");
  EXPECT_EQ(e.entry_price, 38000.0);
  EXPECT_EQ(e.entry_fill_parent_index, 4u);
  // The sink receives the same events that the call returns.
  EXPECT_EQ(f.sink->entry_filled, entries);
  EXPECT_EQ(f.engine.last_entry_filled, e);
  EXPECT_EQ(f.engine.fill_sequence, 1u);
  ASSERT_TRUE(f.engine.active_position);
  EXPECT_EQ(f.engine.active_position->trade_id, e.trade_id);
  EXPECT_EQ(f.engine.active_position->entry_datetime_i14, 20240105090300);

  // The entry second itself never exits, however far it reaches.
  EXPECT_FALSE(f.engine.evaluate_exit_on_second_arrival(sec(kEntry, 38000, 38100, 37900, 38000)));
  EXPECT_TRUE(f.drain_exits().empty());

  // Closes a parent without a new candidate, which raises the number of bars held to 1 and the
  // parent index to 5.
  f.engine.on_parent_close(20240105091000, 5, std::nullopt);
  // The bar opens at 37,960, short of the target at 37,950, and its low of 37,940 passes it. The
  // fill is therefore at 37,950, and the short gains 38,000 - 37,950 = 50.
  const auto exit = f.engine.evaluate_exit_on_second_arrival(
      sec(20240105091005, 37960, 37960, 37940, 37945));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_reason, "target");
  EXPECT_EQ(exit->correlation_id, "run-trade-r2-live-trade-20240105090312-0");
  EXPECT_EQ(exit->strategy_id, "strat");
  EXPECT_EQ(exit->strategy_revision, 2u);
  const auto exits = f.drain_exits();
  ASSERT_EQ(exits.size(), 1u);
  const ExitFilledEvent& x = exits[0];
  EXPECT_EQ(x.event_id, "0000000001");
  EXPECT_EQ(x.profit, 50.0);
  EXPECT_EQ(x.exit_price, 37950.0);
  EXPECT_TRUE(x.from_1s);
  EXPECT_TRUE(x.target_reached);
  EXPECT_EQ(x.bars_held, 1);
  EXPECT_EQ(x.exit_bar_index, 5u);
  EXPECT_EQ(x.entry_datetime_i, 20240105090300);
  EXPECT_EQ(x.correlation_id, "run-trade-r2-live-trade-20240105090312-0");
  EXPECT_EQ(f.sink->exit_filled, exits);
  // Applying the exit fill is what clears the position and sets last_exit.
  EXPECT_FALSE(f.engine.active_position);
  ASSERT_TRUE(f.engine.last_exit);
  EXPECT_EQ(f.engine.last_exit->exit_reason, "target");

  // Resubmitting the same decisions fills nothing again.
  ASSERT_TRUE(f.engine.last_entry_intent && f.engine.last_exit_intent);
  // The saved intent carries the idempotency key of the first submission. The broker accepts the
  // call but creates no second record, so a repeated submission cannot open or close a trade
  // twice.
  ASSERT_TRUE(f.broker().submit_intent(*f.engine.last_entry_intent));
  ASSERT_TRUE(f.broker().submit_exit_intent(*f.engine.last_exit_intent));
  EXPECT_TRUE(f.drain_entries().empty());
  EXPECT_TRUE(f.drain_exits().empty());

  // Flat again: the next candidate opens a new position.
  f.engine.on_parent_close(20240105092000, 6, pending(L, 38100, 6));
  ASSERT_TRUE(f.engine.on_second_arrival(sec(20240105092001, 38100, 38105, 38095, 38100)));
  const auto next = f.drain_entries();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].event_id, "0000000002");
  EXPECT_EQ(next[0].trade_id, "r2-live-trade-20240105092001-0");
  ASSERT_TRUE(f.engine.active_position);
  EXPECT_EQ(f.engine.active_position->direction, L);
}

TEST(LiveEngine, EntryRecordWhilePositionOpenIsLost) {
  Fixture f;
  f.enter(L, 38000);
  const auto before = f.engine.active_position;
  candidate::CandidateHit other;
  other.signal_id = "other";
  other.hit_datetime_i14 = 20240105090400;
  other.trigger_price = 38200;
  other.fill_enabled = true;
  // Goes straight to the broker, past the engine's own checks, to produce a fill while the engine
  // already holds a position.
  ASSERT_TRUE(f.broker().submit_intent(intent::LiveOrderIntent::from_candidate_hit(other, "strat", 2, 1)));
  EXPECT_TRUE(f.drain_entries().empty());
  EXPECT_EQ(f.engine.active_position, before);
  // The ignored record uses up no event id and sends nothing to the sink.
  EXPECT_EQ(f.engine.fill_sequence, 1u);
  EXPECT_EQ(f.sink->entry_filled.size(), 1u);
  f.engine.set_active_position(std::nullopt);
  // The first drain already took the record out of the broker, so closing the position afterwards
  // does not bring it back.
  EXPECT_TRUE(f.drain_entries().empty());
  EXPECT_FALSE(f.engine.active_position);
}

TEST(LiveEngine, WithoutStrategyOnlyExitsApply) {
  R2LiveEngine engine;
  engine.set_run_id("run");
  paper::PaperBroker broker;
  candidate::CandidateHit h;
  h.signal_id = "s";
  h.hit_datetime_i14 = kEntry;
  h.fill_enabled = true;
  ASSERT_TRUE(broker.submit_intent(intent::LiveOrderIntent::from_candidate_hit(h, "strat", 2, 1)));
  EXPECT_TRUE(engine.apply_filled_orders(broker).empty());
  // Without a strategy the records are not even taken, so the fill remains in the broker. This
  // differs from the case of an open position, where the record is taken and dropped.
  EXPECT_EQ(broker.filled_records().size(), 1u);

  // An engine without a strategy cannot open a position from a fill, so a second, complete engine
  // makes one that can be copied.
  Fixture source;
  source.enter(L, 38000);
  engine.set_active_position(source.engine.active_position);
  candidate::ExitHit x;
  x.exit_reason = "stop_loss";
  // The exit has to name the trade that the engine holds.
  x.position_trade_id = engine.active_position->trade_id;
  x.exit_price = 37970;
  x.exit_datetime_i14 = 20240105090500;
  ASSERT_TRUE(broker.submit_exit_intent(intent::LiveExitOrderIntent::from_exit_hit(x, 1)));
  const auto exits = engine.apply_filled_exits(broker);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].event_id, "0000000000");
  // 37,970 - 38,000 = -30 for a long. No parent closed in this engine, so the bars held are 0 and
  // the exit index equals the entry index, 4.
  EXPECT_EQ(exits[0].profit, -30.0);
  EXPECT_EQ(exits[0].bars_held, 0);
  EXPECT_EQ(exits[0].exit_bar_index, 4u);
  EXPECT_FALSE(engine.active_position);
  // The operations that need the strategy do nothing.
  engine.set_active_position(source.engine.active_position);
  // A price of 1 is far under the stop and a position is open, so the missing strategy is what
  // prevents the exit.
  EXPECT_FALSE(engine.evaluate_exit_on_second_arrival(sec(20240105090500, 1, 1, 1, 1)));
  EXPECT_FALSE(engine.on_session_end(20240105151500, 1, true));
}

// An engine built without an emitter still judges candidates and exits and returns the hits, but
// its submissions are skipped. Counts and entry times follow the outcome of the submission, not
// the hit.
TEST(LiveEngine, NoopEmitterSkipsEverySubmit) {
  R2LiveEngine engine = R2LiveEngine::new_with_strategy(strategy());
  engine.on_parent_close(kParent, 4, pending(L, 38000));
  ASSERT_TRUE(engine.on_second_arrival(sec(kEntry, 38000, 38000, 38000, 38000)));
  ASSERT_TRUE(engine.last_entry_outcome);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*engine.last_entry_outcome));
  EXPECT_EQ(engine.long_entries, 0);
  EXPECT_FALSE(engine.entry_parent_time);
  // Uncounted, so a second long candidate of the same parent is accepted.
  engine.set_pending_candidate(pending(L, 38000));
  EXPECT_TRUE(engine.on_second_arrival(sec(kEntry + 1, 38000, 38000, 38000, 38000)));
  EXPECT_EQ(engine.long_entries, 0);

  paper::PaperBroker drain;
  // Hands the saved intent to a separate broker, which turns it into a record the engine can
  // apply. This gives the engine a position in spite of its own emitter.
  ASSERT_TRUE(drain.submit_intent(*engine.last_entry_intent));
  ASSERT_EQ(engine.apply_filled_orders(drain).size(), 1u);
  // 37,960 is under the stop at 37,970.
  ASSERT_TRUE(engine.evaluate_exit_on_second_arrival(sec(20240105090500, 37960, 37960, 37960, 37960)));
  ASSERT_TRUE(engine.last_exit_outcome);
  EXPECT_TRUE(std::holds_alternative<broker::outcome::Skipped>(*engine.last_exit_outcome));
  // last_exit_hit is set by the decision, last_exit only by an applied fill. After a skipped
  // submission the first exists without the second.
  EXPECT_FALSE(engine.last_exit);
  EXPECT_TRUE(engine.last_exit_hit);
}

TEST(LiveEngine, CountedEntryRefusesSameDirectionUntilNextParent) {
  Fixture f;
  f.enter(L, 38000);
  // Removes the position but not the count of long entries, so the refusal below comes from the
  // limit per parent and not from an open position.
  f.engine.set_active_position(std::nullopt);
  f.engine.set_pending_candidate(pending(L, 38000));
  EXPECT_FALSE(f.engine.on_second_arrival(sec(kEntry + 5, 38000, 38000, 38000, 38000)));
  // A refused candidate is dropped and does not wait for another second.
  EXPECT_FALSE(f.engine.pending_candidate);
  // A parent close resets the counts, so the same side may enter again.
  f.engine.on_parent_close(20240105091000, 5, pending(L, 38000, 5));
  EXPECT_EQ(f.engine.long_entries, 0);
  EXPECT_TRUE(f.engine.on_second_arrival(sec(20240105091001, 38000, 38000, 38000, 38000)));
  EXPECT_EQ(f.engine.long_entries, 1);
}

// Each row installs one candidate at 38,000 and sends one second. Expiry is tested before the
// trigger, and a second equal to the expiry already counts as expired.
TEST(LiveEngine, SecondArrivalTriggerAndExpiry) {
  struct Case {
    const char* name;
    R2Direction direction;
    std::optional<int64_t> expires_at;
    Bar1s bar;
    bool hit;
    bool stays_pending;
  };
  // Comparisons with NaN are false, so such a bar neither triggers nor drops the candidate.
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"long: the high reaches", L, {}, sec(kEntry, 37990, 38000, 37980, 37995), true, false},
      {"long: the open is above", L, {}, sec(kEntry, 38010, 38010, 38010, 38010), true, false},
      {"long: below waits", L, {}, sec(kEntry, 37990, 37995, 37980, 37990), false, true},
      {"short: the low reaches", S, {}, sec(kEntry, 38010, 38020, 38000, 38005), true, false},
      {"short: above waits", S, {}, sec(kEntry, 38010, 38020, 38005, 38010), false, true},
      {"NaN prices never trigger", L, {}, sec(kEntry, nan, nan, nan, nan), false, true},
      {"triggering in the expiry second drops", L, kEntry, sec(kEntry, 38010, 38010, 38010, 38010),
       false, false},
      {"after the expiry drops", L, kEntry - 1, sec(kEntry, 37990, 37990, 37990, 37990), false,
       false},
      {"before the expiry waits", L, kEntry + 1, sec(kEntry, 37990, 37990, 37990, 37990), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = pending(c.direction, 38000);
    p.expires_at = c.expires_at;
    f.engine.on_parent_close(kParent, 4, p);
    // No hit has two meanings, which the next line separates: the candidate is still waiting, or
    // it has expired.
    EXPECT_EQ(f.engine.on_second_arrival(c.bar).has_value(), c.hit);
    EXPECT_EQ(f.engine.pending_candidate.has_value(), c.stays_pending);
    EXPECT_EQ(f.drain_entries().size(), c.hit ? 1u : 0u);
  }
}

TEST(LiveEngine, PendingCandidateWhilePositionOpen) {
  Fixture f;
  f.enter(L, 38000);
  auto p = pending(S, 37990, 5);
  p.expires_at = 20240105092000;
  p.fill_enabled = false;
  f.engine.on_parent_close(20240105091000, 5, p);
  // Neither triggered nor expired per second while the position is open.
  EXPECT_FALSE(f.engine.on_second_arrival(sec(20240105093000, 37980, 37980, 37980, 37980)));
  EXPECT_TRUE(f.engine.pending_candidate);
  // A stop closes the position; the candidate then triggers, the broker
  // fills it, and nothing opens.
  ASSERT_TRUE(f.engine.evaluate_exit_on_second_arrival(sec(20240105091001, 37970, 37970, 37960, 37965)));
  ASSERT_EQ(f.drain_exits().size(), 1u);
  // With the expiry gone, the price alone decides the next second.
  f.engine.pending_candidate->expires_at.reset();
  // The trigger is reached and the broker fills, but the candidate was installed with fill_enabled
  // off, so the drain below creates neither a position nor an event.
  ASSERT_TRUE(f.engine.on_second_arrival(sec(20240105091002, 37985, 37985, 37985, 37985)));
  EXPECT_EQ(f.broker().filled_records().size(), 1u);  // the first was taken by its drain
  EXPECT_TRUE(f.drain_entries().empty());
  EXPECT_FALSE(f.engine.active_position);
  EXPECT_EQ(f.sink->entry_filled.size(), 1u);
  // A parent close still expires it.
  f.engine.set_pending_candidate(p);
  // The close time equals the candidate's expiry, which is enough to drop it.
  f.engine.on_parent_close(20240105092000, 6, std::nullopt);
  EXPECT_FALSE(f.engine.pending_candidate);
}

// A conditional session exit that waits for the next open takes two calls: the session end stores
// the decision, and the open later submits it. Both sessions are run, since the reason text
// depends on which one ended.
TEST(LiveEngine, DeferredSessionExitAtNextOpen) {
  for (const bool day : {true, false}) {
    SCOPED_TRACE(day);
    sj::StrategySpec spec = strategy();
    spec.exit.session_exit.day = true;
    spec.exit.session_exit.night = true;
    spec.exit.session_exit.conditional = true;
    spec.exit.session_exit.condition_type = sj::ConditionType::Above;
    // The gain at the session end is 38,020 - 38,000 = 20, above 10, so the condition holds.
    spec.exit.session_exit.condition_value1 = 10;
    spec.exit.session_exit.execution = sj::SessionExitExecution::NextSessionOpen;
    spec.exit.target_profit = {};
    Fixture f(spec);
    f.enter(L, 38000);
    f.engine.set_pending_candidate(pending(L, 38100, 5));
    // The night session ends on the following calendar day.
    const int64_t end = day ? 20240105151500 : 20240106055500;
    // Returns no hit although the exit is decided; the decision is held in deferred_open_exit. The
    // pending candidate is dropped at the same time.
    EXPECT_FALSE(f.engine.on_session_end_with_judge(end, 38020, day, std::nullopt));
    ASSERT_TRUE(f.engine.deferred_open_exit);
    EXPECT_FALSE(f.engine.pending_candidate);
    EXPECT_EQ(f.engine.deferred_open_exit->ended_day_session, day);
    EXPECT_EQ(f.engine.deferred_open_exit->not_before, end);
    // A second session end before the open evaluates nothing.
    EXPECT_FALSE(f.engine.on_session_end_with_judge(end + 100, 38030, !day, std::nullopt));
    EXPECT_EQ(f.engine.deferred_open_exit->not_before, end);
    EXPECT_FALSE(f.engine.last_exit_intent);
    // An open one minute before the stored time is too early and must leave the deferral in place.
    EXPECT_FALSE(f.engine.on_session_open(end - 100, 38000));
    EXPECT_TRUE(f.engine.deferred_open_exit);

    // Adding 10000 to the stamp moves it one hour forward. The exit fills at this open's price,
    // 38,040, not at the 38,020 that was judged.
    const auto hit = f.engine.on_session_open(end + 10000, 38040);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->exit_reason, day ? "next_open_day" : "next_open_night");
    EXPECT_FALSE(f.engine.deferred_open_exit);
    const auto exits = f.drain_exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].exit_on_open, true);
    EXPECT_EQ(exits[0].exit_price, 38040.0);
    EXPECT_FALSE(f.engine.active_position);
  }
}

TEST(LiveEngine, SessionOpenWithoutPositionForgetsDeferral) {
  R2LiveEngine engine = R2LiveEngine::new_with_strategy(strategy());
  // Set by hand, with no position. The open must discard it, or it could later close a position
  // that it was not decided for.
  engine.deferred_open_exit = engine::DeferredOpenExit{true, 20240105151500};
  EXPECT_FALSE(engine.on_session_open(20240105163000, 38000));
  EXPECT_FALSE(engine.deferred_open_exit);
}

TEST(LiveEngine, UnconditionalSessionEndClearsCandidate) {
  sj::StrategySpec spec = strategy();
  spec.exit.session_exit.day = true;
  Fixture f(spec);
  f.enter(L, 38000);
  f.engine.set_pending_candidate(pending(L, 38100, 5));
  // The night switch is off, so this session end neither exits nor touches the candidate. The day
  // session's end below does both.
  EXPECT_FALSE(f.engine.on_session_end(20240106055500, 38010, false));
  EXPECT_TRUE(f.engine.pending_candidate);
  const auto hit = f.engine.on_session_end(20240105151500, 38010, true);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->exit_reason, "session_end_day");
  EXPECT_FALSE(f.engine.pending_candidate);
  const auto exits = f.drain_exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].exit_on_open, false);
}

// When a parent close both ends the position by reverse signal and brings a candidate of the
// opposite side, the candidate is kept and may open the new position.
TEST(LiveEngine, ReverseSignalExitKeepsNewCandidate) {
  sj::StrategySpec spec = strategy();
  spec.entry.use_reverse_signal = true;
  struct Case {
    const char* name;
    OhlcBar parent;
    bool exits;
  };
  // The reverse signal breaks at 37,990. A low of 37,980 reaches it and exits there, since the
  // open of 38,000 is still above; a low of 37,995 does not.
  const std::vector<Case> cases = {
      {"break price inside the parent", parent_bar(38000, 38020, 37980, 37990), true},
      {"break price not reached", parent_bar(38000, 38020, 37995, 38000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(spec);
    f.enter(L, 38000);
    auto opposite = pending(S, 37990, 5);
    // Starts switched off so that the change is visible: the engine turns it on when the reverse
    // exit happens and leaves it off when the position stays open.
    opposite.fill_enabled = false;
    const auto hit = f.engine.on_parent_close_with_exit_watchers(20240105091000, 5, c.parent,
                                                                 &opposite.signal, opposite);
    EXPECT_EQ(hit.has_value(), c.exits);
    ASSERT_TRUE(f.engine.pending_candidate);
    EXPECT_EQ(f.engine.pending_candidate->fill_enabled, c.exits);
    EXPECT_EQ(f.engine.parent_bars_held, 1u);
    if (!c.exits) continue;
    EXPECT_EQ(hit->exit_reason, "reverse_signal");
    EXPECT_EQ(hit->exit_price, 37990.0);
    // The exit has to be applied first, because seconds do not trigger a candidate while a
    // position is open.
    ASSERT_EQ(f.drain_exits().size(), 1u);
    EXPECT_FALSE(f.engine.active_position);
    // The kept candidate may now open the reverse position.
    ASSERT_TRUE(f.engine.on_second_arrival(sec(20240105091001, 37985, 37985, 37985, 37985)));
    ASSERT_EQ(f.drain_entries().size(), 1u);
    EXPECT_EQ(f.engine.active_position->direction, S);
  }
}

// In contrast to a reverse exit, an exit by time leaves no candidate behind, not even the one that
// arrived with the same close.
TEST(LiveEngine, TimeExpiryDropsCandidateOfSameClose) {
  sj::StrategySpec spec = strategy();
  spec.exit.time_expire_bars = 2;
  Fixture f(spec);
  f.enter(L, 38000);
  const OhlcBar bar = parent_bar(38000, 38010, 37990, 38005);
  // The null pointer means that this close brought no signal. One bar is held now, below the limit
  // of 2, so the candidate is installed.
  EXPECT_FALSE(f.engine.on_parent_close_with_exit_watchers(20240105091000, 5, bar, nullptr,
                                                           pending(L, 38100, 5)));
  EXPECT_TRUE(f.engine.pending_candidate);
  // The second close makes two bars held and reaches the limit.
  const auto hit = f.engine.on_parent_close_with_exit_watchers(20240105092000, 6, bar, nullptr,
                                                               pending(L, 38200, 6));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->exit_reason, "time_expire");
  EXPECT_FALSE(f.engine.pending_candidate);
  const auto exits = f.drain_exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].bars_held, 2);
}

TEST(LiveEngine, ParentCloseWithoutPositionInstallsCandidate) {
  Fixture f;
  const OhlcBar bar = parent_bar(38000, 38010, 37990, 38005);
  auto p = pending(L, 38000);
  EXPECT_FALSE(f.engine.on_parent_close_with_exit_watchers(kParent, 4, bar, &p.signal, p));
  // Without a position the exit watchers have nothing to judge, and the candidate is installed
  // unchanged. The bars held stay at 0.
  EXPECT_EQ(f.engine.pending_candidate, p);
  EXPECT_EQ(f.engine.current_parent_index, 4u);
  EXPECT_EQ(f.engine.parent_bars_held, 0u);
}

TEST(LiveEngine, FlatSecondsAllocateNothing) {
  Fixture f;
  // The trigger is far above the highs of 38,005 and the expiry is not reached, so each second
  // takes the path of a waiting candidate.
  auto p = pending(L, 39000);
  p.expires_at = 20240105100000;
  f.engine.on_parent_close(kParent, 4, p);
  std::vector<Bar1s> bars;
  // Filled before the first reading, so that the growth of the vector is not counted.
  for (int64_t s = 0; s < 50; ++s) bars.push_back(sec(kEntry + s, 38000, 38005, 37995, 38000));
  const size_t before = g_allocations;
  for (const Bar1s& b : bars) {
    EXPECT_FALSE(f.engine.on_second_arrival(b));
    EXPECT_FALSE(f.engine.evaluate_exit_on_second_arrival(b));
  }
  EXPECT_EQ(g_allocations, before);
  EXPECT_TRUE(f.engine.pending_candidate);
  // Too long for the string's internal buffer, so it proves that the counter works and that the
  // equality above means something.
  const std::string counted(100, 'x');  // the counter sees allocations
  EXPECT_GT(g_allocations, before);
  EXPECT_EQ(counted.size(), 100u);
}

// An exit record does not say whether the fill was on the open. The engine takes that flag from
// last_exit_hit, but only when reason and time both agree, so that a record from another decision
// does not inherit it.
TEST(LiveEngine, ExitRecordTakesOpenFlagsOnlyFromMatchingHit) {
  struct Case {
    const char* name;
    std::string reason;
    int64_t time;
    bool exit_on_open;
  };
  const std::vector<Case> cases = {
      {"the last hit", "next_open_day", 20240105163000, true},
      {"another reason", "stop_loss", 20240105163000, false},
      {"another second", "next_open_day", 20240105163001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.enter(L, 38000);
    candidate::ExitHit last;
    last.exit_reason = "next_open_day";
    last.exit_datetime_i14 = 20240105163000;
    last.exit_on_open = true;
    last.target_reached = true;
    // Planted directly, with both flags on, as if the engine had just made this decision.
    f.engine.last_exit_hit = last;
    candidate::ExitHit x = last;
    x.exit_reason = c.reason;
    x.exit_datetime_i14 = c.time;
    x.position_trade_id = f.engine.active_position->trade_id;
    // The submitted hit says false, so a true value in the event can only have come from the
    // planted hit.
    x.target_reached = false;
    ASSERT_TRUE(f.broker().submit_exit_intent(intent::LiveExitOrderIntent::from_exit_hit(x, 1)));
    const auto exits = f.drain_exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].exit_on_open, c.exit_on_open);
    EXPECT_EQ(exits[0].target_reached, c.exit_on_open);
  }
}

TEST(LiveEngine, FillsReachTheRunsSharedSink) {
  zu225_vavivavu::r2::event_sink::SharedVecEventSink run_sink;
  Fixture f;
  // The copy shares its store with run_sink, which is why the count is 2. It replaces the
  // fixture's own sink, so this test reads run_sink and leaves f.sink alone.
  f.engine.set_event_sink(std::make_unique<zu225_vavivavu::r2::event_sink::SharedVecEventSink>(run_sink));
  EXPECT_EQ(run_sink.use_count(), 2u);
  f.enter(L, 38000);
  ASSERT_TRUE(f.engine.evaluate_exit_on_second_arrival(sec(20240105090500, 37960, 37960, 37960, 37960)));
  ASSERT_EQ(f.drain_exits().size(), 1u);
  const auto events = run_sink.events();
  ASSERT_EQ(events->entry_filled.size(), 1u);
  ASSERT_EQ(events->exit_filled.size(), 1u);
  // Sorting the ids as text gives the order of the fills, because they are padded to equal length.
  EXPECT_EQ(events->all_event_ids_sorted(), (std::vector<std::string>{"0000000000", "0000000001"}));
  EXPECT_EQ(events->all_run_ids_unique(), std::vector<std::string>{"run"});
}

}  // namespace
