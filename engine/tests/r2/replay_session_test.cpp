/*
 * Drives the replay session manager and its sessions through creation, lookup, capacity, expiry
 * and step results, then attaches real workers and counts threads. Manual swaps the manager's
 * clock for a shared time point, so a test decides when a session is idle and nothing has to
 * sleep. The last test moves a spawned host into each session, which ties the worker's life to the
 * session's. It reads /proc, so it needs Linux and a process where no earlier worker is still
 * running.
 */
#include "zu225_vavivavu/r2/replay_session.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace rd = zu225_vavivavu::r2::replay_driver;
using namespace zu225_vavivavu::r2::replay_session;
using std::chrono::seconds;

/// A manager on a clock the test moves.
struct Manual {
  // Shared with the clock callback below, which copies the pointer and not the time: writing
  // through now moves the manager's clock at once. It must stay declared before manager, whose
  // initialiser reads it.
  std::shared_ptr<Clock::time_point> now =
      std::make_shared<Clock::time_point>(Clock::time_point(seconds(1'700'000'000)));
  ReplaySessionManager manager = [&] {
    ReplaySessionManager m = ReplaySessionManager::create();
    m.clock = [now = now] { return *now; };
    return m;
  }();
};

// An unknown id gives an empty result, not an error. The defaults checked here, 100 sessions and
// 1800 seconds, are the numbers the capacity and expiry tests below are built on.
TEST(ReplaySessionManager, StartsEmpty) {
  ReplaySessionManager m = ReplaySessionManager::create();
  EXPECT_EQ(m.max_sessions, 100u);
  EXPECT_EQ(m.idle_timeout, seconds(1'800));
  EXPECT_TRUE(m.session_ids().empty());
  EXPECT_EQ(m.get_session("x"), nullptr);
  EXPECT_FALSE(m.remove_session("x"));
  EXPECT_EQ(m.cleanup_expired(), 0u);
  const ReplaySessionManager limited = ReplaySessionManager::with_limits(3, seconds(5));
  EXPECT_EQ(limited.max_sessions, 3u);
  EXPECT_EQ(limited.idle_timeout, seconds(5));
}

TEST(ReplaySessionManager, CreatesUnderAGivenOrAFreshId) {
  Manual t;
  auto created = t.manager.create_session("run-1", ReplaySessionMetadata{.strategy_id = "s"});
  ASSERT_TRUE(created);
  const ReplaySession& s = **created;
  EXPECT_EQ(s.session_id, "run-1");
  EXPECT_EQ(s.run_id, "run-1");
  EXPECT_EQ(s.mode, "replay");
  EXPECT_EQ(s.status, ReplayStatus::Initialized);
  EXPECT_EQ(status_text(s.status), "initialized");
  EXPECT_EQ(s.metadata.strategy_id, "s");
  EXPECT_EQ(s.created_at, *t.now);
  EXPECT_EQ(s.last_activity_at, *t.now);
  EXPECT_FALSE(s.host);
  EXPECT_EQ(s.next_bar_index, 0u);
  EXPECT_EQ(t.manager.get_session("run-1"), *created);

  auto duplicate = t.manager.create_session("run-1", {});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(display_text(duplicate.error()), "replay session with run_id already exists: run-1");

  auto fresh = t.manager.create_session(std::nullopt, {});
  ASSERT_TRUE(fresh);
  const std::string& id = (*fresh)->run_id;
  ASSERT_EQ(id.size(), 32u);
  for (const char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_NE(t.manager.get_session(id), nullptr);
  // Two, not three: the refused duplicate left no entry behind.
  EXPECT_EQ(t.manager.session_ids().size(), 2u);

  auto removed = t.manager.remove_session("run-1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->run_id, "run-1");
  EXPECT_EQ(t.manager.get_session("run-1"), nullptr);
  EXPECT_EQ(display_text(SessionNotFound{"q"}), "replay session not found: q");
}

// The limit is the default 100. Idle for 1800 s meets the timeout and frees the slot, 1799 s is
// one short, and -5 s, an activity in the future, counts as not idle.
TEST(ReplaySessionManager, RefusesPastTheLimitUnlessAnIdleSessionExpires) {
  const struct {
    seconds idle;
    bool created;
  } cases[] = {{seconds(1'800), true}, {seconds(1'801), true}, {seconds(1'799), false},
               {seconds(-5), false}};
  for (const auto& c : cases) {
    Manual t;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.manager.create_session("s" + std::to_string(i), {}));
    auto over = t.manager.create_session("one-more", {});
    ASSERT_FALSE(over);
    EXPECT_EQ(display_text(over.error()),
              "max concurrent replay sessions reached (limit=100, active=100)");

    // One session's last activity lies `idle` before now (after now when
    // negative: the clock went back).
    t.manager.get_session("s7")->last_activity_at = *t.now - c.idle;
    // No cleanup_expired call comes before this: create_session itself has to clear out s7 to make
    // room under the limit.
    auto again = t.manager.create_session("one-more", {});
    EXPECT_EQ(again.has_value(), c.created) << c.idle.count();
    EXPECT_EQ(t.manager.get_session("s7") == nullptr, c.created) << c.idle.count();
  }
}

TEST(ReplaySession, ExpiresOnlyAfterTheWholeTimeout) {
  ReplaySession s = ReplaySession::new_with_run_id("r", {}, Clock::time_point(seconds(100)));
  // The five extra nanoseconds catch a timeout cut to whole seconds. From 100 to 110 is exactly 10
  // s, just short of it, while 111 gives 11 s and expires. At 50 the clock lies before the
  // creation time, which does not expire the session either.
  const auto timeout = std::chrono::nanoseconds(seconds(10)) + std::chrono::nanoseconds(5);
  EXPECT_FALSE(s.is_expired(Clock::time_point(seconds(110)), timeout));
  EXPECT_TRUE(s.is_expired(Clock::time_point(seconds(111)), timeout));
  EXPECT_FALSE(s.is_expired(Clock::time_point(seconds(50)), timeout));
  s.touch(Clock::time_point(seconds(200)));
  EXPECT_FALSE(s.is_expired(Clock::time_point(seconds(205)), timeout));
}

json::Value event(const char* id) {
  return json::Value(json::Object{{"event_id", json::Value(id)}});
}

TEST(ReplaySession, RecordsStepResults) {
  ReplaySession s = ReplaySession::new_with_run_id("r", {}, Clock::time_point{});
  // The next index is the current one plus one, here 4 + 1 = 5. The event count grows by the batch
  // size: 2, then 0, then 2 more, giving 4 at the end.
  s.apply_step_output(4, 20241106084900, {event("0000000001"), event("0000000002")}, false);
  EXPECT_EQ(s.current_bar_index, 4u);
  EXPECT_EQ(s.current_datetime_i14, 20241106084900);
  EXPECT_EQ(s.next_bar_index, 5u);
  EXPECT_EQ(s.last_event_id, "0000000002");
  EXPECT_EQ(s.event_count, 2u);
  EXPECT_EQ(s.status, ReplayStatus::Paused);

  // No events: the ids and counts stay, the position and status move.
  s.apply_step_output(9, 20241106085400, {}, true);
  EXPECT_EQ(s.current_bar_index, 9u);
  EXPECT_EQ(s.next_bar_index, 10u);
  EXPECT_EQ(s.current_datetime_i14, 20241106085400);
  EXPECT_EQ(s.last_event_id, "0000000002");
  EXPECT_EQ(s.event_count, 2u);
  EXPECT_EQ(s.status, ReplayStatus::Finished);

  // A last event without a text id keeps the earlier one.
  s.apply_step_output(10, 20241106085500,
                      {event("0000000003"), json::Value(json::Object{{"event_id", json::Value(7)}})},
                      false);
  // Just the final event of a batch is looked at: the text id 0000000003 in front of it is not
  // used as a fallback.
  EXPECT_EQ(s.last_event_id, "0000000002");
  EXPECT_EQ(s.event_count, 4u);
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[2], event("0000000003"));

  s.mark_errored("first");
  s.mark_errored("second");
  EXPECT_EQ(s.status, ReplayStatus::Errored);
  EXPECT_EQ(s.error, "second");
  s.mark_cancelled();
  EXPECT_EQ(s.status, ReplayStatus::Cancelled);
  EXPECT_EQ(status_text(ReplayStatus::Running), "running");
}

// Counts this process's threads by name: an entry of /proc/self/task is one thread, and its comm
// file holds the name. Linux keeps at most 15 characters there, so a longer worker name would not
// match. Zero also comes back when the directory cannot be opened.
size_t worker_threads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == zu225_vavivavu::r2::runner_host::kWorkerThreadName) ++n;
  }
  closedir(dir);
  return n;
}

std::shared_ptr<const rd::ReplayRuntimeData> runtime() {
  auto bars = std::make_shared<std::vector<rd::OhlcBar>>();
  for (uint32_t k = 0; k < 10; ++k) {
    bars->push_back(zu225_vavivavu::testing::synthetic_bars::flat_bar(
        ct::DateTime{{2024, 11, 6}, 9, k, 0}, 38'000));
  }
  auto request = json::from_text<zu225_vavivavu::models::backtest::BacktestRequest>(
      R"({"hl_band_length":3,"target_profit":5000,"mintick":5,"timeframe_minutes":5})");
  EXPECT_TRUE(request);
  auto d = rd::build_replay_runtime_data_with_mode(*request, bars, nullptr, {},
                                                   rd::ReplayModeKind::RuntimeDetected);
  EXPECT_TRUE(d);
  return std::make_shared<const rd::ReplayRuntimeData>(std::move(*d));
}

TEST(ReplaySession, DroppingASessionStopsItsWorker) {
  Manual t;
  EXPECT_EQ(worker_threads(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto s = t.manager.create_session("w" + std::to_string(i), {});
    ASSERT_TRUE(s);
    auto host = zu225_vavivavu::r2::runner_host::RunnerHost::spawn(runtime(), (*s)->run_id);
    ASSERT_TRUE(host);
    (*s)->attach_host(std::move(*host), 10);
    EXPECT_EQ((*s)->total_bars, 10u);
  }
  // The counts are read without any wait, so spawn must have named its thread by the time it
  // returns, and dropping a host must not return before its thread has ended.
  EXPECT_EQ(worker_threads(), 3u);

  // Replacing a host stops the old worker.
  auto second = zu225_vavivavu::r2::runner_host::RunnerHost::spawn(runtime(), "w0");
  ASSERT_TRUE(second);
  t.manager.get_session("w0")->attach_host(std::move(*second), 10);
  EXPECT_EQ(worker_threads(), 3u);

  { auto removed = t.manager.remove_session("w0"); }
  // The inner scope matters: remove_session hands the session to the caller, and the worker stops
  // when that result is destroyed.
  EXPECT_EQ(worker_threads(), 2u);
  t.manager.get_session("w1")->mark_cancelled();
  EXPECT_FALSE(t.manager.get_session("w1")->host);
  EXPECT_EQ(worker_threads(), 1u);
  // Expiry drops the last one.
  *t.now += seconds(1'800);
  // Two sessions expire but one thread ends: w1 gave up its host when it was cancelled and stayed
  // in the manager as an entry.
  EXPECT_EQ(t.manager.cleanup_expired(), 2u);
  EXPECT_EQ(worker_threads(), 0u);
}

}  // namespace
