#pragma once
// The six commands the web page invokes through the window shell by name, the
// dispatcher that reads their arguments, and the error box start-up shows
// while there is no main window. Each command answers with its value or a
// Japanese error text; nothing is thrown to the shell.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

inline constexpr std::array<std::string_view, 6> kCommandNames = {
    "exit_app",         "restart_app",      "save_csv_file", "pick_data_dir_folder",
    "open_data_folder", "open_external_url"};

/// Asks the shell to end the program with code 0.
void exit_app(platform::shell::Shell& shell);
/// Asks the shell to start the program afresh; returns only in a stand-in.
void restart_app(platform::shell::Shell& shell);

/// Lets the user choose where to save `csv_content` (written byte for byte)
/// under a cleaned form of `filename`; the saved path, or "" when cancelled.
Result<std::string> save_csv_file(platform::shell::Shell& shell, std::string_view filename,
                                  std::string_view csv_content);

/// Lets the user pick a folder; its path, or "" when cancelled. Saves nothing.
Result<std::string> pick_data_dir_folder(platform::shell::Shell& shell,
                                         const std::optional<std::string>& initial_dir,
                                         const std::optional<std::string>& title);

/// Shows the stored market-data root (else the default folder), created when
/// missing, in the file manager; its path text. Refuses what is not a folder.
Result<std::string> open_data_folder(platform::shell::Shell& shell);

/// Hands an http or https address that passes the allow-list checks to the
/// default browser.
Result<void> open_external_url(platform::shell::Shell& shell, std::string_view url);

/// Writes "[ERROR] title: message" to standard error, then shows the shell's
/// error box; returns when the box is closed.
void show_error_dialog(platform::shell::Shell& shell, std::string_view title,
                       std::string_view message);
/// The same on this desktop's shell.
void show_error_dialog(std::string_view title, std::string_view message);

/// Runs the command of that exact name with its arguments (an object with
/// the page's camelCase keys; null counts as no arguments). Nothing when no
/// command has that name; else the answer: a value (null for none) or the
/// error text, the argument reader's own when an argument is missing or of
/// the wrong type.
std::optional<Result<zu225_vavivavu::platform::json::Value>> dispatch_command(
    platform::shell::Shell& shell, std::string_view name,
    const zu225_vavivavu::platform::json::Value& args);

}  // namespace kovalin
