#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace {

using zu225_vavivavu::engine::signal::hlband_detector::HolidayEntryFilter;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace pt = zu225_vavivavu::platform::packed_time;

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

// The minute path must give what the label of the same minute gives, in
// both modes, across the turns of the session day (06:00) and of dates,
// months and years, on holiday-trading days and next to them.
TEST(HolidayEntryFilter, PackedMinutesJudgeAsTheirLabels) {
  const auto calendar = tv::build_holiday_calendar();
  ASSERT_FALSE(calendar.holiday_on.empty());
  const HolidayEntryFilter exclude("exclude", calendar);
  const HolidayEntryFilter only("only", calendar);
  struct Span {
    int64_t from;  // i12, inclusive
    int64_t minutes;
  };
  const Span spans[] = {
      {202402110400, 3 * 24 * 60},  // around the holiday-trading 2024-02-12
      {202312310000, 2 * 24 * 60},  // over a new year
      {202402280500, 2 * 24 * 60},  // over a leap day into March
  };
  int hits = 0;
  for (const Span& span : spans) {
    for (int64_t k = 0; k < span.minutes; ++k) {
      const int64_t m = *pt::add_minutes_i12(span.from, k);
      const std::string label = pt::minute_text_i12(m);
      for (const HolidayEntryFilter* f : {&exclude, &only}) {
        ASSERT_EQ(f->should_skip_minute(m), f->should_skip(label)) << label;
      }
      hits += exclude.should_skip_minute(m) ? 1 : 0;
    }
  }
  EXPECT_EQ(hits, 24 * 60);  // one whole session day of 2024-02-12
}

TEST(HolidayEntryFilter, TableOfPackedMinutes) {
  const auto calendar = tv::build_holiday_calendar();
  struct Row {
    int64_t i12;
    bool on_holiday_session;
  };
  const Row rows[] = {
      {202402120900, true},  {202402130559, true},  {202402130600, false},
      {202402120559, false}, {202402121745, true},  {202402130000, true},
      // not a valid minute: passes in every mode
      {202402122460, false}, {202402300900, false}, {-1, false}, {0, false},
  };
  const HolidayEntryFilter exclude("exclude", calendar);
  const HolidayEntryFilter only("only", calendar);
  for (const Row& r : rows) {
    const bool valid = pt::is_valid_i12(r.i12);
    EXPECT_EQ(exclude.should_skip_minute(r.i12), r.on_holiday_session) << r.i12;
    EXPECT_EQ(only.should_skip_minute(r.i12), valid && !r.on_holiday_session) << r.i12;
  }
}

TEST(HolidayEntryFilter, ModeIsReadOnceFromItsText) {
  const auto calendar = tv::build_holiday_calendar();
  struct Row {
    const char* mode;
    bool keeps_only;
  };
  const Row rows[] = {{"only", true}, {"exclude", false}, {"Only", false}, {"", false},
                      {"only ", false}};
  for (const Row& r : rows) {
    const HolidayEntryFilter f(r.mode, calendar);
    EXPECT_EQ(f.mode.keeps_only, r.keeps_only) << r.mode;
    // A holiday-trading minute is skipped exactly when the mode is not "only".
    EXPECT_EQ(f.should_skip_minute(202402120900), !r.keeps_only) << r.mode;
  }
}

}  // namespace
