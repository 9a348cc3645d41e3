#include "zu225_vavivavu/r2/replay_run.hpp"

#include <gtest/gtest.h>

namespace {

using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::replay_run::utc_to_jst_datetime_i14;

TEST(ReplayRunTest, PacksJapanTimeWithSeconds) {
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 11, 5}, 8, 0, 0}), 20241105170000);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 12, 31}, 15, 30, 45}), 20250101003045);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 28}, 15, 0, 1}), 20240229000001);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 29}, 14, 59, 59}), 20240229235959);
}

}  // namespace
