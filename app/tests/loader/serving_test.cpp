/*
 * Starts and stops the local server on real sockets, with RecordingApp recording windows, message
 * boxes and exits. A test hands freshly built data to start_serving or serve, drains the app
 * before reading what its windows went through, and checks the log and the server's shared state.
 * The start-up pair needs the fixed port and shares one test; the other server tests ask for port
 * 0 and get a free one. The last two tests check the port probe and the first data sequence number
 * on their own.
 */
#include "loader/serving.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "../log_capture.hpp"
#include "../recording_shell.hpp"
#include "auto_import.hpp"
#include "data_loader/availability.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_state/db.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::loader {
namespace {

using namespace std::chrono_literals;
using shell::WindowEvent;
using shell::testing::main_and_splash;
using shell::testing::RecordingApp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Kind = WindowEvent::Kind;

class Serving : public ::testing::Test {
 protected:
  zu225_vavivavu::testing::TempDir dir;
  kovalin::testing::LogCapture log;

  // Builds the input of one start. normal_start looks for these same values in the running state,
  // so a change here needs one there. Each call opens local.db in the test's folder again.
  LoadedData loaded() {
    auto conn = local_db::init_db(dir.path() / "local.db");
    // Aborts because the fatal gtest assertions need a function returning void, and this one
    // returns a value.
    if (!conn) std::abort();
    const auto root = dir.path() / "market";
    auto availability =
        data_loader::DataAvailability::missing("zi225", root / "zi225", {"de225d_1m.bin"});
    availability.hint = "準備してください";
    // The values go in by position, so their order has to follow LoadedData.
    return LoadedData{root,
                      root / "zi225",
                      "zi225",
                      dir.path() / "state",
                      std::move(*conn),
                      data_update::LastApplyResult{.status = "ok", .attempted_version = "v1"},
                      updater::UpdateStatus{},
                      std::move(availability),
                      local_state::Bars1mCache{},
                      {},
                      "出所が食い違っています",
                      data_loader::DataMeta{},
                      local_state::TfMap{},
                      nullptr,
                      zu225_vavivavu::models::visible_range::VisibleStart{1703835000, "2023-12-30"},
                      std::chrono::steady_clock::now()};
  }

  static ServeOptions options() {
    ServeOptions o;
    // Keeps the first automatic import check an hour away, well past the end of a test. The port
    // is left at its default, which normal_start expects to be server::kPort.
    o.ticker.first_delay = 1h;
    return o;
  }

  // Both return void so that they can use fatal assertions. Such a failure leaves only the member
  // it happens in, so normal_start still runs after a failed port_held.
  void port_held();
  void normal_start();
};

void Serving::port_held() {
  // Held until this function returns, so start_serving finds the port taken, and released before
  // normal_start needs it.
  auto held = server::bind_listener_at(server::kPort);
  ASSERT_TRUE(held.has_value()) << "port 13001 is taken on this machine: " << held.error();
  RecordingApp app;
  auto serving = start_serving(app, loaded(), options());
  EXPECT_EQ(serving, nullptr);
  app.drain();
  EXPECT_EQ(app.exits(), std::vector<int>{1});
  const auto boxes = app.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Kovalin - 起動エラー");
  const std::string& text = boxes[0].second;
  // If the text had no line break, rfind would give npos, and npos + 1 wraps to 0, so the whole
  // text would be taken as the last line.
  const std::string last_line = text.substr(text.rfind('\n') + 1);
  EXPECT_THAT(last_line, StartsWith("詳細: "));
  // The label alone is not enough: some detail of the error must follow it.
  EXPECT_GT(last_line.size(), std::string("詳細: ").size());
  EXPECT_TRUE(app.events_of(Kind::Show).empty());
  EXPECT_FALSE(app.window(shell::kMainLabel)->visible);
  EXPECT_THAT(log.text(), Not(HasSubstr("Server ready")));
}

void Serving::normal_start() {
  RecordingApp app;
  app.drain();
  auto serving = start_serving(app, loaded(), options());
  ASSERT_NE(serving, nullptr);
  EXPECT_EQ(serving->port(), server::kPort);
  app.drain();

  std::vector<std::pair<Kind, std::string>> seen;
  const WindowEvent* navigate = nullptr;
  const WindowEvent* show = nullptr;
  // A local copy, because navigate and show point into it and are read after the loop. For the
  // same reason the loop takes its elements by reference.
  const auto events = app.events();
  for (const auto& e : events) {
    // Creating the configured windows is not part of the switch from splash to main, so those
    // events are left out.
    if (e.kind == Kind::Create) continue;
    seen.emplace_back(e.kind, e.label);
    if (e.kind == Kind::Navigate) navigate = &e;
    if (e.kind == Kind::Show) show = &e;
  }
  const std::vector<std::pair<Kind, std::string>> want = {{Kind::SetIcon, "main"},
                                                          {Kind::Navigate, "main"},
                                                          {Kind::Show, "main"},
                                                          {Kind::Focus, "main"},
                                                          {Kind::Close, "splash"}};
  // Fatal, because navigate and show are set only if their events came, and both are dereferenced
  // below.
  ASSERT_EQ(seen, want);
  EXPECT_EQ(navigate->text, "http://127.0.0.1:13001/");
  // The main window is shown at least half a second after it is sent to the page, and the splash
  // closes only after that.
  EXPECT_GE(show->requested_at - navigate->requested_at, 500ms);
  const auto main = app.window(shell::kMainLabel);
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  ASSERT_TRUE(main->icon.has_value());
  EXPECT_EQ(main->icon->width, 256u);
  EXPECT_FALSE(app.has_window(shell::kSplashLabel));
  EXPECT_TRUE(app.exits().empty());

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("All data loaded in "));
  EXPECT_THAT(text, HasSubstr("Server bound on port 13001"));
  EXPECT_THAT(text, HasSubstr("Server ready, switching to main window"));
  // Compares positions in the log. A missing line would give npos, but the two checks above
  // already fail in that case.
  EXPECT_LT(text.find("Server bound on port 13001"),
            text.find("Server ready, switching to main window"));
  // The server answers.
  EXPECT_TRUE(probe_port(server::kPort, 1));

