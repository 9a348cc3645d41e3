#include "zu225_vavivavu/models/bars_1m_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/testing/cache_digest.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::models::bars_1m_builder {
namespace {

namespace ct = platform::civil_time;
namespace synthetic = testing::synthetic_bars;
using testing::cache_digest::digest_of;

OhlcBar utc_bar(ct::DateTime utc, std::string_view price, int32_t volume = 1) {
  const auto d = platform::decimal::parse(price).value();
  return OhlcBar{utc, d, d, d, d, volume};
}

TEST(Bars1mBuilderTest, BlockByBlockEqualsBuildingFromAllBars) {
  // Blocks that end inside a trading day, at a day's end and across dates
  // whose labels do not fit, so that what one block learned of its last
  // date must serve the next; a year's end and holidays inside.
  std::vector<OhlcBar> bars = synthetic::minute_bars({.first = {2024, 12, 27}, .last = {2025, 1, 7}});
  bars.push_back(utc_bar({{12345, 1, 1}, 0, 0, 0}, "2"));
  bars.push_back(utc_bar({{12345, 1, 1}, 0, 1, 0}, "3"));
  bars.push_back(utc_bar({{2025, 1, 7}, 6, 0, 0}, "38000.5", 7));
  const Bars1mCache want = Bars1mCache::from_bars(bars);
  for (const size_t block : {size_t{1}, size_t{7}, size_t{1000}, bars.size()}) {
    SCOPED_TRACE("block " + std::to_string(block));
    Builder builder(bars.size());
    for (size_t at = 0; at < bars.size(); at += block) {
      builder.append(std::span<const OhlcBar>(bars).subspan(at, std::min(block, bars.size() - at)));
    }
    EXPECT_EQ(builder.size(), bars.size());
    const Bars1mCache got = builder.finish();
    EXPECT_EQ(got.bars, want.bars);
    EXPECT_EQ(digest_of(got), digest_of(want));
    EXPECT_EQ(builder.size(), 0u);
  }
}

TEST(Bars1mBuilderTest, NoBarsAndMoreBarsThanTheRoomAskedFor) {
  EXPECT_EQ(digest_of(Builder(0).finish()), digest_of(Bars1mCache::from_bars({})));
  const std::vector<OhlcBar> bars =
      synthetic::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 6}});
  Builder small(2);
  small.append(bars);
  const Bars1mCache got = small.finish();
  EXPECT_EQ(got.bars, bars);
  EXPECT_EQ(digest_of(got), digest_of(Bars1mCache::from_bars(bars)));
}

}  // namespace
}  // namespace zu225_vavivavu::models::bars_1m_builder
