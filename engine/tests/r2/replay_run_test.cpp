#include "zu225_vavivavu/r2/replay_run.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::replay_run::slice_1s_source;
using zu225_vavivavu::r2::replay_run::utc_to_jst_datetime_i14;

TEST(ReplayRunTest, PacksJapanTimeWithSeconds) {
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 11, 5}, 8, 0, 0}), 20241105170000);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 12, 31}, 15, 30, 45}), 20250101003045);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 28}, 15, 0, 1}), 20240229000001);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 29}, 14, 59, 59}), 20240229235959);
}

// Three seconds at 00:30:00, 00:30:01 and 00:30:02 UTC on 2024-03-05.
Bars1sSource three_seconds() {
  std::vector<OhlcBar> seconds;
  for (uint32_t s = 0; s < 3; ++s) {
    seconds.push_back(synthetic_bars::flat_bar(DateTime{{2024, 3, 5}, 9, 30, s}, 38'000 + 5 * s));
  }
  return zu225_vavivavu::testing::bars_1s_image::source_of(seconds, 1);
}

TEST(ReplayRunTest, Slice1sSourceIsHalfOpenOnUtcBounds) {
  const Bars1sSource source = three_seconds();
  const DateTime at0{{2024, 3, 5}, 0, 30, 0};
  const DateTime at2{{2024, 3, 5}, 0, 30, 2};
  const auto got = slice_1s_source(source, at0, at2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].datetime_i, 20240305093000);
  EXPECT_EQ(got[0].datetime.view(), "2024-03-05 09:30:00");
  EXPECT_EQ(got[1].datetime_i, 20240305093001);
  EXPECT_EQ(got[1].high, 38'005.0);

  EXPECT_TRUE(slice_1s_source(source, at2, at2).empty());
  EXPECT_TRUE(slice_1s_source(source, at2, at0).empty());
  EXPECT_EQ(
      slice_1s_source(source, DateTime{{2024, 3, 4}, 0, 0, 0}, DateTime{{2024, 3, 6}, 0, 0, 0})
          .size(),
      3u);
  EXPECT_TRUE(slice_1s_source(Bars1sSource{}, at0, at2).empty());
}

}  // namespace
