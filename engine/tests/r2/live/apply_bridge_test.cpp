/*
 * Applies filled order records to a position slot and checks the events and the state that result.
 * An entry record fills an empty slot with a one-unit position; exit records then close it unit by
 * unit, and the slot empties with the last one. A set of idempotency keys is shared by the calls,
 * so that a record already applied is skipped. Skipped records return a reason and leave slot and
 * keys as they were.
 */
#include "zu225_vavivavu/r2/live/apply_bridge.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
using namespace zu225_vavivavu::r2::live::apply_bridge;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::runtime::position::UnitExit;

// A short entry at 38000, filled at 09:03:12 on bar 4. The family number 5 is what later appears
// as entry_signal_type "ir_pullback".
FilledOrderRecord entry_record(std::string key, bool fill_enabled = true) {
  FilledOrderRecord r;
  r.idempotency_key = std::move(key);
  r.strategy_id = "strat";
  r.strategy_revision = 2;
  r.signal_kind = "intrabar_break";
  r.price = 38000;
  r.fill_datetime_i14 = 20240105090312;
  r.entry_bar_index = 4;
  r.direction = R2Direction::Short;
  r.fill_enabled = fill_enabled;
  r.entry_family = 5;
  return r;
}

// The record names its position by its own trade id, which the tests below do not match to the
// slot's id "t". The unit number selects the unit to close.
FilledExitOrderRecord exit_record(std::string key, uint64_t unit, double price) {
  FilledExitOrderRecord r;
  r.idempotency_key = std::move(key);
  r.position_trade_id = "r2-live-trade-20240105090312-0";
  r.exit_reason = "stop_loss";
  r.price = price;
  r.exit_datetime_i14 = 20240105091245;
  r.unit_index = unit;
  r.direction = R2Direction::Short;
  return r;
}

sj::StrategySpec spec() {
  sj::StrategySpec s;
  s.strategy_id = "strat";
  s.revision = 2;
  s.engine_version = "v9";
  s.instrument.tick_size = 5;
  s.exit.stop_loss = {true, 30};
  s.entry.use_reverse_signal = true;
  return s;
}

// The bar's high and low, 38020 and 37980, are what the entry hands to the exit checker as its
// pair of levels.
ObservedSignal context() {
  ObservedSignal o;
  o.signal.bar_high = 38020;
  o.signal.bar_low = 37980;
  o.signal.break_price = 38000;
  return o;
}

