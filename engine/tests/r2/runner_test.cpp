/*
 * Drives an R2Runner through building, event numbering, minute closes and end-of-session flushes,
 * and checks the events, decision logs and state it leaves. Most minute tests use a Rig, which
 * ties a runner with a fixed run id to a shared in-memory sink; input_at supplies the closed
 * minute and the sorted timeline shows the order of the events. State carries over from call to
 * call, so a position or pending entry left by one minute is what the next one acts on. Flushes
 * close what is still open and record the exits in the decision logs, with a session event as the
 * one event sent.
 */
#include "zu225_vavivavu/r2/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "zu225_vavivavu/r2/apply.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::runner;
using zu225_vavivavu::models::backtest::EntryFill;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::r2::event_sink::SharedVecEventSink;
using zu225_vavivavu::r2::event_stream::SessionEvent;
using zu225_vavivavu::runtime::position::ActivePosition;
using zu225_vavivavu::runtime::position::UnitExit;
using zu225_vavivavu::runtime::position::UnitState;

// The base document for these tests: a five-minute timeframe, no split, no exit rules and no trade
// direction. Tests change a copy, so what they assert follows from the fields they set.
sj::StrategySpec spec() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 4;
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  s.intrabar_precision = true;
  return s;
}

// Takes the document by value, so a test can build a runner, alter its own copy and build another.
// The start date is the day used by the bars and times below.
R2Runner runner(sj::StrategySpec s = spec()) {
  auto r = R2Runner::from_strategy(std::move(s), Date{2026, 9, 1});
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(R2Runner, BuildsFromTheDocument) {
  R2Runner r = runner();
  EXPECT_EQ(r.timeframe_minutes(), 5u);
  // A five-minute timeframe keeps the seconds of up to six minutes; the quiet-minute test below
  // relies on this bound.
  EXPECT_EQ(r.ring_limit(), 6u);
  EXPECT_EQ(r.tick_size(), 5.0);
  EXPECT_TRUE(r.intrabar_precision());
  EXPECT_FALSE(r.has_ir());
  EXPECT_EQ(r.ir_end_hhmm(), std::nullopt);
  EXPECT_EQ(r.units_per_position(), 1u);
  EXPECT_EQ(r.allowed_direction(), std::nullopt);
  EXPECT_EQ(r.entry_execution(), EntryFill::Intrabar);
  EXPECT_EQ(r.replay_source(), std::nullopt);
  EXPECT_FALSE(r.state().active_position);
  EXPECT_EQ(r.state().strategy.strategy_id, "strat");
  EXPECT_EQ(r.start_date(), (Date{2026, 9, 1}));

  sj::StrategySpec s = spec();
  s.entry.ir = sj::IrParams{"08:45", "09:30"};
  s.entry.trade_direction = sj::TradeDirection::Long;
  s.entry.execution = sj::ExecutionKind::CurrentOpen;
  s.split = sj::Split{};
  s.split->num_units = 3;
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(20)}});
  // The colon drops out of the end time, so "09:30" is read as the number 930. The split count and
  // the band length also reach the runner from the document.
  R2Runner with = runner(s);
  EXPECT_TRUE(with.has_ir());
  EXPECT_EQ(with.ir_end_hhmm(), 930u);
  EXPECT_EQ(with.allowed_direction(), R2Direction::Long);
  EXPECT_EQ(with.entry_execution(), EntryFill::CurrentOpen);
  EXPECT_EQ(entry_execution_text(with.entry_execution()), "current_open");
  EXPECT_EQ(with.units_per_position(), 3u);
  EXPECT_EQ(with.state().hl_band_length, 20u);

  s.entry.trade_direction = sj::TradeDirection::Short;
  s.entry.ir->end = "9:3";  // too short to read: no end time
  // A negative band length reads as 0 and does not make the build fail.
  s.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(-3)}});
  R2Runner odd = runner(s);
  EXPECT_TRUE(odd.has_ir());
  EXPECT_EQ(odd.ir_end_hhmm(), std::nullopt);
  EXPECT_EQ(odd.allowed_direction(), R2Direction::Short);
  EXPECT_EQ(odd.state().hl_band_length, 0u);
}

// The runner reads the band length by the live start-up's rule: a whole
// integer of 32 bits, nothing else, not even a float with no fraction.
TEST(R2Runner, TakesTheBandLengthAsTheStartUpDoes) {
  // The value 1 shifted by 32 is 4,294,967,296, one more than an unsigned 32-bit integer can hold,
  // so it falls outside the rule. Text and null likewise read as 0 without an error.
  const std::pair<json::Value, uint32_t> cases[] = {
      {json::Value(20), 20u},  {json::Value(20.0), 0u},
      {json::Value(0), 0u},    {json::Value(uint64_t{1} << 32), 0u},
      {json::Value("20"), 0u}, {json::Value(nullptr), 0u},
  };
  for (const auto& [value, length] : cases) {
    sj::StrategySpec s = spec();
    s.entry.params = json::Value(json::Object{{"hl_band_length", value}});
    EXPECT_EQ(runner(s).state().hl_band_length, length) << json::to_text(value);
  }
}

TEST(R2Runner, EntryExecutionCodes) {
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::Intrabar), EntryFill::Intrabar);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::Close), EntryFill::Close);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::NextOpen), EntryFill::NextOpen);
  EXPECT_EQ(entry_execution_code(sj::ExecutionKind::CurrentOpen), EntryFill::CurrentOpen);
  EXPECT_EQ(entry_execution_text(EntryFill::Intrabar), "intrabar");
  EXPECT_EQ(entry_execution_text(EntryFill::Close), "close");
  EXPECT_EQ(entry_execution_text(EntryFill::NextOpen), "next_open");
}