  const auto& s = serving->state();
  // The number starts out even and above zero, as initial_data_seq gives for a present-day clock.
  EXPECT_EQ(s.data_seq->load() % 2, 0u);
  EXPECT_GT(s.data_seq->load(), 0u);
  EXPECT_EQ(s.optimize_progress->status.load(), local_state::OptimizeProgress::kIdle);
  EXPECT_EQ(s.optimize_progress->completed.load(), 0u);
  EXPECT_EQ(s.optimize_progress->total.load(), 0u);
  EXPECT_FALSE(s.optimize_progress->cancel_requested.load());
  EXPECT_FALSE(s.data_update_in_progress->load());
  EXPECT_FALSE(s.market_data_writing->load());
  EXPECT_FALSE(s.restart_required->load());
  EXPECT_FALSE(s.day_features->snapshot.has_value());
  EXPECT_EQ(s.replay_sessions->value.max_sessions, 100u);
  EXPECT_EQ(s.replay_sessions->value.idle_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(s.auto_import->busy_requests.load(), 0u);
  // The loaded values go in unchanged.
  EXPECT_EQ(s.instrument_id, "zi225");
  EXPECT_EQ(s.instrument_dir, dir.path() / "market" / "zi225");
  EXPECT_EQ(s.app_state_dir, dir.path() / "state");
  EXPECT_EQ(s.availability->value->hint, "準備してください");
  ASSERT_TRUE(s.last_apply_result->value.has_value());
  EXPECT_EQ(s.last_apply_result->value->status, "ok");
  EXPECT_EQ(s.integrity_warning->value, std::optional<std::string>("出所が食い違っています"));
  ASSERT_TRUE(s.visible_start->value.has_value());
  EXPECT_EQ(s.visible_start->value->ts, 1703835000);
  EXPECT_TRUE(s.bars_1m->value->bars.empty());
  EXPECT_TRUE(s.tf_cache->value->empty());
  // A null pointer, unlike the two caches above, which exist but are empty.
  EXPECT_EQ(s.bars_1s, nullptr);
}

// Both need port 13001 itself, so they run one after the other in one test
// (the test runner runs separate tests at the same time).
TEST_F(Serving, APortHeldByAnotherSocketEndsWithTheErrorBoxAndAFreeOneSwitchesToMain) {
  {
    SCOPED_TRACE("port held");
    port_held();
  }
  {
    SCOPED_TRACE("normal start");
    normal_start();
  }
}

TEST_F(Serving, WithoutAMainWindowOnlyTheSplashIsClosed) {
  auto config = main_and_splash();
  // The first configured window is the main one, so only the splash is left.
  config.windows.erase(config.windows.begin());
  RecordingApp app(config);
  app.drain();
  auto o = options();
  // Port 0 lets the system choose a free port, so this test can run alongside the one that needs
  // 13001.
  o.port = 0;
  auto serving = start_serving(app, loaded(), o);
  ASSERT_NE(serving, nullptr);
  app.drain();
  std::vector<Kind> kinds;
  for (const auto& e : app.events()) {
    if (e.kind != Kind::Create) kinds.push_back(e.kind);
  }
  // No icon, navigation, show or focus is recorded when there is no main window to receive it.
  EXPECT_EQ(kinds, std::vector<Kind>{Kind::Close});
  EXPECT_FALSE(app.has_window(shell::kSplashLabel));
}

TEST_F(Serving, AStopWaitsForTheWriteInProgressThenHoldsTheFlagAndTheClosedDatabase) {
  RecordingApp app;
  auto o = options();
  o.port = 0;
  auto serving = start_serving(app, loaded(), o);
  ASSERT_NE(serving, nullptr);
  const uint16_t port = serving->port();
  ASSERT_TRUE(probe_port(port, 1));
  // A copy, so that the write flag can still be tried after serving is destroyed at the end.
  const local_state::LocalAppState state = serving->state();

  // Plays the part of a writer at work: while this is held, the stop can't finish.
  auto write = market_data::take_write_flag(state);
  ASSERT_TRUE(write.has_value());
  std::atomic<bool> stopped{false};
  // On its own thread because stop_cleanly blocks until the flag is given back, which this thread
  // does further down.
  std::thread stopping([&] {
    serving->stop_cleanly();
    stopped = true;
  });
  // The listener closes first, whatever the write does.
  // A listener left open would keep this loop going until the test runner's
  // own time-out ends it.
  bool refused = false;
  while (!refused) refused = !probe_port(port, 1);
  // The refused connection shows that the stop has begun, so a false here means it is waiting and
  // not merely late to start.
  EXPECT_FALSE(stopped.load()) << "the stop did not wait for the write in progress";
  // Must come before the join: the other thread is waiting for this flag, and joining first would
  // hang for good.
  write.reset();
  stopping.join();
  EXPECT_TRUE(stopped.load());

  // No other writer gets in, and the database stays locked.
  EXPECT_FALSE(market_data::take_write_flag(state).has_value());
  // The stopping thread has ended, yet the mutex is still locked: the stop keeps it beyond its own
  // return so that nobody uses the closed database.
  EXPECT_FALSE(state.db->mutex.try_lock());
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Waiting for the market-data write in progress to end"));
  EXPECT_THAT(text, HasSubstr("local.db closed"));

  serving.reset();
  // Destroying the server gives the flag back, so a writer can take it again.
  EXPECT_TRUE(market_data::take_write_flag(state).has_value());
}

TEST_F(Serving, AStopEndsServingWithExitCodeZero) {
  RecordingApp app;
  auto o = options();
  o.port = 0;
  // Returns at once, so serve goes straight from starting to stopping. The 15 expected in the log
  // is the number of SIGTERM.
  o.wait_for_stop = [] { return SIGTERM; };
  // Lets serve return to the test once the stop is done.
  o.park_after_stop = false;
  serve(app, loaded(), o);
  app.drain();
  EXPECT_EQ(app.exits(), std::vector<int>{0});
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Stop requested (signal 15): stopping cleanly"));
  EXPECT_THAT(text, HasSubstr("Server stopped: no new requests are taken"));
  EXPECT_THAT(text, HasSubstr("local.db closed"));
  // No write is under way here, so the stop has nothing to wait for and must not say that it does.
  EXPECT_THAT(text, Not(HasSubstr("Waiting for the market-data write")));
}

TEST(Probe, AClosedPortFailsAfterItsAttempts) {
  // A port just freed by a listener nobody serves any more.
  uint16_t port = 0;
  {
    auto l = server::bind_listener_at(0);
    ASSERT_TRUE(l.has_value());
    port = l->port();
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_port(port, 3));
  // Counts one pause for each of the three attempts, the last included. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3 * kProbePause);
}

TEST(DataSeq, IsTheNanosecondClockMadeEvenAndZeroBefore1970) {
  using std::chrono::system_clock;
  // The cast keeps the final 789 only where system_clock ticks in nanoseconds; a coarser clock
  // would drop digits and miss the expected value.
  const auto odd = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::nanoseconds(1'700'000'000'123'456'789)));
  // The odd ...789 is brought down to the even ...788, not up.
  EXPECT_EQ(initial_data_seq(odd), 1'700'000'000'123'456'788u);
  // One second before 1970 is a negative count, which the unsigned result can't hold, so it
  // becomes 0 instead of wrapping to a huge number.
  EXPECT_EQ(initial_data_seq(system_clock::time_point(-std::chrono::seconds(1))), 0u);
  EXPECT_EQ(initial_data_seq(system_clock::time_point()), 0u);
}

}  // namespace
}  // namespace kovalin::loader
