/*
 * Runs the application shell without a screen: windows are records in a map, and a window request
 * becomes a closure in a queue that the thread inside run() works through in order.
 * create_window() alone changes the map directly. windows_mutex_ guards the records and
 * loop_mutex_ the queue, the flags and the exit code; neither is held while queued work starts. An
 * exit code ends the loop once the queue is empty, and each app can run its loop once.
 */
#include "shell.hpp"

#include <cstdlib>
#include <utility>

#include "app_logging.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::shell {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin::shell");
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

[[noreturn]] void end_process(int code) {
  // The flush comes first because std::exit does not come back; it is skipped when no default
  // logger is set.
  if (const auto fallback = spdlog::default_logger()) fallback->flush();
  std::exit(code);
}

}  // namespace

Result<json::Value> answer_command(App& app, const Builder& builder, std::string_view name,
                                   const json::Value& args) {
  if (builder.commands) {
    // An empty answer means the dispatcher does not know the name and falls through to the error
    // below; a known command that failed holds an error and is returned as it is.
    if (auto answer = builder.commands(app, name, args)) return std::move(*answer);
  }
  return fail("command " + std::string(name) + " not found");
}

HeadlessSettings HeadlessSettings::from_env() {
  HeadlessSettings s;
  // Compares optionals, so only the exact text 1 turns this on: unset, empty or "true" all leave
  // it false.
  s.open_browser = non_empty_env(kOpenBrowserVariable) == std::optional<std::string>("1");
  s.save_file = non_empty_env(kSaveFileVariable);
  s.pick_folder = non_empty_env(kPickFolderVariable);
  return s;
}

HeadlessApp::HeadlessApp(Config config, HeadlessSettings settings, platform::shell::Shell& desktop)
    : config_(std::move(config)), settings_(std::move(settings)), desktop_(desktop) {}

HeadlessApp::~HeadlessApp() = default;

Result<int> HeadlessApp::run(Builder builder) {
  {
    std::lock_guard lock(loop_mutex_);
    if (ran_) return fail(std::string("the shell's loop has already run"));
    ran_ = true;
    running_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  // Used when a window or the setup step fails: with ran_ set and running_ cleared, post() refuses
  // further work, and what was queued is dropped without being run.
  const auto leave = [this] {
    std::lock_guard lock(loop_mutex_);
    running_ = false;
    queue_.clear();
  };
  for (const auto& w : config_.windows) {
    if (auto made = create_window(w); !made) {
      leave();
      return fail(std::move(made.error()));
    }
  }
  if (builder.setup) {
    Result<void> set_up = fail(std::string("setup step failed"));
    if (!app_logging::run_guarded([&] { set_up = builder.setup(*this); })) {
      leave();
      return fail(std::string("setup step failed"));
    }
    if (!set_up) {
      leave();
      return fail(std::move(set_up.error()));
    }
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop_mutex_);
      // Wakes for new work or for an exit code. With code 3 set and two items queued, the loop
      // still runs both, finds the queue empty and only then breaks.
      loop_wake_.wait(lock, [this] { return exit_code_ || !queue_.empty(); });
      if (queue_.empty()) break;
      // The item is taken off under the lock and run after its release, so it may itself call
      // post() or exit().
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Work that fails is lost alone; the loop serves the rest.
    app_logging::run_guarded(work);
  }
  std::lock_guard lock(loop_mutex_);
  running_ = false;
  queue_.clear();
  // The loop breaks only when it wakes with an empty queue, which requires an exit code, so the
  // optional holds a value here.
  return *exit_code_;
}

std::optional<WindowRecord> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessApp::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.contains(label);
}

Result<void> HeadlessApp::create_window(const WindowConfig& config) {
  WindowEvent event{WindowEvent::Kind::Create, config.label, config.url,
                    std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(windows_mutex_);
    if (config.label.empty()) return fail(std::string("a window needs a label"));
    if (windows_.contains(config.label)) {
      return fail("a window labelled " + config.label + " already exists");
    }
    WindowRecord record;
    record.config = config;
    record.url = config.url;
    record.visible = config.visible;
    windows_.emplace(config.label, std::move(record));
  }
  // Called after the lock is released, so an override may read the records through window() or
  // has_window() without blocking on windows_mutex_.
  carried_out(event);
  return {};
}