TEST(R2Runner, EnvelopesNumberEveryEvent) {
  R2Runner r = runner();
  const auto first = r.next_event_meta(20260901090500, "c", 2, 1, "t");
  // Ids are the counter written with ten digits, padded with zeros, and the first event gets 0.
  EXPECT_EQ(first.event_id, "0000000000");
  EXPECT_EQ(first.run_id, r.run_id());
  EXPECT_EQ(first.correlation_id, "c");
  EXPECT_EQ(first.source_signal_index, 2u);
  EXPECT_EQ(first.unit_index, 1u);
  EXPECT_EQ(first.trade_id, "t");
  EXPECT_EQ(first.strategy_id, "strat");
  EXPECT_EQ(first.strategy_revision, 4u);
  EXPECT_EQ(first.mode, "replay");
  EXPECT_EQ(first.schema_version, 1u);
  EXPECT_EQ(first.event_time_i14, 20260901090500);
  // Market time and replay source stay unset until something supplies them; the replay source is
  // set further down and then appears in the envelope.
  EXPECT_EQ(first.market_time_i14, std::nullopt);
  EXPECT_EQ(first.replay_source, std::nullopt);
  EXPECT_EQ(r.next_event_meta(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt).event_id,
            "0000000001");

  // Ten digits is a minimum width, not a limit: a counter of 10,000,000,000 gives an id of eleven
  // digits.
  r.set_event_counter(10'000'000'000ULL);
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "10000000000");
  // The counter stops at its largest value and does not wrap to 0, so the next event repeats the
  // same id.
  r.set_event_counter(UINT64_MAX);
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "18446744073709551615");
  EXPECT_EQ(r.next_event_meta(0, {}, {}, {}, {}).event_id, "18446744073709551615");

  // Each runner gets a run id of 32 characters when it is built, and two runners differ.
  const std::string old_run = r.run_id();
  EXPECT_EQ(old_run.size(), 32u);
  EXPECT_NE(runner().run_id(), old_run);
  r.set_run_id("run-b");
  r.set_replay_source("feed");
  const auto later = r.next_event_meta(0, {}, {}, {}, {});
  EXPECT_EQ(later.run_id, "run-b");
  EXPECT_EQ(later.replay_source, "feed");
  // An envelope keeps the run id it was issued with; a later set_run_id affects the envelopes that
  // follow.
  EXPECT_EQ(first.run_id, old_run);
}

TEST(R2Runner, SinkIsNullUntilSetAndFlushes) {
  R2Runner r = runner();
  r.sink().emit_session_event(SessionEvent{});  // discarded
  EXPECT_TRUE(r.flush_event_sink());
  // Copies of this sink share one event store. The test keeps one copy and gives the runner
  // another, so it can read what the runner emits.
  SharedVecEventSink mine;
  r.set_event_sink(std::make_unique<SharedVecEventSink>(mine));
  r.sink().emit_session_event(SessionEvent{});
  EXPECT_EQ(mine.events()->session_event.size(), 1u);
  EXPECT_TRUE(r.flush_event_sink());
}

TEST(R2Runner, PositionSnapshotForEmit) {
  R2Runner r = runner();
  // Without a position the snapshot equals a default one.
  EXPECT_EQ(r.snapshot_position_for_emit(), PositionSnapshotForEmit{});
  ActivePosition p;
  p.trade_id = "r2-trade-1-0";
  p.direction = R2Direction::Short;
  p.units.resize(3);
  // With the middle unit out, the open positions are 0 and 2, while unit_count still says 3
  // because it includes units that have left.
  p.units[1].exit = UnitExit{"target", 30100, 20260901100500};
  r.state().active_position = p;
  const PositionSnapshotForEmit s = r.snapshot_position_for_emit();
  EXPECT_EQ(s.open_unit_positions, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.trade_id, "r2-trade-1-0");
  EXPECT_EQ(s.direction_text, "short");
  EXPECT_EQ(s.unit_count, 3u);
  EXPECT_TRUE(s.present);
}

// ---------------------------------------------------------------------------
// The minute step and the flushes

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::event_sink::VecEventSink;
using zu225_vavivavu::r2::errors::display_text;
using zu225_vavivavu::r2::checks::entry_derive::SecondsByMinute;
using zu225_vavivavu::r2::types::EntryDropReason;
using zu225_vavivavu::r2::types::ObservedSignal;
using zu225_vavivavu::r2::types::R2ExitEvent;
using zu225_vavivavu::replay::jsonl_events::ExitFilledEvent;

/// 2026-09-01 at hh:mm Japan time.
int64_t at(int hh, int mm) { return 20260901000000 + int64_t{hh} * 10000 + int64_t{mm} * 100; }

OhlcBar minute(uint32_t hh, uint32_t mm, int64_t o, int64_t h, int64_t l, int64_t c) {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, hh, mm, 0}, o, h, l, c);
}

