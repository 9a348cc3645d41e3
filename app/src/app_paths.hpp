#pragma once
// The program's own folders at start-up: the app-data root and its older
// predecessor, the app-state folder that holds local.db, the market-data root
// of the run, the small file moves and copies the folder migrations are made
// of, the probes that tell a used database from a fresh one, and the setup
// summary behind the first-launch hint.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "data_dir_config.hpp"
#include "data_loader/availability.hpp"
#include "local_db.hpp"
#include "platform/shell.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// The product folder under APPDATA.
inline constexpr std::string_view kProductFolderName = "Kovalin";
inline constexpr std::string_view kLocalDbFileName = "local.db";

/// Shown on a first launch: the data is missing and nothing shows earlier use.
inline constexpr std::string_view kFirstLaunchHint =
    "「データ」タブの「配布データ更新」で「更新を確認」を押し、続いて「更新を適用」を押すと公式デ"
    "ータを取得できます。準備が完了したら Kovalin を終了し、もう一度起動すると利用できます。";

struct SetupSummary {
  /// Empty when the data is ready.
  std::string hint;
  /// The data is missing and nothing in the database shows earlier use.
  bool is_first_launch = false;
};

/// What a migration moved and what failed; move_file_with_fallback adds to it.
struct SplitLayoutMigration {
  /// Names now in the default market-data root, in the order moved.
  std::vector<std::string> market_files;
  /// Names now in the app-data root, in the order moved.
  std::vector<std::string> lifted_app_state;
  /// Source path and the error's text.
  std::vector<std::pair<std::string, std::string>> failures;
  /// The old single data folder was found and work on it began.
  bool performed = false;
};

/// APPDATA joined with "Kovalin"; nothing when APPDATA is unset or not valid
/// UTF-8. Neither creates nor tests the folder.
std::optional<std::filesystem::path> appdata_root();
/// APPDATA joined with the application identifier; same rules.
std::optional<std::filesystem::path> legacy_appdata_root();

/// APPDATA/Kovalin/logs; without APPDATA the folder app_data/logs beside the
/// executable, or under the working folder when that is unknown. Touches no
/// file.
std::filesystem::path resolve_logs_dir();

/// The app-data root, else the shell's own data folder, else the executable's
/// folder joined with "app_state"; created when missing. Never fails: a folder
/// that cannot be created is logged and returned all the same.
std::filesystem::path resolve_app_state_dir(const platform::shell::Shell& shell);

/// The file operations of move_file_with_fallback, replaceable to inject
/// faults.
struct MoveFileOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<Result<uint64_t>(const std::filesystem::path&, const std::filesystem::path&)> copy;
  std::function<std::error_code(const std::filesystem::path&)> remove;
};
/// The real file system.
const MoveFileOps& system_move_file_ops();

/// Renames `source` over `target`, else copies it and deletes the source.
/// `name` goes into lifted_app_state (`to_app_state`) or market_files on
/// success; otherwise the target is deleted again, so that only the source
/// remains, and (source, reason) goes into failures.
void move_file_with_fallback(const std::filesystem::path& source,
                             const std::filesystem::path& target, SplitLayoutMigration& report,
                             std::string_view name, bool to_app_state,
                             const MoveFileOps& ops = system_move_file_ops());

/// Copies the tree under `source` into `target` (created with its parents),
/// files overwritten; returns the number of files copied, or the first error
/// (what was copied until then stays).
Result<uint64_t> copy_dir_recursive(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

/// True when the file opens read-only as SQLite and one of backtest_history,
/// saved_strategies, data_batches, bar_sources holds a row. Every error counts
/// as no usage.
bool db_has_meaningful_usage(const std::filesystem::path& db_path);
/// `root`/local.db, else `root`/data/local.db, shows meaningful usage.
bool appdata_root_has_meaningful_usage(const std::filesystem::path& root);

/// What a look into a database file found. Unreadable: the file is there but
/// could not be read to the end (damaged, locked, not a database, no access),
/// so it may hold the user's rows.
enum class DbUsage { None, Used, Unreadable };
/// As db_has_meaningful_usage, but a file it cannot read is Unreadable rather
/// than unused; a missing table counts as empty. A migration that would delete
/// or overwrite a database does so only when this is None.
DbUsage probe_db_usage(const std::filesystem::path& db_path);
/// Used when either database of appdata_root_has_meaningful_usage is,
/// else Unreadable when either is, else None.
DbUsage probe_appdata_root_usage(const std::filesystem::path& root);

/// The first-launch hint when the data is missing in an existing folder and
/// backtest_history, data_batches and bar_sources are empty (a failing count
/// is zero); otherwise the availability's own hint (empty when ready).
SetupSummary compute_setup_summary(local_db::Connection& conn,
                                   const data_loader::DataAvailability& availability);

/// The executable's folder (else ".") joined with "data".
std::filesystem::path installation_data_dir(const platform::shell::Shell& shell);

/// The market-data root of this run: resolve_at_startup, the auto-detected
/// root saved under market_data_dir when it or its zi225 holds the minute
/// bars, and a root that does not exist yet filled from the installation data
/// folder or created empty. Falls back to the installation data folder when
/// neither works. Never fails.
std::filesystem::path resolve_market_data_dir(const platform::shell::Shell& shell,
                                              local_db::Connection& conn);

/// Logs how the data format and data versions of `root` compare with those of
/// `installation_dir`. Writes a default data_meta.json into either when it has
/// none; changes nothing else.
void check_format_version(const std::filesystem::path& root,
                          const std::filesystem::path& installation_dir);

}  // namespace kovalin
