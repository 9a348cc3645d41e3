/*
 * Lets a test script the desktop and the environment that platform code sees. The test fills the
 * public fields of FakeShell before the call and reads them back afterwards, while the code under
 * test goes through the Shell interface. Both kinds of dialog store their request and then draw on
 * one queue, so answers must be queued in the order the dialogs will open. Nothing here locks; use
 * from several threads needs a mutex of the caller's. EnvGuard changes the environment of the
 * whole process and restores it in its destructor.
 */
#pragma once
// A shell that records what it is asked and answers as the test set it up;
// and a guard that clears the folder variables for a test and puts them back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace kovalin::platform::shell::testing {

namespace fs = std::filesystem;

class FakeShell : public Shell {
 public:
  std::optional<fs::path> documents;
  std::optional<fs::path> local_data;
  std::optional<fs::path> app_local_data;
  std::optional<fs::path> app_data;
  std::optional<fs::path> exe;

  /// Answers of the next dialogs, in order; an empty queue cancels.
  std::deque<Result<std::optional<std::string>>> dialog_answers;
  std::vector<SaveDialogRequest> save_requests;
  std::vector<FolderDialogRequest> folder_requests;
  // One answer for every open(); unlike the dialog answers it is not used up.
  Result<void> open_answer;
  std::vector<std::string> opened;
  std::vector<std::pair<std::string, std::string>> boxes;
  // Runs before the box is added to boxes, so the callback still sees the list without it.
  std::function<void()> on_message_box;
  std::vector<int> exits;
  int restarts = 0;

  std::optional<fs::path> documents_dir() const override { return documents; }
  std::optional<fs::path> local_data_dir() const override { return local_data; }
  std::optional<fs::path> app_local_data_dir() const override { return app_local_data; }
  std::optional<fs::path> app_data_dir() const override { return app_data; }
  std::optional<fs::path> executable_path() const override { return exe; }

  Result<std::optional<std::string>> save_file_dialog(const SaveDialogRequest& req) override {
    save_requests.push_back(req);
    return next_answer();
  }
  Result<std::optional<std::string>> pick_folder_dialog(const FolderDialogRequest& req) override {
    folder_requests.push_back(req);
    return next_answer();
  }
  Result<void> open(std::string_view target) override {
    opened.emplace_back(target);
    return open_answer;
  }
  void message_box(std::string_view title, std::string_view message) override {
    if (on_message_box) on_message_box();
    boxes.emplace_back(title, message);
  }
  // Returns to the caller, so code after an exit runs on and may record a second code.
  void exit(int code) override { exits.push_back(code); }
  void restart() override { ++restarts; }

 private:
  Result<std::optional<std::string>> next_answer() {
    if (dialog_answers.empty()) return std::optional<std::string>();
    // Moved out first, because pop_front() destroys the element.
    auto a = std::move(dialog_answers.front());
    dialog_answers.pop_front();
    return a;
  }
};

/// Unsets every variable the folder code reads, for the test's lifetime.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      // Copied before unsetenv(), which may invalidate the pointer from getenv(); nullopt keeps an
      // unset variable apart from one set to an empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Only the names in kNames are put back; any other would outlive the guard.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"APPDATA",
                                           "LOCALAPPDATA",
                                           "USERPROFILE",
                                           "HOME",
                                           "XDG_CONFIG_HOME",
                                           "XDG_DATA_HOME",
                                           "XDG_DOCUMENTS_DIR",
                                           "OneDrive",
                                           "OneDriveCommercial",
                                           "OneDriveConsumer"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kovalin::platform::shell::testing
