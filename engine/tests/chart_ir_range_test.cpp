/*
 * Checks which bars and which earliest fetch time are chosen for indicator windows given as Japan
 * clock times. The slice tests build 1-minute bars for a few dates in March 2024 and state the
 * expected ranges through index_of(), so they read as times and not as bare positions. Bars carry
 * UTC times, and the jst() helper converts the Japan times used in the cases. The remaining tests
 * cover the pieces on their own: the search within one date, the Japan date parts, the fetch bound
 * and the reading of windows from conditions.
 */
#include "zu225_vavivavu/chart_ir_range.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using ct::Date;
using ct::DateTime;
using zu225_vavivavu::chart_ir_range::BarRange;
using zu225_vavivavu::chart_ir_range::date_of;
using zu225_vavivavu::chart_ir_range::day_has_minute_in;
using zu225_vavivavu::chart_ir_range::EndSearch;
using zu225_vavivavu::chart_ir_range::FetchEntry;
using zu225_vavivavu::chart_ir_range::ir_fetch_lower_bound;
using zu225_vavivavu::chart_ir_range::ir_slice_range;
using zu225_vavivavu::chart_ir_range::ir_windows_of;
using zu225_vavivavu::chart_ir_range::IrWindow;
using zu225_vavivavu::chart_ir_range::jst_midnight;
using zu225_vavivavu::chart_ir_range::minute_of_day;
using zu225_vavivavu::chart_ir_range::PassOver;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;

// Takes Japan wall time and returns UTC: 09:00 becomes 00:00 on the same date, while 08:45 falls
// on the UTC date before.
DateTime jst(Date d, uint32_t hour, uint32_t minute) {
  return ct::from_unix_seconds(ct::unix_seconds_from_jst(DateTime{d, hour, minute, 0}));
}

// Every minute from `from` to `to` (Japan time, both included) of each date.
std::vector<OhlcBar> minutes_of(const std::vector<Date>& dates, uint32_t from, uint32_t to) {
  // The dates must be passed in ascending order for the bars to be in time order. The price is the
  // same throughout because only the times matter here.
  std::vector<OhlcBar> bars;
  for (const Date& d : dates) {
    for (uint32_t m = from; m <= to; ++m) {
      bars.push_back(synthetic::flat_bar(DateTime{d, m / 60, m % 60, 0}, 38000));
    }
  }
  return bars;
}

// A missing time is a mistake in the test's own data. It is recorded as a non-fatal failure, since
// gtest's fatal assertions cannot be used in a function that returns a value, and the size is
// returned as a position that holds no bar.
size_t index_of(const std::vector<OhlcBar>& bars, const DateTime& t) {
  for (size_t i = 0; i < bars.size(); ++i) {
    if (bars[i].datetime == t) return i;
  }
  ADD_FAILURE() << "no bar at " << ct::format_date_time_minute(t);
  return bars.size();
}

// Minutes of the Japan day, 525 and 945. Both ends get a bar, so a full date has 421 bars.
constexpr uint32_t kOpen = 8 * 60 + 45;
constexpr uint32_t kClose = 15 * 60 + 45;

// The members are initialised in the order they are declared: the dates must come before `bars`,
// and `bars` before `hi`, which searches it.
class IrSliceRange : public ::testing::Test {
 protected:
  const Date d4{2024, 3, 4};
  const Date d5{2024, 3, 5};
  const Date d6{2024, 3, 6};
  // 1,263 bars: d4 starts at index 0, d5 at 421 and d6 at 842.
  const std::vector<OhlcBar> bars = minutes_of({d4, d5, d6}, kOpen, kClose);
  const DateTime first = jst(d6, 10, 0);
  const DateTime last = jst(d6, 15, 0);
  // One past the last visible bar, as ranges exclude their end: 15:00 on d6 is 842 + 375 = 1217,
  // so `hi` is 1218.
  const size_t hi = index_of(bars, jst(d6, 15, 0)) + 1;
};

TEST_F(IrSliceRange, ReachesBackToTheLatestDateThatMeetsEachWindow) {
  // Both d4 and d5 have bars in this window. The later one, d5, is expected, and the slice takes
  // that date from its first bar at 08:45, not from 09:00.
  const std::vector<IrWindow> morning = {{"09:00", "09:30"}};
  EXPECT_EQ(ir_slice_range(bars, first, last, morning),
            (BarRange{index_of(bars, jst(d5, 8, 45)), hi}));

  // No bar lies in the evening, so this window is met on no date. The slice then starts with the
  // first visible date instead of reaching back to the start of the data.
  const std::vector<IrWindow> evening = {{"20:00", "20:30"}};
  EXPECT_EQ(ir_slice_range(bars, first, last, evening),
            (BarRange{index_of(bars, jst(d6, 8, 45)), hi}));

  // Unreadable and reversed windows never move the start; the walk for a
  // reversed one runs to the first date and the others decide alone.
  const std::vector<IrWindow> mixed = {{"10:00", "09:00"}, {"9:00", "bad"}, {"09:00", "09:30"}};
  EXPECT_EQ(ir_slice_range(bars, first, last, mixed),
            (BarRange{index_of(bars, jst(d5, 8, 45)), hi}));
  const std::vector<IrWindow> reversed = {{"10:00", "09:00"}};
  EXPECT_EQ(ir_slice_range(bars, first, last, reversed),
            (BarRange{index_of(bars, jst(d6, 8, 45)), hi}));
  // No windows at all: the first visible date's bars.
  EXPECT_EQ(ir_slice_range(bars, first, last, {}), (BarRange{index_of(bars, jst(d6, 8, 45)), hi}));
  // A window met on the first visible date only is not looked for there.
  EXPECT_EQ(ir_slice_range(bars, jst(d4, 10, 0), last, morning), (BarRange{0, hi}));
}

