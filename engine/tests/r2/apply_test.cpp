/*
 * Checks how apply_resolutions carries one step's exits and entries into the runtime state and the
 * decision log. The helpers build a strategy, a state, an open position and the two resolutions;
 * each test passes them in with a strategy revision and the current parent index, then reads the
 * state and parses log records back into fill events. Exits take effect before entries, so one
 * call can close a position and open the next. Several tests reuse one state and transition over
 * successive calls, so their log indices and unit counts depend on the order of those calls.
 */
#include "zu225_vavivavu/r2/apply.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/replay/jsonl_events.hpp"

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
using namespace zu225_vavivavu::r2::apply;
using namespace zu225_vavivavu::r2::types;
using zu225_vavivavu::r2::errors::display_text;
using zu225_vavivavu::replay::jsonl_events::EntryFilledEvent;
using zu225_vavivavu::replay::jsonl_events::ExitFilledEvent;
using zu225_vavivavu::runtime::event::StateTransition;
using zu225_vavivavu::runtime::position::ActivePosition;
using zu225_vavivavu::runtime::position::UnitExit;
using zu225_vavivavu::runtime::state::RuntimeState;

// Times are packed as the digits YYYYMMDDhhmmss: these are 10:00:00 and 10:15:00 on 1 September
// 2026.
constexpr int64_t kEntry = 20260901100000;
constexpr int64_t kExit = 20260901101500;

sj::StrategySpec spec() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 4;
  s.engine_version = "v9";
  s.timeframe_minutes = 5;
  s.instrument.tick_size = 5;
  // Target and stop are both 100 wide, so a long unit entered at 30000 has its target at 30100 and
  // its stop at 29900; for a short the two swap sides.
  s.exit.target_profit = {true, 100};
  s.exit.stop_loss = {true, 100};
  s.entry.use_reverse_signal = true;
  return s;
}

RuntimeState state() { return RuntimeState::make(spec(), 0); }

/// A position entered at 30,000 at parent 7 with units 0 .. n-1 open.
ActivePosition position(R2Direction d, uint64_t n) {
  // Filled in by hand, not through an entry, so that exit tests do not depend on entries working.
  // The strategy tag and engine version keep their defaults.
  ActivePosition p;
  p.trade_id = "r2-trade-1-0";
  p.strategy_id = "strat";
  p.direction = d;
  p.entry_price = 30000;
  p.entry_datetime_i14 = kEntry;
  p.entry_bar_index = 7;
  for (uint64_t i = 0; i < n; ++i) {
    // The units come from the same builder the tests below check, with no price pair given.
    p.units.push_back(build_entry_unit_state(spec(), d, i, 30000, kEntry, std::nullopt));
  }
  return p;
}

R2ExitEvent exit_of(uint64_t unit, std::string reason, double price,
                    std::optional<bool> target_reached = std::nullopt) {
  // An unset target_reached is a case of its own: the fill record then falls back on the exit
  // reason.
  R2ExitEvent e;
  e.exit_reason = std::move(reason);
  e.unit_index = unit;
  e.intent_exit_price = price;
  e.intent_exit_datetime_i14 = kExit;
  e.target_reached = target_reached;
  return e;
}

ExitResolution exits_of(std::vector<R2ExitEvent> exits) {
  ExitResolution r;
  // The indices are collected first, because the next statement moves the exits away.
  for (const auto& e : exits) r.exiting_unit_indices.push_back(e.unit_index);
  r.exits = std::move(exits);
  return r;
}

// The signal parent 9 and the observed time 10:20 differ on purpose from the fill parent passed to
// apply_resolutions and the entry time 10:21, so a mix-up of the two shows in the results.
EntryAllocation allocation(uint64_t unit, bool creates_new, R2Direction d = R2Direction::Long) {
  EntryAllocation a;
  a.source_signal_index = 3;
  a.signal.direction = d;
  a.signal.bar_high = 30050;
  a.signal.bar_low = 29950;
  a.signal.break_price = 30050;
  a.signal_parent_index = 9;
  a.observed_datetime_i14 = 20260901102000;
  a.entry_fill_kind = "intrabar_break";
  a.target_unit_index = unit;
  a.intent_entry_price = 30055;
  a.intent_entry_datetime_i14 = 20260901102100;
  a.creates_new_position = creates_new;
  return a;
}

EntryResolution entries_of(std::vector<EntryAllocation> allocations) {
  EntryResolution r;
  r.allocations = std::move(allocations);
  return r;
}

