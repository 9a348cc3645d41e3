#pragma once
// Where the market-data root is and what lies in it: the default root, the
// probe for bar data, the choice of the root at start-up, the move of a flat
// root into its instrument folder, the path text used to compare folders and
// the verified file copy; the all-or-nothing move or copy of the market data
// to another root; and the folder-migration marker with the data-folder info
// that decides whether to suggest such a move. Nothing here stops start-up:
// failures are logged or reported in the outcome and a usable folder is
// always returned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "local_state.hpp"
#include "platform/shell.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_dir_config {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// The setting that holds the chosen market-data root.
inline constexpr std::string_view kMarketDataDirKey = "market_data_dir";
/// The bar file whose presence means a folder holds market data.
inline constexpr std::string_view kMinuteBarFile = "de225d_1m.bin";

/// A bar file of the instrument ("de225d_*.bin"), "data_meta.json" or
/// "session_boundaries.json"; case-sensitive. manifest.json is not one.
bool is_market_file(std::string_view name);

struct InstrumentLayoutMigration {
  /// Names of the market files now in the instrument folder.
  std::vector<std::string> moved_files;
  /// The item that failed and the error text.
  std::vector<std::pair<std::string, std::string>> failures;
  /// The flat layout was found and the move was attempted.
  bool performed = false;
};

/// The root chosen at start-up and whether it came from the setting.
struct StartupChoice {
  std::filesystem::path folder;
  bool from_setting = false;
};

/// LOCALAPPDATA/Kovalin/data when that variable is set, valid and not empty;
/// otherwise, with a shell, its local application-data folder joined with
/// Kovalin/data, else its own local data folder joined with data; else
/// nothing.
std::optional<std::filesystem::path> localappdata_market_data_dir(
    const platform::shell::Shell* shell);

/// True when `root` or one of its direct subfolders (not symbolic links)
/// holds de225d_1m.bin.
bool has_market_data_under_root(const std::filesystem::path& root);

/// The stored setting when there is one (flag yes, existence not tested),
/// else the first candidate holding market data, else the first candidate,
/// else the relative folder "data".
StartupChoice resolve_at_startup(local_db::Connection& conn, const platform::shell::Shell* shell);

/// Moves the market files lying directly in `root` into `root`/`instrument`
/// unless that folder already holds de225d_1m.bin. Never fails; problems are
/// in `failures`.
InstrumentLayoutMigration migrate_to_instrument_layout(const std::filesystem::path& root,
                                                       std::string_view instrument);

/// The path as text for comparisons: invalid bytes replaced, lower case,
/// backslashes made forward slashes, trailing slashes removed.
std::string normalize_path_str(const std::filesystem::path& path);

/// Copies `source` over `target` (created or truncated) and returns the
/// number of bytes written, or the system's reason.
Result<uint64_t> copy_file_counting(const std::filesystem::path& source,
                                    const std::filesystem::path& target);

/// The file operations the verified copies and the market-data move are made
/// of, replaceable to inject faults.
struct FileOps {
  /// Copies over the target and returns the bytes written.
  std::function<Result<uint64_t>(const std::filesystem::path&, const std::filesystem::path&)> copy;
  /// Deletes one file (or an empty folder).
  std::function<std::error_code(const std::filesystem::path&)> remove;
  /// Deletes a folder with everything in it.
  std::function<std::error_code(const std::filesystem::path&)> remove_all;
};
/// The real file system.
const FileOps& system_file_ops();

/// Copies `source` over `target` and checks that the bytes copied equal the
/// source's size. A failed copy may leave a partial target: callers delete it.
Result<void> copy_with_verify(const std::filesystem::path& source,
                              const std::filesystem::path& target,
                              const FileOps& ops = system_file_ops());

/// The two roots name one folder: equal component by component with letter
/// case kept (a trailing separator aside), or one folder on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// ---------------------------------------------------------------------------
// Moving and copying the market data to another root

/// What the move did. `failures` holds at most one pair, and `moved_items` is
/// empty when it holds one.
struct DataDirMoveResult {
  /// In copy order: a file's name, or a folder's name followed by "/".
  std::vector<std::string> moved_items;
  /// The item that failed and the error text.
  std::vector<std::pair<std::string, std::string>> failures;
  /// Old files and folders whose deletion failed after every copy succeeded.
  std::vector<std::filesystem::path> not_removed;
};

/// Copies the market files and the folders directly holding de225d_1m.bin of
/// `source_root` into `target_root`, all or nothing: everything is copied and
/// verified in a staging folder inside the target root first and put in place
/// (replacing same-named files) only when every copy succeeded; a failure
/// deletes the staging folder and nothing else. Only then are the old items
/// deleted. A target inside a folder that would be taken along is refused.
DataDirMoveResult move_market_data(const std::filesystem::path& source_root,
                                   const std::filesystem::path& target_root,
                                   const FileOps& ops = system_file_ops());
