/*
 * Feeds one-minute bars to a streamer and checks that a parent bar comes out once, when the first
 * minute of the next parent arrives. A parent cut short by the end of the data comes out through
 * flush, and a one-minute parent on the very call that feeds it. The last test turns UTC instants
 * into fourteen-digit Japan time.
 */
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::runtime_detector::parent_streamer;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;

// High, low and close hang off the open by fixed steps, so the merged parent can be worked out by
// hand.
OhlcBar jan5(uint32_t hh, uint32_t mm, int64_t price) {
  return synthetic::make_bar(DateTime{{2024, 1, 5}, hh, mm, 0}, price, price + 10, price - 5,
                             price + 5);
}

TEST(ParentBarStreamer, HandsOutEachConfirmedParentOnce) {
  ParentBarStreamer s(5);
  for (uint32_t m = 0; m < 5; ++m) EXPECT_EQ(s.on_1m_close(jan5(9, m, 38000 + m * 10)), std::nullopt);
  EXPECT_EQ(s.last_confirmed_parent_output(), std::nullopt);
  EXPECT_TRUE(s.peek_starts_new_parent(jan5(9, 5, 0)));
  EXPECT_FALSE(s.peek_starts_new_parent(jan5(9, 4, 0)));

  const auto first = s.on_1m_close(jan5(9, 5, 38100));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent_index, 0u);
  EXPECT_EQ(first->start_datetime_i14, 20240105090000);
  EXPECT_EQ(first->first_1m_index, 0u);
  EXPECT_EQ(first->last_1m_index, 4u);
  // Open and low come from 09:00 (38000 and 38000 - 5), high and close from 09:04 (38040 + 10 and
  // 38040 + 5).
  EXPECT_EQ(first->open, 38000.0);
  EXPECT_EQ(first->high, 38050.0);
  EXPECT_EQ(first->low, 37995.0);
  EXPECT_EQ(first->close, 38045.0);
  EXPECT_EQ(first->volume, 5.0);
  EXPECT_EQ(first->timeframe, 5u);
  // start_time stays in UTC, nine hours behind the Japan time in start_datetime_i14.
  EXPECT_EQ(first->start_time, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(s.emit_if_new(), std::nullopt);
  EXPECT_EQ(s.last_confirmed_parent_output(), first);

  // The data ends in the middle of the next parent.
  EXPECT_EQ(s.on_1m_close(jan5(9, 6, 38110)), std::nullopt);
  const auto partial = s.flush();
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->parent_index, 1u);
  EXPECT_EQ(partial->start_datetime_i14, 20240105090500);
  EXPECT_EQ(partial->first_1m_index, 5u);
  EXPECT_EQ(partial->last_1m_index, 6u);
  EXPECT_EQ(s.flush(), std::nullopt);
  // Five minutes, then 09:05 and 09:06; the two peeked bars are not counted.
  EXPECT_EQ(s.fed_count(), 7u);
  EXPECT_EQ(s.emitted_count(), 2u);
}

TEST(ParentBarStreamer, OneMinuteParentsComeOutAtOnce) {
  ParentBarStreamer s(1);
  for (uint32_t m = 0; m < 3; ++m) {
    const auto p = s.on_1m_close(jan5(10, m, 38000));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->parent_index, m);
    EXPECT_EQ(p->first_1m_index, m);
  }
}

TEST(ParentBarStreamer, JapanTimeOfAUtcInstant) {
  struct Case {
    DateTime utc;
    int64_t jst;
  };
  const Case cases[] = {
      {{{2024, 1, 5}, 0, 0, 0}, 20240105090000},
      {{{2024, 1, 5}, 15, 30, 0}, 20240106003000},
      {{{2024, 12, 31}, 23, 59, 59}, 20250101085959},
  };
  for (const Case& c : cases) EXPECT_EQ(dt_utc_to_dt_i14_jst(c.utc), c.jst);
}

}  // namespace