ExitFilledEvent exit_fill(const StateTransition& t, size_t i) {
  // at throws when the record is missing. A record that does not parse is reported by the EXPECT
  // and replaced with an empty event, since ASSERT cannot be used in a function that returns a
  // value.
  auto e = ExitFilledEvent::from_decision_log(t.decision_logs.at(i));
  EXPECT_TRUE(e);
  return e ? *e : ExitFilledEvent{};
}

// A position is dropped once its last open unit has exited; while one unit is open it stays, and
// the closed unit remains in the list with its exit recorded.
TEST(ApplyResolutions, ExitsJournalAndDropAClosedPosition) {
  struct Case {
    const char* name;
    R2Direction side;
    uint64_t units;
    std::vector<R2ExitEvent> exits;
    bool position_stays;
    std::vector<const char*> messages;
  };
  const std::vector<Case> cases = {
      {"both of two units", R2Direction::Long, 2,
       {exit_of(0, "target", 30100), exit_of(1, "stop_loss", 29900)}, false,
       {"r2 exit: unit=0 reason=target price=30100.00",
        "r2 exit: unit=1 reason=stop_loss price=29900.00"}},
      {"one of two units", R2Direction::Long, 2, {exit_of(1, "trailing", 30012.345)}, true,
       {"r2 exit: unit=1 reason=trailing price=30012.35"}},
      {"short single unit", R2Direction::Short, 1, {exit_of(0, "target", 29900)}, false,
       {"r2 exit: unit=0 reason=target price=29900.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeState s = state();
    s.active_position = position(c.side, c.units);
    StateTransition t;
    ASSERT_TRUE(apply_resolutions(s, t, exits_of(c.exits), {}, 4, 12));
    EXPECT_EQ(s.active_position.has_value(), c.position_stays);
    ASSERT_EQ(t.decision_logs.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(t.decision_logs[i].stage, "exit_filled");
      // The message rounds the price to two decimals, so 30012.345 reads 30012.35, while the
      // unit's exit keeps the full value.
      EXPECT_EQ(t.decision_logs[i].message, c.messages[i]);
      EXPECT_EQ(t.decision_logs[i].strategy_id, "strat");
      // The record carries the time of the exit itself, not that of the entry.
      EXPECT_EQ(t.decision_logs[i].datetime_i, kExit);
    }
    if (c.position_stays) {
      ASSERT_EQ(s.active_position->units.size(), 2u);
      EXPECT_TRUE(s.active_position->units[0].is_open());
      EXPECT_EQ(s.active_position->units[1].exit,
                (UnitExit{"trailing", 30012.345, kExit}));
    }
  }
}

// Profit is signed by direction: an exit at 30100 from 30000 gives 100 for a long and -100 for a
// short. An explicit target_reached wins over the reason, as in the trailing row with true and the
// target row with false. Without one, the reason "target" counts as reached, even for the short
// that loses.
TEST(ApplyResolutions, ExitFillRecord) {
  struct Case {
    R2Direction side;
    R2ExitEvent exit;
    double profit;
    bool target_reached;
  };
  const std::vector<Case> cases = {
      {R2Direction::Long, exit_of(0, "target", 30100), 100.0, true},
      {R2Direction::Short, exit_of(0, "target", 30100), -100.0, true},
      {R2Direction::Long, exit_of(0, "stop_loss", 29900), -100.0, false},
      {R2Direction::Long, exit_of(0, "trailing", 30100, true), 100.0, true},
      {R2Direction::Long, exit_of(0, "target", 30100, false), 100.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit.exit_reason);
    RuntimeState s = state();
    s.active_position = position(c.side, 1);
    StateTransition t;
    // A copy, because the table is const and the two fields set below are the same for each case.
    R2ExitEvent e = c.exit;
    e.exit_on_open = true;
    e.exit_fill_kind = "bar_level_exit";
    ASSERT_TRUE(apply_resolutions(s, t, exits_of({e}), {}, 6, 12));
    const ExitFilledEvent f = exit_fill(t, 0);
    EXPECT_EQ(f.trade_id, "r2-trade-1-0");
    // The revision comes from the argument 6, not from the 4 in the strategy.
    EXPECT_EQ(f.strategy_revision, 6u);
    EXPECT_EQ(f.direction, c.side == R2Direction::Long ? "long" : "short");
    EXPECT_EQ(f.profit, c.profit);
    EXPECT_EQ(f.target_reached, c.target_reached);
    // Parent index 12 less the entry parent 7.
    EXPECT_EQ(f.bars_held, 5);
    EXPECT_EQ(f.exit_bar_index, 12u);
    EXPECT_EQ(f.entry_datetime_i, kEntry);
    EXPECT_EQ(f.entry_price, 30000.0);
    EXPECT_EQ(f.exit_on_open, true);
    EXPECT_EQ(f.exit_fill_kind, "bar_level_exit");
    EXPECT_FALSE(f.from_1s);
    EXPECT_EQ(f.event_id, std::nullopt);
    EXPECT_EQ(f.run_id, std::nullopt);
  }
}

TEST(ApplyResolutions, ExitFailuresStopWhereTheyHappen) {
  RuntimeState s = state();
  s.active_position = position(R2Direction::Long, 2);
  // Set beforehand to show how far the call gets: the entries passed below carry no pending entry,
  // so a call that ran to its end would have cleared this.
  s.pending_entry = allocation(0, true);
  StateTransition t;
  const auto r = apply_resolutions(s, t, exits_of({exit_of(0, "target", 30100), exit_of(5, "target", 30100)}),
                                   entries_of({allocation(0, true)}), 4, 12);
  // There is no rollback. The exit of unit 0 came first and stays applied and logged; unit 5 then
  // fails, and neither the entries nor the pending slot are reached. A caller must not take the
  // state after an error for the state before the call.
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()),
            "r2 internal invariant violated: apply_exits: unit_index=5 not found in active.units");
  ASSERT_TRUE(s.active_position);
  EXPECT_FALSE(s.active_position->units[0].is_open());
  EXPECT_TRUE(s.active_position->units[1].is_open());
  EXPECT_EQ(t.decision_logs.size(), 1u);
  EXPECT_TRUE(s.pending_entry);

  RuntimeState flat = state();
  // With no position an exit has nothing to close, so it is an error and not ignored.
  const auto none = apply_resolutions(flat, t, exits_of({exit_of(2, "target", 30100)}), {}, 4, 12);
  ASSERT_FALSE(none);
  EXPECT_EQ(display_text(none.error()),
            "r2 internal invariant violated: apply_exits: active_position is None but exit_event "
            "for unit_index=2");
}

