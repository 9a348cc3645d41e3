/*
 * Checks the headless shell, which keeps windows as plain records and carries out requests on a
 * loop. Tests drive the loop in two ways: LoopThread runs HeadlessApp::run on a thread of its own
 * until an exit, while RecordingApp carries out posted work without a call to run and logs each
 * window event. Requests such as show or close are queued, so window state is read only after the
 * loop has ended or drain has returned. FakeShell takes the place of the desktop and records
 * opened addresses, restarts and message boxes.
 */
#include "shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands.hpp"
#include "platform/fake_shell.hpp"
#include "recording_shell.hpp"

namespace kovalin::shell {
namespace {

namespace json = zu225_vavivavu::platform::json;
using platform::shell::testing::FakeShell;
using testing::main_and_splash;
using testing::RecordingApp;
using Kind = WindowEvent::Kind;

/// A headless app whose loop runs on its own thread for the test.
struct LoopThread {
  // The thread is started in the body, when `result` is already constructed. It uses `app` by
  // reference and this object through `this`, so both must outlive it.
  explicit LoopThread(HeadlessApp& app, Builder builder = {}) {
    thread = std::thread(
        [&app, builder = std::move(builder), this] { result.set_value(app.run(builder)); });
  }
  // Joins when a failed ASSERT left the test before wait; destroying a joinable std::thread would
  // end the process.
  ~LoopThread() {
    if (thread.joinable()) thread.join();
  }
  // Can be called once only, since a second get_future on the same promise throws. The result is
  // taken first and then the thread joined, so afterwards nothing of the loop is still running.
  Result<int> wait() {
    auto r = result.get_future().get();
    thread.join();
    return r;
  }
  std::promise<Result<int>> result;
  std::thread thread;
};

TEST(HeadlessApp, SetupRunsOnTheLoopThreadAfterTheConfiguredWindowsExist) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  std::thread::id setup_thread;
  // These flags start with the opposite of what is expected, so a setup step that never ran would
  // fail the test.
  bool main_there = false;
  bool main_visible = true;
  bool on_main = false;
  Builder b;
  b.setup = [&](App& a) -> Result<void> {
    setup_thread = std::this_thread::get_id();
    on_main = a.on_main_thread();
    main_there = a.has_window(kMainLabel);
    main_visible = app.window(kMainLabel)->visible;
    // Posted from within setup, so the exit is carried out by the loop once it runs. The 7 must
    // come back as the result of run.
    a.post([&a] { a.exit(7); });
    return {};
  };
  LoopThread loop(app, b);
  // Read before wait, because a joined std::thread no longer has an id.
  const auto loop_id = loop.thread.get_id();
  auto code = loop.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(setup_thread, loop_id);
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(main_there);
  EXPECT_FALSE(main_visible);
  EXPECT_FALSE(app.on_main_thread());
}

TEST(HeadlessApp, AFailingSetupStepStopsTheShellBeforeItRuns) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  std::atomic<bool> ran{false};
  // Queued before run. It must stay undone, since a failing setup step ends run before the queue
  // is worked off.
  app.post([&] { ran = true; });
  Builder b;
  b.setup = [](App&) -> Result<void> {
    return zu225_vavivavu::platform::result::fail("no splash");
  };
  // Called on the test thread itself: with the setup error it returns without looping.
  auto code = app.run(b);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "no splash");
  EXPECT_FALSE(ran.load());
  // A second run is refused.
  EXPECT_FALSE(app.run({}).has_value());
}

TEST(HeadlessApp, ADuplicateLabelIsRefused) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  WindowConfig once;
  once.label = "splash";
  // Accepted although the configuration names a splash too, because the configured windows are
  // made by run, which is not called here.
  ASSERT_TRUE(app.create_window(once).has_value());
  EXPECT_TRUE(app.has_window(kSplashLabel));
  EXPECT_FALSE(app.create_window(once).has_value());
  // An empty label is refused like a taken one.
  WindowConfig nameless;
  EXPECT_FALSE(app.create_window(nameless).has_value());
}

