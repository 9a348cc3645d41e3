#pragma once
// What the process does on its main thread before the window shell runs:
// the app-data root is moved out of its older location, the older database
// is restored into it once, the web view gets a profile folder of its own,
// the log starts and the outcomes of the first two steps (which ran before
// any log could exist, since the logs folder lies inside the root they may
// move) are written to it. Nothing here stops the start: every failure is
// an outcome or a line on standard error.
//
// Log target: "kovalin".

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "shell.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

inline constexpr std::string_view kProductName = "Kovalin";
inline constexpr std::string_view kAppVersion = "2.1.0";
inline constexpr std::string_view kMainWindowTitle =
    "Kovalin｜コヴァリン | 日経225先物 戦略検証アプリ";
inline constexpr std::string_view kRestoreMarkerFileName = "legacy-restore-done.json";
inline constexpr std::string_view kRestoreBackupPrefix = "local.db.backup-before-legacy-restore-";
inline constexpr std::string_view kWebViewFolderName = "WebView2";
/// Read by the web view when its first view is made; the desktop shell
/// takes it as its website-data folder.
inline constexpr const char* kWebViewDataVariable = "WEBVIEW2_USER_DATA_FOLDER";

/// The file operations of the migration and the restore; tests replace one
/// to make it fail.
struct StartupFileOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  /// Copies a tree into a folder (made with its parents), files overwritten.
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> copy_tree;
  /// Copies one file over another.
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> copy_file;
  /// Writes a whole file.
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> write_file;
};
/// The real file system.
const StartupFileOps& system_startup_file_ops();

// ---------------------------------------------------------------------------
// The app-data root's migration

struct AppdataMigrationNoop {};
struct AppdataMigrated {
  /// "rename", "copy" or "merge".
  std::string method;
  std::filesystem::path from;
  std::filesystem::path to;
};
struct AppdataMigrationFailed {
  std::string rename_error;
  std::string copy_error;
};
using AppdataMigration =
    std::variant<AppdataMigrationNoop, AppdataMigrated, AppdataMigrationFailed>;

/// Brings the older root's content into the app-data root: renamed when the
/// new root is missing (copied when the rename fails, the partial copy
/// removed when that fails too), merged over a new root that shows no use
/// while the older one does. The older root goes only by a rename.
AppdataMigration migrate_appdata_root_if_needed(const StartupFileOps& ops = system_startup_file_ops());

// ---------------------------------------------------------------------------
// The one-time restore of the older database

struct LegacyDbRestoreNoop {
  /// "APPDATA env not available", "marker present", "legacy root absent" or
  /// "no legacy db with meaningful usage".
  std::string reason;
};
struct LegacyDbRestored {
  std::filesystem::path source;
  std::filesystem::path destination;
  /// Nothing when no database was in the way.
  std::optional<std::filesystem::path> backup;
};
struct LegacyDbRestoreFailed {
  std::string message;
};
using LegacyDbRestore = std::variant<LegacyDbRestoreNoop, LegacyDbRestored, LegacyDbRestoreFailed>;

/// The content of the restore marker.
struct RestoreMarker {
  std::optional<std::string> backup_db;
  std::string destination_db;
  std::string restored_at;
  std::string source_db;
};

/// Local time in RFC 3339 with the local offset, fractional seconds to 3, 6
/// or 9 digits as far as they are not zero, none when they all are.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

/// Copies the first used local.db of the older root (its own, else in its
/// `data`) over the app-data root's, after backing that up under a
/// time-stamped name, and writes the marker last; nothing once the marker
/// exists. Any failure leaves no marker, so the next start tries again.
LegacyDbRestore restore_legacy_db_if_needed(const StartupFileOps& ops = system_startup_file_ops());

// ---------------------------------------------------------------------------
// The web view's profile folder, the log and the outcomes

/// The app-data root's `WebView2` folder, created (a failure is printed to
/// `err` and does not matter) and put into kWebViewDataVariable; nothing,
/// and the variable left alone, without an app-data root.
std::optional<std::filesystem::path> point_webview_at_profile_folder(std::ostream& err);

/// Starts the log in its folder; a failure is printed to `err` and the
/// program goes on without one.
void start_logging(std::ostream& err);

/// The outcome lines, after the log has started.
void log_startup_outcomes(const std::optional<std::filesystem::path>& webview_folder,
                          const AppdataMigration& migration, const LegacyDbRestore& restore);

// ---------------------------------------------------------------------------
// The shell

/// `main`, hidden at creation, its first page on the local server.
shell::WindowConfig main_window_config();
/// Names, version, identifier and the `main` window.
shell::Config shell_config();

/// Which form of the shell runs.
enum class ShellForm { Headless, Desktop };
/// Selects the form; "desktop" or "headless". Unset: the desktop form when
/// it is built in and a display is there, else the headless one.
inline constexpr const char* kShellFormVariable = "KOVALIN_SHELL";
/// Whether the desktop form is built into this program.
bool desktop_form_available();
ShellForm choose_shell_form();

/// Builds the shell's configuration on a thread of its own with an 8 MiB
/// stack and waits for it. Ends the process with 101 when the build fails.
shell::Config build_shell_config_on_big_stack();

/// The four preparatory steps and the outcome lines; what main() does
/// before the shell.
void prepare_process(std::ostream& err);

/// The entry routine: prepares the process, then runs the shell of
/// choose_shell_form() with the six commands and the setup step on this
/// thread. Returns the exit code the shell ends with.
int main();

}  // namespace kovalin

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::RestoreMarker> {
  using T = kovalin::RestoreMarker;
  static constexpr std::string_view name = "RestoreMarker";
  static constexpr auto fields = json::fields(
      required("backup_db", &T::backup_db), required("destination_db", &T::destination_db),
      required("restored_at", &T::restored_at), required("source_db", &T::source_db));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::RestoreMarker>;

}  // namespace zu225_vavivavu::platform::json
