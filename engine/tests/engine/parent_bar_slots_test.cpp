#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::parent_bar;
using zu225_vavivavu::engine::tv_rules::build_holiday_calendar;
using zu225_vavivavu::engine::tv_rules::is_trading_minute;
namespace ct = zu225_vavivavu::platform::civil_time;

constexpr uint32_t hm(uint32_t hour, uint32_t minute) { return hour * 60 + minute; }

using Slot = std::optional<ParentGroupSlot>;

TEST(BarSlotTest, SlotsOfExampleMinutes) {
  const HolidayCalendar calendar = build_holiday_calendar();
  struct Case {
    Date date;
    uint32_t minute, timeframe;
    Slot expected;
  };
  const Case cases[] = {
      // Before the first start of the day: the bar that opened the evening before.
      {{2024, 11, 6}, hm(0, 10), 45, ParentGroupSlot{{2024, 11, 5}, hm(23, 45)}},
      // No trading minute, still on the grid.
      {{2024, 11, 6}, hm(7, 0), 45, ParentGroupSlot{{2024, 11, 6}, hm(6, 30)}},
      {{2024, 11, 6}, hm(0, 30), 45, ParentGroupSlot{{2024, 11, 6}, hm(0, 30)}},
      // The short slot before the re-anchor and the first slot after it.
      {{2024, 11, 6}, hm(16, 59), 45, ParentGroupSlot{{2024, 11, 6}, hm(16, 15)}},
      {{2024, 11, 6}, hm(17, 0), 45, ParentGroupSlot{{2024, 11, 6}, hm(17, 0)}},
      // The 05:00 four-hour slot holds the night's end and the day's start.
      {{2024, 11, 6}, hm(5, 59), 240, ParentGroupSlot{{2024, 11, 6}, hm(5, 0)}},
      {{2024, 11, 6}, hm(8, 45), 240, ParentGroupSlot{{2024, 11, 6}, hm(5, 0)}},
      {{2024, 11, 6}, hm(0, 10), 240, ParentGroupSlot{{2024, 11, 5}, hm(21, 0)}},
      // 1 January reaches back to 31 December of the year before: the grid
      // from Fri 2023-12-29 16:30 runs on through the closed days.
      {{2024, 1, 1}, hm(0, 0), 240, ParentGroupSlot{{2023, 12, 31}, hm(20, 30)}},
      // After the early morning, a minute before the first start has no slot.
      {{2024, 11, 6}, hm(6, 30), 5000, std::nullopt},
      {{2024, 11, 6}, hm(12, 0), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    StartsCache cache;
    EXPECT_EQ(bar_slot_for_minute(c.date, c.minute, c.timeframe, calendar, cache), c.expected)
        << ct::format_date(c.date) << " " << ct::format_hhmm(c.minute) << " tf " << c.timeframe;
  }
}

TEST(BarSlotTest, CacheKeepsEachDateOnceAndIncludesTheDayBefore) {
  const HolidayCalendar calendar = build_holiday_calendar();
  StartsCache cache;
  EXPECT_EQ(bar_slot_for_minute({2024, 11, 6}, hm(9, 0), 45, calendar, cache),
            (ParentGroupSlot{{2024, 11, 6}, hm(8, 45)}));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(bar_slot_for_minute({2024, 11, 6}, hm(0, 10), 45, calendar, cache),
            (ParentGroupSlot{{2024, 11, 5}, hm(23, 45)}));
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at({2024, 11, 5}), zu225_vavivavu::engine::tv_rules::build_starts_for_day({2024, 11, 5}, 45));
  // A cached list is what later lookups use.
  cache[{2024, 11, 7}] = {hm(3, 0)};
  EXPECT_EQ(bar_slot_for_minute({2024, 11, 7}, hm(10, 0), 45, calendar, cache),
            (ParentGroupSlot{{2024, 11, 7}, hm(3, 0)}));
}