// Requests made on another thread must come out as events in the order they were made.
TEST(HeadlessApp, RequestsFromAnotherThreadAreCarriedOutInOrderOnTheLoop) {
  RecordingApp app;
  app.drain();
  std::thread loader([&] {
    // Two pixels by one at four bytes each make the 8 bytes.
    Icon icon{2, 1, std::vector<uint8_t>(8, 255)};
    app.set_icon(kMainLabel, icon);
    app.navigate(kMainLabel, "http://127.0.0.1:13001/");
    app.show(kMainLabel);
    app.focus(kMainLabel);
    app.close(kSplashLabel);
    app.eval(kMainLabel, "1+1");
    // No window has this label, so the request leaves no event and makes no window.
    app.show("nowhere");
  });
  // Joined before draining, so that all seven requests are in the queue when drain is called.
  loader.join();
  app.drain();
  const auto events = app.events();
  std::vector<std::pair<Kind, std::string>> seen;
  for (const auto& e : events) seen.emplace_back(e.kind, e.label);
  // The two Create events come from the configured windows, the other six from the thread above.
  const std::vector<std::pair<Kind, std::string>> want = {
      {Kind::Create, "main"},   {Kind::Create, "splash"}, {Kind::SetIcon, "main"},
      {Kind::Navigate, "main"}, {Kind::Show, "main"},     {Kind::Focus, "main"},
      {Kind::Close, "splash"},  {Kind::Eval, "main"}};
  EXPECT_EQ(seen, want);
  const auto main = app.window(kMainLabel);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->url, "http://127.0.0.1:13001/");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  ASSERT_TRUE(main->icon.has_value());
  EXPECT_EQ(main->icon->width, 2u);
  EXPECT_FALSE(app.has_window(kSplashLabel));
  EXPECT_FALSE(app.has_window("nowhere"));
  // Headless: no browser unless asked for.
  EXPECT_TRUE(app.fake_desktop().opened.empty());

  app.hide(kMainLabel);
  app.drain();
  // Hiding a window also takes the focus from it.
  EXPECT_FALSE(app.window(kMainLabel)->visible);
  EXPECT_FALSE(app.window(kMainLabel)->focused);
}

// The splash is navigated as well, and its address must not reach the browser even with the
// setting on.
TEST(HeadlessApp, NavigatingMainOpensTheBrowserOnlyWhenTheSettingAsks) {
  HeadlessSettings settings;
  settings.open_browser = true;
  RecordingApp app(main_and_splash(), settings);
  app.navigate(kSplashLabel, "file:///elsewhere");
  app.navigate(kMainLabel, "http://127.0.0.1:13001/");
  app.drain();
  EXPECT_EQ(app.fake_desktop().opened, std::vector<std::string>{"http://127.0.0.1:13001/"});
}

TEST(HeadlessApp, ChoosersAnswerFromTheSettingsAndCancelWhenUnset) {
  FakeShell desktop;
  {
    HeadlessApp app(main_and_splash(), {}, desktop);
    auto saved = save_csv_file(app, "a.csv", "x");
    ASSERT_TRUE(saved.has_value());
    // An empty string is the answer for a cancelled chooser; it is a value and not an error.
    EXPECT_EQ(*saved, "");
    auto picked = pick_data_dir_folder(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, "");
  }
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kovalin_shell_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  HeadlessSettings s;
  s.save_file = (dir / "out.csv").string();
  s.pick_folder = dir.string();
  HeadlessApp app(main_and_splash(), s, desktop);
  auto saved = save_csv_file(app, "a.csv", "x,y\n");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The file goes to the path from the settings; the name "a.csv" passed in has no part in it.
  EXPECT_EQ(*saved, (dir / "out.csv").string());
  EXPECT_TRUE(std::filesystem::exists(dir / "out.csv"));
  auto picked = pick_data_dir_folder(app, std::nullopt, std::nullopt);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, dir.string());
  std::filesystem::remove_all(dir);
}

