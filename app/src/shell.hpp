#pragma once
// The program's window shell: the application handle every part of the
// program works through (windows by label, the folders, dialogs and opener
// of the desktop, the end and restart of the process), the configuration it
// starts from, and the headless form that tests and machines without a
// display run.
//
// The main thread belongs to the shell's event loop: the setup step runs
// there once when the loop starts, and every window request made on another
// thread is posted to it and carried out there, in the order it was made.
// The one asking does not wait for a request to be carried out; a request
// for a label that names no window by then does nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/png.hpp"
#include "platform/shell.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::shell {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// The application window, hidden until the loader shows it.
inline constexpr std::string_view kMainLabel = "main";
/// The loading window of the setup step.
inline constexpr std::string_view kSplashLabel = "splash";

/// How one window is made.
struct WindowConfig {
  std::string label;
  std::string title;
  /// The address its web view loads first.
  std::string url;
  /// Inner size in logical pixels.
  uint32_t width = 800;
  uint32_t height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  /// With frame and title bar.
  bool decorated = true;
  bool maximized = false;
  bool always_on_top = false;
  bool centered = false;
  bool visible = true;
};

/// What the shell starts from: names, version and the windows made before
/// the setup step runs.
struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
};

using Icon = platform::png::Image;

/// The running application. The folders, dialogs, opener, message box, exit
/// and restart are the desktop's (platform::shell::Shell); the rest is the
/// windows. Every member may be called from any thread unless it says
/// otherwise.
class App : public platform::shell::Shell {
 public:
  /// Whether a window of that label exists now.
  virtual bool has_window(std::string_view label) const = 0;
  /// Makes a window at once, on the main thread only. Fails when the label
  /// is taken or the window cannot be made.
  virtual Result<void> create_window(const WindowConfig& config) = 0;

  // Requests, posted to the main thread.
  virtual void set_icon(std::string_view label, Icon icon) = 0;
  /// Points the window's web view at `url`.
  virtual void navigate(std::string_view label, std::string url) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
  /// Runs `script` in the window's web view; its outcome is not reported.
  virtual void eval(std::string_view label, std::string script) = 0;

  /// Runs `work` on the main thread, after what was posted before it.
  virtual void post(std::function<void()> work) = 0;
  /// Whether the caller is the main thread while the loop runs.
  virtual bool on_main_thread() const = 0;
};

/// Run once on the main thread when the loop starts; an error stops the
/// shell before it handles anything.
using SetupStep = std::function<Result<void>(App&)>;
/// Answers the page's command of that exact name: nothing when there is no
/// such command, else its value or its error text.
using CommandDispatcher =
    std::function<std::optional<Result<zu225_vavivavu::platform::json::Value>>(
        App&, std::string_view name, const zu225_vavivavu::platform::json::Value& args)>;

/// What the program registers on the shell before it runs.
struct Builder {
  CommandDispatcher commands;
  SetupStep setup;
};

/// The answer the page gets for a command: the dispatcher's, or the shell's
/// own error for a name nobody registered.
Result<zu225_vavivavu::platform::json::Value> answer_command(
    App& app, const Builder& builder, std::string_view name,
    const zu225_vavivavu::platform::json::Value& args);

// ---------------------------------------------------------------------------
// The headless form

/// Opens the main window's address in the user's browser when it is set to
/// "1"; otherwise nothing is opened.
inline constexpr const char* kOpenBrowserVariable = "KOVALIN_OPEN_BROWSER";
/// The save dialog's answer; unset or empty cancels.
inline constexpr const char* kSaveFileVariable = "KOVALIN_SAVE_FILE";
/// The folder-pick dialog's answer; unset or empty cancels.
inline constexpr const char* kPickFolderVariable = "KOVALIN_PICK_FOLDER";

struct HeadlessSettings {
  bool open_browser = false;
  std::optional<std::string> save_file;
  std::optional<std::string> pick_folder;

  /// From kOpenBrowserVariable, kSaveFileVariable and kPickFolderVariable.
  static HeadlessSettings from_env();
};

/// A window of the headless form: what was asked of it so far.
struct WindowRecord {
  WindowConfig config;
  /// The address its web view was last pointed at.
  std::string url;
  bool visible = false;
  bool focused = false;
  std::optional<Icon> icon;
};

/// One window request as it was carried out.
struct WindowEvent {
  enum class Kind : uint8_t { Create, SetIcon, Navigate, Show, Hide, Focus, Close, Eval };
  Kind kind = Kind::Create;
  std::string label;
  /// The address of a navigation, the script of an evaluation.
  std::string text;
  /// When the request was made (not when the loop got to it).
  std::chrono::steady_clock::time_point requested_at;
};

/// The shell without any screen: windows are records, a navigation of
/// `main` opens its address in the user's browser only when the settings
/// ask for it, scripts are dropped, the message box adds nothing to the
/// standard-error line its callers write, the two choosers answer from the
/// settings, and the opener, folders and restart are the desktop's.
class HeadlessApp : public App {
 public:
  /// `desktop` must outlive the app.
  HeadlessApp(Config config, HeadlessSettings settings,
              platform::shell::Shell& desktop = platform::shell::system_shell());
  ~HeadlessApp() override;

  /// Runs the event loop on the calling thread, which becomes the main
  /// thread: makes the configured windows, runs `builder.setup`, then posted
  /// work until exit(). The exit code, or the error of a window or of the
  /// setup step (the loop then never ran). Once per app.
  Result<int> run(Builder builder);

  /// A copy of the window's record, when it exists.
  std::optional<WindowRecord> window(std::string_view label) const;

  // App
  bool has_window(std::string_view label) const override;
  Result<void> create_window(const WindowConfig& config) override;
  void set_icon(std::string_view label, Icon icon) override;
  void navigate(std::string_view label, std::string url) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void focus(std::string_view label) override;
  void close(std::string_view label) override;
  void eval(std::string_view label, std::string script) override;
  void post(std::function<void()> work) override;
  bool on_main_thread() const override;

  // platform::shell::Shell
  std::optional<std::filesystem::path> documents_dir() const override;
  std::optional<std::filesystem::path> local_data_dir() const override;
  std::optional<std::filesystem::path> app_local_data_dir() const override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  Result<std::optional<std::string>> save_file_dialog(
      const platform::shell::SaveDialogRequest& req) override;
  Result<std::optional<std::string>> pick_folder_dialog(
      const platform::shell::FolderDialogRequest& req) override;
  Result<void> open(std::string_view target) override;
  void message_box(std::string_view title, std::string_view message) override;
  /// Ends the loop, and with it run(), with `code`. Called on another thread
  /// while the loop runs, it does not return: the process ends under it.
  /// With no loop running it ends the process at once.
  void exit(int code) override;
  void restart() override;

 protected:
  /// Ends the loop with `code` once the work posted before is done.
  void stop_loop(int code);
  /// Called on the main thread for every request carried out.
  virtual void carried_out(const WindowEvent& event);

 private:
  void request(WindowEvent::Kind kind, std::string_view label, std::string text,
               std::function<void(WindowRecord&)> change);

  const Config config_;
  const HeadlessSettings settings_;
  platform::shell::Shell& desktop_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, WindowRecord, std::less<>> windows_;

  mutable std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  std::deque<std::function<void()>> queue_;
  std::thread::id loop_thread_;
  bool running_ = false;
  bool ran_ = false;
  std::optional<int> exit_code_;
};

}  // namespace kovalin::shell
