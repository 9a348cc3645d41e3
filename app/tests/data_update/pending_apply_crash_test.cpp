// A data-pack apply ended by SIGKILL in a child process, at each of its steps
// and at random moments over a large pack: the next start, which puts an
// interrupted apply's backups back and applies once more, leaves the market
// folder and both tables exactly as they were before or exactly as an apply
// that ran through leaves them, and a further start changes nothing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../crash_child.hpp"
#include "data_update/pending_apply.hpp"
#include "local_db.hpp"
#include "pending_apply_fixture.hpp"

namespace kovalin::data_update {
namespace {

namespace fs = std::filesystem;
using namespace apply_fixture;
using kovalin::testing::ChildEnd;
using kovalin::testing::crash_now;
using kovalin::testing::run_in_child;

/// A pack of `minutes` official bars over a store with user bars on both
/// sides of it, staged; the staged store is kept aside so that every try
/// starts from the same bytes.
struct CrashStore {
  Apply a;
  fs::path pristine = a.dir.path() / "pristine";
  Store before;
  Store after;

  CrashStore(int minutes, bool repair) {
    a.official.clear();
    for (int m = 100; m < 100 + minutes; ++m) a.official.push_back(at(m, 31000 + m % 500));
    a.archive = a.pack({});
    std::vector<OhlcBar> user;
    for (int m = 20; m < 60; ++m) user.push_back(at(m, 1000 + m));
    for (int m = 200 + minutes; m < 260 + minutes; ++m) user.push_back(at(m, 2000 + m % 100));
    a.add_user_bars(user);
    before = store_of(a);
    a.stage(a.archive, repair);
    a.conn.reset();
    copy_tree(a.w, pristine);
    reopen(a);
  }

  /// A clock of its own for each apply, a second further on at each call,
  /// so that no two applies' backups ever share a stamp, whatever the
  /// machine's clock does between a crash and the next start.
  std::function<std::chrono::system_clock::time_point()> next_clock() {
    const int64_t from = 1'735'732'800 + 1'000 * applies_++;
    auto n = std::make_shared<int64_t>(0);
    return [from, n] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(from + (*n)++));
    };
  }

  void restore() {
    a.conn.reset();
    copy_tree(pristine, a.w);
  }

  /// The apply of a start, in a child with its own connection; killed at
  /// `step` by itself or `kill_after` into it by the parent.
  ChildEnd apply_in_child(std::optional<std::string_view> step,
                          std::optional<std::chrono::microseconds> kill_after) {
    a.conn.reset();
    const auto clock = next_clock();
    std::optional<local_db::Connection> own;
    return run_in_child(
        [&] {
          auto c = local_db::init_db(a.state / "local.db");
          if (!c) std::_Exit(102);
          own.emplace(std::move(*c));
        },
        [&] {
          ApplyHooks hooks;
          hooks.clock = clock;
          hooks.after_step = [&](std::string_view at_step) -> std::optional<DataPackError> {
            if (step && at_step == *step) crash_now();
            return std::nullopt;
          };
          (void)apply_pending_update(*own, a.root, a.inst, a.state, hooks);
        },
        kill_after);
  }

  /// The next start's apply, run through, and what it leaves; a start after
  /// it must find nothing more to do.
  Store start_and_look() {
    reopen(a);
    ApplyHooks hooks;
    hooks.clock = next_clock();
    (void)a.run(hooks);
    const Store now = store_of(a);
    EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
    reopen(a);
    hooks.clock = next_clock();
    (void)a.run(hooks);
    EXPECT_TRUE(store_of(a) == now) << "a second start changed the store";
    return now;
  }

  /// Runs the apply through once, for the side it ends on and its length.
  std::chrono::microseconds learn_after() {
    restore();
    const ChildEnd end = apply_in_child(std::nullopt, std::nullopt);
    EXPECT_EQ(end.exit_code, 0);
    reopen(a);
    after = store_of(a);
    EXPECT_FALSE(after == before) << "the apply changed nothing";
    EXPECT_FALSE(load_pending_update(a.state)) << "the applied pack is still pending";
    return std::chrono::duration_cast<std::chrono::microseconds>(end.ran);
  }

  int64_t applies_ = 0;

  struct Sides {
    int before = 0;
    int after = 0;
  };

  void count(const Store& now, Sides& sides) {
    const bool is_before = now == before;
    const bool is_after = now == after;
    EXPECT_TRUE(is_before || is_after) << "neither before nor after";
    sides.before += is_before ? 1 : 0;
    sides.after += is_after ? 1 : 0;
  }
};

TEST(PendingApplyCrash, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  for (const bool repair : {false, true}) {
    CrashStore s(2'000, repair);
    s.learn_after();
    for (const char* step : {"extract", "reconcile", "carryover", "finalize"}) {
      SCOPED_TRACE(fmt::format("{}{}", step, repair ? " (repair)" : ""));
      s.restore();
      const ChildEnd end = s.apply_in_child(step, std::nullopt);
      ASSERT_TRUE(end.killed);
      // The start after one crash applies once more and ends after.
      EXPECT_TRUE(s.start_and_look() == s.after);
    }
  }
}

TEST(PendingApplyCrash, KillsAtRandomMomentsOfALargePackEndOnOneSide) {
  CrashStore s(300'000, false);
  const auto span = s.learn_after().count();
  std::mt19937 random(13);
  std::uniform_int_distribution<int64_t> moment(0, span);
  CrashStore::Sides sides;
  for (int i = 0; i < 20; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
    s.restore();
    (void)s.apply_in_child(std::nullopt, at);
    s.count(s.start_and_look(), sides);
  }
  std::cout << fmt::format("[ kills    ] {} before, {} after, over {}us\n", sides.before,
                           sides.after, span);
}

// A crash in the start that follows a crash: the apply is tried once more at
// most, and a second crash ends with the old data put back.
TEST(PendingApplyCrash, TwoKillsInARowEndOnOneSide) {
  CrashStore s(300'000, false);
  const auto span = s.learn_after().count();
  std::mt19937 random(17);
  std::uniform_int_distribution<int64_t> moment(0, span);
  CrashStore::Sides sides;
  for (int i = 0; i < 5; ++i) {
    const std::chrono::microseconds first(moment(random));
    const std::chrono::microseconds second(moment(random));
    SCOPED_TRACE(fmt::format("killed {}us and then {}us into {}us", first.count(),
                             second.count(), span));
    s.restore();
    (void)s.apply_in_child(std::nullopt, first);
    (void)s.apply_in_child(std::nullopt, second);
    s.count(s.start_and_look(), sides);
  }
  std::cout << fmt::format("[ kills    ] {} before, {} after, over {}us\n", sides.before,
                           sides.after, span);
}

}  // namespace
}  // namespace kovalin::data_update
