// The join of a warm-up file that arrives while the program runs, killed at
// every step of its write and at random moments: the next start finds the
// store exactly as it was before the join or exactly as the join leaves it,
// never the joined bars without their provenance.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "market_store_fixture.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::warmup_join {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using kovalin::testing::MarketStore;
using kovalin::testing::Operation;
using kovalin::testing::unix_of;

std::vector<OhlcBar> generated(ct::Date first, ct::Date last, uint64_t seed) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  o.seed = seed;
  return synthetic::minute_bars(o);
}

/// A store of official bars from the boundary on, and the warm-up bars
/// before it, downloaded while the program runs.
struct JoinWhileRunning {
  JoinWhileRunning(ct::Date warmup_from, ct::Date last) {
    official = generated({2023, 12, 27}, last, 1);
    std::erase_if(official, [](const OhlcBar& b) { return unix_of(b) < kBoundary; });
    warmup = generated(warmup_from, {2023, 12, 29}, 2);
    std::erase_if(warmup, [](const OhlcBar& b) { return unix_of(b) >= kBoundary; });
    store.write_series(official);
    store.add_batch(official, "official", "pack_1");
    store.before_write = [this](const local_state::LocalAppState& state) {
      fs::create_directories(warmup_path_for(state).parent_path());
      if (!data_loader::save_bars_binary(warmup_path_for(state), warmup)) std::_Exit(5);
    };
    // A start that finds the file joins it itself, which is a write of its
    // own: the store is looked at as the join left it.
    store.after_child = [this] {
      fs::remove(warmup_dir(store.app_state, store.root) / std::string(kWarmupFileName));
    };
    join = [](const local_state::LocalAppState& state, const store::market_write::StepHook& hook) {
      auto joined = rejoin_live(state, hook);
      if (!joined || !*joined) std::_Exit(3);
    };
  }

  MarketStore store;
  std::vector<OhlcBar> official;
  std::vector<OhlcBar> warmup;
  Operation join;
};

TEST(WarmupJoinCrash, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  JoinWhileRunning f({2023, 12, 11}, {2024, 1, 10});
  ASSERT_FALSE(f.official.empty());
  ASSERT_EQ(unix_of(f.official.front()), kBoundary);
  ASSERT_FALSE(f.warmup.empty());
  f.store.expect_each_step_ends_on_its_side(f.join, {{"staged 1m", false},
                                                     {"staged sessions", false},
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
  // The joined side holds every warm-up bar with its row.
  EXPECT_EQ(f.store.after.rows.size(), f.store.before.rows.size() + f.warmup.size());
}

// A long warm-up joined to a long series, cut at moments spread over the
// whole write.
TEST(WarmupJoinCrash, KillsAtRandomMomentsOfALargeJoinEndOnOneSide) {
  JoinWhileRunning f({2023, 9, 1}, {2024, 3, 29});
  ASSERT_GT(f.warmup.size(), 40'000u);
  ASSERT_GT(f.official.size(), 40'000u);
  f.store.expect_random_kills_end_on_one_side(f.join, 20, 1703835000);
}

}  // namespace
}  // namespace kovalin::warmup_join
