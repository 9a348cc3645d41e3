/*
 * Pins down the price at which an entry triggers, the rounding to the tick grid behind it, and the
 * numeric codes of the direction type. Prices are compared with exact equality, which works
 * because the expected values are exactly representable as doubles.
 */
#include "zu225_vavivavu/engine/signal.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::engine::signal;

TEST(SignalTest, TriggerIsOneTickBeyondTheLevelUnlessTheBarGapsThrough) {
  struct Case {
    SignalDirection direction;
    double level, open, tick, expected;
  };
  // A level off the grid at 38'002.5 gives 38'007.5 for a Long, which is 7601.5 ticks and rounds
  // to 7602, or 38'010. For a Short it gives 37'997.5, or 7599.5 ticks, which rounds to 7600, or
  // 38'000.
  const Case cases[] = {
      {SignalDirection::Long, 38'000, 37'990, 5, 38'005},
      {SignalDirection::Long, 38'000, 38'000, 5, 38'005},  // opening at the level is no gap
      {SignalDirection::Long, 38'000, 38'010, 5, 38'010},
      {SignalDirection::Long, 38'000, 38'002.5, 5, 38'002.5},  // the open is not rounded
      {SignalDirection::Short, 38'000, 38'010, 5, 37'995},
      {SignalDirection::Short, 38'000, 38'000, 5, 37'995},
      {SignalDirection::Short, 38'000, 37'990, 5, 37'990},
      {SignalDirection::Short, 38'000, 37'997.5, 5, 37'997.5},
      // A level off the tick grid: level + tick is rounded, halves away from zero.
      {SignalDirection::Long, 38'002.5, 38'000, 5, 38'010},
      {SignalDirection::Short, 38'002.5, 38'010, 5, 38'000},
      {SignalDirection::Long, 38'001, 38'000, 5, 38'005},
      {SignalDirection::Short, 38'003, 38'010, 5, 38'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trigger_price(c.direction, c.level, c.open, c.tick), c.expected)
        << static_cast<int>(c.direction) << " level " << c.level << " open " << c.open;
  }
}

TEST(SignalTest, RoundsToTheTickWithHalvesAwayFromZero) {
  EXPECT_EQ(round_to_tick(12.5, 5), 15);
  // -2.5 ticks go to -3; rounding halves upwards would give -10 here.
  EXPECT_EQ(round_to_tick(-12.5, 5), -15);
  EXPECT_EQ(round_to_tick(12.4, 5), 10);
  EXPECT_EQ(round_to_tick(0.75, 0.5), 1.0);
  EXPECT_EQ(round_to_tick(38'000, 5), 38'000);
}

// Renumbering the enumerators or widening the type fails here, the size already at compile time.
TEST(SignalTest, DirectionIsOneByteWithFixedCodes) {
  static_assert(sizeof(SignalDirection) == 1);
  EXPECT_EQ(static_cast<int>(SignalDirection::Long), 0);
  EXPECT_EQ(static_cast<int>(SignalDirection::Short), 1);
}

}  // namespace