TEST(ApplyResolutions, CheckerUpdatesReachOnlyOpenUnits) {
  RuntimeState s = state();
  s.active_position = position(R2Direction::Long, 3);
  ExitResolution r = exits_of({exit_of(1, "target", 30100)});
  ExitCheckerSnapshot moved = ExitCheckerSnapshot::fresh();
  moved.stop_price = 29975;
  // Snapshots are matched to units by position in the list. Unit 0 takes its update, unit 1 has
  // one but exits in the same call, and unit 2 has none.
  r.state_updates.checker_snapshots = {moved, moved, std::nullopt};
  // Copies taken before the call, since the call changes the units in place.
  const ExitCheckerSnapshot before1 = s.active_position->units[1].checker;
  const ExitCheckerSnapshot before2 = s.active_position->units[2].checker;
  StateTransition t;
  ASSERT_TRUE(apply_resolutions(s, t, std::move(r), {}, 4, 12));
  EXPECT_EQ(s.active_position->units[0].checker, moved);
  EXPECT_EQ(s.active_position->units[1].checker, before1);
  EXPECT_EQ(s.active_position->units[2].checker, before2);
}

TEST(ApplyResolutions, EntriesOpenAddOrReplaceUnits) {
  RuntimeState s = state();
  StateTransition t;
  // No position: a new one, whatever the flag says.
  ASSERT_TRUE(apply_resolutions(s, t, {}, entries_of({allocation(0, false)}), 4, 11));
  ASSERT_TRUE(s.active_position);
  // Refers into the state, so it is read before the next call changes the position.
  const ActivePosition& p = *s.active_position;
  // The id is built from the observed time 10:20:00, whereas entry_datetime_i14 below takes the
  // intended entry time 10:21:00.
  EXPECT_EQ(p.trade_id, "r2-trade-20260901102000-0");
  EXPECT_EQ(p.strategy_id, "strat");
  EXPECT_EQ(p.strategy_tag, "strat@rev4");
  EXPECT_EQ(p.engine_version, "v9");
  EXPECT_EQ(p.entry_price, 30055.0);
  EXPECT_EQ(p.entry_datetime_i14, 20260901102100);
  // The position records the parent of the signal, 9. The parent in which the fill happened, 11,
  // appears only in the fill event as entry_fill_parent_index.
  EXPECT_EQ(p.entry_bar_index, 9);
  EXPECT_EQ(p.signal.break_price, 30050.0);
  EXPECT_TRUE(p.use_reverse_signal);
  // The exit parameters live on the units; the position's own target stays empty.
  EXPECT_EQ(p.params.target_profit, std::nullopt);
  ASSERT_EQ(p.units.size(), 1u);
  EXPECT_EQ(p.units[0].params.target_profit, 100.0);
  ASSERT_EQ(t.decision_logs.size(), 1u);
  EXPECT_EQ(t.decision_logs[0].stage, "entry_filled");
  EXPECT_EQ(t.decision_logs[0].message, "r2 entry: unit=0 price=30055.00");
  EXPECT_EQ(t.decision_logs[0].datetime_i, 20260901102100);
  const auto f = EntryFilledEvent::from_decision_log(t.decision_logs[0]);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->trade_id, "r2-trade-20260901102000-0");
  EXPECT_EQ(f->direction, "long");
  EXPECT_EQ(f->entry_signal_type, "hlband_breakout");
  EXPECT_EQ(f->entry_execution_method, "intrabar");
  EXPECT_EQ(f->entry_fill_kind, "intrabar_break");
  EXPECT_EQ(f->entry_bar_index, 9u);
  EXPECT_EQ(f->entry_fill_parent_index, 11u);
  EXPECT_EQ(f->num_units, 1u);
  EXPECT_EQ(f->source_signal_index, 3u);

  // A second unit shares the trade id; the position's own fields stay.
  EntryAllocation second = allocation(1, false);
  // A price other than the first unit's 30055, so that an overwritten position price would show.
  second.intent_entry_price = 30080;
  ASSERT_TRUE(apply_resolutions(s, t, {}, entries_of({second}), 4, 12));
  ASSERT_EQ(s.active_position->units.size(), 2u);
  EXPECT_EQ(s.active_position->trade_id, "r2-trade-20260901102000-0");
  EXPECT_EQ(s.active_position->entry_price, 30055.0);
  // The transition is shared by the calls in this test, so the second entry is record 1.
  EXPECT_EQ(EntryFilledEvent::from_decision_log(t.decision_logs[1])->num_units, 2u);

  // Unit 1 exits and is re-entered in place: the list keeps its length.
  ASSERT_TRUE(apply_resolutions(s, t, exits_of({exit_of(1, "target", 30180)}),
                                entries_of({allocation(1, false)}), 4, 13));
  // Unit 0 is still open, so the exit of unit 1 does not drop the position, and the new entry
  // takes over the closed unit's slot instead of being appended.
  ASSERT_EQ(s.active_position->units.size(), 2u);
  EXPECT_TRUE(s.active_position->units[1].is_open());
  EXPECT_EQ(s.active_position->units[1].unit_index, 1u);

  // An allocation that creates a new position replaces the open one.
  ASSERT_TRUE(apply_resolutions(s, t, {}, entries_of({allocation(0, true, R2Direction::Short)}), 4, 14));
  // Both long units are gone and a single short one is left, so the old position is not merged
  // into the new.
  EXPECT_EQ(s.active_position->units.size(), 1u);
  EXPECT_EQ(s.active_position->direction, R2Direction::Short);
}

