/*
 * Checks that a date text becomes midnight in Japan as UTC, shifted by whole days, and that a
 * timeframe lookup returns the cached entry itself or null.
 */
#include "server/run_dates.hpp"

#include <gtest/gtest.h>

namespace kovalin::server {
namespace {

TEST(RunDates, DateAtJapanMidnightWithOffset) {
  EXPECT_EQ(parse_date_jst("2024-06-03", 0), (DateTime{{2024, 6, 2}, 15, 0, 0}));
  // One day before March 1 is February 29, whose midnight in Japan is 15:00 UTC on the 28th.
  EXPECT_EQ(parse_date_jst("2024-03-01", -1), (DateTime{{2024, 2, 28}, 15, 0, 0}));
  EXPECT_EQ(parse_date_jst("2024-12-31", 1), (DateTime{{2024, 12, 31}, 15, 0, 0}));
  EXPECT_EQ(parse_date_jst("2024/06/03", 0), std::nullopt);
  EXPECT_EQ(parse_date_jst("2024-06-03 10:00", 0), std::nullopt);
  EXPECT_EQ(parse_date_jst("", 0), std::nullopt);
}

TEST(RunDates, CachedTimeframeOrNone) {
  local_state::TfMap caches;
  caches[5] = {};
  EXPECT_EQ(cached_timeframe(caches, 5), &caches[5]);
  EXPECT_EQ(cached_timeframe(caches, 7), nullptr);
}

}  // namespace
}  // namespace kovalin::server