// Places the signal bar 20 either side of the break price. The signal's bar index and parent index
// are both 4, whatever index the minute is given, which matters where bars held are counted.
ObservedSignal signal(R2Direction d, uint64_t index, double break_price, int64_t observed) {
  ObservedSignal s;
  s.source_signal_index = index;
  s.signal.bar_index = 4;
  s.signal.direction = d;
  s.signal.break_price = break_price;
  s.signal.bar_high = break_price + 20;
  s.signal.bar_low = break_price - 20;
  s.signal_parent_index = 4;
  s.observed_datetime_i14 = observed;
  return s;
}

/// Entries fill at the break price in the parent's first minute.
sj::StrategySpec step_spec() {
  sj::StrategySpec s = spec();
  // Without this the base document's intrabar precision would stay on, and these tests mostly pass
  // no seconds.
  s.intrabar_precision = false;
  return s;
}

/// One runner with its shared sink.
struct Rig {
  R2Runner r;
  SharedVecEventSink sink;

  explicit Rig(sj::StrategySpec s = step_spec()) : r(runner(std::move(s))) {
    // A fixed run id replaces the generated one, so tests can spell out correlation ids such as
    // run-sig-11 in full.
    r.set_run_id("run");
    r.set_event_sink(std::make_unique<SharedVecEventSink>(sink));
  }

  /// (event id, event type, correlation id) of every event, in id order.
  std::vector<std::tuple<std::string, std::string, std::string>> timeline() const {
    // The sink keeps a separate list for each event type, so the order across types has to be
    // rebuilt from the ids. An event without a correlation id shows as "-".
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    const auto v = sink.events();
    auto add = [&](const auto& list) {
      for (const auto& e : list) {
        out.emplace_back(e.event_id, e.event_type, e.correlation_id.value_or("-"));
      }
    };
    add(v->signal_observed);
    add(v->entry_candidate);
    add(v->entry_rejected);
    add(v->exit_decision);
    add(v->position_state_change);
    add(v->unit_state_change);
    add(v->session_event);
    // Tuples sort by id first. Text order equals emission order here because the ids are padded to
    // ten digits and the counters used stay well below that width.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& [id, type, corr] : timeline()) out.push_back(type);
    return out;
  }
};

/// A long position entered at 30,000 with units 0 .. n-1, the first
/// `exited` of them already out.
void open_position(R2Runner& r, uint64_t n, uint64_t exited) {
  // Writes the position straight into the state, so it emits no events and uses up no event ids.
  // The trade id is fixed and shows later whether the same position lived on.
  ActivePosition p;
  p.trade_id = "r2-trade-1-0";
  p.strategy_id = "strat";
  p.entry_price = 30000;
  p.entry_bar_index = 2;
  for (uint64_t i = 0; i < n; ++i) {
    // Building each unit from the strategy and its index gives it its own exit parameters; the
    // split test below depends on it.
    p.units.push_back(zu225_vavivavu::r2::apply::build_entry_unit_state(
        r.state().strategy, R2Direction::Long, i, 30000, at(9, 0), std::nullopt));
    if (i < exited) p.units[i].exit = UnitExit{"target", 30100, at(9, 30)};
  }
  r.state().active_position = p;
}

MinuteCloseInput input_at(const std::vector<OhlcBar>& parent, int64_t t, int64_t bar_index = 4) {
  MinuteCloseInput in;
  // The closed bar is the last of the parent's minutes, so the list must not be empty and must run
  // in time order.
  in.closed_bar = parent.back();
  in.parent_minutes = parent;
  // The price a waiting next-open entry fills at. Tests that need another price overwrite it.
  in.next_open_price = 30000;
  in.bar_index = bar_index;
  in.minute_datetime_i14 = t;
  return in;
}

TEST(R2RunnerMinuteClose, QuietMinuteOnlyKeepsItsSeconds) {
  Rig rig;  // ring limit 6
  const std::vector<OhlcBar> parent = {minute(10, 5, 30000, 30010, 29990, 30005)};
  for (int m = 0; m < 8; ++m) {
    MinuteCloseInput in = input_at(parent, at(10, m));
    // Minute 10:03 gets no seconds. Dividing the time by 100 drops the second digits and leaves
    // the minute key, such as 202609011007.
    if (m != 3) synthetic::append_minute_seconds(in.minute_seconds, at(10, m) / 100, 1, 1, 1, 1);
    ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));
  }
  EXPECT_TRUE(rig.timeline().empty());
  EXPECT_EQ(rig.r.event_counter(), 0u);
  // The last close time moves on even for a minute that emits nothing.
  EXPECT_EQ(rig.r.state().last_minute_close_i14, at(10, 7));
  const auto& ring = rig.r.recent_seconds();
  // Seven of the eight minutes bring seconds. The ring holds six, so 10:00 drops out and 10:01 is
  // the oldest; 10:03 leaves no empty entry behind.
  ASSERT_EQ(ring.size(), 6u);
  EXPECT_EQ(ring.front().first, 202609011001);
  EXPECT_EQ(ring.back().first, 202609011007);
  EXPECT_EQ(ring.back().second.size(), 60u);
  for (const auto& [key, secs] : ring) EXPECT_NE(key, 202609011003);
}

