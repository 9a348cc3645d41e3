// The full-merge import killed at every step of its write and at random
// moments: the next start finds the store exactly as it was before the
// import or exactly as the import left it, never the bars without their
// batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "data_import.hpp"
#include "market_store_fixture.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_import {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using kovalin::testing::MarketStore;
using kovalin::testing::Operation;
using kovalin::testing::StepCase;

std::vector<OhlcBar> minutes(zu225_vavivavu::platform::civil_time::Date first,
                             zu225_vavivavu::platform::civil_time::Date last) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  return synthetic::minute_bars(o);
}

/// A store of official bars whose last day is the user's, and the user's
/// bars of the days before its first bar, imported as one batch.
struct MergeBeforeTheFirstBar {
  MergeBeforeTheFirstBar(zu225_vavivavu::platform::civil_time::Date import_from,
                         zu225_vavivavu::platform::civil_time::Date stored_from,
                         zu225_vavivavu::platform::civil_time::Date stored_to) {
    std::vector<OhlcBar> all = minutes(import_from, stored_to);
    const std::vector<OhlcBar> stored_part = minutes(stored_from, stored_to);
    const auto first = std::find_if(all.begin(), all.end(), [&](const OhlcBar& b) {
      return b.datetime == stored_part.front().datetime;
    });
    earlier.assign(all.begin(), first);
    stored.assign(first, all.end());
    store.write_series(stored);
    const size_t user_from = stored.size() - 300;
    store.add_batch({stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(user_from)},
                    "official", "provider_update_2024-06");
    store.add_batch({stored.begin() + static_cast<std::ptrdiff_t>(user_from), stored.end()}, "user",
                    "user_tail");
    merge = [this](const local_state::LocalAppState& state,
                   const store::market_write::StepHook& hook) {
      MergeImportRequest request;
      request.bars = earlier;
      request.batch_label = "user_merge";
      request.source = "user";
      request.trigger = "manual";
      auto done = apply_import(state, std::move(request), hook);
      if (!done || !done->changed) std::_Exit(3);
    };
  }

  MarketStore store;
  std::vector<OhlcBar> earlier;
  std::vector<OhlcBar> stored;
  Operation merge;
};

TEST(DataImportMergeCrash, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  MergeBeforeTheFirstBar f({2024, 5, 29}, {2024, 6, 3}, {2024, 6, 7});
  f.store.expect_each_step_ends_on_its_side(f.merge, {{"staged 1m", false},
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
}

// The import of a long history before the first stored bar, cut at moments
// spread over the whole write.
TEST(DataImportMergeCrash, KillsAtRandomMomentsOfALargeMergeEndOnOneSide) {
  MergeBeforeTheFirstBar f({2024, 1, 4}, {2024, 3, 18}, {2024, 5, 31});
  ASSERT_GT(f.earlier.size(), 40'000u);
  ASSERT_GT(f.stored.size(), 40'000u);
  f.store.expect_random_kills_end_on_one_side(f.merge, 20, 7);
}

}  // namespace
}  // namespace kovalin::data_import
