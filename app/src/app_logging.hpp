#pragma once
// Log events carry a target, the module that writes them
// ("kovalin::data_loader", "kovalin::local_db", ...). A target's logger is the
// one the program registered under that name, else a logger of that name
// that writes through whatever the default logger's sinks are at the moment
// of the event, so the program's set-up (and a test's capture) serves every
// target without re-creating loggers.
//
// init() makes the process's one log: a filter of target prefixes decides
// per target which levels pass (an event below it costs one level compare),
// the line is formatted on the thread that logs and handed to a writer
// thread through a bounded queue that drops lines instead of waiting. An
// exception that escapes a thread, a job or the loader is a panic: its line
// goes to panic.log beside the log file.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "fmt_extern.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::app_logging {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

inline constexpr std::string_view kLogFileName = "zi225-desktop.log";
inline constexpr std::string_view kPanicLogFileName = "panic.log";
/// Lines waiting for the writer; further lines are dropped.
inline constexpr size_t kQueueCapacity = 128'000;
/// Holds a filter that replaces the default when it parses.
inline constexpr const char* kFilterVariable = "KOVALIN_LOG";
inline constexpr std::string_view kDefaultFilter = "kovalin=info,zu225_vavivavu=info";

/// The logger of `target`. Safe to call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// ---------------------------------------------------------------------------
// Filter

struct Directive {
  std::string target;
  spdlog::level::level_enum level = spdlog::level::info;
};

/// Target prefixes with the lowest level each admits.
struct Filter {
  std::vector<Directive> directives;

  /// The level of the longest directive naming `target` or a module path it
  /// lies in ("kovalin" covers "kovalin::server", not "kovalinx"); off when
  /// none does.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

/// "target=level" directives separated by commas (blanks around each part
/// allowed); levels trace, debug, info, warn, error, off in any letter case.
/// Fails on an empty text, a directive without "=" or target, or an unknown
/// level.
Result<Filter> parse_filter(std::string_view text);
/// The filter `kFilterVariable` holds when it is set and parses, else the
/// default.
Filter filter_from_env();

/// Sets every logger of logger() to its level under `filter`, and those made
/// later too. Before any filter is installed they pass every level.
void install_filter(const Filter& filter);

// ---------------------------------------------------------------------------
// The non-blocking writer

/// "2026-01-02T03:04:05.123456Z  WARN kovalin::server: message" and a line
/// feed; the time is UTC.
std::string format_line(std::chrono::system_clock::time_point time,
                        spdlog::level::level_enum level, std::string_view target,
                        std::string_view message);

/// A bounded queue of lines. Producers never wait: a line that finds the
/// queue full is dropped.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity);

  /// False when the queue was full or closed; the line is then lost.
  bool try_push(std::string line);
  /// Waits for lines and moves all queued ones into `out` (cleared first);
  /// false once the queue is closed and empty.
  bool pop_all(std::vector<std::string>& out);
  /// Wakes the consumer; lines queued before stay to be popped.
  void close();
  /// Lines accepted since construction.
  uint64_t accepted();
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  uint64_t accepted_ = 0;
  bool consumer_waiting_ = false;
  bool closed_ = false;
};

/// A thread that owns an open file and appends the queued lines to it, in
/// the order they were accepted. Destroying it writes what is queued, then
/// closes the file.
class FileWriter {
 public:
  /// Takes `file` over.
  explicit FileWriter(std::FILE* file, size_t capacity = kQueueCapacity);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  /// Never waits; false when the line was dropped.
  bool write(std::string line);
  /// Waits (at most `limit`) until every line accepted before the call is in
  /// the file.
  void flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void run();

  LineQueue queue_;
  std::FILE* file_;
  std::mutex progress_mutex_;
  std::condition_variable progress_;
  uint64_t written_ = 0;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Starting the log

/// Creates `logs_dir` (app_paths.hpp knows where it lies), opens its zi225-desktop.log for appending and makes
/// it the process's log with the filter of filter_from_env(), then installs
/// the panic hook. The log file's path, or why there is no log. Once per
/// process: a second call fails with "a logger is already installed".
Result<std::filesystem::path> init(const std::filesystem::path& logs_dir);

// ---------------------------------------------------------------------------
// Panics

/// An error that knows where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

/// Ends the current thread's work with a Panic raised here.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

/// "[{local_time}] panic at {location}: {message}" and a line feed.
std::string panic_line(std::string_view local_time, std::string_view location,
                       std::string_view message);

/// Panics are recorded in `logs_dir`/panic.log from now on, and
/// std::terminate records the exception in flight before it aborts.
void install_panic_hook(const std::filesystem::path& logs_dir);

/// Records one panic: with the hook installed, appends its line to
/// panic.log and logs "panic at {location}: {message}" as an error;
/// without it, prints that on standard error. Location "unknown" when none.
void report_panic(std::string_view message, std::optional<std::source_location> where);
/// The same for a caught exception: a Panic's text and place, another
/// exception's what(), "unknown panic payload" for anything else.
void report_panic(std::exception_ptr error);

/// Runs `work`; an exception escaping it is reported as a panic and goes no
/// further. False when that happened.
template <class F>
bool run_guarded(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return true;
  } catch (...) {
    report_panic(std::current_exception());
    return false;
  }
}

/// A thread running `work` guarded: an escaping exception ends the thread
/// alone, after its panic has been recorded.
template <class F>
std::thread spawn(F work) {
  return std::thread([work = std::move(work)]() mutable { run_guarded(work); });
}

}  // namespace kovalin::app_logging
