/*
 * Checks which open units resolve_exits takes out on one bar, at what price and for what reason.
 * Each test builds a long unit entered at 30,000, a bar and exit parameters, and passes them
 * through run, which adds a fixed bar index and time and unwraps the result. The parent-mode cases
 * take their levels from the parameters alone, while the minute-mode cases also bring in checker
 * snapshots, a reverse level and time expiry.
 */
#include "zu225_vavivavu/r2/resolve_exits.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::resolve_exits;
using namespace zu225_vavivavu::r2::types;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::runtime::position::TradeExitParamsSnapshot;

// Fourteen digits, year down to second, naming the same 10:05:00 that bar() gives its bars.
constexpr int64_t kT = 20260901100500;

OhlcBar bar(int64_t o, int64_t h, int64_t l, int64_t c) {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, o, h, l, c);
}

UnitStateSnapshot one_long(uint32_t bars_since_entry = 1) {
  UnitStateSnapshot s;
  s.position_direction = R2Direction::Long;
  R2UnitSnapshot u;
  u.entry_price = 30000;
  u.unit_index = 0;
  u.bars_since_entry = bars_since_entry;
  u.is_open = true;
  u.direction = R2Direction::Long;
  s.units.push_back(u);
  return s;
}

// Both values are distances from the entry price, not prices: 100 and 100 on an entry of 30,000
// mean a target of 30,100 and a stop of 29,900.
TradeExitParamsSnapshot target_and_stop(double target, double stop) {
  auto p = TradeExitParamsSnapshot::minimal_for_test(5);
  p.target_profit = target;
  p.stop_loss = stop;
  return p;
}

ExitResolution run(const UnitStateSnapshot& s, const OhlcBar& b, bool parent, R2BarKind kind,
                   std::optional<double> reverse, std::vector<ExitCheckerSnapshot> checkers,
                   std::vector<TradeExitParamsSnapshot> params) {
  auto r = resolve_exits(s, b,
                         {.parent_mode = parent,
                          .bar_kind = kind,
                          .reverse_level = reverse,
                          .checkers = checkers,
                          .params = params,
                          .bar_index = 3,
                          .datetime_i14 = kT});
  EXPECT_TRUE(r);
  return r ? *r : ExitResolution{};
}

TEST(ResolveExits, ParentMode) {
  const auto p = target_and_stop(100, 100);
  // The bar spans 29,850 to 30,150 and so touches both the stop at 29,900 and the target at
  // 30,100. Parent mode settles the tie for the target.
  const auto both = run(one_long(), bar(30020, 30150, 29850, 30000), true, R2BarKind::Regular,
                        std::nullopt, {}, {p});
  ASSERT_EQ(both.exits.size(), 1u);
  EXPECT_EQ(both.exits[0].exit_reason, "target");
  EXPECT_EQ(both.exits[0].intent_exit_price, 30100.0);
  EXPECT_FALSE(both.exits[0].exit_on_open);
  EXPECT_EQ(both.exits[0].exit_fill_kind, "bar_level_exit");
  EXPECT_EQ(both.exiting_unit_indices, std::vector<uint64_t>{0});
  // Parent mode hands back an empty snapshot slot for the unit, so the list still lines up with
  // the units.
  EXPECT_EQ(both.state_updates.checker_snapshots, std::vector<std::optional<ExitCheckerSnapshot>>{std::nullopt});

  // This bar opens at 30,120, already past the target of 30,100. A Regular bar fills at that open
  // and sets exit_on_open.
  const OhlcBar gap = bar(30120, 30150, 30110, 30130);
  EXPECT_EQ(run(one_long(), gap, true, R2BarKind::Regular, std::nullopt, {}, {p}).exits[0].intent_exit_price, 30120.0);
  EXPECT_TRUE(run(one_long(), gap, true, R2BarKind::Regular, std::nullopt, {}, {p}).exits[0].exit_on_open);
  // On the bar that holds the entry, the opening gap gives no better price: the fill stays at the
  // level, 30,100, and does not count as an exit on the open.
  const auto parent = run(one_long(), gap, true, R2BarKind::EntryParent, std::nullopt, {}, {p});
  EXPECT_EQ(parent.exits[0].intent_exit_price, 30100.0);
  EXPECT_FALSE(parent.exits[0].exit_on_open);
  // In parent mode an EntryMinute bar yields no exit, although the target lies below its whole
  // range.
  EXPECT_TRUE(run(one_long(), gap, true, R2BarKind::EntryMinute, std::nullopt, {}, {p}).exits.empty());

  // A closed unit is passed over without an exit but keeps its slot in the snapshot list.
  UnitStateSnapshot closed = one_long();
  closed.units[0].is_open = false;
  const auto skipped = run(closed, gap, false, R2BarKind::Regular, std::nullopt, {}, {p});
  EXPECT_TRUE(skipped.exits.empty());
  EXPECT_EQ(skipped.state_updates.checker_snapshots[0], std::nullopt);
}

