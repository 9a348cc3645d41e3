#pragma once
// What the program asks of the desktop around it: known folders, the two
// blocking choosers, the opener, the message box, the end and the restart of
// the process. Everything that needs one takes a `Shell&` (or a pointer where
// having none is allowed), so tests hand in a recording stand-in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::platform::shell {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// Joined to the config and data homes for the program's own folders.
inline constexpr std::string_view kApplicationIdentifier = "jp.kovalin.desktop";

struct SaveDialogRequest {
  std::string title;
  /// The filter's display name and its one extension (without the dot).
  std::string filter_name;
  std::string filter_extension;
  std::string suggested_name;
  /// Nothing: wherever the chooser starts by itself.
  std::optional<std::filesystem::path> start_dir;
};

struct FolderDialogRequest {
  std::string title;
  std::optional<std::filesystem::path> start_dir;
};

class Shell {
 public:
  virtual ~Shell() = default;

  /// The user's documents folder, when known.
  virtual std::optional<std::filesystem::path> documents_dir() const = 0;
  /// The per-user folder for local application data, when known.
  virtual std::optional<std::filesystem::path> local_data_dir() const = 0;
  /// The program's own folder inside the local application data.
  virtual std::optional<std::filesystem::path> app_local_data_dir() const = 0;
  /// The program's own per-user data folder.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  /// The running executable's path, when it can be found.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;

  /// Blocks until the user has chosen. The chosen path as the chooser gave
  /// it, nothing when cancelled, or why no chooser could be shown.
  virtual Result<std::optional<std::string>> save_file_dialog(const SaveDialogRequest& req) = 0;
  virtual Result<std::optional<std::string>> pick_folder_dialog(const FolderDialogRequest& req) = 0;

  /// Hands a folder or a web address to the desktop's default handler and
  /// returns without waiting for it.
  virtual Result<void> open(std::string_view target) = 0;

  /// Shows an error box and returns when it is closed (or at once when the
  /// desktop has no way to show one).
  virtual void message_box(std::string_view title, std::string_view message) = 0;

  /// Ends the process with `code`. Returns only in a stand-in.
  virtual void exit(int code) = 0;
  /// Replaces the process by a fresh start of the same program with the same
  /// arguments. Returns only in a stand-in.
  virtual void restart() = 0;
};

/// The folder of the executable, else "." (also when the path has no parent).
std::filesystem::path executable_dir_or_dot(const Shell& shell);

/// The shell of this desktop: freedesktop folders, zenity or kdialog for the
/// choosers and the box, xdg-open as the opener.
Shell& system_shell();

}  // namespace kovalin::platform::shell
