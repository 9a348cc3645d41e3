/*
 * Checks how ParentBarBuilder merges one-minute bars into longer parent bars laid on a grid that
 * follows the trading sessions. Bars go in through push_1m, push_1m_with_local_time or
 * push_1m_with_group_slot; the open parent sits in building until a bar of another slot or
 * finalize moves it to the confirmed columns, and the call then returns its index there.
 * peek_starts_new_parent must be asked before the push, since it compares the bar with the parent
 * still open. Bar times are written in JST, while the builder's start_time and last_time are
 * expected in UTC.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::parent_bar {
namespace {

namespace ct = platform::civil_time;
namespace synthetic = testing::synthetic_bars;
using models::market_data::OhlcBar;
using synthetic::flat_bar;
using synthetic::make_bar;

// Holds the JST wall-clock fields as given, with no conversion. The nine-hour shift shows up only
// in expected UTC values, such as 16:00 here against 07:00 in start_time.
ct::DateTime jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return {{y, mo, d}, h, mi, 0};
}

// Copies each label into an owned string so that a whole column can be compared with string
// literals in one expectation.
std::vector<std::string> texts(const std::vector<ct::MinuteLabel>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.emplace_back(l.view());
  return out;
}

TEST(ParentBarBuilderTest, TimeframesBelowTwoPassEveryBarThrough) {
  for (const uint32_t tf : {0u, 1u}) {
    SCOPED_TRACE(tf);
    ParentBarBuilder b(tf);
    // 16:00 lies between the sessions and 2024-11-04 is a closed weekday.
    EXPECT_EQ(b.push_1m(flat_bar(jst(2024, 11, 6, 16, 0), 100, 3), 7), 0u);
    EXPECT_EQ(b.push_1m(flat_bar(jst(2024, 11, 4, 10, 0), 101), 8), 1u);
    // An empty slot is accepted here because no slot is needed; with a timeframe of 5 the same
    // call drops the bar.
    EXPECT_EQ(b.push_1m_with_group_slot(flat_bar(jst(2024, 11, 6, 9, 0), 102), 9, std::nullopt), 2u);
    // Nothing is ever left open in this mode, so there is no bar to flush and no current label.
    EXPECT_FALSE(b.finalize());
    EXPECT_FALSE(b.current_bar_datetime());
    EXPECT_TRUE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 6, 16, 0), 1)));
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(texts(b.confirmed.label),
              (std::vector<std::string>{"2024-11-06 16:00", "2024-11-04 10:00", "2024-11-06 09:00"}));
    EXPECT_EQ(texts(b.confirmed.last_label), texts(b.confirmed.label));
    EXPECT_EQ(b.confirmed.first_index, (std::vector<size_t>{7, 8, 9}));
    EXPECT_EQ(b.confirmed.last_index, (std::vector<size_t>{7, 8, 9}));
    EXPECT_EQ(b.confirmed.start_time[0], (ct::DateTime{{2024, 11, 6}, 7, 0, 0}));
    EXPECT_EQ(b.confirmed.volume[0], 3.0);
  }
}

TEST(ParentBarBuilderTest, HourBarsFollowTheGridAnchoredAtTheNightOpen) {
  ParentBarBuilder b(60);
  EXPECT_FALSE(b.current_bar_datetime());
  EXPECT_FALSE(b.push_1m(flat_bar(jst(2024, 11, 6, 8, 45), 100), 0));
  // The label is the slot start, not the time of the first bar: 60-minute steps from the 17:00
  // night open reach 08:00 after 15 steps, and 08:45 falls in that slot.
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 08:00");
  EXPECT_FALSE(b.push_1m(flat_bar(jst(2024, 11, 6, 8, 59), 101), 1));
  // The 09:00 bar closes the 08:00 parent, so the returned 0 is the index of the closed bar, not
  // of the one just opened.
  EXPECT_EQ(b.push_1m(flat_bar(jst(2024, 11, 6, 9, 0), 102), 2), 0u);
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 09:00");

  ASSERT_EQ(b.confirmed.size(), 1u);
  EXPECT_EQ(texts(b.confirmed.label), std::vector<std::string>{"2024-11-06 08:00"});
  EXPECT_EQ(texts(b.confirmed.last_label), std::vector<std::string>{"2024-11-06 08:59"});
  EXPECT_EQ(b.confirmed.start_time[0], (ct::DateTime{{2024, 11, 5}, 23, 0, 0}));  // UTC
  EXPECT_EQ(b.confirmed.first_index[0], 0u);
  EXPECT_EQ(b.confirmed.last_index[0], 1u);
  EXPECT_EQ(b.finalize(), 1u);
  // The first finalize emptied the builder, so a second one has nothing to confirm and returns no
  // index.
  EXPECT_FALSE(b.finalize());
  // A finished builder keeps accepting bars.
  EXPECT_FALSE(b.push_1m(flat_bar(jst(2024, 11, 6, 10, 0), 103), 3));
  EXPECT_EQ(b.finalize(), 2u);
}

TEST(ParentBarBuilderTest, LastDayBarStaysOpenOverTheBreakAndIgnoresOffSessionBars) {
  ParentBarBuilder b(5);
  EXPECT_FALSE(b.push_1m(flat_bar(jst(2024, 11, 6, 15, 40), 100), 0));
  EXPECT_EQ(b.push_1m(flat_bar(jst(2024, 11, 6, 15, 45), 101), 1), 0u);
  for (uint32_t m = 0; m < 60; ++m) {
    // Price 999 and volume 1000 would show in the 15:45 parent if even one of these bars were
    // merged, where close must stay 101 and volume 1.
    const OhlcBar off = flat_bar(jst(2024, 11, 6, 16, m), 999, 1000);
    EXPECT_FALSE(b.peek_starts_new_parent(off));
    EXPECT_FALSE(b.push_1m(off, 2 + m));
  }
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 15:45");
  EXPECT_TRUE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 6, 17, 0), 102)));
  // Ignored bars still use up source indexes 2 to 61, so this one is 62, while last_index of the
  // 15:45 parent must remain 1.
  EXPECT_EQ(b.push_1m(flat_bar(jst(2024, 11, 6, 17, 0), 102), 62), 1u);
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 17:00");

  EXPECT_EQ(texts(b.confirmed.label),
            (std::vector<std::string>{"2024-11-06 15:40", "2024-11-06 15:45"}));
  EXPECT_EQ(texts(b.confirmed.last_label),
            (std::vector<std::string>{"2024-11-06 15:40", "2024-11-06 15:45"}));
  EXPECT_EQ(b.confirmed.close[1], 101.0);
  EXPECT_EQ(b.confirmed.volume[1], 1.0);
  EXPECT_EQ(b.confirmed.first_index[1], 1u);
  EXPECT_EQ(b.confirmed.last_index[1], 1u);
}

TEST(ParentBarBuilderTest, HolidayTradingDayKeepsTheGridOfThePreviousBusinessDay) {
  ParentBarBuilder b(60);
  // Each slot follows from 60-minute steps off a 16:30 open: 17 steps reach 09:30, which holds
  // 10:00. A bar after midnight may belong to a slot dated the day before, as 00:10 on the 13th
  // does with 23:30 on the 12th.
  const struct {
    ct::DateTime at;
    const char* slot;
  } cases[] = {
      {jst(2024, 2, 12, 10, 0), "2024-02-12 09:30"},
      {jst(2024, 2, 12, 15, 40), "2024-02-12 15:30"},
      {jst(2024, 2, 12, 16, 35), "2024-02-12 16:30"},
      {jst(2024, 2, 12, 17, 29), "2024-02-12 16:30"},
      {jst(2024, 2, 12, 17, 30), "2024-02-12 17:30"},
      {jst(2024, 2, 13, 0, 10), "2024-02-12 23:30"},
      {jst(2024, 2, 13, 10, 0), "2024-02-13 09:30"},
      // 2024-02-13 is a business day: its night session starts a new grid.
      {jst(2024, 2, 13, 16, 30), "2024-02-13 16:30"},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    b.push_1m(flat_bar(c.at, 100), i++);
    EXPECT_EQ(b.current_bar_datetime(), c.slot) << ct::format_date_time_minute(c.at);
  }
}

TEST(ParentBarBuilderTest, IgnoresTheMorningAfterAClosedDay) {
  ParentBarBuilder b(5);
  // 2024-11-04 is a closed weekday, so no night session ran into 11-05.
  const OhlcBar morning = flat_bar(jst(2024, 11, 5, 2, 0), 100);
  EXPECT_FALSE(b.peek_starts_new_parent(morning));
  EXPECT_FALSE(b.push_1m(morning, 0));
  EXPECT_FALSE(b.building);
  EXPECT_EQ(b.confirmed.size(), 0u);
}

// The high of 100 comes from the first bar and the low of 85 from the last, so keeping only the
// newest values would fail. Open stays with the first bar, close follows the last, and volume adds
// up to 10 + 5 + 1 = 16.
TEST(ParentBarBuilderTest, MergesPricesAndVolumesWithinASlot) {
  ParentBarBuilder b(5);
  b.push_1m(make_bar(jst(2024, 11, 6, 9, 0), 95, 100, 90, 96, 10), 0);
  b.push_1m(make_bar(jst(2024, 11, 6, 9, 1), 96, 90, 91, 92, 5), 1);
  b.push_1m(make_bar(jst(2024, 11, 6, 9, 2), 92, 99, 85, 97, 1), 2);
  ASSERT_TRUE(b.building);
  EXPECT_EQ(b.building->open, 95.0);
  EXPECT_EQ(b.building->high, 100.0);
  EXPECT_EQ(b.building->low, 85.0);
  EXPECT_EQ(b.building->close, 97.0);
  EXPECT_EQ(b.building->volume, 16.0);
  EXPECT_EQ(b.building->first_index, 0u);
  EXPECT_EQ(b.building->last_index, 2u);
  EXPECT_EQ(b.building->last_time, (ct::DateTime{{2024, 11, 6}, 0, 2, 0}));
}

TEST(ParentBarBuilderTest, PeekTellsWhetherAPushWouldStartANewBar) {
  ParentBarBuilder b(5);
  EXPECT_FALSE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 9, 10, 0), 1)));  // Saturday
  // On an empty builder the first trading bar counts as starting a parent, although pushing it
  // returns no index because nothing is closed.
  EXPECT_TRUE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 6, 9, 0), 1)));
  b.push_1m(flat_bar(jst(2024, 11, 6, 9, 0), 1), 0);
  EXPECT_FALSE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 6, 9, 4), 1)));
  EXPECT_TRUE(b.peek_starts_new_parent(flat_bar(jst(2024, 11, 6, 9, 5), 1)));
  // Peeking at 09:05 answered true, yet the 09:00 parent must still be open and nothing confirmed:
  // a peek leaves the state alone.
  EXPECT_EQ(b.confirmed.size(), 0u);
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 09:00");
}

TEST(ParentBarBuilderTest, GroupSlotPushesTakeTheGivenSlotWithoutASessionTest) {
  ParentBarBuilder b(5);
  EXPECT_FALSE(b.push_1m_with_group_slot(flat_bar(jst(2024, 11, 6, 9, 0), 1), 0, std::nullopt));
  EXPECT_FALSE(b.building);
  // 16:00 is no trading minute, but the caller vouches for the slot.
  const ParentGroupSlot slot{{2024, 11, 6}, 960};
  EXPECT_FALSE(b.push_1m_with_group_slot(flat_bar(jst(2024, 11, 6, 16, 0), 1), 0, slot));
  EXPECT_EQ(b.current_bar_datetime(), "2024-11-06 16:00");
  // Given a local time instead of a slot, the session test applies again: minute 961 is 16:01, so
  // the bar is dropped and last_index stays 0.
  EXPECT_FALSE(b.push_1m_with_local_time(flat_bar(jst(2024, 11, 6, 16, 1), 1), 1, {2024, 11, 6}, 961));
  EXPECT_EQ(b.building->last_index, 0u);
}

// Every minute of some weeks around the cut-over, the year end and a
// holiday-trading day, in time order and then shuffled: the builder accepts
// exactly the trading minutes and puts each in the slot bar_slot_for_minute
// gives.
TEST(ParentBarBuilderTest, SlotsMatchTheCalendarForEveryMinute) {
  const auto calendar = tv_rules::build_holiday_calendar();
  std::vector<ct::DateTime> minutes;
  for (const auto& [first, days] : std::vector<std::pair<ct::Date, int>>{
           {{2024, 10, 30}, 10}, {{2024, 12, 27}, 12}, {{2024, 2, 8}, 7}, {{2022, 12, 29}, 6}}) {
    for (int day = 0; day < days; ++day) {
      const ct::Date date = ct::add_days(first, day);
      for (uint32_t m = 0; m < 1440; ++m) minutes.push_back({date, m / 60, m % 60, 0});
    }
  }
  std::vector<ct::DateTime> shuffled = minutes;
  // A Fisher-Yates shuffle driven by a fixed seed gives the same order on every run and with every
  // standard library. The unsigned product wraps by design, and the shift takes high bits because
  // the low bits of such a generator repeat quickly.
  uint64_t state = 12345;
  for (size_t i = shuffled.size(); i > 1; --i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::swap(shuffled[i - 1], shuffled[(state >> 33) % i]);
  }
  // 1439 is the one length here that does not divide the 1440 minutes of a day, so its slots
  // cannot line up from one day to the next by chance.
  for (const uint32_t tf : {2u, 5u, 45u, 60u, 240u, 1439u}) {
    for (const auto* order : {&minutes, &shuffled}) {
      SCOPED_TRACE(std::to_string(tf) + (order == &minutes ? " in order" : " shuffled"));
      ParentBarBuilder b(tf);
      // The cache lives through a whole run, so the shuffled order also checks that lookups do not
      // depend on dates arriving in sequence.
      StartsCache cache;
      size_t i = 0;
      for (const ct::DateTime& t : *order) {
        const uint32_t m = t.hour * 60 + t.minute;
        std::optional<ParentGroupSlot> want;
        if (tv_rules::is_trading_minute(t.date, m, calendar)) {
          want = bar_slot_for_minute(t.date, m, tf, calendar, cache);
        }
        const OhlcBar bar = flat_bar(t, 100);
        const bool had = b.building.has_value();
        // Copied before the push, which may replace building. The empty slot is only a filler:
        // starts is decided by !had before it is compared.
        const ParentGroupSlot before = had ? ParentGroupSlot{b.building->slot_date, b.building->slot_minute}
                                           : ParentGroupSlot{};
        // Any different slot starts a new parent, even an earlier one, which is what the shuffled
        // order exercises.
        const bool starts = want && (!had || before != *want);
        ASSERT_EQ(b.peek_starts_new_parent(bar), starts) << ct::format_date_time_minute(t);
        b.push_1m(bar, i++);
        if (want) {
          ASSERT_TRUE(b.building);
          ASSERT_EQ((ParentGroupSlot{b.building->slot_date, b.building->slot_minute}), *want)
              << ct::format_date_time_minute(t);
        } else if (had) {
          ASSERT_EQ((ParentGroupSlot{b.building->slot_date, b.building->slot_minute}), before);
        }
      }
    }
  }
}

// The three ways in feed the same parent bars when the slots come from the
// precomputed lists.
TEST(ParentBarBuilderTest, AllPushesAgreeOverYearsOfBars) {
  synthetic::Options options;
  options.first = {2024, 10, 1};
  options.last = {2025, 1, 10};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(options);
  const models::market_data::Bars1mCache cache = models::market_data::Bars1mCache::from_bars(bars);
  for (const uint32_t tf : {2u, 5u, 60u, 240u}) {
    SCOPED_TRACE(tf);
    ParentBarBuilder by_time(tf);
    ParentBarBuilder by_local(tf);
    ParentBarBuilder by_slot(tf);
    // The slots, jst_date and jst_minutes are read with the same index as bars, so entry i must
    // describe bars[i] in each of them.
    const auto slots = cache.group_slots(tf);
    for (size_t i = 0; i < bars.size(); ++i) {
      // Both values are read before the push changes the builder. The very first bar starts a
      // parent but closes none, hence starts && had_bar below.
      const bool starts = by_time.peek_starts_new_parent(bars[i]);
      const bool had_bar = by_time.building.has_value();
      const auto closed = by_time.push_1m(bars[i], i);
      ASSERT_EQ(closed.has_value(), starts && had_bar) << i;
      ASSERT_EQ(by_local.push_1m_with_local_time(bars[i], i, cache.jst_date(i), cache.jst_minutes[i]),
                closed);
      ASSERT_EQ(by_slot.push_1m_with_group_slot(bars[i], i, slots[i]), closed);
    }
    // Flushes the last open parent so that it takes part in the comparisons of the confirmed
    // columns.
    by_time.finalize();
    by_local.finalize();
    by_slot.finalize();
    EXPECT_EQ(texts(by_time.confirmed.label), texts(by_slot.confirmed.label));
    EXPECT_EQ(texts(by_local.confirmed.label), texts(by_slot.confirmed.label));
    EXPECT_EQ(by_time.confirmed.high, by_slot.confirmed.high);
    EXPECT_EQ(by_time.confirmed.volume, by_slot.confirmed.volume);
    EXPECT_EQ(by_time.confirmed.last_index, by_slot.confirmed.last_index);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::parent_bar
