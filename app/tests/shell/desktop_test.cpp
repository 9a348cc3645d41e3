/*
 * Runs the desktop shell with real windows on an X display and checks what its pages show and do.
 * Before the tests start, main registers an environment that may replace the process with a run of
 * itself under xvfb-run. In both window tests the loop occupies the test thread while a second
 * thread questions the pages, stores what it saw in the test's locals and then quits the loop. The
 * expectations are checked after the loop has returned and that thread has signalled its end. A
 * build without KOVALIN_DESKTOP has a single skipped test instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#ifdef KOVALIN_DESKTOP
#include "shell/desktop.hpp"

#include <future>
#include <set>

#include "../data_loader/temp_dir.hpp"
#include "../log_capture.hpp"
#include "../platform/fake_shell.hpp"
#include "commands.hpp"
#include "loader/serving.hpp"
#include "platform/png.hpp"
#include "startup.hpp"
#include "startup/setup.hpp"
#endif

// GTK, WebKit and the font and accessibility libraries under them keep
// allocations for the life of the process that the leak checker reports.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its plain C name. Each pattern is matched as a substring
  // of the names in a leak's stack, so "libpango" with no suffix also covers libpangocairo and
  // libpangoft2. The literals join into one string, so every entry needs its own newline.
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libpango\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n";
}

namespace {

// Set just before the re-run and inherited by it. Its presence alone stops the second process from
// starting xvfb-run again without end.
constexpr const char* kUnderXvfb = "KOVALIN_TEST_UNDER_XVFB";

/// A frameless X server for the tests: the program re-runs itself under
/// xvfb-run, so that no window shows on the user's screen and machines
/// without one run the tests too.
class UnderXvfb : public ::testing::Environment {
 public:
  // Keeps the pointer and copies nothing, so the array must live until SetUp has run.
  UnderXvfb(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // GoogleTest calls this before the first test. When execv succeeds it doesn't return, and the
  // tests run in the new process from main on. When it fails, this process goes on with whatever
  // display it has, and have_display decides whether the tests are skipped.
  void SetUp() override {
    if (::getenv(kUnderXvfb) != nullptr) return;
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) return;
    ::setenv(kUnderXvfb, "1", 1);
    // execv takes non-const pointers but doesn't write through them. The -a flag picks a free
    // server number, so runs side by side don't collide. The screen is larger than the 1400x900
    // main window.
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1600x1000x24")};
    // The first of these is the program's own path, which makes this the command that xvfb-run
    // starts, followed by its flags.
    for (int i = 0; i < argc_; ++i) args.push_back(argv_[i]);
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    // Replacing the process drops text still held in stdio buffers, so it is written out first.
    std::fflush(nullptr);
    ::execv("/usr/bin/xvfb-run", args.data());
  }

 private:
  int argc_;
  char** argv_;
};

#ifdef KOVALIN_DESKTOP

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using namespace kovalin;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

/// Tests run in the program's source folder (app/); by hand, from the
/// checkout's root too.
fs::path fixtures_dir() {
  // The fallback below is returned without a check; the first test asserts that the page it needs
  // is there.
  const fs::path here = fs::current_path() / "tests" / "shell" / "fixtures";
  if (fs::exists(here)) return here;
  return fs::current_path() / "app" / "tests" / "shell" / "fixtures";
}
// Worked out once during static initialisation, from the folder the program was started in.
const fs::path kFixtures = fixtures_dir();

// An empty DISPLAY counts as no display.
bool have_display() {
  const char* d = ::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

/// Polls `check` on the loader thread until it holds or ten seconds pass.
bool eventually(const std::function<bool()>& check) {
  // 200 rounds of 50 ms make the ten seconds. Time spent inside `check` comes on top, so a check
  // that calls evaluate, which may itself wait ten seconds, can stretch the total well beyond
  // that.
  for (int i = 0; i < 200; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Turns the callback form of DesktopApp::evaluate into a blocking call. It holds up its caller for
// up to ten seconds, so the tests use it from the second thread and leave the loop thread free.
Result<std::string> evaluate(shell::desktop::DesktopApp& app, std::string_view label,
                             std::string script) {
  // Shared with the callback, so an answer that comes after the timeout still finds a live promise
  // although this function has returned.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  app.evaluate(label, std::move(script),
               [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  // A missing answer becomes an error result, which eventually treats as one more failed try
  // instead of hanging.
  if (answer.wait_for(10s) != std::future_status::ready) {
    return zu225_vavivavu::platform::result::fail(std::string("no answer"));
  }
  return answer.get();
}

// Builds the data that start_serving takes, with no market data: a new local.db in `dir`, the
// availability marked missing and the remaining parts empty.
loader::LoadedData loaded(const fs::path& dir) {
  auto conn = local_db::init_db(dir / "local.db");
  // GoogleTest's ASSERT macros return without a value, so they can't be used in a function that
  // returns one.
  if (!conn) std::abort();
  const auto root = dir / "market";
  // The members are filled by position, so this list must follow the order in which LoadedData
  // declares them.
  return loader::LoadedData{root,
                            root / "zi225",
                            "zi225",
                            dir / "state",
                            std::move(*conn),
                            std::nullopt,
                            updater::UpdateStatus{},
                            data_loader::DataAvailability::missing("zi225", root / "zi225", {}),
                            local_state::Bars1mCache{},
                            {},
                            std::nullopt,
                            data_loader::DataMeta{},
                            local_state::TfMap{},
                            nullptr,
                            std::nullopt,
                            std::chrono::steady_clock::now()};
}

// Written by the loader thread and read by the test thread only after loader_done is set. That
// promise orders the accesses, so no lock is needed.
struct Seen {
  std::string splash_title;
  bool splash_shown_alone = false;
  std::string answer;
  bool main_visible = false;
  bool splash_gone = false;
  // Starts as an error, so a snapshot that was never taken or came too late fails the test with a
  // message.
  Result<void> snapshot = zu225_vavivavu::platform::result::fail(std::string("not taken"));
};

// Follows one start from the splash alone, through the local server's start, to main visible with
// its page answered by dispatch_command and the splash gone.
TEST(DesktopShell, SplashThenMainWithTheBridgeAnswering) {
  if (!have_display()) GTEST_SKIP() << "no X display and no xvfb-run";
  ASSERT_TRUE(shell::desktop::init());
  ASSERT_TRUE(fs::exists(kFixtures / "frontend" / "index.html")) << "run from the app or checkout folder";

  TempDir dir;
  // The space and the Japanese letters make the splash page's file address depend on correct
  // encoding.
  const fs::path temp = dir.path() / "一時 フォルダ";
  fs::create_directories(temp);
  const char* old_tmp = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved_tmp =
      old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
  // A destructor does the restoring, so it also happens when an ASSERT leaves the test early. It
  // holds a reference to saved_tmp, which is declared earlier and so outlives it.
  struct PutBack {
    const std::optional<std::string>& value;
    ~PutBack() {
      if (value) {
        ::setenv("TMPDIR", value->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } put_back{saved_tmp};
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv(kWebViewDataVariable, (dir.path() / "WebView2").c_str(), 1);

  platform::shell::testing::FakeShell desktop;
  desktop.exe = kFixtures / "kovalin";
  shell::Config config = shell_config();
  config.windows[0].url = "about:blank";  // the local server comes later
  shell::desktop::DesktopApp app(config, desktop);

  Seen seen;
  std::unique_ptr<loader::Serving> serving;
  std::promise<void> loader_done;
  const fs::path png = dir.path() / "main.png";

  shell::Builder builder;
  builder.commands = [](shell::App& a, std::string_view name, const zu225_vavivavu::platform::json::Value& args) {
    return dispatch_command(a, name, args);
  };
  builder.setup = [&](shell::App& a) {
    // run_setup is called on the loop thread, while the function handed to it runs on the loader
    // thread and may therefore block in evaluate.
    return startup::setup::run_setup(a, [&](shell::App&) {
      // The outcome is not used here. The last title read stays in `seen`, so a mismatch is
      // reported with the actual text.
      eventually([&] {
        auto title = evaluate(app, shell::kSplashLabel, "document.title");
        if (title) seen.splash_title = *title;
        return title && *title == startup::setup::kSplashTitle;
      });
      auto main_hidden = evaluate(app, shell::kMainLabel, "document.visibilityState");
      // main_hidden is tested before it is dereferenced, since evaluate can return an error.
      seen.splash_shown_alone = app.has_window(shell::kSplashLabel) && main_hidden &&
                                *main_hidden == "hidden";

      loader::ServeOptions options;
      // Port 0 lets the system choose a free port, so a program already listening on 13001 doesn't
      // disturb the test.
      options.port = 0;
      // An hour puts the ticker's first run beyond the end of the test.
      options.ticker.first_delay = 1h;
      serving = loader::start_serving(app, loaded(dir.path()), options);
      // With no server the checks are skipped, but the loop is still quit below, and the defaults
      // in `seen` fail the test.
      if (serving) {
        eventually([&] {
          // Until the served page has loaded there is no such element; the empty object keeps the
          // script from throwing on null.
          auto text = evaluate(app, shell::kMainLabel,
                               "(document.getElementById('answer') || {}).textContent");
          if (text) seen.answer = *text;
          return text && *text != "waiting" && !text->empty();
        });
        auto visible = evaluate(app, shell::kMainLabel, "document.visibilityState");
        seen.main_visible = visible && *visible == "visible";
        seen.splash_gone = eventually([&] { return !app.has_window(shell::kSplashLabel); });
        std::promise<Result<void>> shot;
        app.snapshot(shell::kMainLabel, png, [&](Result<void> r) { shot.set_value(std::move(r)); });
        auto taken = shot.get_future();
        if (taken.wait_for(10s) == std::future_status::ready) seen.snapshot = taken.get();
      }
      // Reached on both paths above, because app.run returns only after the loop is told to quit.
      app.quit(0);
      loader_done.set_value();
    });
  };

  auto ran = app.run(std::move(builder));
  // The loop can return while the loader is still between quit and set_value, so its last use of
  // the locals is waited for.
  loader_done.get_future().wait();
  // Serving was started with `app`, so it is ended while `app` still exists.
  serving.reset();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);

  EXPECT_EQ(seen.splash_title, "Kovalin｜コヴァリン");
  EXPECT_TRUE(seen.splash_shown_alone);
  EXPECT_EQ(read_file(temp / "zi225_splash.html"), startup::setup::splash_html());
  // The text says that the URL is not on the allow list. With nothing in desktop.opened, it shows
  // that the call was answered but refused.
  EXPECT_EQ(seen.answer, "この URL は許可リストに含まれていません");
  EXPECT_TRUE(desktop.opened.empty());
  EXPECT_TRUE(seen.main_visible);
  EXPECT_TRUE(seen.splash_gone);
  ASSERT_TRUE(seen.snapshot) << seen.snapshot.error();

  const std::string bytes = read_file(png);
  auto image = platform::png::decode(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(image) << image.error();
  EXPECT_GT(image->width, 400u);
  EXPECT_GT(image->height, 300u);
  // Not one colour all over: the banner and the text are on it.
  std::set<uint32_t> colours;
  // Reads one pixel in 97: four bytes a pixel give offsets 0, 388, 776 and so on, and i + 3 stays
  // inside the buffer. At 1400 pixels a row, 1400 mod 97 is 42, so the sampled columns shift from
  // row to row.
  for (size_t i = 0; i + 3 < image->rgba.size(); i += 4 * 97) {
    colours.insert(uint32_t{image->rgba[i]} << 16 | uint32_t{image->rgba[i + 1]} << 8 |
                   image->rgba[i + 2]);
  }
  EXPECT_GE(colours.size(), 3u);
  ::unsetenv(kWebViewDataVariable);
}

// Sends synthetic clicks to seven links and expects three to reach the opener. A click the page
// cancelled, an ftp address, an alt click and a middle click must open nothing.
TEST(DesktopShell, LinksForAnotherProgramGoToTheOpener) {
  if (!have_display()) GTEST_SKIP() << "no X display and no xvfb-run";
  ASSERT_TRUE(shell::desktop::init());
  TempDir dir;
  const fs::path page = dir.path() / "links.html";
  kovalin::data_loader::testing::write_file(page, R"HTML(<!DOCTYPE html><html><body>
<a id="blank" target="_blank" href="https://example.com/a">a</a>
<a id="ctrl" href="mailto:x@example.com">m</a>
<a id="tel" target="_blank" href="tel:+81-3-0000-0000">t</a>
<a id="handled" target="_blank" href="https://example.com/handled"
   onclick="event.preventDefault()">h</a>
<a id="ftp" target="_blank" href="ftp://example.com/">f</a>
<a id="alt" target="_blank" href="https://example.com/alt">x</a>
<a id="middle" target="_blank" href="https://example.com/middle">y</a>
<div id="answer">waiting</div>
<script>
  window.__KOVALIN__.invoke('exit_app').then(
    function () { document.getElementById('answer').textContent = 'ran'; },
    function (error) { document.getElementById('answer').textContent = String(error); });
</script>
</body></html>)HTML");

  platform::shell::testing::FakeShell desktop;
  shell::Config config;
  shell::WindowConfig w;
  w.label = std::string(shell::kMainLabel);
  // A file address, so the page does not come from the local server and its exit_app call must be
  // refused.
  w.url = startup::setup::file_url(page);
  config.windows = {w};
  shell::desktop::DesktopApp app(config, desktop);
  std::promise<void> done;
  std::string answer;
  shell::Builder builder;
  builder.commands = [](shell::App& a, std::string_view name,
                        const zu225_vavivavu::platform::json::Value& args) {
    return dispatch_command(a, name, args);
  };
  builder.setup = [&](shell::App&) {
    // Setup runs on the loop thread and must return for the pages to load, so the polling gets its
    // own thread. It is detached, and `done` takes the place of a join.
    std::thread([&] {
      eventually([&] {
        // The first document is the empty one, complete at once.
        auto state = evaluate(app, shell::kMainLabel,
                              "document.readyState + ' ' + location.pathname");
        // The path is checked along with the state: about:blank gives "complete blank", the wanted
        // page something like "complete /tmp/d/links.html".
        return state && state->starts_with("complete ") && state->ends_with("/links.html");
      });
      (void)evaluate(app, shell::kMainLabel, R"JS(
        function click(id, extra) {
          var init = Object.assign({ bubbles: true, cancelable: true, button: 0 }, extra || {});
          document.getElementById(id).dispatchEvent(new MouseEvent('click', init));
        }
        click('blank'); click('ctrl', { ctrlKey: true }); click('tel'); click('handled');
        click('ftp'); click('alt', { altKey: true }); click('middle', { button: 1 });
        'clicked')JS");
      // A page not served by the local server gets no command run.
      eventually([&] {
        auto text = evaluate(app, shell::kMainLabel, "document.getElementById('answer').textContent");
        if (text) answer = *text;
        return text && *text != "waiting";
      });
      app.quit(0);
      done.set_value();
    }).detach();
    return Result<void>();
  };
  auto ran = app.run(std::move(builder));
  done.get_future().wait();
  ASSERT_TRUE(ran) << ran.error();
  // The text says that commands can't be run from this page; "ran" here would mean that the
  // command was accepted.
  EXPECT_EQ(answer, "このページからはコマンドを実行できません");
  // Compared as a whole and in click order, so an extra address from one of the other four links
  // fails too.
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"https://example.com/a",
                                                      "mailto:x@example.com",
                                                      "tel:+81-3-0000-0000"}));
}

#else
TEST(DesktopShell, NotBuilt) {
  GTEST_SKIP() << "this build has no desktop window (webkit2gtk-4.1 missing)";
}
#endif

}  // namespace

// GoogleTest takes ownership of the environment, hence the bare new. The environment keeps a
// pointer into `given`, which lives until the tests have ended.
int main(int argc, char** argv) {
  // The flags as given, for the run under xvfb-run: InitGoogleTest takes its
  // own out of argv.
  std::vector<char*> given(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new UnderXvfb(static_cast<int>(given.size()), given.data()));
  return RUN_ALL_TESTS();
}
