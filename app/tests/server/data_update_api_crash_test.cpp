// The local feed's package apply killed at every step of its write and at
// random moments: the next start finds the store exactly as it was before
// or exactly as the apply left it, the packages' bars with their official
// provenance beside the user's, and no warning of disagreeing data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "../market_store_fixture.hpp"
#include "platform/sha256.hpp"
#include "server/data_update_api.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using kovalin::testing::MarketStore;
using kovalin::testing::Operation;
using kovalin::testing::StepCase;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::Date;

std::vector<OhlcBar> minutes(Date first, Date last, uint64_t seed) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  o.seed = seed;
  return synthetic::minute_bars(o);
}

/// Official bars with a user batch at their head and one at their tail, and
/// a feed of two packages: the first over the user's tail and the days
/// after, the second over the end of the first and later days.
struct FeedOverUserBars {
  FeedOverUserBars(Date stored_to, size_t head_bars, Date first_to, Date second_from,
                   Date second_to) {
    const std::vector<OhlcBar> bars = minutes({2024, 4, 1}, stored_to, 1);
    store.write_series(bars);
    const auto at = [&](size_t i) { return bars.begin() + static_cast<std::ptrdiff_t>(i); };
    const size_t tail_from = bars.size() - 600;
    store.add_batch({at(0), at(head_bars)}, "user", "user_head");
    store.add_batch({at(head_bars), at(tail_from)}, "official", "provider_update_2024-06");
    store.add_batch({at(tail_from), bars.end()}, "user", "user_tail");

    const fs::path feed = store.root / "update_test_feed";
    fs::create_directories(feed);
    std::vector<OhlcBar> first = minutes(stored_to, first_to, 2);
    std::vector<OhlcBar> second = minutes(second_from, second_to, 3);
    std::string list;
    for (const auto& [version, name, package] :
         {std::tuple{"2024-07", "p1.bin", &first}, std::tuple{"2024-08", "p2.bin", &second}}) {
      EXPECT_TRUE(data_loader::save_bars_binary(feed / name, *package));
      const std::string digest =
          platform::sha256::hex_digest(data_loader::testing::read_file(feed / name));
      if (!list.empty()) list += ",";
      list += fmt::format(
          R"({{"version":"{}","from":"f","to":"t","files":[{{"name":"{}","sha256":"{}","size":1}}]}})",
          version, name, digest);
    }
    std::ofstream(feed / "manifest.json", std::ios::binary)
        << R"({"channel":"dev","latest_version":"2024-08","data_format_version":1,)"
        << R"("min_app_version":"2.0.0","packages":[)" << list << "]}";
  }

  MarketStore store;
};

const Operation apply = [](const local_state::LocalAppState& state,
                           const store::market_write::StepHook& hook) {
  if (update_apply_handler_local(state, true, hook).status != 200) std::_Exit(3);
};

TEST(DataUpdateApiCrash, AKillAtEveryStepOfALocalApplyEndsExactlyBeforeOrAfter) {
  FeedOverUserBars f({2024, 4, 10}, 1'500, {2024, 4, 16}, {2024, 4, 15}, {2024, 4, 19});
  f.store.expect_each_step_ends_on_its_side(apply, {{"applied 2024-07", false},
                                                    {"applied 2024-08", false},
                                                    {"staged meta", false},
                                                    {"staged", false},
                                                    {"recorded", false},
                                                    {"committed", true},
                                                    {"placed 0", true},
                                                    {"placed 1", true},
                                                    {"placed 2", true},
                                                    {"done", true},
                                                    {"timeframes", true},
                                                    {"swapped", true}});
}

TEST(DataUpdateApiCrash, KillsAtRandomMomentsOfALargeLocalApplyEndOnOneSide) {
  FeedOverUserBars f({2024, 6, 28}, 20'000, {2024, 8, 9}, {2024, 8, 1}, {2024, 8, 30});
  f.store.expect_random_kills_end_on_one_side(apply, 20, 5);
}

}  // namespace
}  // namespace kovalin::server
