#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"

namespace {

using zu225_vavivavu::engine::signal::hlband_detector::HolidayEntryFilter;
namespace tv = zu225_vavivavu::engine::tv_rules;

struct Case {
  const char* entry;
  bool on_holiday_session;  // the session belongs to the holiday-trading day
};

// 2024-02-12 (substitute holiday, Monday) is a holiday-trading day.
const std::vector<Case> kCases = {
    {"2024-02-12 09:00", true},  {"2024-02-12 17:30", true},
    {"2024-02-13 03:00", true},                                // night opened on the holiday
    {"2024-02-13 05:59", true},  {"2024-02-13 06:00", false},  // from 06:00 the date itself counts
    {"2024-02-12 05:59", false},                               // still the night of 2024-02-11
    {"2024-02-13 09:00", false}, {"2024-02-12 09:00:30", true},  // seconds behind are allowed
    {"2024-02-12 xx:yy", true},  // an unreadable time keeps the date
};

TEST(HolidayEntryFilter, ExcludeSkipsTheHolidaySessionAndOnlyKeepsIt) {
  const auto calendar = tv::build_holiday_calendar();
  const HolidayEntryFilter exclude("exclude", calendar);
  const HolidayEntryFilter only("only", calendar);
  const HolidayEntryFilter other("Only", calendar);  // not exactly "only": acts as exclude
  for (const auto& c : kCases) {
    EXPECT_EQ(exclude.should_skip(c.entry), c.on_holiday_session) << c.entry;
    EXPECT_EQ(only.should_skip(c.entry), !c.on_holiday_session) << c.entry;
    EXPECT_EQ(other.should_skip(c.entry), c.on_holiday_session) << c.entry;
  }
}

TEST(HolidayEntryFilter, UnreadableEntriesPassInEveryMode) {
  const auto calendar = tv::build_holiday_calendar();
  for (const char* mode : {"only", "exclude"}) {
    const HolidayEntryFilter f(mode, calendar);
    for (const char* entry :
         {"2024-02-12 09:0", "", "2024-02-30 09:00", "2024/02/12 09:00", "２０２４-02-12 09:00"}) {
      EXPECT_FALSE(f.should_skip(entry)) << mode << " " << entry;
    }
  }
}

TEST(HolidayEntryFilter, KeepsItsOwnCopyOfTheHolidayTradingDaysOnly) {
  tv::HolidayCalendar calendar;
  calendar.holiday_on = {{2030, 5, 6}};
  calendar.holiday_off = {{2030, 5, 7}};
  const HolidayEntryFilter f("exclude", calendar);
  calendar.holiday_on.clear();
  EXPECT_EQ(f.mode, "exclude");
  EXPECT_EQ(f.holiday_trading_dates.size(), 1u);
  EXPECT_TRUE(f.should_skip("2030-05-06 10:00"));
  EXPECT_FALSE(f.should_skip("2030-05-07 10:00"));  // a closed day is not a holiday session
}

}  // namespace
