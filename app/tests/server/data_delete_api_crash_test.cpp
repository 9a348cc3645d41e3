// Undoing a batch and deleting every user bar, killed at every step of the
// write and at random moments: the next start finds the store exactly as it
// was before or exactly as the removal left it, never the bars gone with
// their batch kept, nor the timeframe files of the old series.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "../market_store_fixture.hpp"
#include "server/data_delete_api.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using kovalin::testing::MarketStore;
using kovalin::testing::Operation;
using kovalin::testing::StepCase;
using zu225_vavivavu::models::market_data::OhlcBar;

/// Official bars between two user batches: one at the head of the series,
/// one at its tail.
struct TwoUserBatches {
  explicit TwoUserBatches(zu225_vavivavu::platform::civil_time::Date last, size_t head_bars) {
    synthetic::Options o;
    o.first = {2024, 4, 1};
    o.last = last;
    const std::vector<OhlcBar> bars = synthetic::minute_bars(o);
    store.write_series(bars);
    const auto at = [&](size_t i) { return bars.begin() + static_cast<std::ptrdiff_t>(i); };
    const size_t tail_from = bars.size() - 200;
    store.add_batch({at(0), at(head_bars)}, "user", "user_head");
    store.add_batch({at(head_bars), at(tail_from)}, "official", "provider_update_2024-06");
    store.add_batch({at(tail_from), bars.end()}, "user", "user_tail");
  }

  MarketStore store;
};

const Operation undo_head = [](const local_state::LocalAppState& state,
                               const store::market_write::StepHook& hook) {
  if (delete_batch_handler(state, "user_head", hook).status != 200) std::_Exit(3);
};
const Operation delete_user = [](const local_state::LocalAppState& state,
                                 const store::market_write::StepHook& hook) {
  if (delete_user_data_handler(state, hook).status != 200) std::_Exit(3);
};

const std::vector<StepCase> kSteps = {
    {"staged 1m", false}, {"staged sessions", false}, {"staged meta", false},
    {"staged", false},    {"recorded", false},        {"committed", true},
    {"placed 0", true},   {"placed 1", true},         {"placed 2", true},
    {"done", true},       {"timeframes", true},       {"swapped", true}};

TEST(DataDeleteApiCrash, AKillAtEveryStepOfABatchUndoEndsExactlyBeforeOrAfter) {
  TwoUserBatches f({2024, 4, 10}, 1'500);
  f.store.expect_each_step_ends_on_its_side(undo_head, kSteps);
}

TEST(DataDeleteApiCrash, AKillAtEveryStepOfDeletingUserDataEndsExactlyBeforeOrAfter) {
  TwoUserBatches f({2024, 4, 10}, 1'500);
  f.store.expect_each_step_ends_on_its_side(delete_user, kSteps);
}

TEST(DataDeleteApiCrash, KillsAtRandomMomentsOfALargeBatchUndoEndOnOneSide) {
  TwoUserBatches f({2024, 7, 31}, 40'000);
  f.store.expect_random_kills_end_on_one_side(undo_head, 20, 7);
}

TEST(DataDeleteApiCrash, KillsAtRandomMomentsOfDeletingALargeUserDataEndOnOneSide) {
  TwoUserBatches f({2024, 7, 31}, 40'000);
  f.store.expect_random_kills_end_on_one_side(delete_user, 20, 11);
}

}  // namespace
}  // namespace kovalin::server