TEST(ApplyResolutions, EntriesOfOneMinuteJoinThePositionTheFirstOpens) {
  // Allocations of one minute, each at its own price, so that the position's
  // fields show which one opened it.
  const auto minute_of = [](std::vector<std::pair<uint64_t, bool>> slots, R2Direction d) {
    std::vector<EntryAllocation> out;
    // The first allocation gets 30055 and each later one 10 more.
    double price = 30055;
    for (const auto& [unit, creates_new] : slots) {
      EntryAllocation a = allocation(unit, creates_new, d);
      a.intent_entry_price = price;
      price += 10;
      out.push_back(a);
    }
    return out;
  };
  // In the last two cases the flag must not be taken alone. With creates_new false throughout, the
  // first entry still opens a position because the exits have just emptied it. With it true
  // throughout, the second entry must join what the first opened; replacing it would leave unit 1
  // alone.
  struct Case {
    const char* name;
    std::optional<ActivePosition> before;
    ExitResolution exits;
    std::vector<EntryAllocation> allocations;
    std::string trade_id;
    R2Direction direction;
    std::vector<uint64_t> units;
  };
  const std::vector<Case> cases = {
      {"flat, two units", std::nullopt, {}, minute_of({{0, true}, {1, true}}, R2Direction::Long),
       "r2-trade-20260901102000-0", R2Direction::Long, {0, 1}},
      {"flat, three units", std::nullopt, {},
       minute_of({{0, true}, {1, true}, {2, true}}, R2Direction::Short),
       "r2-trade-20260901102000-0", R2Direction::Short, {0, 1, 2}},
      {"the earlier position's last units exit in the minute", position(R2Direction::Long, 2),
       exits_of({exit_of(0, "target", 30100), exit_of(1, "target", 30100)}),
       minute_of({{0, false}, {1, false}}, R2Direction::Short), "r2-trade-20260901102000-0",
       R2Direction::Short, {0, 1}},
      {"an open earlier position is replaced once", position(R2Direction::Long, 2), {},
       minute_of({{0, true}, {1, true}}, R2Direction::Short), "r2-trade-20260901102000-0",
       R2Direction::Short, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeState s = state();
    // Copied from the const table; an empty optional leaves the state flat.
    s.active_position = c.before;
    StateTransition t;
    ASSERT_TRUE(apply_resolutions(s, t, c.exits, entries_of(c.allocations), 4, 11));
    ASSERT_TRUE(s.active_position);
    const ActivePosition& p = *s.active_position;
    EXPECT_EQ(p.trade_id, c.trade_id);
    EXPECT_EQ(p.direction, c.direction);
    // The price of the first allocation. If a later one had replaced the position, this would be
    // 30065 or more.
    EXPECT_EQ(p.entry_price, 30055.0);
    std::vector<uint64_t> units;
    for (const auto& u : p.units) {
      EXPECT_TRUE(u.is_open());
      units.push_back(u.unit_index);
    }
    EXPECT_EQ(units, c.units);
    // One entry fill per allocation, all of the one trade, the unit count
    // growing with each.
    const size_t first_entry = t.decision_logs.size() - c.allocations.size();
    for (size_t i = 0; i < c.allocations.size(); ++i) {
      // Exit fills are logged ahead of entry fills. In the case with two exits and two entries
      // there are four records, so the entries start at index 2.
      const auto f = EntryFilledEvent::from_decision_log(t.decision_logs.at(first_entry + i));
      ASSERT_TRUE(f);
      EXPECT_EQ(f->trade_id, c.trade_id);
      EXPECT_EQ(f->num_units, i + 1);
      EXPECT_EQ(f->entry_price, c.allocations[i].intent_entry_price);
    }
  }
}

TEST(ApplyResolutions, PendingSlotTakesTheResolutionsPendingEntry) {
  RuntimeState s = state();
  StateTransition t;
  EntryResolution with;
  with.pending = allocation(0, true);
  ASSERT_TRUE(apply_resolutions(s, t, {}, with, 4, 1));
  EXPECT_EQ(s.pending_entry, with.pending);
  // Each successful call overwrites the slot, so a resolution without a pending entry clears the
  // one held before. Waiting entries must therefore be handed in again at every step, and setting
  // or clearing the slot logs nothing.
  ASSERT_TRUE(apply_resolutions(s, t, {}, {}, 4, 2));
  EXPECT_EQ(s.pending_entry, std::nullopt);
  EXPECT_TRUE(t.decision_logs.empty());
}

TEST(ApplyResolutions, BuildEntryUnitState) {
  const auto u = build_entry_unit_state(spec(), R2Direction::Short, 2, 30000, kEntry,
                                        std::pair{30050.0, 29950.0});
  EXPECT_EQ(u.unit_index, 2u);
  EXPECT_TRUE(u.is_open());
  EXPECT_EQ(u.params.stop_loss, 100.0);
  // For a short the stop lies above the entry: 30000 + 100 = 30100. The price pair passed in does
  // not shift it.
  EXPECT_EQ(u.checker.stop_price, 30100.0);
  EXPECT_EQ(u.pending_session_exit, std::nullopt);
  // A new unit has no session exit pending, and its skipped time is 0 where the judged time is an
  // empty optional.
  EXPECT_EQ(u.skipped_session_exit_i, 0);
  EXPECT_EQ(u.session_exit_judged_i14, std::nullopt);
}

// This form accepts only empty resolutions and returns an error for anything else. When both exits
// and entries are given, the exits are named first, so the entry error appears only when there are
// no exits.
TEST(ApplyResolutions, MinimalFormNamesWhatIsMissing) {
  EXPECT_TRUE(apply_resolutions_minimal({}, {}));
  const auto exits = apply_resolutions_minimal(exits_of({exit_of(0, "target", 1)}),
                                               entries_of({allocation(0, true)}));
  ASSERT_FALSE(exits);
  EXPECT_EQ(display_text(exits.error()),
            "r2 runtime path not implemented in this PR: apply.exit_events_emit (tracked in PR-R-4)");
  const auto entries = apply_resolutions_minimal({}, entries_of({allocation(0, true)}));
  ASSERT_FALSE(entries);
  EXPECT_EQ(display_text(entries.error()),
            "r2 runtime path not implemented in this PR: apply.entry_allocations_attach (tracked "
            "in PR-R-4)");
}

}  // namespace