TEST(R2RunnerMinuteClose, TwoOppositeSignalsOneUnit) {
  Rig rig;
  // Starting at 7 shows that the ids continue from the counter and that they cross from nine to
  // ten in the right order.
  rig.r.set_event_counter(7);
  const int64_t t = at(10, 5);
  const std::vector<OhlcBar> parent = {minute(10, 5, 30000, 30010, 29990, 30005)};
  MinuteCloseInput in = input_at(parent, t);
  // Both signals arrive in the same minute but there is one unit to give. The first in the list
  // takes it and the second is turned down for the concurrency limit, not for its direction.
  in.observed_signals = {signal(R2Direction::Long, 11, 30000, t),
                         signal(R2Direction::Short, 12, 29990, t)};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));

  using Row = std::tuple<std::string, std::string, std::string>;
  // The trade id comes from the minute's time, and the correlation id puts the run id and
  // "-trade-" in front of it.
  const std::string trade = "run-trade-r2-trade-20260901100500-0";
  // Both signals are announced before either is decided, and the position and unit changes follow
  // once the decisions are out.
  EXPECT_EQ(rig.timeline(), (std::vector<Row>{
                                {"0000000007", "signal_observed", "run-sig-11"},
                                {"0000000008", "signal_observed", "run-sig-12"},
                                {"0000000009", "entry_candidate", "run-sig-11"},
                                {"0000000010", "entry_rejected", "run-sig-12"},
                                {"0000000011", "position_state_change", trade},
                                {"0000000012", "unit_state_change", trade},
                            }));
  const auto v = rig.sink.events();
  const auto& c = v->entry_candidate.at(0);
  EXPECT_EQ(c.unit_index, 0u);
  EXPECT_EQ(c.target_unit_index, 0u);
  EXPECT_TRUE(c.creates_new_position);
  // The candidate is sent before the position exists, so it carries no trade id and says instead
  // that it creates a new position.
  EXPECT_EQ(c.trade_id, std::nullopt);
  EXPECT_EQ(c.direction, "long");
  EXPECT_EQ(c.intent_entry_price, 30000.0);
  EXPECT_EQ(c.entry_fill_kind, "intrabar_break");
  EXPECT_EQ(c.entry_execution_method, "intrabar");
  EXPECT_EQ(v->entry_rejected.at(0).drop_reason, EntryDropReason::ConcurrencyLimit);
  EXPECT_EQ(v->entry_rejected.at(0).drop_reason_detail, std::nullopt);
  EXPECT_EQ(v->signal_observed.at(1).direction, "short");
  const auto& opened = v->position_state_change.at(0);
  EXPECT_EQ(opened.transition, "opened");
  EXPECT_EQ(opened.trade_id, "r2-trade-20260901100500-0");
  EXPECT_EQ(opened.num_units_before, 0u);
  EXPECT_EQ(opened.num_units_after, 1u);
  EXPECT_EQ(opened.active_unit_indices_after, std::vector<uint64_t>{0});
  const auto& entered = v->unit_state_change.at(0);
  EXPECT_EQ(entered.transition, "entered");
  // A unit that has just entered reports "open" as its status before as well as after, so the
  // transition field is what tells an entry apart.
  EXPECT_EQ(entered.unit_status_before, "open");
  EXPECT_EQ(entered.unit_status_after, "open");
  EXPECT_EQ(entered.pending_session_exit_after, std::nullopt);
  ASSERT_EQ(rig.r.transition().decision_logs.size(), 1u);
  EXPECT_EQ(rig.r.transition().decision_logs[0].message, "r2 entry: unit=0 price=30000.00");
}

TEST(R2RunnerMinuteClose, EntriesOfOneMinuteOpenOnePositionOfSeveralUnits) {
  sj::StrategySpec s = step_spec();
  s.split = sj::Split{};
  s.split->num_units = 2;
  Rig rig(s);
  const int64_t t = at(10, 5);
  const std::vector<OhlcBar> parent = {minute(10, 5, 30000, 30010, 29990, 30005)};
  MinuteCloseInput in = input_at(parent, t);
  // The second signal points the same way, breaks 5 higher and belongs to the next parent index.
  // It still joins the position opened by the first.
  ObservedSignal later = signal(R2Direction::Long, 12, 30005, t);
  later.signal_parent_index = 5;
  in.observed_signals = {signal(R2Direction::Long, 11, 30000, t), later};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));

  const std::string trade = "r2-trade-20260901100500-0";
  EXPECT_EQ(rig.types(), (std::vector<std::string>{
                             "signal_observed", "signal_observed", "entry_candidate",
                             "entry_candidate", "position_state_change", "unit_state_change",
                             "unit_state_change"}));
  const auto v = rig.sink.events();
  // One event opens the position with both units already counted, and each unit then sends its own
  // event.
  const auto& opened = v->position_state_change.at(0);
  EXPECT_EQ(opened.transition, "opened");
  EXPECT_EQ(opened.trade_id, trade);
  EXPECT_EQ(opened.num_units_after, 2u);
  EXPECT_EQ(opened.active_unit_indices_after, (std::vector<uint64_t>{0, 1}));
  ASSERT_TRUE(rig.r.state().active_position);
  const ActivePosition& p = *rig.r.state().active_position;
  EXPECT_EQ(p.trade_id, trade);
  // The position takes the first unit's price, 30,000, not the average of 30,000 and 30,005.
  EXPECT_EQ(p.entry_price, 30000.0);
  ASSERT_EQ(p.units.size(), 2u);
  EXPECT_EQ(p.units[0].unit_index, 0u);
  EXPECT_EQ(p.units[1].unit_index, 1u);
  ASSERT_EQ(rig.r.transition().decision_logs.size(), 2u);
  EXPECT_EQ(rig.r.transition().decision_logs[1].message, "r2 entry: unit=1 price=30005.00");
}

