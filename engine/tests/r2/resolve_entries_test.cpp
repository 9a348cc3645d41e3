/*
 * Checks how observed signals are assigned to position slots and why the rest are dropped, in
 * three settings: a flat position, a direction filter with repeated signals, and an open position
 * with and without exits. sig builds the signals, and their order in the vector decides which gets
 * a slot first.
 */
#include "zu225_vavivavu/r2/resolve_entries.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::resolve_entries;
using namespace zu225_vavivavu::r2::types;

// The parent index also sets the price, 30000 + parent, so an allocation's price shows which
// signal filled it: 30001 is parent 1.
ObservedSignal sig(uint64_t parent, R2Direction d, uint64_t index) {
  ObservedSignal s;
  s.source_signal_index = index;
  s.signal.bar_index = parent;
  s.signal.break_price = 30000 + static_cast<double>(parent);
  s.signal.direction = d;
  s.signal_parent_index = parent;
  s.observed_datetime_i14 = 20260901093000;
  return s;
}

TEST(ResolveEntries, SlotsDropsAndTheirOrder) {
  const FillSettings fill;  // no precision: the break price
  const ExitResolution no_exits;
  const UnitStateSnapshot flat;
  EXPECT_EQ(*resolve_entries(flat, {}, no_exits, fill, std::nullopt, 2), EntryResolution{});

  const std::vector<ObservedSignal> three = {sig(1, R2Direction::Long, 0), sig(2, R2Direction::Long, 1),
                                             sig(3, R2Direction::Long, 2)};
  const auto r = *resolve_entries(flat, three, no_exits, fill, std::nullopt, 2);
  ASSERT_EQ(r.allocations.size(), 2u);
  EXPECT_EQ(r.allocations[0].target_unit_index, 0u);
  EXPECT_EQ(r.allocations[1].target_unit_index, 1u);
  EXPECT_TRUE(r.allocations[0].creates_new_position);
  EXPECT_EQ(r.allocations[0].intent_entry_price, 30001.0);
  EXPECT_EQ(r.allocations[0].entry_fill_kind, "intrabar_break");
  EXPECT_EQ(r.allocations[1].source_signal_index, 1u);
  ASSERT_EQ(r.dropped.size(), 1u);
  EXPECT_EQ(r.dropped[0].first, three[2]);
  EXPECT_EQ(r.dropped[0].second, EntryDropReason::ConcurrencyLimit);
  EXPECT_FALSE(r.pending);

  const std::vector<ObservedSignal> shorts = {sig(4, R2Direction::Short, 0), sig(4, R2Direction::Short, 1),
                                              sig(4, R2Direction::Long, 2)};
  const auto f = *resolve_entries(flat, shorts, no_exits, fill, R2Direction::Long, 2);
  ASSERT_EQ(f.dropped.size(), 2u);
  EXPECT_EQ(f.dropped[0].second, EntryDropReason::TradeDirectionFilter);
  // Same parent and direction as the first Short, so it counts as a repeat although that first one
  // was filtered out and got no slot.
  EXPECT_EQ(f.dropped[1].second, EntryDropReason::SimultaneousBreakSkip);
  ASSERT_EQ(f.allocations.size(), 1u);  // the Long of the same parent is another key
  EXPECT_EQ(f.allocations[0].source_signal_index, 2u);

  UnitStateSnapshot open;
  open.position_direction = R2Direction::Long;
  ExitResolution exits;
  exits.exiting_unit_indices = {2, 0};
  const std::vector<ObservedSignal> two = {sig(5, R2Direction::Short, 0), sig(6, R2Direction::Long, 1)};
  const auto refill = *resolve_entries(open, two, exits, fill, std::nullopt, 3);
  ASSERT_EQ(refill.allocations.size(), 2u);
  // Slots are refilled in the order the exits list them, 2 before 0, not sorted.
  EXPECT_EQ(refill.allocations[0].target_unit_index, 2u);
  EXPECT_EQ(refill.allocations[1].target_unit_index, 0u);
  EXPECT_FALSE(refill.allocations[0].creates_new_position);
  // open lists no units, yet nothing is allocated under a limit of 3: with a position open, the
  // slots come from exiting_unit_indices.
  const auto full = *resolve_entries(open, two, no_exits, fill, std::nullopt, 3);
  EXPECT_TRUE(full.allocations.empty());
  EXPECT_EQ(full.dropped.size(), 2u);
}

}  // namespace
