#include "zu225_vavivavu/engine/indicators/mtf_filter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

using zu225_vavivavu::engine::indicators::mtf_filter::tf_bar_open_i12;

TEST(TfBarOpen, LabelsOfTheBarContainingAMinute) {
  struct Case {
    uint32_t timeframe;
    int64_t t;
    std::optional<int64_t> open;
  };
  const Case cases[] = {
      {1, 202411061037, 202411061037},
      {1440, 202411061000, 202411051700},
      {45, 202411060010, 202411052345},
      {60, 202411061060, std::nullopt},
      {0, 202411061000, std::nullopt},
      {60, 202411062400, std::nullopt},
      {60, 202402301000, std::nullopt},
      {60, 189911061000, std::nullopt},
      {5, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tf_bar_open_i12(c.timeframe, c.t), c.open) << c.timeframe << " " << c.t;
  }
}

TEST(TfBarOpen, TimeframeSwitchesAndThreadsKeepTheirOwnCache) {
  // Alternating timeframes re-tags the cache each time and stays right.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(tf_bar_open_i12(45, 202411060010), 202411052345);
    EXPECT_EQ(tf_bar_open_i12(1440, 202411061000), 202411051700);
    EXPECT_EQ(tf_bar_open_i12(45, 202411060010), 202411052345);
  }
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (size_t k = 0; k < ok.size(); ++k) {
    threads.emplace_back([k, &ok] {
      const uint32_t tf = k % 2 == 0 ? 45 : 60;
      bool good = true;
      for (int i = 0; i < 200; ++i) {
        good &= tf_bar_open_i12(tf, 202411060010) ==
                (tf == 45 ? std::optional<int64_t>(202411052345) : std::optional<int64_t>(202411060000));
      }
      ok[k] = good ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
