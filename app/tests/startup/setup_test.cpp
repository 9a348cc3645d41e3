/*
 * Checks the splash page and the setup step that shows it. run_setup writes the page to the folder
 * named by TMPDIR, opens it by file address as the splash window, hides main if there is one and
 * starts the loader on another thread. The tests post it to the loop of a RecordingApp, get its
 * result through a promise and drain the queue before they look at windows or events. If the
 * splash can't be made, neither the hiding nor the loader may follow.
 */
#include "startup/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "../data_loader/temp_dir.hpp"
#include "../recording_shell.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using namespace kovalin;
using shell::WindowEvent;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = WindowEvent::Kind;
using startup::setup::Result;

/// TMPDIR pointed at `dir` for the test's lifetime.
struct TempFolder {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // folder is made here because the page is written straight into it.
  explicit TempFolder(const fs::path& dir) {
    if (const char* v = ::getenv("TMPDIR")) saved = v;
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left behind as an empty one.
  ~TempFolder() {
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::optional<std::string> saved;
};

TEST(SplashPage, StaticJapanesePageWithoutScript) {
  const std::string_view html = startup::setup::splash_html();
  EXPECT_THAT(std::string(html), HasSubstr("<html lang=\"ja\">"));
  EXPECT_THAT(std::string(html), HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(std::string(html), HasSubstr("<title>Kovalin｜コヴァリン</title>"));
  EXPECT_THAT(std::string(html), HasSubstr("データを読み込んでいます..."));
  EXPECT_THAT(std::string(html), HasSubstr("日経225先物 戦略検証アプリ"));
  EXPECT_THAT(std::string(html), HasSubstr("animation: spin 0.8s linear infinite"));
  EXPECT_THAT(std::string(html), Not(HasSubstr("<script")));
}

TEST(SplashPage, RewrittenWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "zi225_splash.html";
  // Filler that must vanish completely: a write that didn't truncate would leave x characters
  // behind a shorter page.
  kovalin::data_loader::testing::write_file(path, std::string(10'000, 'x'));
  auto written = startup::setup::write_splash_page(dir.path());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, path);
  EXPECT_EQ(read_file(path), startup::setup::splash_html());
}

TEST(SplashPage, FileUrlEncodesWhatAnAddressMayNotHold) {
  EXPECT_EQ(startup::setup::file_url("/tmp/zi225_splash.html"), "file:///tmp/zi225_splash.html");
  // A bare # or ? would start a fragment or a query, and a bare % an escape, so all three are
  // encoded. Letters outside ASCII are encoded byte by byte: 日 is E6 97 A5 in UTF-8. The slashes
  // stay.
  EXPECT_EQ(startup::setup::file_url("/tmp/my dir/日本/a%b#c?.html"),
            "file:///tmp/my%20dir/%E6%97%A5%E6%9C%AC/a%25b%23c%3F.html");
  // Backslashes become slashes, the drive letter gets a slash before it, and its colon is kept.
  EXPECT_EQ(startup::setup::file_url("C:\\Users\\u\\AppData\\Local\\Temp\\zi225_splash.html"),
            "file:///C:/Users/u/AppData/Local/Temp/zi225_splash.html");
}

TEST(SetupStep, OpensTheSplashHidesMainAndStartsTheLoader) {
  TempDir dir;
  TempFolder tmp(dir.path() / "temp with space と日本語");
  shell::Config config = shell::testing::main_and_splash();
  config.windows.pop_back();  // the splash is the setup step's to make
  // Main starts visible, so that the hiding expected below really changes something.
  config.windows[0].visible = true;
  shell::testing::RecordingApp app(config);

  std::promise<std::thread::id> loader_thread;
  auto loader_ran = loader_thread.get_future();
  std::promise<Result<void>> outcome;
  // Posted so that the step runs on the app's loop, as it does in a real start.
  app.post([&] {
    outcome.set_value(startup::setup::run_setup(
        app, [&](shell::App&) { loader_thread.set_value(std::this_thread::get_id()); }));
  });
  auto made = outcome.get_future().get();
  ASSERT_TRUE(made) << made.error();
  // The step can return before the loader thread has begun, so the loader is waited for
  // separately.
  loader_ran.wait();
  EXPECT_NE(loader_ran.get(), std::this_thread::get_id());
  // Hiding main is a queued request; drain makes sure it has been carried out before the windows
  // are read.
  app.drain();

  const fs::path page = dir.path() / "temp with space と日本語" / "zi225_splash.html";
  EXPECT_EQ(read_file(page), startup::setup::splash_html());
  const auto splash = app.window(shell::kSplashLabel);
  ASSERT_TRUE(splash.has_value());
  EXPECT_EQ(splash->url, startup::setup::file_url(page));
  EXPECT_THAT(splash->url, HasSubstr("temp%20with%20space%20"));
  EXPECT_EQ(splash->config.title, "Kovalin｜コヴァリン");
  EXPECT_EQ(splash->config.width, 420u);
  EXPECT_EQ(splash->config.height, 300u);
  EXPECT_FALSE(splash->config.resizable);
  EXPECT_FALSE(splash->config.decorated);
  EXPECT_TRUE(splash->config.always_on_top);
  EXPECT_TRUE(splash->config.centered);
  EXPECT_TRUE(splash->visible);
  EXPECT_FALSE(app.window(shell::kMainLabel)->visible);
  EXPECT_EQ(app.events_of(Kind::Hide).size(), 1u);
}

TEST(SetupStep, WithoutMainNothingIsHidden) {
  TempDir dir;
  TempFolder tmp(dir.path());
  // A default configuration has no windows, so there is no main to hide, and the step must still
  // succeed.
  shell::Config config;
  shell::testing::RecordingApp app(config);
  std::promise<Result<void>> outcome;
  std::promise<void> loader;
  app.post([&] {
    outcome.set_value(startup::setup::run_setup(app, [&](shell::App&) { loader.set_value(); }));
  });
  ASSERT_TRUE(outcome.get_future().get());
  loader.get_future().wait();
  app.drain();
  EXPECT_TRUE(app.has_window(shell::kSplashLabel));
  EXPECT_TRUE(app.events_of(Kind::Hide).empty());
}

TEST(SetupStep, ASplashThatCannotBeMadeIsTheStepsError) {
  TempDir dir;
  TempFolder tmp(dir.path());
  // The label being taken makes the step's own create_window fail.
  shell::testing::RecordingApp app;  // already has a window labelled splash
  std::promise<Result<void>> outcome;
  bool loader_started = false;
  app.post([&] {
    outcome.set_value(startup::setup::run_setup(app, [&](shell::App&) { loader_started = true; }));
  });
  auto made = outcome.get_future().get();
  EXPECT_FALSE(made);
  app.drain();
  // The error must come back before anything else happens: no loader is started and main is not
  // hidden.
  EXPECT_FALSE(loader_started);
  EXPECT_TRUE(app.events_of(Kind::Hide).empty());
}

}  // namespace
