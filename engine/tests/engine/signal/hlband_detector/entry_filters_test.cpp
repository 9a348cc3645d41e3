/*
 * Pins down when a backtest entry is dropped because of its time of day or its weekday. Time
 * ranges arrive as text, become pairs of minutes since midnight, and are then matched against the
 * minute read from an entry's timestamp; the mode text decides whether a match drops the entry or
 * keeps it. The weekday filter works from the date part alone. Both filters let an entry through
 * when they cannot read its timestamp, even where their settings would drop every readable one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::models::backtest::TimeRange;

EntryTimeFilter time_filter(const char* mode, std::vector<TimeRange> ranges) {
  return EntryTimeFilter::from_request(mode, ranges);
}

TEST(EntryTimeFilter, RangeOverMidnightCoversBothEndsInclusive) {
  // The start, minute 1320, lies after the end, minute 120, so the range wraps: 23:30 (1410) and
  // 01:15 (75) are inside, 02:01 (121) is not.
  const auto exclude = time_filter("exclude", {{"22:00", "02:00"}});
  const auto only = time_filter("only", {{"22:00", "02:00"}});
  const std::pair<const char*, bool> cases[] = {
      {"2024-11-05 23:30", true},    {"2024-11-06 01:15", true},
      {"2024-11-06 02:00", true},    {"2024-11-06 02:01", false},
      {"2024-11-05 22:00", true},    {"2024-11-05 21:59", false},
      {"2024-11-06 00:00", true},    {"2024-11-05 12:00", false},
      {"2024-11-05 23:30:45", true},  // seconds behind are allowed
  };
  for (const auto& [entry, inside] : cases) {
    EXPECT_EQ(exclude.should_skip(entry), inside) << entry;
    EXPECT_EQ(only.should_skip(entry), !inside) << entry;
  }
}

TEST(EntryTimeFilter, SingleMinuteRangeAndRangesInOrder) {
  // Equal ends mean one single minute, 540, and not a whole day.
  const auto f = time_filter("exclude", {{"09:00", "09:00"}, {"13:00", "13:30"}});
  EXPECT_TRUE(f.should_skip("2024-11-05 09:00"));
  EXPECT_FALSE(f.should_skip("2024-11-05 09:01"));
  EXPECT_FALSE(f.should_skip("2024-11-05 08:59"));
  EXPECT_TRUE(f.should_skip("2024-11-05 13:15"));
  EXPECT_TRUE(f.should_skip_minute(13 * 60 + 30));
  EXPECT_FALSE(f.should_skip_minute(13 * 60 + 31));
}

TEST(EntryTimeFilter, EmptyRangesSkipEverythingOnlyInModeOnly) {
  const auto only = time_filter("only", {});
  const auto exclude = time_filter("exclude", {});
  const auto other = time_filter("ONLY", {});  // not exactly "only": excludes
  for (const char* entry : {"2024-11-05 09:00", "2024-11-05 23:59"}) {
    EXPECT_TRUE(only.should_skip(entry)) << entry;
    EXPECT_FALSE(exclude.should_skip(entry)) << entry;
    EXPECT_FALSE(other.should_skip(entry)) << entry;
  }
  EXPECT_TRUE(only.should_skip_minute(0));
}

TEST(EntryTimeFilter, ModeIsJudgedByItsTextAndFollowsAReassignedText) {
  const std::pair<std::string, bool> cases[] = {
      {"only", true}, {"exclude", false}, {"", false}, {"Only", false}, {"only ", false},
  };
  for (const auto& [mode, keeps_inside] : cases) {
    EntryTimeFilter f = time_filter(mode.c_str(), {{"09:00", "10:00"}});
    EXPECT_EQ(f.mode.keeps_inside, keeps_inside) << mode;
    EXPECT_EQ(f.should_skip_minute(9 * 60 + 30), !keeps_inside) << mode;
    // Minute 660 lies outside 540 to 600, so here the two modes swap their answers.
    EXPECT_EQ(f.should_skip_minute(11 * 60), keeps_inside) << mode;
    // A filter's record may be written after it was built.
    f.mode = keeps_inside ? "exclude" : "only";
    // The verdict must follow the newly assigned text; a flag left over from construction would
    // give the old answer.
    EXPECT_EQ(f.should_skip_minute(9 * 60 + 30), keeps_inside) << mode;
  }
  const EntryTimeFilter built{"only", {{540, 600}}};
  EXPECT_EQ(built, time_filter("only", {{"09:00", "10:00"}}));
  EXPECT_NE(built, time_filter("exclude", {{"09:00", "10:00"}}));
}

TEST(EntryTimeFilter, UnreadableEntriesPassInEveryMode) {
  for (const char* mode : {"only", "exclude"}) {
    const auto f = time_filter(mode, {{"00:00", "23:59"}});
    // 09:00 is inside the range, so "exclude" skips it and "only" keeps it. This shows the filter
    // is active before the unreadable entries are tried.
    EXPECT_TRUE(f.should_skip("2024-11-05 09:00") != (std::string(mode) == "only")) << mode;
    for (const char* entry : {"2024-11-05 09:0", "", "2024-11-05 xx:00", "2024-11-05 09-00",
                              "2024-11-05 0:9:0", "2024-11-05 09:"}) {
      EXPECT_FALSE(f.should_skip(entry)) << mode << " '" << entry << "'";
    }
  }
}

TEST(EntryTimeFilter, RangesAreReadLenientlyAndUnreadableOnesLeftOut) {
  // One unreadable end drops the whole pair, and the remaining pairs keep their order. Hours and
  // minutes have no clock limit: 25:99 gives 25 * 60 + 99 = 1599.
  const auto f = time_filter("exclude", {{"9:5", "+9:30"},
                                         {"25:99", "25:99"},
                                         {"10:00", "bad"},
                                         {"", "11:00"},
                                         {"12:00:00", "12:30"},
                                         {"99999:00", "12:30"},
                                         {"14:00", "14:10"}});
  const std::vector<std::pair<uint16_t, uint16_t>> want = {{545, 570}, {1599, 1599}, {840, 850}};
  EXPECT_EQ(f.ranges, want);
  EXPECT_EQ(f.mode, "exclude");
}

TEST(WeekdayEntryFilter, KeepsOnlyAllowedWeekdays) {
  // Days count from Monday as 0; the repeated 4 and 0 collapse, leaving five.
  const std::vector<uint8_t> weekdays = {0, 1, 2, 3, 4, 4, 0};
  const WeekdayEntryFilter f(weekdays);
  EXPECT_EQ(f.weekdays.size(), 5u);
  EXPECT_TRUE(f.should_skip("2024-11-09 09:00"));   // Saturday
  EXPECT_TRUE(f.should_skip("2024-11-10"));         // Sunday, a bare date
  EXPECT_FALSE(f.should_skip("2024-11-08 23:00"));  // Friday
  EXPECT_FALSE(f.should_skip("2024-11-04 09:00"));  // Monday

  // With no weekday allowed, every readable date is skipped, so a pass below can only come from a
  // date that was not read, such as February 30.
  const WeekdayEntryFilter none(std::vector<uint8_t>{});
  EXPECT_TRUE(none.should_skip("2024-11-04 09:00"));
  for (const char* entry : {"2024-11-0", "2024-02-30 09:00", "2024/11/09", "24-11-09 09:00"}) {
    EXPECT_FALSE(none.should_skip(entry)) << entry;
  }
}

}  // namespace