TEST(R2RunnerMinuteClose, ExitsOfTheOpenPositionAndOfItsEntryParent) {
  sj::StrategySpec s = step_spec();
  s.exit.target_profit = {true, 100};
  Rig rig(s);
  // The entry fills at the parent's first minute, 10:00, at 30,000; the
  // target 30,100 is reached at 10:03 and judged by the later-minute check.
  const std::vector<OhlcBar> parent = {
      minute(10, 0, 29990, 30000, 29985, 29995), minute(10, 1, 29995, 30020, 29990, 30010),
      minute(10, 2, 30010, 30040, 30000, 30030), minute(10, 3, 30030, 30120, 30020, 30110),
      minute(10, 4, 30110, 30130, 30100, 30120)};
  MinuteCloseInput in = input_at(parent, at(10, 4));
  // The signal is observed at 10:04, when the parent's last minute closes, so the entry and its
  // exit are both worked out within this one call.
  in.observed_signals = {signal(R2Direction::Long, 0, 30000, at(10, 4))};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));
  EXPECT_EQ(rig.types(), (std::vector<std::string>{
                             "signal_observed", "entry_candidate", "position_state_change",
                             "unit_state_change", "exit_decision", "position_state_change",
                             "unit_state_change"}));
  const auto v = rig.sink.events();
  ASSERT_EQ(v->exit_decision.size(), 1u);
  const auto& e = v->exit_decision[0];
  EXPECT_EQ(e.unit_index, 0u);
  EXPECT_EQ(e.exit_reason, "target");
  EXPECT_EQ(e.intent_exit_price, 30100.0);
  // The exit carries the time of the minute that reached the target, 10:03, although the step runs
  // at 10:04.
  EXPECT_EQ(e.intent_exit_datetime_i14, at(10, 3));
  EXPECT_EQ(e.bar_kind, "regular");
  EXPECT_EQ(e.exit_bar_source, "minute");
  // The trade id uses the time of the step, 10:04, not the fill minute 10:00 or the exit minute
  // 10:03.
  EXPECT_EQ(e.trade_id, "r2-trade-20260901100400-0");
  EXPECT_EQ(e.direction, "long");
  EXPECT_EQ(e.correlation_id, "run-trade-r2-trade-20260901100400-0");
  const auto& closed = v->position_state_change.at(1);
  EXPECT_EQ(closed.transition, "closed");
  EXPECT_EQ(closed.num_units_before, 1u);
  EXPECT_EQ(closed.num_units_after, 0u);
  EXPECT_TRUE(closed.active_unit_indices_after.empty());
  EXPECT_EQ(closed.event_time_i14, at(10, 3));
  EXPECT_EQ(v->unit_state_change.at(1).transition, "exited");
  EXPECT_EQ(v->unit_state_change.at(1).unit_status_after, "exited");
  EXPECT_FALSE(rig.r.state().active_position);
}

TEST(R2RunnerMinuteClose, AddedUnitsAndPartialExitsEmitNoPositionEvents) {
  sj::StrategySpec s = step_spec();
  s.split = sj::Split{};
  s.split->num_units = 2;
  s.exit.target_profit = {true, 100};
  Rig rig(s);
  open_position(rig.r, 2, 0);
  sj::StrategySpec no_target = s;
  no_target.exit.target_profit = {};
  // Unit 1 is rebuilt without a target. Otherwise the high of 30,120 would take out both units and
  // the position would close.
  rig.r.state().active_position->units[1] = zu225_vavivavu::r2::apply::build_entry_unit_state(
      no_target, R2Direction::Long, 1, 30000, at(9, 0), std::nullopt);
  // Unit 0 reaches its target at 10:05 and is re-entered by the minute's
  // signal; unit 1 stays open all along.
  const std::vector<OhlcBar> parent = {minute(10, 5, 30050, 30120, 30040, 30110)};
  MinuteCloseInput in = input_at(parent, at(10, 5));
  in.observed_signals = {signal(R2Direction::Long, 3, 30110, at(10, 5))};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));
  // The exit comes before the entry, which frees slot 0 for the signal. The position never
  // empties, so neither its own state nor its units' state is announced as changed.
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"signal_observed", "exit_decision",
                                                   "entry_candidate"}));
  const auto v = rig.sink.events();
  EXPECT_EQ(v->exit_decision.at(0).unit_index, 0u);
  EXPECT_EQ(v->entry_candidate.at(0).target_unit_index, 0u);
  EXPECT_FALSE(v->entry_candidate.at(0).creates_new_position);
  ASSERT_TRUE(rig.r.state().active_position);
  // The trade id set by open_position is still there and the unit count is still 2: slot 0 was
  // filled again, not added to.
  EXPECT_EQ(rig.r.state().active_position->trade_id, "r2-trade-1-0");
  EXPECT_EQ(rig.r.state().active_position->units.size(), 2u);
  EXPECT_TRUE(rig.r.state().active_position->units[0].is_open());
}