// When windows are met on different dates, the earliest of those dates sets the start, so that
// every window has its bars in the slice.
TEST_F(IrSliceRange, EachWindowTakesItsOwnLatestDate) {
  // 3-07 visible: the day window is met the date before, 07:00 only by an
  // early bar three dates back.
  std::vector<OhlcBar> v = minutes_of({{2024, 3, 4}}, 7 * 60, 7 * 60);
  // The single 07:00 bar of 3-04 is already at index 0; the sessions go after it to keep the
  // series in time order.
  for (const auto& b : minutes_of({d4, d5, d6}, kOpen, kClose)) v.push_back(b);
  for (const auto& b : minutes_of({{2024, 3, 7}}, kOpen, kClose)) v.push_back(b);
  const std::vector<IrWindow> windows = {{"07:00", "07:05"}, {"09:00", "09:30"}};
  const DateTime f = jst({2024, 3, 7}, 9, 0);
  const DateTime l = jst({2024, 3, 7}, 10, 0);
  const size_t end = index_of(v, l) + 1;
  // The 09:00 window alone would be content with 3-06, but 07:00 is found only on 3-04, which
  // moves the start back to index 0.
  EXPECT_EQ(ir_slice_range(v, f, l, windows), (BarRange{0, end}));
  // Repeated windows count once, in any order.
  const std::vector<IrWindow> repeated = {
      {"09:00", "09:30"}, {"07:00", "07:05"}, {"09:00", "09:30"}, {"7:00", "7:05"}};
  EXPECT_EQ(ir_slice_range(v, f, l, repeated), (BarRange{0, end}));
  const std::vector<IrWindow> day_only = {{"09:00", "09:30"}};
  // Without the 07:00 window the start moves up to the open of 3-06, at index 1 + 842 = 843.
  EXPECT_EQ(ir_slice_range(v, f, l, day_only), (BarRange{index_of(v, jst(d6, 8, 45)), end}));
}

// Each of these cases expects no value at all, not an empty range, so callers must test the result
// before they use it.
TEST_F(IrSliceRange, NothingToSlice) {
  const std::vector<IrWindow> morning = {{"09:00", "09:30"}};
  EXPECT_EQ(ir_slice_range({}, first, last, morning), std::nullopt);
  // V before the first bar.
  EXPECT_EQ(ir_slice_range(bars, jst(d4, 8, 0), jst(d4, 8, 44), morning), std::nullopt);
  // The visible span lies after all the bars' dates: the start date has no
  // bars up to V.
  EXPECT_EQ(ir_slice_range(bars, jst({2024, 3, 8}, 9, 0), jst({2024, 3, 8}, 10, 0), {}),
            std::nullopt);
  // F later than V on a later date.
  EXPECT_EQ(ir_slice_range(bars, jst({2024, 3, 7}, 9, 0), jst(d5, 10, 0), {}), std::nullopt);
}

TEST(DayHasMinuteIn, BinarySearchWithinOneDate) {
  const Date d{2024, 3, 4};
  // Bars at 09:00, 09:10 and 09:20 only.
  std::vector<OhlcBar> bars;
  // 09:00, 09:10 and 09:20 as minutes of the day. The spaces between them let a window fall inside
  // the day's hours and still meet no bar.
  for (uint32_t m : {540u, 550u, 560u}) {
    bars.push_back(synthetic::flat_bar(DateTime{d, m / 60, m % 60, 0}, 38000));
  }
  struct Case {
    uint32_t start;
    uint32_t end;
    bool met;
  };
  // Both window ends count: 541-550 is met by the bar at its end and 560-600 by the one at its
  // start, while 541-549 fits between two bars. The reversed 550-540 is not met although both of
  // its ends are bars.
  const Case cases[] = {
      {540, 540, true},  {541, 549, false}, {541, 550, true},  {560, 600, true},
      {561, 600, false}, {0, 539, false},   {550, 540, false}, {555, 555, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_has_minute_in(bars, c.start, c.end), c.met) << c.start << "-" << c.end;
  }
  EXPECT_FALSE(day_has_minute_in({}, 0, 1439));
}