TEST(HeadlessApp, SettingsComeFromTheEnvironment) {
  ::setenv(kOpenBrowserVariable, "1", 1);
  ::setenv(kSaveFileVariable, "/tmp/x.csv", 1);
  ::setenv(kPickFolderVariable, "", 1);
  // The folder variable is set but empty, which counts as unset, so pick_folder must have no
  // value.
  auto s = HeadlessSettings::from_env();
  EXPECT_TRUE(s.open_browser);
  EXPECT_EQ(s.save_file, std::optional<std::string>("/tmp/x.csv"));
  EXPECT_FALSE(s.pick_folder.has_value());
  ::setenv(kOpenBrowserVariable, "yes", 1);
  // "yes" does not switch the browser on, while "1" did above.
  EXPECT_FALSE(HeadlessSettings::from_env().open_browser);
  ::unsetenv(kOpenBrowserVariable);
  ::unsetenv(kSaveFileVariable);
  ::unsetenv(kPickFolderVariable);
  EXPECT_FALSE(HeadlessSettings::from_env().open_browser);
}

TEST(HeadlessApp, TheOpenerFoldersAndRestartAreTheDesktops) {
  FakeShell desktop;
  desktop.documents = "/home/u/Documents";
  HeadlessApp app(main_and_splash(), {}, desktop);
  ASSERT_TRUE(app.open("https://example.com/").has_value());
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(app.documents_dir(), desktop.documents);
  // FakeShell only counts the call, so the test process keeps running.
  app.restart();
  EXPECT_EQ(desktop.restarts, 1);
  // The box adds nothing to the line show_error_dialog writes.
  app.message_box("t", "m");
  EXPECT_TRUE(desktop.boxes.empty());
}

TEST(HeadlessApp, TheExitCommandEndsTheLoopWithCodeZero) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  Builder b;
  b.commands = [](App& a, std::string_view name, const json::Value& args) {
    return dispatch_command(a, name, args);
  };
  std::promise<Result<json::Value>> unknown;
  b.setup = [&](App& a) -> Result<void> {
    // Posted so that both commands run on the loop. The work refers to the test's own `b`, which
    // stays alive until wait has returned.
    a.post([&a, &b, &unknown] {
      // Command names are matched with their case, so "Exit_App" is unknown while "exit_app" on
      // the next line ends the loop.
      unknown.set_value(answer_command(a, b, "Exit_App", json::Value()));
      (void)answer_command(a, b, "exit_app", json::Value());
    });
    return {};
  };
  LoopThread loop(app, b);
  auto code = loop.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  auto answer = unknown.get_future().get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "command Exit_App not found");
}

TEST(HeadlessApp, WorkPostedBeforeTheExitIsStillCarriedOut) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  Builder b;
  // The three calls queue in order: close runs, exit stops the loop with 3, and show stays behind
  // it. That is why the splash is gone while main is still hidden.
  b.setup = [](App& a) -> Result<void> {
    a.close(kSplashLabel);
    a.exit(3);
    a.show(kMainLabel);  // after the exit: never carried out
    return {};
  };
  LoopThread loop(app, b);
  auto code = loop.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE(app.has_window(kSplashLabel));
  EXPECT_FALSE(app.window(kMainLabel)->visible);
}

TEST(HeadlessApp, WorkThatThrowsDoesNotStopTheLoop) {
  FakeShell desktop;
  HeadlessApp app(main_and_splash(), {}, desktop);
  Builder b;
  b.setup = [](App& a) -> Result<void> {
    // The exception must be caught by the loop. Exit code 4 proves that the work queued after it
    // still ran.
    a.post([] { throw std::runtime_error("boom"); });
    a.post([&a] { a.exit(4); });
    return {};
  };
  LoopThread loop(app, b);
  auto code = loop.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
}

}  // namespace
}  // namespace kovalin::shell