// Each unit of a split position exits by its own rule: the second one holds
// past the first unit's target until its own, and the shared stop is every
// unit's.
TEST(R2RunnerMinuteClose, EachUnitOfASplitPositionExitsByItsOwnRule) {
  sj::StrategySpec s = step_spec();
  s.exit.target_profit = {true, 100};
  s.exit.stop_loss = {true, 100};
  s.split = sj::Split{};
  s.split->num_units = 2;
  s.split->shared_stop_loss = 60;
  sj::UnitExitRule wide;
  wide.target_profit = 300;
  wide.stop_loss = 200;  // the shared stop wins
  // The single rule belongs to the second unit; the first one follows the strategy's own exits.
  s.split->unit_rules = {wide};
  Rig rig(s);
  open_position(rig.r, 2, 0);
  // This reference reaches into the active position, so it must not be used after the steps below,
  // the last of which removes the position.
  const auto& units = rig.r.state().active_position->units;
  EXPECT_EQ(units[0].params.target_profit, 100.0);
  EXPECT_EQ(units[1].params.target_profit, 300.0);
  // The shared stop of 60 replaces both the strategy's 100 and the unit rule's 200, which puts
  // both stops at 29,940.
  EXPECT_EQ(units[0].params.stop_loss, 60.0);
  EXPECT_EQ(units[1].params.stop_loss, 60.0);

  // The high of 30,120 passes the first unit's 30,100 but not the second unit's 30,300, and the
  // low of 30,040 stays above the stops.
  ASSERT_TRUE(rig.r.handle_minute_close(
      input_at({minute(10, 5, 30050, 30120, 30040, 30110)}, at(10, 5))));
  {
    const auto v = rig.sink.events();
    ASSERT_EQ(v->exit_decision.size(), 1u);
    EXPECT_EQ(v->exit_decision[0].unit_index, 0u);
    EXPECT_EQ(v->exit_decision[0].exit_reason, "target");
    EXPECT_EQ(v->exit_decision[0].intent_exit_price, 30100.0);
  }
  ASSERT_TRUE(rig.r.state().active_position);

  // The high of 30,320 now reaches 30,300. With its last unit out, the position is removed from
  // the state.
  ASSERT_TRUE(rig.r.handle_minute_close(
      input_at({minute(10, 10, 30200, 30320, 30190, 30310)}, at(10, 10), 5)));
  const auto v = rig.sink.events();
  ASSERT_EQ(v->exit_decision.size(), 2u);
  EXPECT_EQ(v->exit_decision[1].unit_index, 1u);
  EXPECT_EQ(v->exit_decision[1].exit_reason, "target");
  EXPECT_EQ(v->exit_decision[1].intent_exit_price, 30300.0);
  EXPECT_FALSE(rig.r.state().active_position);
}

TEST(R2RunnerMinuteClose, ExitOfAnEarlierPositionAtTheClosedMinute) {
  sj::StrategySpec s = step_spec();
  s.exit.stop_loss = {true, 100};
  Rig rig(s);
  const std::vector<OhlcBar> first = {minute(10, 0, 30000, 30005, 29995, 30000)};
  // The minute runs at bar index 3 while the signal inside it carries bar index 4.
  MinuteCloseInput in = input_at(first, at(10, 0), 3);
  in.observed_signals = {signal(R2Direction::Long, 0, 30000, at(10, 0))};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(in)));
  ASSERT_TRUE(rig.r.state().active_position);

  // The bar opens at 29,990, above the stop of 29,900, and trades down through it, so the fill is
  // at the stop itself.
  const std::vector<OhlcBar> next = {minute(10, 5, 29990, 29995, 29850, 29870)};
  ASSERT_TRUE(rig.r.handle_minute_close(input_at(next, at(10, 5), 6)));
  const auto v = rig.sink.events();
  ASSERT_EQ(v->exit_decision.size(), 1u);
  EXPECT_EQ(v->exit_decision[0].exit_reason, "stop_loss");
  EXPECT_EQ(v->exit_decision[0].intent_exit_price, 29900.0);
  EXPECT_EQ(v->exit_decision[0].bar_kind, "regular");
  EXPECT_EQ(v->exit_decision[0].exit_fill_kind, std::nullopt);
  EXPECT_EQ(v->position_state_change.back().transition, "closed");
  EXPECT_FALSE(rig.r.state().active_position);
  const auto fill = ExitFilledEvent::from_decision_log(rig.r.transition().decision_logs.back());
  ASSERT_TRUE(fill);
  // Bars held is 2, which is the closing index 6 less the signal's index 4, not less the 3 of the
  // minute that filled it.
  EXPECT_EQ(fill->bars_held, 2);
  // Profit is in price points, 29,900 less 30,000, and negative for a loss.
  EXPECT_EQ(fill->profit, -100.0);
}