TEST(JapanTimeParts, MinuteDateAndMidnight) {
  // 2024-03-04 23:30 UTC is 08:30 on 3-05 in Japan.
  const DateTime t{{2024, 3, 4}, 23, 30, 0};
  // 8 * 60 + 30 = 510, counted in Japan time and not from the UTC hour.
  EXPECT_EQ(minute_of_day(t), 510u);
  EXPECT_EQ(date_of(t), (Date{2024, 3, 5}));
  // Midnight of 3-05 in Japan is 15:00 UTC on 3-04. The next two checks sit on either side of that
  // border: one second earlier still belongs to the Japan day before, and 15:00:00 itself is
  // already a midnight.
  EXPECT_EQ(jst_midnight(t), (DateTime{{2024, 3, 4}, 15, 0, 0}));
  EXPECT_EQ(jst_midnight(DateTime{{2024, 3, 4}, 14, 59, 59}), (DateTime{{2024, 3, 3}, 15, 0, 0}));
  EXPECT_EQ(jst_midnight(DateTime{{2024, 3, 4}, 15, 0, 0}), (DateTime{{2024, 3, 4}, 15, 0, 0}));
  // A midnight before the first date a DateTime holds gives the input back.
  const DateTime earliest{{INT32_MIN, 1, 1}, 5, 0, 0};
  // 05:00 UTC is 14:00 in Japan on the same date, so its midnight would be 15:00 UTC on the date
  // before, in a year below INT32_MIN.
  EXPECT_EQ(jst_midnight(earliest), earliest);
  // The Japan date past the last one held still has its midnight in range.
  EXPECT_EQ(jst_midnight(DateTime{{INT32_MAX, 12, 31}, 20, 0, 0}),
            (DateTime{{INT32_MAX, 12, 31}, 15, 0, 0}));
}

TEST(IrFetchLowerBound, EarliestTimeAtJapanMidnight) {
  const DateTime start{{2024, 3, 6}, 1, 0, 0};  // 10:00 Japan time
  // Without entries the start itself sets the bound, moved back to midnight of its Japan date,
  // 3-06.
  EXPECT_EQ(ir_fetch_lower_bound(start, {}), (DateTime{{2024, 3, 5}, 15, 0, 0}));
  // The earliest time is 3-04 23:00 UTC, which is 08:00 on 3-05 in Japan, so the bound is that
  // day's midnight. The PassOver entries around the times have no effect.
  const std::vector<FetchEntry> entries = {PassOver{}, DateTime{{2024, 3, 4}, 23, 0, 0},
                                           DateTime{{2024, 3, 5}, 2, 0, 0}, PassOver{}};
  EXPECT_EQ(ir_fetch_lower_bound(start, entries), (DateTime{{2024, 3, 4}, 15, 0, 0}));
  // An entry later than the start cannot raise the bound; the start still counts.
  const std::vector<FetchEntry> later_only = {DateTime{{2024, 3, 7}, 0, 0, 0}};
  EXPECT_EQ(ir_fetch_lower_bound(start, later_only), (DateTime{{2024, 3, 5}, 15, 0, 0}));
  // One EndSearch cancels the bound altogether, even with usable times both before and after it.
  const std::vector<FetchEntry> ended = {DateTime{{2024, 3, 1}, 0, 0, 0}, EndSearch{},
                                         DateTime{{2024, 2, 1}, 0, 0, 0}};
  EXPECT_EQ(ir_fetch_lower_bound(start, ended), std::nullopt);
}

TEST(IrWindowsOf, IrConditionsInOrderWithDefaults) {
  // Parsed from JSON so that 845 arrives as a number and not as text.
  const auto conditions = json::from_text<std::vector<IndicatorCondition>>(
      R"([{"indicator":"IR","params":{"ir_start":"08:45"},"condition":"above"},
          {"indicator":"rsi","params":{"ir_start":"10:00"},"condition":"above"},
          {"indicator":"iR","params":{"ir_start":845,"ir_end":"10:00"},"condition":"above"},
          {"indicator":"ir","params":null,"condition":"above","timeframe":60},
          {"indicator":"ir","params":{"ir_start":"08:45"},"condition":"below"},
          {"indicator":"irx","params":{},"condition":"above"}])");
  ASSERT_TRUE(conditions.has_value());
  // Names match in any letter case but only as a whole, so "iR" counts and "irx" does not. The
  // number 845 is not accepted as a time and gives the default 09:00; null params give both
  // defaults. The first and the fifth condition yield the same window, and both are kept.
  EXPECT_EQ(ir_windows_of(*conditions),
            (std::vector<IrWindow>{
                {"08:45", "09:30"}, {"09:00", "10:00"}, {"09:00", "09:30"}, {"08:45", "09:30"}}));
  EXPECT_TRUE(ir_windows_of({}).empty());
}

}  // namespace
