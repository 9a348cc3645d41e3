/*
 * Carries log events from per-target loggers to a log file through one writer thread, and writes
 * panics straight to a file of their own. An event is filtered by its target's logger, handed on
 * to whatever default logger is current, formatted on the calling thread and put on a bounded
 * queue that the writer thread empties in batches. Loggers may be asked for before init: they
 * reach the log file once init has swapped in its default logger. The registry, the writer and the
 * panic folder stay allocated to the end of the process, because late events and panics may still
 * use them.
 */
#include "app_logging.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>


namespace kovalin::app_logging {

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

constexpr std::string_view kLogTarget = "kovalin::app_logging";

// Hands each event to the sinks of the current default logger, filtered by
// its level; the event keeps the target as its logger name.
class DefaultLoggerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The default logger is looked up at each event, so a logger created before init follows the
    // swap without being rebuilt.
    const auto fallback = spdlog::default_logger();
    if (!fallback || !fallback->should_log(msg.level)) return;
    for (const auto& sink : fallback->sinks()) {
      if (sink->should_log(msg.level)) sink->log(msg);
    }
  }
  // Flushing one target's logger flushes everything behind the default logger, lines of other
  // targets included.
  void flush_() override {
    if (const auto fallback = spdlog::default_logger()) fallback->flush();
  }
};

// The mutex guards both the map and the filter, so that a logger is never created between a filter
// being stored and being applied.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Empty until install_filter runs; loggers created before that let every level through.
  std::optional<Filter> filter;
};

Registry& registry() {
  // Loggers are used until the very end of the process, static destructors
  // included: the registry is never destroyed.
  static Registry* r = new Registry;
  return *r;
}

std::string trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Case is ignored for ASCII letters only, and no aliases are taken: "Warn" is a level, "warning"
// and "critical" are not.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// Critical shares the text of error. No text is longer than five characters, the width format_line
// pads to.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