TEST(R2RunnerMinuteClose, NextOpenEntryFillsAtTheNextMinuteAndSurvivesAnEntryMinuteExit) {
  sj::StrategySpec s = step_spec();
  s.entry.execution = sj::ExecutionKind::NextOpen;
  s.exit.stop_loss = {true, 100};
  Rig rig(s);
  const OhlcBar m5 = minute(10, 5, 30000, 30010, 29990, 30005);
  const OhlcBar m6 = minute(10, 6, 30000, 30010, 29850, 29870);
  const OhlcBar m7 = minute(10, 7, 30100, 30110, 30090, 30100);

  // 10:05: an accepted signal waits for the next open.
  MinuteCloseInput a = input_at({m5}, at(10, 5));
  // The list passed to input_at above is a temporary that ends with its statement, so the minutes
  // are set again from a vector that lives through the call.
  std::vector<OhlcBar> p5 = {m5};
  a.parent_minutes = p5;
  a.observed_signals = {signal(R2Direction::Long, 0, 30000, at(10, 5))};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(a)));
  // An accepted next-open signal sends no candidate yet; it is held in pending_entry until the
  // next minute.
  EXPECT_EQ(rig.types(), std::vector<std::string>{"signal_observed"});
  ASSERT_TRUE(rig.r.state().pending_entry);

  // 10:06: the pending entry fills first at the next-open price and is
  // stopped out inside its minute; the minute's own signal waits again.
  SecondsByMinute secs;
  // The seconds are filed under their minute key and run from 30,000 down through the stop at
  // 29,900 to 29,850.
  synthetic::append_minute_seconds(secs[202609011006], 202609011006, 30000, 30010, 29850, 29870);
  std::vector<OhlcBar> p6 = {m5, m6};
  MinuteCloseInput b = input_at(p6, at(10, 6));
  // The input takes the address of the map, so the map has to outlive the call.
  b.seconds_lookup = &secs;
  b.observed_signals = {signal(R2Direction::Long, 1, 30100, at(10, 6))};
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(b)));
  {
    const auto v = rig.sink.events();
    ASSERT_EQ(v->entry_candidate.size(), 1u);
    const auto& c = v->entry_candidate[0];
    EXPECT_EQ(c.intent_entry_price, 30000.0);
    EXPECT_EQ(c.intent_entry_datetime_i14, at(10, 6));
    EXPECT_EQ(c.entry_fill_kind, "");
    // The candidate of a waiting entry no longer names its signal: the signal index and
    // correlation id are unset and the fill kind is an empty string. The parent index 4 is still
    // carried.
    EXPECT_EQ(c.source_signal_index, std::nullopt);
    EXPECT_EQ(c.correlation_id, std::nullopt);
    EXPECT_EQ(c.entry_execution_method, "next_open");
    EXPECT_EQ(c.signal_parent_index, 4u);
    ASSERT_EQ(v->exit_decision.size(), 1u);
    EXPECT_EQ(v->exit_decision[0].bar_kind, "entry_minute");
    EXPECT_EQ(v->exit_decision[0].exit_reason, "stop_loss");
    // The exit was found in the seconds supplied through the lookup, even though this strategy has
    // intrabar precision off.
    EXPECT_TRUE(v->exit_decision[0].from_1s);
  }
  // The new signal is announced before the waiting entry fills. The entry and the stop-out then
  // follow as two full rounds of position and unit changes in the same minute.
  EXPECT_EQ(rig.types(), (std::vector<std::string>{
                             "signal_observed", "signal_observed", "entry_candidate",
                             "position_state_change", "unit_state_change", "exit_decision",
                             "position_state_change", "unit_state_change"}));
  EXPECT_FALSE(rig.r.state().active_position);
  // The stop-out closes the position but must not wipe the signal of this same minute, which waits
  // with its break price of 30,100.
  ASSERT_TRUE(rig.r.state().pending_entry);
  EXPECT_EQ(rig.r.state().pending_entry->signal.break_price, 30100.0);

  // 10:07: the signal of 10:06 fills.
  std::vector<OhlcBar> p7 = {m5, m6, m7};
  MinuteCloseInput c = input_at(p7, at(10, 7), 5);
  // The waiting entry fills at this price. The bar's low of 30,090 stays above its stop at 30,000,
  // so the position survives the minute.
  c.next_open_price = 30100;
  ASSERT_TRUE(rig.r.handle_minute_close(std::move(c)));
  ASSERT_TRUE(rig.r.state().active_position);
  EXPECT_EQ(rig.r.state().active_position->entry_price, 30100.0);
  EXPECT_EQ(rig.r.state().active_position->trade_id, "r2-trade-20260901100700-0");
  EXPECT_EQ(rig.sink.events()->entry_candidate.size(), 2u);
  EXPECT_FALSE(rig.r.state().pending_entry);
}

TEST(R2RunnerEvents, FilterRejectionAndExitDecisionWithoutPosition) {
  Rig rig;
  // One call sends two events under one correlation id. The rejection carries the later time,
  // 10:06, given separately from the signal's own 10:05.
  rig.r.emit_filter_rejection(signal(R2Direction::Short, 9, 29990, at(10, 5)),
                              EntryDropReason::IndicatorFilter, at(10, 6), "filter: RSI");
  // No position is open, so there is nothing to take a trade id or direction from: both go out as
  // empty strings and the correlation id is unset.
  rig.r.emit_exit_decision_events({R2ExitEvent{"data_end", std::nullopt, 2, 30000, at(10, 7)}},
                                  true, zu225_vavivavu::r2::types::R2BarKind::EntryParent);
  using Row = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(rig.timeline(), (std::vector<Row>{{"0000000000", "signal_observed", "run-sig-9"},
                                              {"0000000001", "entry_rejected", "run-sig-9"},
                                              {"0000000002", "exit_decision", "-"}}));
  const auto v = rig.sink.events();
  EXPECT_EQ(v->entry_rejected[0].drop_reason, EntryDropReason::IndicatorFilter);
  EXPECT_EQ(v->entry_rejected[0].drop_reason_detail, "filter: RSI");
  EXPECT_EQ(v->entry_rejected[0].event_time_i14, at(10, 6));
  EXPECT_EQ(v->signal_observed[0].source_signal_index, 9u);
  const auto& e = v->exit_decision[0];
  EXPECT_EQ(e.trade_id, "");
  EXPECT_EQ(e.direction, "");
  EXPECT_EQ(e.unit_index, 2u);
  EXPECT_EQ(e.exit_bar_source, "parent");
  EXPECT_EQ(e.bar_kind, "entry_parent");
  EXPECT_EQ(e.target_reached, std::nullopt);
}

