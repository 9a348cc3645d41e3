/*
 * Exercises logging from single functions up to the whole process log: filter texts, line layout,
 * the bounded queue, the file writer and the panic records. Files go into a temporary directory
 * per test and are read back from disk, so the checks see what really arrived there. The filter
 * variable belongs to the whole process, so tests that depend on it set or unset it themselves
 * first. The last test runs filtering, a refused second start and both output files against one
 * start of the log.
 */
#include "app_logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <thread>

#include "data_loader/temp_dir.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = kovalin::app_logging;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace level = spdlog::level;

// The time is matched by shape only, since it differs on each run; the one group holds the rest of
// the line after "panic at ".
const std::regex kPanicLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] panic at ([^\n]*)\n)");

/// The panic lines of `dir`/panic.log, each as "panic at ...".
std::vector<std::string> panics_in(const fs::path& dir) {
  // Must stay a named local: the regex iterator points into this string for the whole loop.
  const std::string text = read_file(dir / "panic.log");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kPanicLine), end; it != end; ++it) {
    out.push_back("panic at " + (*it)[1].str());
  }
  return out;
}

TEST(Filter, LongestDirectiveOfTheModulePathDecides) {
  // The stray spaces and the capitals in WARN are part of the test: both must be accepted.
  auto f = logging::parse_filter(" kovalin=info , zu225_vavivavu=WARN,kovalin::server=debug");
  ASSERT_TRUE(f) << f.error();
  // "kovalin::server::http" fits two directives and takes the longer one's debug. "kovalinx"
  // starts with the same letters but has no "::" after them, so it gets nothing.
  const struct {
    const char* target;
    level::level_enum level;
  } cases[] = {
      {"kovalin", level::info},
      {"kovalin::data_loader", level::info},
      {"kovalin::server", level::debug},
      {"kovalin::server::http", level::debug},
      {"zu225_vavivavu::engine", level::warn},
      {"kovalinx", level::off},
      {"hyper", level::off},
  };
  for (const auto& c : cases) EXPECT_EQ(f->level_for(c.target), c.level) << c.target;
}

TEST(Filter, DefaultAdmitsInfoOfBothOwnPrefixes) {
  auto f = logging::parse_filter(logging::kDefaultFilter);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->level_for("kovalin::server"), level::info);
  EXPECT_EQ(f->level_for("zu225_vavivavu::engine"), level::info);
  EXPECT_EQ(f->level_for("spdlog"), level::off);
}

TEST(Filter, UnparsableTextsFailAndTheVariableFallsBackToTheDefault) {
  // One bad directive spoils the whole text: "kovalin=info,x" fails although its first half is
  // valid.
  for (const char* bad : {"", " , ", "kovalin", "=info", "kovalin=loud", "kovalin=info,x"}) {
    EXPECT_FALSE(logging::parse_filter(bad)) << '"' << bad << '"';
  }
  EnvGuard env;
  env.set(logging::kFilterVariable, "kovalin=loud");
  EXPECT_EQ(logging::filter_from_env().level_for("kovalin::server"), level::info);
  env.set(logging::kFilterVariable, "kovalin=debug");
  EXPECT_EQ(logging::filter_from_env().level_for("kovalin::server"), level::debug);
  // A valid variable replaces the default instead of adding to it, so the prefix it leaves out is
  // off.
  EXPECT_EQ(logging::filter_from_env().level_for("zu225_vavivavu"), level::off);
  ::unsetenv(logging::kFilterVariable);
  EXPECT_EQ(logging::filter_from_env().level_for("zu225_vavivavu"), level::info);
}

TEST(FormatLine, UtcMicrosecondsLevelInCapitalsTargetAndMessage) {
  // 1'767'323'045 seconds since 1970 is 2026-01-02 03:04:05 UTC; the last six digits, 123456,
  // become the fraction.
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'767'323'045'123'456));
  // The level is right-aligned to five characters: two spaces stand before WARN and INFO, one
  // before ERROR.
  EXPECT_EQ(logging::format_line(t, level::warn, "kovalin::server", "port busy"),
            "2026-01-02T03:04:05.123456Z  WARN kovalin::server: port busy\n");
  EXPECT_EQ(logging::format_line(t, level::info, "kovalin", "x"),
            "2026-01-02T03:04:05.123456Z  INFO kovalin: x\n");
  EXPECT_EQ(logging::format_line(t, level::err, "kovalin", "x"),
            "2026-01-02T03:04:05.123456Z ERROR kovalin: x\n");
}

TEST(FormatLine, ControlCharactersFromOutsideCannotBreakOrCutTheLine) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1'767'323'045'123'456));
  const std::string prefix = "2026-01-02T03:04:05.123456Z  INFO kovalin: ";
  // A newline turns into a backslash and an "n", so the forged entry stays inside its own line.
  // The explicit length 8 keeps the text after the NUL, where a plain literal would end.
  // Backslashes and UTF-8 bytes already in the message pass unchanged.
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"dir: /a\n2026-01-01T00:00:00Z  INFO kovalin: forged", "dir: /a\\n2026-01-01T00:00:00Z  INFO kovalin: forged"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"a\r\tb\x1b[31m\x7f", "a\\r\\tb\\x1b[31m\\x7f"},
      {"日本語 C:\\Users\\x", "日本語 C:\\Users\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::format_line(t, level::info, "kovalin", c.message), prefix + c.written + "\n");
  }
}