// A negative time keeps its sign, which gives two hyphens in a row. Event ids are padded to ten
// digits but never cut, so the largest 64-bit number keeps all twenty.
TEST(ApplyBridge, Identifiers) {
  EXPECT_EQ(build_live_trade_id(20240105090312, 0), "r2-live-trade-20240105090312-0");
  EXPECT_EQ(build_live_trade_id(-5, 3), "r2-live-trade--5-3");
  EXPECT_EQ(format_event_id(0), "0000000000");
  EXPECT_EQ(format_event_id(1), "0000000001");
  EXPECT_EQ(format_event_id(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(ApplyBridge, PositionFromEntryRecord) {
  const auto p = build_active_position_from_record(entry_record("k"), context(), spec(), "tid");
  EXPECT_EQ(p.trade_id, "tid");
  // The fill time is kept twice: cut down to its minute, 09:03:00, and in full with its 12
  // seconds.
  EXPECT_EQ(p.entry_datetime_i14, 20240105090300);
  EXPECT_EQ(p.entry_datetime_i14_1s, 20240105090312);
  EXPECT_EQ(p.entry_price, 38000.0);
  EXPECT_EQ(p.entry_bar_index, 4);
  EXPECT_EQ(p.direction, R2Direction::Short);
  EXPECT_EQ(p.strategy_tag, "strat@rev2");
  EXPECT_EQ(p.engine_version, "v9");
  EXPECT_EQ(p.signal, context().signal);
  EXPECT_TRUE(p.use_reverse_signal);
  ASSERT_EQ(p.units.size(), 1u);
  EXPECT_TRUE(p.units[0].is_open());
  EXPECT_EQ(p.units[0].params.stop_loss, 30.0);
  // The checker must equal one initialised directly with the unit's own parameters. The first
  // argument is false because the position is short.
  EXPECT_EQ(p.units[0].checker,
            zu225_vavivavu::runtime::position::init_checker_snapshot_for_entry(
                false, 38000, p.units[0].params, std::pair{38020.0, 37980.0}, 20240105090312));
}

TEST(ApplyBridge, EntrySkips) {
  std::optional<ActivePosition> slot;
  KeySet keys;
  // The slot starts empty and the key is new, so this entry goes through. It leaves behind the
  // filled slot and the used key that the cases below start from.
  const auto first = apply_single_filled_record(entry_record("a"), context(), spec(),
                                                {"run", "0000000000", std::nullopt}, keys, slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry_signal_type, "ir_pullback");
  EXPECT_FALSE(first->entry_fill_parent_index);
  EXPECT_EQ(first->entry_fill_kind, "intrabar_break");
  EXPECT_EQ(first->entry_execution_method, "intrabar");
  EXPECT_EQ(first->schema_version, 1u);
  EXPECT_FALSE(first->market_time_i14);
  ASSERT_TRUE(slot);

  struct Case {
    const char* name;
    FilledOrderRecord record;
    bool flat;
    SkipReason reason;
  };
  // Each case meets one obstacle only. The used key and the disabled fill come with an empty slot,
  // so that the open position cannot be the cause.
  const std::vector<Case> cases = {
      {"key applied before", entry_record("a"), true, SkipReason::KeyAlreadyApplied},
      {"not fill-enabled", entry_record("b", false), true, SkipReason::NotFillEnabled},
      {"position open", entry_record("c"), false, SkipReason::PositionOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot and keys are copied for each case, so no case sees what another did.
    std::optional<ActivePosition> s = c.flat ? std::nullopt : slot;
    KeySet k = keys;
    const auto r = apply_single_filled_record(c.record, context(), spec(), {"run", "x", 1}, k, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reason);
    EXPECT_EQ(s.has_value(), !c.flat);
    // A skipped entry does not use up its key, so the same record can still be applied later.
    EXPECT_EQ(k, keys);
  }
}

TEST(ApplyBridge, ExitClosesUnits) {
  std::optional<ActivePosition> slot =
      build_active_position_from_record(entry_record("a"), context(), spec(), "t");
  // The second unit is a copy of the first and needs its own unit_index, since exits address units
  // by that number.
  slot->units.push_back(slot->units[0]);
  slot->units[1].unit_index = 1;
  KeySet keys;

  struct Case {
    const char* name;
    FilledExitOrderRecord record;
    bool has_position;
    SkipReason reason;
  };
  const std::vector<Case> skips = {
      {"no position", exit_record("x0", 0, 1), false, SkipReason::NoPosition},
      {"no such unit", exit_record("x0", 7, 1), true, SkipReason::NoOpenUnit},
  };
  // Both cases use the key "x0", and the set must still be empty afterwards: the first real exit
  // below needs that same key.
  for (const Case& c : skips) {
    SCOPED_TRACE(c.name);
    std::optional<ActivePosition> s = c.has_position ? slot : std::nullopt;
    const auto r = apply_single_filled_exit_record(c.record, {"run", "x", 9}, keys, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.reason);
    EXPECT_TRUE(keys.empty());
  }

  // Short from 38000 to 38030 loses 30; from bar 4 to bar 9 is 5 bars held. Only unit 0 closes, so
  // the slot stays filled.
  const auto first = apply_single_filled_exit_record(exit_record("x0", 0, 38030),
                                                     {"run", "0000000003", 9}, keys, slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->profit, -30.0);
  EXPECT_EQ(first->bars_held, 5);
  EXPECT_EQ(first->exit_bar_index, 9u);
  EXPECT_EQ(first->datetime_i, 20240105091200);
  EXPECT_EQ(first->direction, "short");
  EXPECT_EQ(first->exit_on_open, false);
  EXPECT_FALSE(first->exit_fill_kind);
  // The correlation id is built from the trade id in the record, not from the slot's "t".
  EXPECT_EQ(first->correlation_id, "run-trade-r2-live-trade-20240105090312-0");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->units[0].exit, (UnitExit{"stop_loss", 38030, 20240105091245}));
  EXPECT_TRUE(slot->units[1].is_open());

  // Unit 1 is still open, yet the used key decides: a repeated record must not close a second
  // unit.
  const auto again =
      apply_single_filled_exit_record(exit_record("x0", 1, 1), {"run", "x", 9}, keys, slot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SkipReason::KeyAlreadyApplied);
  // A fresh key does not help when the addressed unit is closed already; the exit does not move on
  // to the open unit 1.
  const auto closed =
      apply_single_filled_exit_record(exit_record("x1", 0, 1), {"run", "x", 9}, keys, slot);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SkipReason::NoOpenUnit);

  // The short gains 38000 - 37900 = 100. Exit bar 2 lies before entry bar 4, and the difference of
  // -2 is kept as it is. This was the last open unit, so the slot is emptied.
  const auto last =
      apply_single_filled_exit_record(exit_record("x2", 1, 37900), {"run", "x", 2}, keys, slot);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->profit, 100.0);
  EXPECT_EQ(last->bars_held, -2);
  EXPECT_FALSE(slot);
}

// The largest unsigned exit index minus the smallest signed entry index does not fit in 64 signed
// bits. The result has to stop at the maximum instead of wrapping round.
TEST(ApplyBridge, BarsHeldIsClamped) {
  auto p = build_active_position_from_record(entry_record("a"), context(), spec(), "t");
  p.entry_bar_index = std::numeric_limits<int64_t>::min();
  const auto e = build_exit_filled_event_from_record(exit_record("x", 0, 1), p, "run", "x",
                                                     std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(e.bars_held, std::numeric_limits<int64_t>::max());
}

}  // namespace
