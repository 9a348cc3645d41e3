/*
 * Feeds one-minute bars to PartialParentAggregator and checks when a longer parent bar is
 * completed and what it contains. A parent is confirmed by the first minute that belongs to the
 * next one, or by flush() at the end of the data. push() and flush() give a result that is either
 * an error or an optional bar, which is why the tests check two levels. The peek and index queries
 * must leave the aggregator's state as it was.
 */
#include "zu225_vavivavu/replay/parent_aggregator.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::replay::parent_aggregator;

// Day-session minutes of Wednesday 2024-11-06, Japan time.
OhlcBar minute(uint32_t hour, uint32_t m, int64_t base) {
  // High and low lie 10 above and below base, the close 5 above, and the volume is 2, so the
  // parent's values can be worked out by hand.
  return synthetic::make_bar(ct::DateTime{{2024, 11, 6}, hour, m, 0}, base, base + 10, base - 10,
                             base + 5, 2);
}

TEST(PartialParentAggregator, TheFirstMinuteOfTheNextParentConfirmsIt) {
  PartialParentAggregator agg = PartialParentAggregator::make(5);
  for (uint32_t m = 0; m < 5; ++m) {
    // Equal to nullopt means success with no parent yet, which is different from an error.
    ASSERT_EQ(agg.push(minute(9, m, 38000 + m * 10)), std::nullopt);
  }
  const OhlcBar next = minute(9, 5, 38100);
  const std::optional<OhlcBar> peeked = agg.peek_confirmed_parent_on_push(next);
  ASSERT_TRUE(peeked);
  const auto pushed = agg.push(next);
  ASSERT_TRUE(pushed && *pushed);
  const OhlcBar& parent = **pushed;
  // Parent times are in UTC: 09:00 in Japan is 00:00 here.
  EXPECT_EQ(parent.datetime, (ct::DateTime{{2024, 11, 6}, 0, 0, 0}));
  EXPECT_EQ(dec::to_string(parent.open), "38000");
  // The last of the five minutes has base 38040, which gives the high 38050 and the close 38045.
  // The low 37990 comes from the first minute, and the volume is 5 * 2 = 10.
  EXPECT_EQ(dec::to_string(parent.high), "38050");
  EXPECT_EQ(dec::to_string(parent.low), "37990");
  EXPECT_EQ(dec::to_string(parent.close), "38045");
  EXPECT_EQ(parent.volume, 10);
  // The peek has the same prices and no volume.
  OhlcBar expected = parent;
  expected.volume = 0;
  EXPECT_EQ(*peeked, expected);
  EXPECT_EQ(agg.emitted_parents, 1u);
  EXPECT_EQ(agg.minutes_pushed, 6u);
  // Inside the parent in progress: nothing to peek.
  EXPECT_FALSE(agg.peek_confirmed_parent_on_push(minute(9, 6, 38100)));

  // The end of the data confirms the parent in progress, once.
  const auto flushed = agg.flush();
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ((*flushed)->datetime, (ct::DateTime{{2024, 11, 6}, 0, 5, 0}));
  EXPECT_EQ(agg.flush(), std::nullopt);
}

TEST(PartialParentAggregator, OneMinuteTimeframePassesEveryMinute) {
  PartialParentAggregator agg = PartialParentAggregator::make(1);
  for (uint32_t m = 0; m < 3; ++m) {
    const OhlcBar bar = minute(10, m, 38000);
    const auto pushed = agg.push(bar);
    ASSERT_TRUE(pushed && *pushed);
    EXPECT_EQ(**pushed, bar);
  }
}

TEST(PartialParentAggregator, EffectiveParentIndexCountsANewParent) {
  PartialParentAggregator agg = PartialParentAggregator::make(5);
  // Checks only that the push did not fail; no parent is confirmed by the first minute.
  ASSERT_TRUE(agg.push(minute(9, 0, 38000)));
  // 09:01 falls in the parent begun at 09:00, so the index 3 stays. 09:05 opens a new parent, so
  // it becomes 4.
  EXPECT_EQ(agg.effective_parent_index_at_minute_close(minute(9, 1, 38000), 3), 3u);
  EXPECT_EQ(agg.effective_parent_index_at_minute_close(minute(9, 5, 38000), 3), 4u);
  // Asking changed nothing.
  EXPECT_EQ(agg.minutes_pushed, 1u);
  EXPECT_EQ(agg.builder.confirmed.size(), 0u);
}

TEST(PartialParentAggregator, AParentOutOfDecimalRangeIsReportedNotGiven) {
  PartialParentAggregator agg = PartialParentAggregator::make(5);
  ASSERT_TRUE(agg.push(minute(9, 0, 38000)));
  // Written straight into the bar being built, since the error arises only when the finished
  // parent is converted to Decimal.
  agg.builder.building->high = 1e30;
  const auto r = agg.push(minute(9, 5, 38000));
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()),
            "invalid price for parent.high: 1e30 (NaN / inf / out of Decimal range)");
  EXPECT_EQ(agg.emitted_parents, 0u);
  // The next confirmed parent is handed out in its place.
  const auto later = agg.push(minute(9, 10, 38000));
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->datetime, (ct::DateTime{{2024, 11, 6}, 0, 5, 0}));
  // The count goes from 0 to 2 although one bar was handed out: the parent reported as an error is
  // included once the next one succeeds.
  EXPECT_EQ(agg.emitted_parents, 2u);
}

}  // namespace