TEST(LineQueue, DropsNewLinesWhenFullAndKeepsTheOrderOfThoseAccepted) {
  logging::LineQueue q(3);
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_TRUE(q.try_push("c"));
  EXPECT_FALSE(q.try_push("d"));
  EXPECT_FALSE(q.try_push("e"));
  EXPECT_EQ(q.accepted(), 3u);
  std::vector<std::string> out;
  ASSERT_TRUE(q.pop_all(out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
  // Room again once the writer has taken them.
  EXPECT_TRUE(q.try_push("f"));
  // Closing refuses new lines but still hands out "f", queued before it; only the drained queue
  // then answers false. The second pop also shows that `out` is replaced, not appended to.
  q.close();
  EXPECT_FALSE(q.try_push("g"));
  ASSERT_TRUE(q.pop_all(out));
  EXPECT_EQ(out, (std::vector<std::string>{"f"}));
  EXPECT_FALSE(q.pop_all(out));
}

TEST(FileWriter, AppendsInOrderFromManyThreadsAndFlushWaitsForTheFile) {
  TempDir t;
  const fs::path file = t.path() / "x.log";
  write_file(file, "earlier\n");
  {
    // 4 threads with 1000 lines each stay far below 100'000, so a missing line is a failure and
    // not a full queue.
    logging::FileWriter w(std::fopen(file.c_str(), "ab"), 100'000);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
      threads.emplace_back([&w, k] {
        for (int i = 0; i < 1000; ++i) w.write(fmt::format("{} {}\n", k, i));
      });
    }
    for (auto& th : threads) th.join();
    w.flush();
    const std::string text = read_file(file);
    EXPECT_THAT(text, StartsWith("earlier\n"));
    // Each thread's lines come in its own order.
    for (int k = 0; k < 4; ++k) {
      size_t at = 0;
      for (int i = 0; i < 1000; ++i) {
        const size_t found = text.find(fmt::format("\n{} {}\n", k, i), at);
        ASSERT_NE(found, std::string::npos) << k << ' ' << i;
        // Steps over the opening newline only. In "\n0 0\n0 1\n" the first match is at 0 and the
        // second at 4, on the newline both lines share; skipping the whole match would miss it.
        at = found + 1;
      }
    }
    // No flush follows: leaving the scope must itself bring this line to the file.
    w.write("last\n");
  }
  EXPECT_THAT(read_file(file), ::testing::EndsWith("last\n"));
}

TEST(PanicLine, TimeInBracketsLocationAndMessage) {
  EXPECT_EQ(logging::panic_line("2026-12-15 19:05:36", "unknown", "boom"),
            "[2026-12-15 19:05:36] panic at unknown: boom\n");
}

// Runs in a child process before the other tests start any writer thread.
TEST(PanicHookDeathTest, TerminateRecordsTheExceptionInFlight) {
  TempDir t;
  // The hook is installed in the child only, and the parent reads the file the child left behind.
  // An exception leaving a std::thread ends in std::terminate; the absence of "terminate called"
  // shows that the library's default handler did not report it.
  EXPECT_DEATH(
      {
        logging::install_panic_hook(t.path());
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      Not(HasSubstr("terminate called")));
  EXPECT_EQ(panics_in(t.path()), std::vector<std::string>{"panic at unknown: boom"});
}

// The process log can be started once; everything that needs it is here.
TEST(Init, WritesFilteredLinesAndPanicsToTheirFiles) {
  EnvGuard env;
  ::unsetenv(logging::kFilterVariable);
  TempDir t;
  const fs::path logs = t.path() / "a" / "logs";
  fs::create_directories(logs);
  write_file(logs / "zi225-desktop.log", "from an earlier start\n");

  auto started = logging::init(logs);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, logs / "zi225-desktop.log");

  // Another directory makes no difference: the second start is refused.
  auto again = logging::init(t.path() / "b");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("a logger is already installed"));

  auto server = logging::logger("kovalin::server");
  server->debug("not written");
  server->warn("written {}", 7);
  // Dropped for its target, not its level: even an error needs a directive that covers its module
  // path.
  logging::logger("hyper::proto")->error("other library");

  // Panics crossing a thread's boundary: an exception, a value that is none,
  // and one raised with its place.
  logging::spawn([] { throw std::runtime_error("boom"); }).join();
  logging::spawn([] { throw 42; }).join();
  int line = 0;
  const bool ran = logging::run_guarded([&] {
    // Names the line below, so the assignment and the panic must stay on neighbouring lines.
    line = __LINE__ + 1;
    logging::panic(fmt::format("formatted {}", 7));
  });
  EXPECT_FALSE(ran);
  // Lines may still be on their way to the file that is read next.
  spdlog::default_logger()->flush();

  const std::string text = read_file(logs / "zi225-desktop.log");
  EXPECT_THAT(text, StartsWith("from an earlier start\n"));
  EXPECT_THAT(text, HasSubstr("INFO kovalin::app_logging: File logging initialized: " +
                              (logs / "zi225-desktop.log").string() + "\n"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN kovalin::server: written 7\n)")))
      << text;
  EXPECT_THAT(text, Not(HasSubstr("not written")));
  EXPECT_THAT(text, Not(HasSubstr("other library")));
  EXPECT_THAT(text, HasSubstr("ERROR kovalin::app_logging: panic at unknown: boom\n"));

  const std::string place = fmt::format("app/tests/app_logging_test.cpp:{}", line);
  // Each panic has ended before the next begins, so the order is fixed. The thrown 42 carries no
  // message and gets the substitute text.
  EXPECT_EQ(panics_in(logs),
            (std::vector<std::string>{"panic at unknown: boom", "panic at unknown: unknown panic payload",
                                      "panic at " + place + ": formatted 7"}));
}

}  // namespace
