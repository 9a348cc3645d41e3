/*
 * Tests the background loop that runs the automatic import's check at intervals and passes a
 * script it returns to the main window. Each looping test sets short times in Options, supplies a
 * check that records itself in Calls, and waits until enough checks have ended. It then drops its
 * runtime before it reads the records under their mutex, since a check still running needs that
 * mutex to finish. Window events are read from the recording app after it has been drained.
 */
#include "auto_import_ticker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "local_state_fixture.hpp"
#include "recording_shell.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::auto_import_ticker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::WindowEvent;
using shell::testing::RecordingApp;

/// What the fake checks saw; shared with jobs that may outlive a test.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  // An index means the same check in `starts` and `ends` only while checks do not overlap.
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  int in_flight = 0;
  int most_in_flight = 0;

  void begin() {
    std::lock_guard lock(mutex);
    starts.push_back(Clock::now());
    // The new check counts itself before the comparison, so a maximum of 1 means that no two ran
    // at once.
    most_in_flight = std::max(most_in_flight, ++in_flight);
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      --in_flight;
      ends.push_back(Clock::now());
    }
    // Notified after the inner block has released the mutex, so the woken waiter can take it at
    // once.
    changed.notify_all();
  }
  /// Waits until `n` checks have ended.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // The count covers the whole life of this object and is tested before any waiting. False means
    // that the limit passed first.
    return changed.wait_for(lock, limit, [&] { return ends.size() >= n; });
  }
};

class Ticker : public ::testing::Test {
 protected:
  zu225_vavivavu::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  std::shared_ptr<server::Runtime> runtime() {
    auto rt = server::Runtime::build(2);
    EXPECT_TRUE(rt.has_value());
    return *rt;
  }
};

// Keeps fractions of a millisecond, so 99.9 is not cut to 99 or taken for 100.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST_F(Ticker, TheFirstCheckComesAfterTheFirstDelayAndTheNextOnePeriodLater) {
  RecordingApp app;
  auto rt = runtime();
  Options o;
  o.first_delay = 100ms;
  o.period = 400ms;
  // The check copies the shared pointer, so the records stay alive for a job that is still running
  // when the test is over.
  o.check = [calls = calls](const local_state::LocalAppState&) -> std::optional<std::string> {
    calls->begin();
    calls->end();
    return std::nullopt;
  };
  // Read before the loop starts, so the measured delay cannot come out shorter than the real one.
  const auto started = Clock::now();
  start(rt, app, state, o);
  ASSERT_TRUE(calls->wait_for(3));
  rt.reset();
  std::lock_guard lock(calls->mutex);
  const double first = ms(calls->starts[0] - started);
  EXPECT_GE(first, 100);
  EXPECT_LT(first, 300) << "the first check waits for the delay, not delay plus period";
  for (size_t i = 1; i < 3; ++i) {
    const double gap = ms(calls->starts[i] - calls->starts[i - 1]);
    // The 10 ms below the period leave room for timer jitter.
    EXPECT_GE(gap, 390);
    EXPECT_LT(gap, 600);
  }
  // Nothing changed: nothing told the page.
  EXPECT_TRUE(app.events_of(WindowEvent::Kind::Eval).empty());
}

TEST_F(Ticker, ACheckOutlastingThePeriodIsFollowedAtOnceThenOnePeriodLater) {
  RecordingApp app;
  auto rt = runtime();
  Options o;
  o.first_delay = 10ms;
  o.period = 200ms;
  auto count = std::make_shared<std::atomic<int>>(0);
  o.check = [calls = calls,
             count](const local_state::LocalAppState&) -> std::optional<std::string> {
    calls->begin();
    // Only the first check is slow. It runs from about 10 ms to 510 ms, past the ticks due at 210
    // and 410.
    if (count->fetch_add(1) == 0) std::this_thread::sleep_for(500ms);
    calls->end();
    return std::nullopt;
  };
  start(rt, app, state, o);
  ASSERT_TRUE(calls->wait_for(3));
  rt.reset();
  std::lock_guard lock(calls->mutex);
  const double after_long = ms(calls->starts[1] - calls->ends[0]);
  EXPECT_GE(after_long, 0);
  EXPECT_LT(after_long, 100) << "the tick that fell due during the long check comes at once";
  const double then = ms(calls->starts[2] - calls->starts[1]);
  // The period counts anew from the late check: about 510, then 710. Catching up on each missed
  // tick, or keeping to the old times with the next at 610, would give a gap below 190.
  EXPECT_GE(then, 190);
  EXPECT_LT(then, 400);
  EXPECT_EQ(calls->most_in_flight, 1);
}

