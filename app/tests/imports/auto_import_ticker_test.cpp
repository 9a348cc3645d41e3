#include "imports/auto_import_ticker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "../local_state_fixture.hpp"
#include "../recording_shell.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::imports::auto_import_ticker {
namespace {

using namespace std::chrono_literals;
using Clock = Scheduler::Clock;
using shell::WindowEvent;
using shell::testing::RecordingApp;

/// Virtual time on the test's thread: timers fire when the test (or a check
/// that "takes" time) moves the clock past them, blocking work runs when it
/// is handed over. A check that sleeps lets every timer due meanwhile fire
/// inside it, so a ticker that started checks on its own timer would show
/// two checks at once.
class ManualScheduler final : public Scheduler {
 public:
  Clock::time_point now() const override { return now_; }
  void post_at(Clock::time_point at, std::function<void()> task) override {
    timers_.emplace(std::max(at, now_), std::move(task));
  }
  void run_blocking(std::function<void()> work) override { ready_.push_back(std::move(work)); }
  void resume(std::function<void()> task) override {
    if (!stopped_) ready_.push_back(std::move(task));
  }

  /// Runs everything due up to `until`, in time order, then sets the clock there.
  void advance_to(Clock::time_point until) {
    for (;;) {
      if (!ready_.empty()) {
        auto task = std::move(ready_.front());
        ready_.pop_front();
        task();
        continue;
      }
      auto next = timers_.begin();
      if (next == timers_.end() || next->first > until) break;
      now_ = std::max(now_, next->first);
      auto task = std::move(next->second);
      timers_.erase(next);
      task();
    }
    now_ = std::max(now_, until);
  }
  void advance(Clock::duration d) { advance_to(now_ + d); }
  /// As when the runtime goes: nothing more comes back to it.
  /// Also breaks the cycle of a pending step holding the ticker that holds
  /// this scheduler, which would outlive the test.
  void stop() {
    stopped_ = true;
    auto timers = std::move(timers_);
    auto ready = std::move(ready_);
    timers_.clear();
    ready_.clear();
  }
  Clock::time_point start() const { return Clock::time_point{}; }

 private:
  Clock::time_point now_{};
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::deque<std::function<void()>> ready_;
  bool stopped_ = false;
};

/// What the fake checks saw, in virtual milliseconds from the start.
struct Calls {
  std::vector<long> starts;
  std::vector<long> ends;
  int in_flight = 0;
  int most_in_flight = 0;
};

class Ticker : public ::testing::Test {
 protected:
  zu225_vavivavu::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  Calls calls;

  void TearDown() override { clock->stop(); }

  long at_ms() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - clock->start())
            .count());
  }
  /// A check that takes `takes` of virtual time and answers `script`.
  Check check_taking(std::function<Clock::duration()> takes,
                     std::function<std::optional<std::string>()> script = {}) {
    return [this, takes = std::move(takes),
            script = std::move(script)](const local_state::LocalAppState&) {
      calls.starts.push_back(at_ms());
      calls.most_in_flight = std::max(calls.most_in_flight, ++calls.in_flight);
      clock->advance(takes());
      --calls.in_flight;
      calls.ends.push_back(at_ms());
      return script ? script() : std::optional<std::string>{};
    };
  }
};

