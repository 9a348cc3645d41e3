/*
 * Checks a detector that enters at a set time of day. A text such as 09:05 is parsed to the number
 * 905, and a state built with that number is fed ticks and gives back a list of signals, empty
 * when nothing fires. The state carries over from tick to tick, so the calls in a test depend on
 * their order and must keep rising in time.
 */
#include "zu225_vavivavu/r2/runtime_detector/timed_entry_forming_rt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::r2::runtime_detector::timed_entry_forming_rt;
using zu225_vavivavu::r2::types::R2Direction;

TEST(ParseHhmmU16, Table) {
  struct Case {
    std::string text;
    std::optional<uint16_t> want;
  };
  // Five characters are read and the rest is ignored, so 09:305 gives 930. Within those five the
  // shape is strict: two digits, a colon, two digits.
  const std::vector<Case> cases = {
      {"09:05", 905},         {"00:00", 0},           {"23:59", 2359},
      {"09:305", 930},        {"15:15 extra", 1515},  {"0a:30", std::nullopt},
      {"09:3x", std::nullopt}, {"24:00", std::nullopt}, {"23:60", std::nullopt},
      {"9:05", std::nullopt},  {"09-05", std::nullopt}, {"", std::nullopt},
      {"+9:05", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hhmm_u16(c.text), c.want) << c.text;
}

TEST(TimedEntryFormingRt, FiresOncePerDateAtTheFirstSecondFromTheTime) {
  TimedEntryFormingRtState s(905, true, false);
  s.parent_index = 7;
  EXPECT_TRUE(s.on_tick(101, 99, 100, 20240105090459).empty());
  const FormingEntrySignals first = s.on_tick(102, 98, 101.5, 20240105090507);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].entry_price, 101.5);
  // The signal carries the tick's minute with the seconds cut off, 09:05:07 becoming 09:05:00. It
  // is not the set time, as the 10:15:30 tick below shows.
  EXPECT_EQ(first[0].tick_time, 20240105090500);
  EXPECT_EQ(first[0].parent_index, 7u);
  EXPECT_EQ(first[0].direction, R2Direction::Long);
  EXPECT_FALSE(first[0].has_simultaneous_break);
  EXPECT_TRUE(s.on_tick(102, 98, 101, 20240105090508).empty());
  EXPECT_TRUE(s.on_tick(102, 98, 101, 20240105150000).empty());
  // The next date enters again, even when its first tick is long after the time.
  const FormingEntrySignals next = s.on_tick(110, 100, 105, 20240109101530);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].tick_time, 20240109101500);
}

TEST(TimedEntryFormingRt, ShortAndDisabled) {
  TimedEntryFormingRtState shorts(1330, false, false);
  const FormingEntrySignals got = shorts.on_tick(1, 1, 1, 20240105133000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].direction, R2Direction::Short);
  TimedEntryFormingRtState off(1330, true, true);
  EXPECT_TRUE(off.on_tick(1, 1, 1, 20240105133000).empty());
}

}  // namespace
