/*
 * Hands counted work to `run_heavy` under a bound that runs one at a time. A manual executor holds
 * what is posted until `run_all`, so the test, not the clock, decides when work starts. The
 * counter shows whether the work ran, and `await` reads the answer from the `Reply`.
 */
#include "server/heavy_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "await_reply.hpp"
#include "manual_executor.hpp"

namespace kovalin::server {
namespace {

using blocking_pool::run_bound::Limits;
using blocking_pool::run_bound::RunBound;

using testing::ManualExecutor;

// The counter is captured by reference, so it must live until the executor has run the work.
std::function<Response()> counted(std::atomic<int>& runs) {
  return [&runs] {
    ++runs;
    return text_response(200, "ran");
  };
}

TEST(HeavyRuns, ARunWaitsForItsTurnAndAnswersWhenItRuns) {
  ManualExecutor executor;
  RunBound bound(Limits{1, 0}, executor.post());
  std::atomic<int> runs{0};
  Reply first = run_heavy(counted(runs), HeavyRun{}, &bound);
  Reply second = run_heavy(counted(runs), HeavyRun{}, &bound);
  ASSERT_TRUE(first.later && second.later);
  // Only the first run is posted; the second waits in the bound for the slot.
  EXPECT_EQ(executor.posted.size(), 1u);
  EXPECT_FALSE(second.later->done());
  executor.run_all();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(await(std::move(first)).status, 200);
  EXPECT_EQ(await(std::move(second)).status, 200);
}

TEST(HeavyRuns, TheTimeOutCountsTheWaitAndAReadOnlyRunPastItIsNotStarted) {
  for (const bool read_only : {true, false}) {
    ManualExecutor executor;
    RunBound bound(Limits{1, 0}, executor.post());
    std::atomic<int> runs{0};
    // Held by the manual executor, the run cannot begin before its
    // time-out of none has answered.
    Reply reply = run_heavy(
        counted(runs), std::chrono::milliseconds(0), [] { return text_response(504, "late"); },
        HeavyRun{.bytes = 0, .read_only = read_only}, &bound);
    // Awaited before `run_all`: the 504 comes while the work is still held.
    EXPECT_EQ(await(std::move(reply)).status, 504);
    executor.run_all();
    // A run that may change data runs all the same once handed over.
    EXPECT_EQ(runs.load(), read_only ? 0 : 1) << "read_only " << read_only;
    EXPECT_EQ(bound.counts().running, 0u);
  }
}

TEST(HeavyRuns, AReadOnlyRunWhoseClientWentIsNotStarted) {
  ManualExecutor executor;
  RunBound bound(Limits{1, 0}, executor.post());
  std::atomic<int> runs{0};
  Reply reply = run_heavy(counted(runs), HeavyRun{.bytes = 0, .read_only = true}, &bound);
  reply.later->abandon();
  executor.run_all();
  EXPECT_EQ(runs.load(), 0);
  // The slot is given back even though the work was skipped.
  EXPECT_EQ(bound.counts().running, 0u);
}

}  // namespace
}  // namespace kovalin::server