TEST_F(Ticker, TheFirstCheckComesAfterTheFirstDelayAndTheNextOnePeriodLater) {
  RecordingApp app;
  Options o;
  o.first_delay = 100ms;
  o.period = 400ms;
  o.check = check_taking([] { return 0ms; });
  start_on(clock, app, state, o);
  clock->advance(99ms);
  EXPECT_TRUE(calls.starts.empty()) << "the first check waits for the delay";
  clock->advance(1'000ms);
  EXPECT_EQ(calls.starts, (std::vector<long>{100, 500, 900}));
  // Nothing changed: nothing told the page.
  app.drain();
  EXPECT_TRUE(app.events_of(WindowEvent::Kind::Eval).empty());
}

TEST_F(Ticker, ACheckOutlastingThePeriodIsFollowedAtOnceThenOnePeriodLater) {
  RecordingApp app;
  Options o;
  o.first_delay = 10ms;
  o.period = 200ms;
  int n = 0;
  o.check = check_taking([&n]() -> Clock::duration { return n++ == 0 ? 500ms : 0ms; });
  start_on(clock, app, state, o);
  clock->advance(1'000ms);
  // The tick due at 210 fell during the long check: taken when it ended, at
  // 510, and the period counts from there.
  ASSERT_GE(calls.starts.size(), 3u);
  EXPECT_EQ(calls.starts[0], 10);
  EXPECT_EQ(calls.ends[0], 510);
  EXPECT_EQ(calls.starts[1], 510);
  EXPECT_EQ(calls.starts[2], 710);
  EXPECT_EQ(calls.most_in_flight, 1);
}

TEST_F(Ticker, ChecksNeverOverlapEvenWhenEachOutlastsThePeriod) {
  RecordingApp app;
  Options o;
  o.first_delay = 0ms;
  o.period = 5ms;
  o.check = check_taking([] { return 20ms; });
  start_on(clock, app, state, o);
  clock->advance(200ms);
  ASSERT_GE(calls.starts.size(), 6u);
  EXPECT_EQ(calls.most_in_flight, 1);
  for (size_t i = 1; i < calls.starts.size(); ++i) {
    EXPECT_EQ(calls.starts[i], calls.ends[i - 1]) << "no bunching, no gap: " << i;
  }
}

TEST_F(Ticker, AThrowingCheckDoesNotStopLaterChecks) {
  RecordingApp app;
  Options o;
  o.first_delay = 0ms;
  o.period = 20ms;
  int n = 0;
  o.check = [&n](const local_state::LocalAppState&) -> std::optional<std::string> {
    ++n;
    throw std::runtime_error("boom");
  };
  start_on(clock, app, state, o);
  clock->advance(40ms);
  EXPECT_EQ(n, 3);
}

TEST_F(Ticker, NothingRunsOnceTheRuntimeHasGone) {
  RecordingApp app;
  Options o;
  o.first_delay = 0ms;
  o.period = 20ms;
  o.check = check_taking([] { return 0ms; });
  start_on(clock, app, state, o);
  clock->advance(0ms);
  ASSERT_EQ(calls.starts.size(), 1u);
  clock->stop();
  clock->advance(100ms);
  EXPECT_EQ(calls.starts.size(), 1u);
}

TEST_F(Ticker, ANoticeIsEvaluatedInMainOnceAndLostWithoutMain) {
  for (const bool with_main : {true, false}) {
    SCOPED_TRACE(with_main);
    auto config = shell::testing::main_and_splash();
    if (!with_main) config.windows.erase(config.windows.begin());
    RecordingApp app(config);
    app.drain();
    auto scheduler = std::make_shared<ManualScheduler>();
    int n = 0;
    Options o;
    o.first_delay = 0ms;
    o.period = 20ms;
    o.check = [&n](const local_state::LocalAppState&) -> std::optional<std::string> {
      if (n++ == 1) return "notice()";
      return std::nullopt;
    };
    start_on(scheduler, app, state, o);
    scheduler->advance(60ms);
    scheduler->stop();
    EXPECT_EQ(n, 4);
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
    auto scheduler = std::make_shared<ManualScheduler>();
    int n = 0;
    Options o;
    o.first_delay = 0ms;
    o.period = 20ms;
    // The first check finds a scheduled run done; the others find none due.
    o.check = check_with(
        [&n, changed](const local_state::LocalAppState&) -> std::optional<auto_import::RunSummary> {
          std::optional<auto_import::RunSummary> summary;
          if (n++ == 0) {
            summary.emplace();
            summary->trigger = "daily";
            summary->changed = changed;
            summary->bars_inserted = changed ? 5 : 0;
          }
          return summary;
        });
    start_on(scheduler, app, state, o);
    scheduler->advance(40ms);
    scheduler->stop();
    EXPECT_EQ(n, 3);
    app.drain();
    const auto evals = app.events_of(WindowEvent::Kind::Eval);
    if (!changed) {
      EXPECT_TRUE(evals.empty());
      continue;
    }
    ASSERT_EQ(evals.size(), 1u);
    EXPECT_EQ(evals[0].label, "main");
    EXPECT_EQ(evals[0].text.rfind(
                  "window.dispatchEvent(new CustomEvent(\"kovalin:auto-import-finished\"", 0),
              0u)
        << evals[0].text;
  }
}

TEST_F(Ticker, OnTheServerRuntimeTheFirstCheckComes) {
  // The program's scheduler: the runtime's timer and the blocking pool carry
  // a check through; only that it arrives is asserted, never when.
  RecordingApp app;
  auto built = server::Runtime::build(2);
  ASSERT_TRUE(built.has_value());
  std::shared_ptr<server::Runtime> rt = *built;
  auto arrived = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  Options o;
  o.first_delay = 0ms;
  o.period = 1h;
  o.check = [arrived, once](const local_state::LocalAppState&) -> std::optional<std::string> {
    std::call_once(*once, [&] { arrived->set_value(); });
    return std::nullopt;
  };
  auto future = arrived->get_future();
  start(rt, app, state, o);
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  rt.reset();
}

TEST_F(Ticker, TheDefaultCheckIsTheAutomaticImportsTick) {
  // Automatic import is off in a fresh database: the real check runs and
  // tells the page nothing.
  Options o;
  EXPECT_EQ(o.first_delay, 5s);
  EXPECT_EQ(o.period, 30s);
  ASSERT_TRUE(o.check);
  EXPECT_EQ(o.check(state), std::nullopt);
}

}  // namespace
}  // namespace kovalin::imports::auto_import_ticker
