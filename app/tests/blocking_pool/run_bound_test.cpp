#include "blocking_pool/run_bound.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovalin::blocking_pool::run_bound {
namespace {

// Runs handed over are kept until the test starts them, one by one in the
// order it chooses, on its own thread.
struct ManualExecutor {
  std::vector<std::function<void()>> posted;

  Post post() {
    return [this](std::function<void()> task) { posted.push_back(std::move(task)); };
  }
  /// Starts the run handed over `index`-th (0 the first) and forgets it.
  void run(size_t index) {
    auto task = std::move(posted.at(index));
    posted.erase(posted.begin() + static_cast<std::ptrdiff_t>(index));
    task();
  }
};

std::function<void()> note(std::vector<std::string>& log, std::string name) {
  return [&log, name = std::move(name)] { log.push_back(name); };
}

TEST(RunBound, ABurstRunsAFewAtATimeInTheOrderSent) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(Limits{2, 1'000}, executor.post());
  for (const char* name : {"a", "b", "c", "d", "e"}) bound.submit(note(log, name));

  ASSERT_EQ(executor.posted.size(), 2u);
  EXPECT_EQ(bound.counts().running, 2u);
  EXPECT_EQ(bound.counts().waiting, 3u);

  // The second ends first: the next in line takes its place, never more.
  executor.run(1);
  ASSERT_EQ(executor.posted.size(), 2u);
  executor.run(1);
  executor.run(0);
  executor.run(0);
  ASSERT_EQ(executor.posted.size(), 1u);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a", "d", "e"}));
  EXPECT_TRUE(executor.posted.empty());
  EXPECT_EQ(bound.counts().running, 0u);
  EXPECT_EQ(bound.counts().waiting, 0u);
}

TEST(RunBound, MemoryToldInAdvanceKeepsRunsWaitingWhileTheyWouldNotFit) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(Limits{4, 100}, executor.post());
  bound.submit(note(log, "60"), 60);
  bound.submit(note(log, "50"), 50);  // 110 would be more than the 100
  bound.submit(note(log, "10"), 10);  // fits, but does not pass the 50
  ASSERT_EQ(executor.posted.size(), 1u);
  EXPECT_EQ(bound.counts().bytes, 60u);

  executor.run(0);
  // 50 and 10 fit together.
  ASSERT_EQ(executor.posted.size(), 2u);
  EXPECT_EQ(bound.counts().bytes, 60u);
  executor.run(0);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"60", "50", "10"}));
  EXPECT_EQ(bound.counts().bytes, 0u);
}

TEST(RunBound, ARunLargerThanTheWholeBudgetRunsAloneRatherThanNever) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(Limits{4, 100}, executor.post());
  bound.submit(note(log, "small"), 10);
  bound.submit(note(log, "huge"), 500);
  bound.submit(note(log, "after"), 10);
  ASSERT_EQ(executor.posted.size(), 1u);
  executor.run(0);
  ASSERT_EQ(executor.posted.size(), 1u);  // the huge one, alone
  EXPECT_EQ(bound.counts().bytes, 500u);
  executor.run(0);
  ASSERT_EQ(executor.posted.size(), 1u);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"small", "huge", "after"}));
}

TEST(RunBound, ARunThatThrowsFreesItsPlace) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(Limits{1, 0}, executor.post());
  bound.submit([] { throw std::runtime_error("broken run"); }, 0);
  bound.submit(note(log, "next"));
  ASSERT_EQ(executor.posted.size(), 1u);
  EXPECT_THROW(executor.run(0), std::runtime_error);
  ASSERT_EQ(executor.posted.size(), 1u);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"next"}));
  EXPECT_EQ(bound.counts().running, 0u);
}

TEST(RunBound, TheEndOfABurstIsToldOnceAndALoneRunTellsNothing) {
  ManualExecutor executor;
  int bursts = 0;
  RunBound bound(Limits{3, 0}, executor.post(), [&bursts] { ++bursts; });

  bound.submit([] {});
  executor.run(0);
  bound.submit([] {});
  executor.run(0);
  EXPECT_EQ(bursts, 0);  // one after the other, never two at once

  for (int i = 0; i < 5; ++i) bound.submit([] {});
  while (!executor.posted.empty()) {
    EXPECT_EQ(bursts, 0);
    executor.run(0);
  }
  EXPECT_EQ(bursts, 1);

  // Idle again: the next lone run is no burst.
  bound.submit([] {});
  executor.run(0);
  EXPECT_EQ(bursts, 1);
}

TEST(RunBound, ABurstIsToldAsItBeginsBeforeItsSecondRunAndAsItEndsBeforeItsHandBack) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(
      Limits{3, 100}, executor.post(), [&log] { log.push_back("after"); },
      [&](bool bursting) {
        log.push_back((bursting ? "begins with " : "ends with ") +
                      std::to_string(executor.posted.size()) + " handed over");
      });

  // One at a time is no burst, however many follow one another.
  for (int i = 0; i < 3; ++i) {
    bound.submit([] {});
    executor.run(0);
  }
  EXPECT_TRUE(log.empty());

  // The second run starts under the burst's settings; a run ending while
  // others still wait does not end the burst.
  bound.submit([] {}, 10);
  bound.submit([] {}, 10);
  bound.submit([] {}, 90);  // waits for room
  EXPECT_EQ(log, (std::vector<std::string>{"begins with 1 handed over"}));
  executor.run(0);
  executor.run(0);
  ASSERT_EQ(executor.posted.size(), 1u);  // the 90, alone now
  EXPECT_EQ(log.size(), 1u);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"begins with 1 handed over", "ends with 0 handed over",
                                           "after"}));

  // Runs held back by the memory told start together once room is made:
  // a burst that begins at a run's end.
  log.clear();
  bound.submit([] {}, 100);
  bound.submit([] {}, 50);
  bound.submit([] {}, 50);
  EXPECT_TRUE(log.empty());
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"begins with 0 handed over"}));
  executor.run(0);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"begins with 0 handed over", "ends with 0 handed over",
                                           "after"}));
}

TEST(RunBound, RunsSubmittedFromARunWaitTheirTurnToo) {
  ManualExecutor executor;
  std::vector<std::string> log;
  RunBound bound(Limits{1, 0}, executor.post());
  bound.submit([&] {
    log.push_back("outer");
    bound.submit(note(log, "inner"));
  });
  executor.run(0);
  ASSERT_EQ(executor.posted.size(), 1u);
  executor.run(0);
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));
}

TEST(RunBound, LimitsFollowTheMachine) {
  struct Case {
    unsigned cores;
    uint64_t memory;
    unsigned runs;
    uint64_t bytes;
  };
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  for (const Case& c :
       {Case{1, 4 * kGiB, 2, 1 * kGiB}, Case{4, 8 * kGiB, 2, 2 * kGiB},
        Case{15, 23 * kGiB, 7, 23 * kGiB / 4}, Case{32, 64 * kGiB, 16, 16 * kGiB}}) {
    const Limits limits = limits_for(c.cores, c.memory);
    EXPECT_EQ(limits.runs, c.runs) << c.cores << " cores";
    EXPECT_EQ(limits.bytes, c.bytes) << c.cores << " cores";
  }
  const Limits here = machine_limits();
  EXPECT_GE(here.runs, 2u);
  EXPECT_GT(here.bytes, 0u);
}

}  // namespace
}  // namespace kovalin::blocking_pool::run_bound