/// Copies the whole tree of `source` into `target`, every file verified; the
/// first error ends it and is returned as the deepest level gave it.
Result<void> copy_dir_recursive_market(const std::filesystem::path& source,
                                       const std::filesystem::path& target,
                                       const FileOps& ops = system_file_ops());

/// While a move is under way: a note (a JSON record) of the folder it
/// copies to, the folder it leaves when it takes the data away, and the
/// names of the items it takes from there. The start-up recovery of a move
/// cut short may touch the files of these folders only, and removes the
/// items named once the move has committed. One value, so that it is set
/// and cleared in one statement.
inline constexpr std::string_view kMoveNoteKey = "market_data_move";

/// What move_market_data_committed() did.
struct CommittedMove {
  DataDirMoveResult result;
  /// The setting names the target now; with a failure in `result`, the
  /// copies are put in place by the next start.
  bool committed = false;
};

/// The move of move_market_data() (or, with `keep_old`, the copy) and the
/// change of `kMarketDataDirKey` to `setting` as one market-data write, all
/// or nothing through a crash: every file is copied beside its place under
/// `target_root`, verified and flushed; the setting changes in the commit's
/// transaction; only then are the copies put in place (replacing same-named
/// files) and the old items removed. Before the commit a crash leaves the
/// old folder in use and as it was; from the commit on the next start
/// finishes the move (store::market_write::recover with move_folders(), then
/// finish_move_at_startup(), which removes whatever of the old items is
/// left). `db` is locked only while it is written.
/// `hook` is called after "move noted", the write's steps and "old removed".
/// The caller holds the market-data write flag.
CommittedMove move_market_data_committed(local_state::SharedDb& db,
                                         const std::filesystem::path& state_dir,
                                         const std::filesystem::path& source_root,
                                         const std::filesystem::path& target_root,
                                         std::string_view setting, bool keep_old,
                                         const store::market_write::StepHook& hook = {},
                                         const FileOps& ops = system_file_ops());

/// The folder a move under way copies to and every folder below it, for
/// store::market_write::recover(); empty without one.
std::vector<std::filesystem::path> move_folders(local_db::Connection& conn);

/// After the start-up recovery, with `root` the folder in use: a move that
/// committed gets what is left of its old items removed; the move's note is
/// cleared.
void finish_move_at_startup(local_db::Connection& conn, const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Folder-migration marker and data-folder info

inline constexpr std::string_view kMigrationStateKey = "market_data_migration_state";
inline constexpr std::string_view kMigrationLastErrorKey = "market_data_migration_last_error";
inline constexpr std::string_view kMigrationLegacyPathKey = "market_data_migration_legacy_path";
inline constexpr std::string_view kMigrationCompletedAtKey = "market_data_migration_completed_at";
inline constexpr std::string_view kMigrationDismissedAtKey = "market_data_migration_dismissed_at";
inline constexpr std::string_view kMigrationDismissedVersionKey =
    "market_data_migration_dismissed_version";
/// How long a dismissed suggestion stays quiet.
inline constexpr std::chrono::seconds kDismissalQuiet{604'800};

/// What the data-folder info endpoint tells about the suggested move.
struct InfoMigrationFields {
  /// The default root under LOCALAPPDATA, or the folder in use without one.
  std::filesystem::path recommended_path;
  /// The stored marker state, or "none".
  std::string migration_marker_state;
  /// The folder in use when it is a legacy Documents folder or on OneDrive.
  std::optional<std::filesystem::path> legacy_path;
  bool is_legacy_documents_default = false;
  bool is_onedrive_path = false;
  /// The move should be suggested now.
  bool migration_recommended = false;
};

/// State "failed" and the error text.
Result<void> write_migration_failed(local_db::Connection& conn, std::string_view error);
/// State "completed", the folder the data came from, the local time now and
/// an empty last error.
Result<void> write_migration_completed(local_db::Connection& conn,
                                       const std::filesystem::path& legacy_path);
/// State "dismissed", the local time now and the program's version text.
Result<void> write_migration_dismissed(local_db::Connection& conn, std::string_view version);

/// Whether to suggest moving `current_root` to the default root, and why.
/// Never fails: unreadable settings count as unset.
InfoMigrationFields compute_info_migration_fields(local_db::Connection& conn,
                                                  const std::filesystem::path& current_root,
                                                  std::string_view version,
                                                  std::chrono::system_clock::time_point now);

/// A segment of the normalised path is "onedrive" or starts with
/// "onedrive - " (an organisation's OneDrive).
bool has_onedrive_segment(std::string_view normalized);

/// `t` as local RFC 3339 with the offset `offset_seconds` east of UTC; the
/// fraction of the second has 3, 6 or 9 digits as it needs, none when zero.
std::string format_migration_time(std::chrono::system_clock::time_point t, int32_t offset_seconds);
/// `t` in the process's local time zone, as format_migration_time.
std::string local_migration_time(std::chrono::system_clock::time_point t);
/// An RFC 3339 text as an instant, its fraction kept to the nanosecond.
std::optional<std::chrono::system_clock::time_point> parse_migration_time(std::string_view text);

}  // namespace kovalin::data_dir_config