TEST(R2RunnerFlushes, SessionEventsAndClosings) {
  // One row for each flush: how many units to open and how many of them are already out, then the
  // session kind, correlation id and exit messages expected.
  struct Case {
    const char* name;
    uint64_t units;
    uint64_t exited;
    const char* session_kind;
    const char* correlation;
    std::vector<std::string> messages;
    bool exit_on_open;
  };
  const std::vector<Case> cases = {
      {"day end, no position", 0, 0, "day_end", "run-session-20260901151500", {}, false},
      {"night end, no position", 0, 0, "night_end", "run-session-20260901151500", {}, false},
      {"day end, unit 0 already out", 2, 1, "day_end", "run-session-20260901151500",
       {"r2 exit: unit=1 reason=session_end_day price=30050.00"}, false},
      {"night end", 1, 0, "night_end", "run-session-20260901151500",
       {"r2 exit: unit=0 reason=session_end_night price=30050.00"}, false},
      {"next night open", 2, 0, "next_open_night", "run-session-20260901151500",
       {"r2 exit: unit=0 reason=next_open_night price=30050.00",
        "r2 exit: unit=1 reason=next_open_night price=30050.00"},
       true},
      {"data end", 2, 0, "data_end", "run-dataend-20260901151500",
       {"r2 exit: unit=0 reason=data_end price=30125.00",
        "r2 exit: unit=1 reason=data_end price=30125.00"},
       false},
  };
  const int64_t t = at(15, 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // With no units the position stays absent; open_position called with 0 would store a position
    // that has no units.
    if (c.units > 0) open_position(rig.r, c.units, c.exited);
    // An entry is put in the pending slot beforehand, so the check at the end can tell whether the
    // flush touched it.
    rig.r.state().pending_entry = zu225_vavivavu::r2::types::EntryAllocation{};
    // Turned into a string so that the comparisons below compare text; on the plain pointers they
    // would compare addresses.
    const std::string kind = c.session_kind;
    std::expected<void, zu225_vavivavu::r2::errors::R2RuntimeError> r;
    if (kind == "data_end") {
      // The data-end flush takes a bar rather than a price and closes at that bar's close, 30,125.
      // Its correlation id also has its own "dataend" part.
      r = rig.r.flush_data_end(minute(15, 14, 30100, 30130, 30090, 30125), 9, t);
    } else if (kind == "day_end" || kind == "night_end") {
      // The flag picks day or night. The exit reasons become session_end_day and
      // session_end_night, while the event keeps day_end and night_end.
      r = rig.r.flush_session_end(30050, 9, t, kind == "day_end");
    } else {
      // Here the kind is passed as text and returns unchanged as the exit reason. It is also the
      // one flush whose exits count as made on the open.
      r = rig.r.flush_session_open(30050, 9, t, kind);
    }
    ASSERT_TRUE(r);
    // Closing units in a flush sends no exit, position or unit events; the exits show up in the
    // decision logs alone.
    EXPECT_EQ(rig.types(), std::vector<std::string>{"session_event"});
    const auto v = rig.sink.events();
    const auto& e = v->session_event.at(0);
    EXPECT_EQ(e.session_kind, c.session_kind);
    EXPECT_EQ(e.session_boundary_i14, t);
    EXPECT_EQ(e.event_time_i14, t);
    EXPECT_EQ(e.correlation_id, c.correlation);
    EXPECT_EQ(e.judge_result, std::nullopt);
    EXPECT_EQ(e.judge_value, std::nullopt);
    const auto& logs = rig.r.transition().decision_logs;
    // There is one log line for each unit still open. A unit that left earlier, such as unit 0 in
    // the day-end row, gets none.
    ASSERT_EQ(logs.size(), c.messages.size());
    for (size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].message, c.messages[i]);
      EXPECT_EQ(logs[i].datetime_i, t);
      // The log line must be readable back as an exit fill, with the flush's bar index 9 and no
      // fill kind.
      const auto fill = ExitFilledEvent::from_decision_log(logs[i]);
      ASSERT_TRUE(fill);
      EXPECT_EQ(fill->exit_on_open, c.exit_on_open);
      EXPECT_EQ(fill->exit_fill_kind, std::nullopt);
      EXPECT_EQ(fill->exit_bar_index, 9u);
    }
    EXPECT_FALSE(rig.r.state().active_position);
    // Closing units stores an empty pending slot; without units the slot
    // is left alone.
    EXPECT_EQ(rig.r.state().pending_entry.has_value(), c.messages.empty());
  }
}

TEST(R2RunnerFlushes, TwoFlushesAtOneBoundary) {
  Rig rig;
  open_position(rig.r, 1, 0);
  ASSERT_TRUE(rig.r.flush_session_end(30000, 9, at(15, 15), true));
  // The position is already gone, yet the boundary is announced again, with the same correlation
  // id and the next event id.
  ASSERT_TRUE(rig.r.flush_session_end(30000, 9, at(15, 15), true));
  using Row = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(rig.timeline(),
            (std::vector<Row>{{"0000000000", "session_event", "run-session-20260901151500"},
                              {"0000000001", "session_event", "run-session-20260901151500"}}));
  // The one line is the first flush's exit. The second flush adds none and leaves the earlier line
  // in place.
  EXPECT_EQ(rig.r.transition().decision_logs.size(), 1u);
}

}  // namespace