// Builds the event on the calling thread, so its time is that of the request, then posts the
// change. The window is looked up by label only when the work runs, because an earlier request may
// have closed it by then.
void HeadlessApp::request(WindowEvent::Kind kind, std::string_view label, std::string text,
                          std::function<void(WindowRecord&)> change) {
  WindowEvent event{kind, std::string(label), std::move(text), std::chrono::steady_clock::now()};
  post([this, event = std::move(event), change = std::move(change)] {
    {
      std::lock_guard lock(windows_mutex_);
      const auto it = windows_.find(event.label);
      if (it == windows_.end()) return;
      if (event.kind == WindowEvent::Kind::Close) {
        windows_.erase(it);
      } else if (change) {
        change(it->second);
      }
    }
    if (event.kind == WindowEvent::Kind::Navigate && event.label == kMainLabel &&
        settings_.open_browser) {
      // The user's browser stands in for the main window's web view.
      if (auto opened = desktop_.open(event.text); !opened) {
        log()->warn("could not open {} in the browser: {}", event.text, opened.error());
      }
    }
    carried_out(event);
  });
}

void HeadlessApp::set_icon(std::string_view label, Icon icon) {
  request(WindowEvent::Kind::SetIcon, label, {},
          [icon = std::move(icon)](WindowRecord& w) { w.icon = icon; });
}

void HeadlessApp::navigate(std::string_view label, std::string url) {
  request(WindowEvent::Kind::Navigate, label, url, [url](WindowRecord& w) { w.url = url; });
}

void HeadlessApp::show(std::string_view label) {
  request(WindowEvent::Kind::Show, label, {}, [](WindowRecord& w) { w.visible = true; });
}

void HeadlessApp::hide(std::string_view label) {
  request(WindowEvent::Kind::Hide, label, {}, [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}

void HeadlessApp::focus(std::string_view label) {
  request(WindowEvent::Kind::Focus, label, {}, [](WindowRecord& w) { w.focused = true; });
}

void HeadlessApp::close(std::string_view label) {
  request(WindowEvent::Kind::Close, label, {}, nullptr);
}

void HeadlessApp::eval(std::string_view label, std::string script) {
  // No page runs here: the script is dropped once the request is carried out.
  request(WindowEvent::Kind::Eval, label, std::move(script), nullptr);
}

void HeadlessApp::post(std::function<void()> work) {
  {
    std::lock_guard lock(loop_mutex_);
    // Before the loop starts work waits for it; after the exit nothing
    // carries work out any more.
    if ((ran_ && !running_) || exit_code_) return;
    queue_.push_back(std::move(work));
  }
  loop_wake_.notify_one();
}

bool HeadlessApp::on_main_thread() const {
  std::lock_guard lock(loop_mutex_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

std::optional<fs::path> HeadlessApp::documents_dir() const {
  return desktop_.documents_dir();
}
std::optional<fs::path> HeadlessApp::local_data_dir() const {
  return desktop_.local_data_dir();
}
std::optional<fs::path> HeadlessApp::app_local_data_dir() const {
  return desktop_.app_local_data_dir();
}
std::optional<fs::path> HeadlessApp::app_data_dir() const {
  return desktop_.app_data_dir();
}
std::optional<fs::path> HeadlessApp::executable_path() const {
  return desktop_.executable_path();
}

Result<std::optional<std::string>> HeadlessApp::save_file_dialog(
    const platform::shell::SaveDialogRequest&) {
  return settings_.save_file;
}

Result<std::optional<std::string>> HeadlessApp::pick_folder_dialog(
    const platform::shell::FolderDialogRequest&) {
  return settings_.pick_folder;
}

Result<void> HeadlessApp::open(std::string_view target) {
  return desktop_.open(target);
}

void HeadlessApp::message_box(std::string_view, std::string_view) {
  // Nobody could close a box here; the standard-error line is the message.
}

void HeadlessApp::stop_loop(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    // The first code wins: after exit(0), a later exit(3) still ends with 0.
    if (!exit_code_) exit_code_ = code;
  }
  loop_wake_.notify_all();
}

void HeadlessApp::exit(int code) {
  bool loop_running = false;
  bool on_loop = false;
  {
    std::lock_guard lock(loop_mutex_);
    loop_running = running_;
    on_loop = running_ && loop_thread_ == std::this_thread::get_id();
  }
  // Before run() or after it nothing would pick up the code, so the process ends here and
  // end_process() does not return.
  if (!loop_running) end_process(code);
  // Work posted before the exit is still carried out: a request made just
  // before (a navigation, a close) is not lost to it.
  stop_loop(code);
  // On the loop's own thread the call must return, or the loop could never finish its queue and
  // leave run().
  if (on_loop) return;
  // Any other caller is held here for good; the false predicate turns every spurious wake-up back
  // into waiting.
  std::mutex never;
  std::unique_lock lock(never);
  std::condition_variable forever;
  forever.wait(lock, [] { return false; });
}

void HeadlessApp::restart() {
  desktop_.restart();
}

void HeadlessApp::carried_out(const WindowEvent&) {}

}  // namespace kovalin::shell
