/*
 * Checks the copy of the runtime state that is handed out as a unit-state snapshot. The position's
 * entry data is repeated in each unit's record and also given once at the top, while pending,
 * skipped and judged session exits become lists that run parallel to the units. A state without a
 * position gives empty units and no direction, yet still carries the pending entry and the last
 * minute's close.
 */
#include "zu225_vavivavu/r2/snapshot.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::snapshot;
using namespace zu225_vavivavu::r2::types;
using zu225_vavivavu::runtime::position::ActivePosition;
using zu225_vavivavu::runtime::position::UnitExit;
using zu225_vavivavu::runtime::state::RuntimeState;

TEST(SnapshotUnitState, CopiesThePositionPerUnit) {
  RuntimeState s = RuntimeState::make({}, 0);
  s.last_minute_close_i14 = 20260901100400;
  EntryAllocation pending;
  pending.signal.break_price = 30050;
  s.pending_entry = pending;

  const UnitStateSnapshot flat = snapshot_unit_state(s);
  EXPECT_EQ(flat.pending_entry, pending);
  EXPECT_TRUE(flat.units.empty());
  EXPECT_EQ(flat.position_direction, std::nullopt);
  EXPECT_EQ(flat.num_units, 0u);
  EXPECT_EQ(flat.last_minute_close_i14, 20260901100400);

  ActivePosition p;
  p.direction = R2Direction::Short;
  p.entry_price = 30000;
  p.entry_datetime_i14 = 20260901100100;
  p.entry_bar_index = 7;
  p.bars_since_entry = 4;
  p.units.resize(2);
  p.units[0].unit_index = 3;
  // A recorded exit is what makes a unit closed: unit 3 stays in the snapshot with is_open false,
  // so positions in the lists do not shift.
  p.units[0].exit = UnitExit{"target", 29900, 20260901100300};
  // Indices 3 and 5 differ from the vector positions 0 and 1, so a copy that used the position
  // instead would fail.
  p.units[1].unit_index = 5;
  p.units[1].pending_session_exit = std::pair{true, int64_t{20260901151500}};
  p.units[1].skipped_session_exit_i = 20260901061500;
  p.units[1].session_exit_judged_i14 = 20260901151400;
  s.active_position = p;

  const UnitStateSnapshot open = snapshot_unit_state(s);
  ASSERT_EQ(open.units.size(), 2u);
  for (const R2UnitSnapshot& u : open.units) {
    EXPECT_EQ(u.entry_price, 30000.0);
    EXPECT_EQ(u.entry_datetime_i14, 20260901100100);
    EXPECT_EQ(u.entry_bar_index, 7);
    EXPECT_EQ(u.bars_since_entry, 4u);
    EXPECT_EQ(u.direction, R2Direction::Short);
  }
  EXPECT_EQ(open.units[0].unit_index, 3u);
  EXPECT_FALSE(open.units[0].is_open);
  EXPECT_EQ(open.units[1].unit_index, 5u);
  EXPECT_TRUE(open.units[1].is_open);
  EXPECT_EQ(open.pending_session_exits,
            (std::vector<std::optional<std::pair<bool, int64_t>>>{
                std::nullopt, std::pair{true, int64_t{20260901151500}}}));
  // A unit that skipped nothing is written as 0 here, whereas the two neighbouring lists use an
  // empty optional for it.
  EXPECT_EQ(open.skipped_session_exit_is, (std::vector<int64_t>{0, 20260901061500}));
  EXPECT_EQ(open.session_exit_judged_i14s,
            (std::vector<std::optional<int64_t>>{std::nullopt, 20260901151400}));
  EXPECT_EQ(open.position_direction, R2Direction::Short);
  EXPECT_EQ(open.num_units, 2u);
  EXPECT_EQ(open.entry_price, 30000.0);
  EXPECT_EQ(open.entry_bar_index, 7);
  EXPECT_EQ(open.bars_since_entry, 4u);
  EXPECT_TRUE(open.recent_seconds.empty());
}

}  // namespace