TEST(ResolveExits, MinuteModeReverseAndTimeExpiry) {
  const auto p100 = target_and_stop(500, 100);
  ExitCheckerSnapshot stop100 = ExitCheckerSnapshot::fresh();
  stop100.stop_price = 29900;
  const OhlcBar down = bar(30000, 30010, 29850, 29870);
  // Falling from 30,000, price meets the reverse level 29,950 before the stop at 29,900, so the
  // reverse signal wins.
  const auto rev = run(one_long(), down, false, R2BarKind::Regular, 29950.0, {stop100}, {p100});
  ASSERT_EQ(rev.exits.size(), 1u);
  EXPECT_EQ(rev.exits[0].exit_reason, "reverse_signal");
  EXPECT_EQ(rev.exits[0].intent_exit_price, 29950.0);
  EXPECT_EQ(rev.exits[0].exit_fill_kind, std::nullopt);
  ASSERT_TRUE(rev.state_updates.checker_snapshots[0]);

  ExitCheckerSnapshot stop40 = ExitCheckerSnapshot::fresh();
  // The checker's stop at 29,960 now lies above the reverse level and is met first. The fill uses
  // this price, not the 29,900 that the parameters would give.
  stop40.stop_price = 29960;
  const auto checker = run(one_long(), down, false, R2BarKind::Regular, 29950.0, {stop40}, {p100});
  ASSERT_EQ(checker.exits.size(), 1u);
  EXPECT_EQ(checker.exits[0].exit_reason, "stop_loss");
  EXPECT_EQ(checker.exits[0].intent_exit_price, 29960.0);
  EXPECT_EQ(checker.exits[0].exit_fill_kind, std::nullopt);
  // The reverse level is ignored outside Regular bars.
  EXPECT_EQ(run(one_long(), down, false, R2BarKind::EntryParent, 29950.0, {stop100}, {p100})
                .exits[0].exit_reason,
            "stop_loss");

  auto expiring = TradeExitParamsSnapshot::minimal_for_test(5);
  expiring.time_expire_bars = 3;
  const OhlcBar quiet = bar(30000, 30010, 29990, 30005);
  // Expiry fires once bars_since_entry reaches the limit: 3 of 3 leaves at the close, 30,005,
  // while 0 and 2 below stay in.
  const auto te = run(one_long(3), quiet, false, R2BarKind::Regular, std::nullopt, {}, {expiring});
  ASSERT_EQ(te.exits.size(), 1u);
  EXPECT_EQ(te.exits[0].exit_reason, "time_expire");
  EXPECT_EQ(te.exits[0].intent_exit_price, 30005.0);
  EXPECT_TRUE(run(one_long(0), quiet, false, R2BarKind::Regular, std::nullopt, {}, {expiring}).exits.empty());
  EXPECT_TRUE(run(one_long(2), quiet, false, R2BarKind::Regular, std::nullopt, {}, {expiring}).exits.empty());
  // A unit without parameters of its own has no exit rule.
  EXPECT_TRUE(run(one_long(9), quiet, false, R2BarKind::Regular, std::nullopt, {}, {}).exits.empty());
}

}  // namespace