TEST(PrecomputeSlotsTest, TradingMinutesGetTheirSlotsOthersNone) {
  // One full week, minute by minute, across the cut-over and a closed day.
  std::vector<Date> dates;
  std::vector<uint32_t> minutes;
  for (Date d{2024, 11, 1}; d < Date{2024, 11, 8}; d = ct::add_days(d, 1)) {
    for (uint32_t m = 0; m < 1440; ++m) {
      dates.push_back(d);
      minutes.push_back(m);
    }
  }
  const HolidayCalendar calendar = build_holiday_calendar();
  for (const uint32_t tf : {2u, 15u, 240u}) {
    SCOPED_TRACE(tf);
    const auto slots = precompute_parent_group_slots(tf, dates, minutes);
    ASSERT_EQ(slots.size(), dates.size());
    StartsCache cache;
    size_t with_slot = 0;
    for (size_t i = 0; i < dates.size(); ++i) {
      const Slot expected = is_trading_minute(dates[i], minutes[i], calendar)
                                ? bar_slot_for_minute(dates[i], minutes[i], tf, calendar, cache)
                                : std::nullopt;
      ASSERT_EQ(slots[i], expected) << ct::format_date(dates[i]) << " " << ct::format_hhmm(minutes[i]);
      with_slot += slots[i].has_value();
    }
    EXPECT_GT(with_slot, 0u);
  }
  // 2024-11-04 is closed: its day session has no slot, and 5 Nov 02:00 has
  // none either.
  const auto slots = precompute_parent_group_slots(5, dates, minutes);
  EXPECT_EQ(slots[3 * 1440 + hm(10, 0)], std::nullopt);
  EXPECT_EQ(slots[4 * 1440 + hm(2, 0)], std::nullopt);
  EXPECT_EQ(slots[4 * 1440 + hm(17, 3)], (ParentGroupSlot{{2024, 11, 5}, hm(17, 0)}));
}

// The walk answers from a per-date memo; wherever the date's sessions or its
// grid change (the cut-over, year ends, holiday trading, closed weekdays) it
// must still agree with the general rule, in time order and in any order.
TEST(PrecomputeSlotsTest, AgreesWithTheGeneralRuleAroundCalendarChanges) {
  std::vector<Date> dates;
  std::vector<uint32_t> minutes;
  for (const auto& [first, days] : std::vector<std::pair<Date, int>>{{{2024, 10, 30}, 10},
                                                                     {{2024, 12, 27}, 12},
                                                                     {{2023, 12, 28}, 8},
                                                                     {{2024, 2, 8}, 7},
                                                                     {{2025, 12, 29}, 16}}) {
    for (int day = 0; day < days; ++day) {
      const Date date = ct::add_days(first, day);
      for (uint32_t m = 0; m < 1440; ++m) {
        dates.push_back(date);
        minutes.push_back(m);
      }
    }
  }
  std::vector<size_t> order(dates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  uint64_t state = 987654321;
  for (size_t i = order.size(); i > 1; --i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(order[i - 1], order[(state >> 33) % i]);
  }
  std::vector<Date> shuffled_dates;
  std::vector<uint32_t> shuffled_minutes;
  for (const size_t i : order) {
    shuffled_dates.push_back(dates[i]);
    shuffled_minutes.push_back(minutes[i]);
  }

  const HolidayCalendar calendar = build_holiday_calendar();
  for (const uint32_t tf : {2u, 5u, 45u, 60u, 240u, 1439u}) {
    StartsCache cache;
    std::vector<Slot> expected;
    for (size_t i = 0; i < dates.size(); ++i) {
      expected.push_back(is_trading_minute(dates[i], minutes[i], calendar)
                             ? bar_slot_for_minute(dates[i], minutes[i], tf, calendar, cache)
                             : std::nullopt);
    }
    const auto in_order = precompute_parent_group_slots(tf, dates, minutes);
    const auto shuffled = precompute_parent_group_slots(tf, shuffled_dates, shuffled_minutes);
    ASSERT_EQ(in_order.size(), dates.size());
    ASSERT_EQ(shuffled.size(), dates.size());
    for (size_t i = 0; i < dates.size(); ++i) {
      ASSERT_EQ(in_order[i], expected[i])
          << "tf " << tf << " " << ct::format_date(dates[i]) << " " << ct::format_hhmm(minutes[i]);
    }
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      ASSERT_EQ(shuffled[k], expected[i]) << "tf " << tf << " shuffled " << ct::format_date(dates[i])
                                          << " " << ct::format_hhmm(minutes[i]);
    }
  }
}

TEST(PrecomputeSlotsTest, ShorterListDecidesTheLengthAndTimeframeOneEchoes) {
  const std::vector<Date> dates = {{2024, 11, 9}, {2024, 11, 9}, {2024, 11, 6}};
  const std::vector<uint32_t> minutes = {hm(10, 0), hm(5, 0)};
  const auto echoed = precompute_parent_group_slots(1, dates, minutes);
  EXPECT_EQ(echoed, (std::vector<Slot>{ParentGroupSlot{{2024, 11, 9}, hm(10, 0)},
                                       ParentGroupSlot{{2024, 11, 9}, hm(5, 0)}}));
  EXPECT_EQ(precompute_parent_group_slots(0, dates, minutes), echoed);
  // Saturday 10:00 is no trading minute; 05:00 ends Friday's night session.
  EXPECT_EQ(precompute_parent_group_slots(60, dates, minutes),
            (std::vector<Slot>{std::nullopt, ParentGroupSlot{{2024, 11, 9}, hm(5, 0)}}));
  EXPECT_TRUE(precompute_parent_group_slots(60, {}, minutes).empty());
}

}  // namespace
