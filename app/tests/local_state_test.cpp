/*
 * Pins down three behaviours of the shared state: how the optimizer's progress counters move
 * between runs, what two copies of a LocalAppState have in common, and when a DbLock marks its
 * database as failed. The state tests each build their own state over a temporary folder, so a
 * database marked failed in one cannot affect another.
 */
#include "local_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "local_db/fixture.hpp"
#include "local_state/db.hpp"
#include "local_state_fixture.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::local_state {
namespace {

using local_db::testing::TempDir;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// A plain copy of the atomics, so that one EXPECT_EQ can compare all four at once. In these tests
// status reads 0 when idle, 1 after start and 2 after finish.
struct Fields {
  uint64_t completed;
  uint64_t total;
  uint64_t status;
  bool cancel;
  friend bool operator==(const Fields&, const Fields&) = default;
};

Fields fields(const OptimizeProgress& p) {
  return {p.completed.load(), p.total.load(), p.status.load(), p.cancel_requested.load()};
}

TEST(OptimizeProgress, Transitions) {
  OptimizeProgress p;
  EXPECT_EQ(fields(p), (Fields{0, 0, 0, false}));

  p.request_cancel();  // while idle: set anyway, the endpoint checks first
  EXPECT_TRUE(p.is_cancel_requested());

  // Starting clears the cancel request left over from the idle state; otherwise the new run would
  // be cancelled at once.
  p.start(0);
  EXPECT_EQ(fields(p), (Fields{0, 0, 1, false}));

  p.start(12);
  p.completed.fetch_add(5);
  p.request_cancel();
  EXPECT_EQ(fields(p), (Fields{5, 12, 1, true}));
  p.finish_cancelled();
  EXPECT_EQ(p.status.load(), OptimizeProgress::kCancelled);
  p.reset();
  EXPECT_EQ(fields(p), (Fields{0, 0, 0, false}));

  // finish() changes the status only: completed stays at 0 of 3, it is not raised to the total.
  p.start(3);
  p.finish();
  EXPECT_EQ(fields(p), (Fields{0, 3, 2, false}));
}

TEST(LocalAppState, CopiesShareEverythingButTheTexts) {
  TempDir dir;
  LocalAppState a = testing::make_state(dir.path());
  LocalAppState b = a;

  // Copies the inner pointer under the shared lock, as a reader would, and keeps that cache alive
  // after the writer below swaps in another.
  const std::shared_ptr<const Bars1mCache> before = [&] {
    std::shared_lock lock(a.bars_1m->lock);
    return std::shared_ptr<const Bars1mCache>(a.bars_1m->value);
  }();
  {
    std::unique_lock lock(b.bars_1m->lock);
    b.bars_1m->value = std::make_shared<Bars1mCache>(
        Bars1mCache::from_bars({synthetic::flat_bar({{2024, 11, 5}, 9, 0, 0}, 38'000)}));
  }
  {
    std::shared_lock lock(a.bars_1m->lock);
    EXPECT_EQ(a.bars_1m->value->size(), 1u);
  }
  EXPECT_EQ(before->size(), 0u);  // the old cache lives on, unchanged

  {
    std::lock_guard lock(b.meta->lock);
    b.meta->value.data_version = "2025-06";
  }
  {
    std::lock_guard lock(a.meta->lock);
    EXPECT_EQ(a.meta->value.data_version, "2025-06");
  }
  b.data_seq->fetch_add(2);
  EXPECT_EQ(a.data_seq->load(), 2u);
  EXPECT_EQ(a.optimize_progress, b.optimize_progress);
  EXPECT_EQ(a.db, b.db);

  b.instrument_id = "other";
  b.app_state_dir = "/elsewhere";
  EXPECT_EQ(a.instrument_id, "zi225");
  EXPECT_EQ(a.app_state_dir, dir.path() / "state");
}

TEST(DbLock, LeavingByAnExceptionMarksTheDatabaseFailedForGood) {
  TempDir dir;
  LocalAppState s = testing::make_state(dir.path());
  { DbLock lock(*s.db); }
  EXPECT_FALSE(DbLock(*s.db).failed());

  try {
    DbLock lock(*s.db);
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  // The temporary DbLock lives until the end of this statement, so the lock is free again for the
  // next one.
  EXPECT_TRUE(DbLock(*s.db).failed());
  { DbLock lock(*s.db); }
  // The clean lock and unlock just before does not clear the mark.
  EXPECT_TRUE(DbLock(*s.db).failed());
}

TEST(DbLock, AnExceptionCaughtInsideTheScopeMarksNothing) {
  TempDir dir;
  LocalAppState s = testing::make_state(dir.path());
  {
    DbLock lock(*s.db);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(DbLock(*s.db).failed());
}

}  // namespace
}  // namespace kovalin::local_state
