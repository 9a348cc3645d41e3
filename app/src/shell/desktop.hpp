#pragma once
// The desktop form of the window shell: GTK windows holding WebKitGTK web
// views, the GTK loop on the main thread. Requests from other threads go
// through the loop's main context in the order they were made. The page
// reaches the commands through `window.__KOVALIN__.invoke(name, args)`, a
// promise that a script injected before any of the page's own resolves with
// the command's value or rejects with its error text; only pages of the
// local server (http://127.0.0.1 or localhost) get commands run. Commands
// run on a thread of their own, so that a dialog they open never holds up
// the loop.
// Links that should open elsewhere (target "_blank", or Ctrl or Shift held)
// with an http, https, mailto or tel address go to the desktop's opener.
// The folder in WEBVIEW2_USER_DATA_FOLDER, when set, holds the web views'
// website data.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell.hpp"

namespace kovalin::shell::desktop {

/// Opens the display on the calling thread, which becomes the main thread;
/// false when there is none. Needed once before any DesktopApp runs.
bool init();

class DesktopApp : public App {
 public:
  /// `desktop` gives the folders, the opener and restart; it must outlive
  /// the app.
  explicit DesktopApp(Config config,
                      platform::shell::Shell& desktop = platform::shell::system_shell());
  ~DesktopApp() override;

  /// Runs the loop on the thread that called init(): makes the configured
  /// windows, runs `builder.setup`, then serves events until exit() or
  /// quit(). The exit code, or the error of a window or of the setup step.
  /// Once per app.
  Result<int> run(Builder builder);

  /// Ends the loop with `code` once the work posted before is done, and
  /// returns.
  void quit(int code);

  /// Runs `script` in the window's page; `done` gets the value as text (an
  /// error when the window is gone or the script failed), on the main thread.
  void evaluate(std::string_view label, std::string script,
                std::function<void(Result<std::string>)> done);
  /// Writes a PNG of what the window's web view shows; `done` on the main
  /// thread.
  void snapshot(std::string_view label, std::filesystem::path png,
                std::function<void(Result<void>)> done);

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

  // platform::shell::Shell: GTK dialogs, the rest from `desktop`.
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
  /// quit(); called on another thread while the loop runs, it does not
  /// return: the process ends under it. With no loop running it ends the
  /// process at once.
  void exit(int code) override;
  void restart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A DesktopApp of `config` run with `builder`; init() must have succeeded.
Result<int> run(Config config, Builder builder);

}  // namespace kovalin::shell::desktop