// Formats on the logging thread and queues the line for the writer.
class QueueSink final : public spdlog::sinks::sink {
 public:
  explicit QueueSink(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  // The result of write is dropped on purpose of speed: with a full queue the line is lost and the
  // logging thread does not wait.
  void log(const spdlog::details::log_msg& msg) override {
    writer_->write(format_line(msg.time, msg.level,
                               std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                               std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush() override { writer_->flush(); }
  // The layout is fixed by format_line, so patterns and formatters set through spdlog have no
  // effect here.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<FileWriter> writer_;
};

// Messages carry paths, bodies and errors from outside: a line break in one
// would forge a line of its own, a NUL would cut the line for most readers.
void append_escaped(std::string& out, std::string_view message) {
  const auto is_control = [](char c) {
    // Where char is signed, the bytes of UTF-8 text are negative and would pass as below 0x20; the
    // cast keeps them out of the escapes.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  // Start of the run not copied yet. For a, line break, b: "a" is copied at i = 1, then a
  // backslash and an n, start becomes 2, and the last append adds "b".
  size_t start = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (!is_control(c)) continue;
    out.append(message.substr(start, i - start));
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
    }
    start = i + 1;
  }
  out.append(message.substr(start));
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The writer of the installed log; filled once, never emptied, so the writer
// thread lives as long as the process.
std::mutex install_mutex;
std::shared_ptr<FileWriter>* writer_slot = nullptr;
// Read and set under install_mutex.
bool logger_installed = false;

// Read by panics on any thread, terminate included: a pointer swapped whole.
std::atomic<const fs::path*> panic_dir{nullptr};

std::string location_text(const std::optional<std::source_location>& where) {
  if (!where) return "unknown";
  std::string_view file = where->file_name();
  // Sources are named from the repository's top, not the build machine's.
  for (std::string_view marker : {"/app/src/", "/app/tests/", "/engine/src/", "/engine/include/"}) {
    // The last occurrence counts, in case the checkout itself lies below a folder of such a name.
    // Skipping one character drops the leading slash: "/home/app/src/x.cpp" gives "app/src/x.cpp".
    // A path without a marker stays whole.
    if (const size_t at = file.rfind(marker); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}", file, where->line());
}

// Local time, unlike the UTC of format_line. A failed conversion gives "?" so that the panic is
// still reported.
std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) == nullptr) return "?";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Goes around the queue and the writer thread, so the line is handed to the system before the
// process aborts. If the file cannot be opened, the line is skipped silently: a panic has nowhere
// better to complain.
void append_panic_line(const fs::path& dir, const std::string& line) {
  const int fd = ::open((dir / std::string(kPanicLogFileName)).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so that panics of several threads do not interleave.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void on_terminate() {
  // There is a current exception when an uncaught throw led here, and none when std::terminate was
  // called directly.
  if (const auto error = std::current_exception()) {
    report_panic(error);
  } else {
    report_panic("std::terminate called without an active exception", std::nullopt);
  }
  // abort runs no destructors, so lines still queued, the panic's own among them, would be lost
  // without this flush.
  if (const auto fallback = spdlog::default_logger()) fallback->flush();
  std::abort();
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  // Modules ask for their logger at every event: each thread remembers the
  // few targets it uses, so that an event below the filter costs no lock.
  thread_local std::vector<std::pair<std::string, std::shared_ptr<spdlog::logger>>> known;
  for (const auto& [name, log] : known) {
    if (name == target) return log;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (const auto it = r.loggers.find(target); it != r.loggers.end()) {
    known.emplace_back(it->first, it->second);
    return it->second;
  }
  const std::string name(target);
  // A logger that other code registered with spdlog is returned as it is and not entered in the
  // registry, so install_filter leaves its level alone.
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, std::make_shared<DefaultLoggerSink>());
  created->set_level(r.filter ? r.filter->level_for(target) : spdlog::level::trace);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else meanwhile; ours serves all the same.
  }
  r.loggers.emplace(name, created);
  known.emplace_back(name, created);
  return created;
}

// The longest directive covering the target decides, and a target no directive covers is off. With
// "a=info,a::b=debug", "a::b::c" logs from debug and "a::x" from info, while "ab" is off, since a
// prefix must end at "::".
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = spdlog::level::off;
  size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    const bool covers =
        target == d.target ||
        (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    // Between directives for the same target, the later one wins.
    if (covers && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

// One bad directive refuses the whole text, but blank pieces are skipped, so "a=info,," is valid.
// A text with no directive at all is an error.
Result<Filter> parse_filter(std::string_view text) {
  Filter filter;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. With "<" instead, nothing else
  // would change but an empty text would skip the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string::npos) return fail(fmt::format("directive without '=': {}", part));
    Directive d;
    d.target = trim(std::string_view(part).substr(0, eq));
    if (d.target.empty()) return fail(fmt::format("directive without target: {}", part));
    const auto level = parse_level(trim(std::string_view(part).substr(eq + 1)));
    if (!level) return fail(fmt::format("unknown level in directive: {}", part));
    d.level = *level;
    filter.directives.push_back(std::move(d));
  }
  if (filter.directives.empty()) return fail(std::string("empty filter"));
  return filter;
}

Filter filter_from_env() {
  // An unset variable and one that does not parse both lead to the default filter, the latter
  // without a message.
  if (const char* text = std::getenv(kFilterVariable)) {
    if (auto parsed = parse_filter(text)) return std::move(*parsed);
  }
  // Dereferenced unchecked: kDefaultFilter must be a text that parse_filter accepts.
  return std::move(*parse_filter(kDefaultFilter));
}

void install_filter(const Filter& filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Kept for loggers created later; the loop below updates those that exist. Both happen under the
  // lock that logger() holds while creating, so none is missed.
  r.filter = filter;
  for (const auto& [name, log] : r.loggers) log->set_level(filter.level_for(name));
}

std::string format_line(std::chrono::system_clock::time_point time,
                        spdlog::level::level_enum level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 microsecond gives second 0
  // and fraction -1, which become second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  // Most lines of a thread fall in the second of its previous line.
  thread_local int64_t cached_second = std::numeric_limits<int64_t>::min();
  thread_local char cached_prefix[32];
  thread_local size_t cached_size = 0;
  if (seconds != cached_second) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const auto end = fmt::format_to_n(cached_prefix, sizeof cached_prefix - 1,
                                      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // format_to_n reports the full size even when it cut the output, so the size is limited to
    // what the buffer holds.
    cached_size = end.size < sizeof cached_prefix ? end.size : sizeof cached_prefix - 1;
    cached_second = seconds;
  }
  std::string line;
  line.reserve(cached_size + 16 + target.size() + message.size());
  line.append(cached_prefix, cached_size);
  // Gives lines such as "2024-01-01T00:00:00.000042Z  INFO kovalin::app_logging: text", with the
  // level right-aligned.
  fmt::format_to(std::back_inserter(line), ".{:06}Z {:>5} {}: ", fraction, level_text(level),
                 target);
  append_escaped(line, message);
  line.push_back('\n');
  return line;
}

// ---------------------------------------------------------------------------

LineQueue::LineQueue(size_t capacity) : capacity_(capacity) {}

// Never waits for room: a full or closed queue refuses the line, and only lines taken are counted
// in accepted_.
bool LineQueue::try_push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
    ++accepted_;
    wake = consumer_waiting_;
  }
  // A consumer busy writing comes back for more by itself; waking it for
  // every line would cost the producer a system call.
  if (wake) ready_.notify_one();
  return true;
}

// Blocks until there are lines or the queue is closed. It returns false only when closed and
// empty, so lines queued before close are still delivered.
bool LineQueue::pop_all(std::vector<std::string>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  while (!closed_ && lines_.empty()) {
    // Set under the mutex, which wait releases only once this thread is waiting, so a push cannot
    // fall in between and miss the wake-up. The loop also covers spurious wake-ups.
    consumer_waiting_ = true;
    ready_.wait(lock);
    consumer_waiting_ = false;
  }
  if (lines_.empty()) return false;
  out.reserve(lines_.size());
  for (auto& line : lines_) out.push_back(std::move(line));
  lines_.clear();
  return true;
}

// A running total, not the present length; FileWriter::flush compares it with written_.
uint64_t LineQueue::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Takes ownership of the file. Members are built in the order of their declaration, so thread_
// must be declared after everything run() uses.
FileWriter::FileWriter(std::FILE* file, size_t capacity)
    : queue_(capacity), file_(file), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
  // The order matters: closing lets run() write what is left and return, joining waits for that,
  // and only then may the file be closed. Without the close, the join would never end.
  queue_.close();
  thread_.join();
  std::fclose(file_);
}

bool FileWriter::write(std::string line) { return queue_.try_push(std::move(line)); }

void FileWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(progress_mutex_);
  // Only lines accepted up to now are waited for: with 10 accepted and 7 written it waits for 10,
  // whatever is queued meanwhile. It gives up silently at the limit.
  const uint64_t target = queue_.accepted();
  progress_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void FileWriter::run() {
  std::vector<std::string> batch;
  while (queue_.pop_all(batch)) {
    for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    {
      std::lock_guard lock(progress_mutex_);
      // Raised only after fflush, so a flush that sees its target reached knows the batch has left
      // the stdio buffer.
      written_ += batch.size();
    }
    progress_.notify_all();
  }
}

// ---------------------------------------------------------------------------


Result<fs::path> init(const fs::path& logs_dir) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (ec) return fail(ec.message());
  const fs::path file_path = logs_dir / std::string(kLogFileName);
  // Append mode keeps the lines of earlier runs.
  std::FILE* file = std::fopen(file_path.c_str(), "ab");
  if (file == nullptr) return fail(errno_text(errno));
  {
    std::lock_guard lock(install_mutex);
    // A second call changes nothing: it closes the file it has just opened and leaves the first
    // log, filter and panic folder in place.
    if (logger_installed) {
      std::fclose(file);
      const std::string reason = "a logger is already installed";
      std::fprintf(stderr, "Failed to install the logger: %s\n", reason.c_str());
      return fail("failed to install the logger: " + reason);
    }
    auto writer = std::make_shared<FileWriter>(file);
    // This extra reference keeps the writer alive even if the default logger is replaced later.
    if (writer_slot == nullptr) writer_slot = new std::shared_ptr<FileWriter>(writer);
    // Done before the default logger is swapped, so loggers created earlier at trace level do not
    // pour unfiltered events into the file.
    install_filter(filter_from_env());
    // The default logger only carries the sink: each target's own logger
    // has already applied the filter.
    auto process = std::make_shared<spdlog::logger>("", std::make_shared<QueueSink>(writer));
    // A new spdlog logger starts at info, and DefaultLoggerSink asks its level: without this,
    // debug events a target's filter allows would stop there.
    process->set_level(spdlog::level::trace);
    spdlog::set_default_logger(process);
    logger_installed = true;
  }
  install_panic_hook(logs_dir);
  logger(kLogTarget)->info("File logging initialized: {}", file_path.string());
  return file_path;
}

// ---------------------------------------------------------------------------

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string panic_line(std::string_view local_time, std::string_view location,
                       std::string_view message) {
  return fmt::format("[{}] panic at {}: {}\n", local_time, location, message);
}

void install_panic_hook(const fs::path& logs_dir) {
  // An earlier folder is left allocated: a panic may be reading it.
  panic_dir.store(new fs::path(logs_dir));
  std::set_terminate(on_terminate);
}

void report_panic(std::string_view message, std::optional<std::source_location> where) {
  const std::string location = location_text(where);
  const fs::path* dir = panic_dir.load();
  // No folder has been set yet, so stderr is the only place left.
  if (dir == nullptr) {
    std::fprintf(stderr, "panic at %s: %.*s\n", location.c_str(), static_cast<int>(message.size()),
                 message.data());
    return;
  }
  // The panic file comes first, as it does not depend on the queue; the log line after it may be
  // dropped when the queue is full.
  append_panic_line(*dir, panic_line(local_time_now(), location, message));
  logger(kLogTarget)->error("panic at {}: {}", location, message);
}

// The exception's type is found by throwing it again, so the pointer must not be null. Panic is
// tried first because it carries the place it was raised; the others are reported as "unknown".
void report_panic(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    report_panic(p.what(), p.where());
  } catch (const std::exception& e) {
    report_panic(e.what(), std::nullopt);
  } catch (...) {
    report_panic("unknown panic payload", std::nullopt);
  }
}

}  // namespace kovalin::app_logging