TEST_F(Ticker, ChecksNeverOverlapEvenWhenEachOutlastsThePeriod) {
  RecordingApp app;
  auto rt = runtime();
  Options o;
  o.first_delay = 0ms;
  // Four periods pass during one 20 ms check, so a tick is always overdue when a check ends.
  o.period = 5ms;
  o.check = [calls = calls](const local_state::LocalAppState&) -> std::optional<std::string> {
    calls->begin();
    std::this_thread::sleep_for(20ms);
    calls->end();
    return std::nullopt;
  };
  start(rt, app, state, o);
  ASSERT_TRUE(calls->wait_for(6));
  rt.reset();
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->most_in_flight, 1);
  for (size_t i = 1; i < calls->ends.size() && i < calls->starts.size(); ++i) {
    EXPECT_GE(calls->starts[i], calls->ends[i - 1]);
  }
}

TEST_F(Ticker, AThrowingCheckDoesNotStopLaterChecks) {
  RecordingApp app;
  auto rt = runtime();
  Options o;
  o.first_delay = 0ms;
  o.period = 20ms;
  o.check = [calls = calls](const local_state::LocalAppState&) -> std::optional<std::string> {
    calls->begin();
    // The end is recorded before the throw, so a failed check still counts for the wait, and
    // reaching three shows that the loop outlived two throws.
    calls->end();
    throw std::runtime_error("boom");
  };
  start(rt, app, state, o);
  EXPECT_TRUE(calls->wait_for(3));
  rt.reset();
}

TEST_F(Ticker, ANoticeIsEvaluatedInMainOnceAndLostWithoutMain) {
  for (const bool with_main : {true, false}) {
    SCOPED_TRACE(with_main);
    auto config = shell::testing::main_and_splash();
    // Main is the first window in this configuration; erasing it leaves only the splash window.
    if (!with_main) config.windows.erase(config.windows.begin());
    RecordingApp app(config);
    app.drain();
    auto rt = runtime();
    auto count = std::make_shared<std::atomic<int>>(0);
    Options o;
    o.first_delay = 0ms;
    o.period = 20ms;
    o.check = [calls = calls,
               count](const local_state::LocalAppState&) -> std::optional<std::string> {
      calls->begin();
      std::optional<std::string> script;
      // Only the second check returns a script; the checks before and after it return nothing.
      if (count->fetch_add(1) == 1) script = "notice()";
      calls->end();
      return script;
    };
    // Both passes share one Calls, so the second has to count from the number of checks already
    // ended.
    const size_t before = [&] {
      std::lock_guard lock(calls->mutex);
      return calls->ends.size();
    }();
    start(rt, app, state, o);
    // Four checks leave two after the one with the notice, enough to show a repeated delivery.
    ASSERT_TRUE(calls->wait_for(before + 4));
    rt.reset();
    app.drain();
    const auto evals = app.events_of(WindowEvent::Kind::Eval);
    if (with_main) {
      ASSERT_EQ(evals.size(), 1u);
      EXPECT_EQ(evals[0].label, "main");
      EXPECT_EQ(evals[0].text, "notice()");
    } else {
      EXPECT_TRUE(evals.empty());
    }
  }
}

TEST_F(Ticker, ARunThatChangedBarsRaisesTheFinishedEventInMainOnce) {
  for (const bool changed : {true, false}) {
    SCOPED_TRACE(changed);
    RecordingApp app;
    app.drain();
    auto rt = runtime();
    auto count = std::make_shared<std::atomic<int>>(0);
    Options o;
    o.first_delay = 0ms;
    o.period = 20ms;
    const size_t before = [&] {
      std::lock_guard lock(calls->mutex);
      return calls->ends.size();
    }();
    // The first check finds a scheduled run done; the others find none due.
    o.check = check_with(
        [calls = calls, count,
         changed](const local_state::LocalAppState&) -> std::optional<auto_import::RunSummary> {
          calls->begin();
          std::optional<auto_import::RunSummary> summary;
          if (count->fetch_add(1) == 0) {
            summary.emplace();
            summary->trigger = "daily";
            summary->changed = changed;
            summary->bars_inserted = changed ? 5 : 0;
          }
          calls->end();
          return summary;
        });
    start(rt, app, state, o);
    ASSERT_TRUE(calls->wait_for(before + 3));
    rt.reset();
    app.drain();
    const auto evals = app.events_of(WindowEvent::Kind::Eval);
    // A run that finished without changing bars is not announced, although its summary was
    // returned.
    if (!changed) {
      EXPECT_TRUE(evals.empty());
      continue;
    }
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_EQ(evals[0].label, "main");
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // beginning of the script and leaves the event's details open.
    EXPECT_EQ(evals[0].text.rfind(
                  "window.dispatchEvent(new CustomEvent(\"kovalin:auto-import-finished\"", 0),
              0u)
        << evals[0].text;
  }
}

TEST_F(Ticker, TheDefaultCheckIsTheAutomaticImportsTick) {
  // Automatic import is off in a fresh database: the real check runs and
  // tells the page nothing.
  Options o;
  EXPECT_EQ(o.first_delay, 5s);
  EXPECT_EQ(o.period, 30s);
  ASSERT_TRUE(o.check);
  // Called directly, without a loop or a runtime, so the 5-second delay does not slow the test.
  EXPECT_EQ(o.check(state), std::nullopt);
}

}  // namespace
}  // namespace kovalin::auto_import_ticker
