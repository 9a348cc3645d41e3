#pragma once
// The two start-up steps of the data packs: applying a pack staged by an
// earlier run, and deleting the backups of a finished repair.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "data_update.hpp"
#include "local_db.hpp"
#include "platform/file_ops.hpp"

namespace kovalin::data_update {

/// Records the backups' time stamp of an apply in progress (in the
/// app-state folder) from just before the market data is moved aside until
/// the apply has ended, so that a start after a crash finds the backups to
/// put back before it applies again. From before the apply begins it also
/// counts the tries of the staged pack that ended without an outcome.
inline constexpr std::string_view kApplyInProgressRecord = "data-pack-apply-in-progress.json";

/// Names (in the app-state folder) the time stamp of the backups of the last
/// apply that succeeded: the one set of backups kept.
inline constexpr std::string_view kLastBackupsRecord = "data-pack-backups.json";

/// A staged pack whose apply ended this many times in a row without an
/// outcome (a crash, a kill, a power cut) is marked failed rather than tried
/// again: only the user's new ask applies it.
inline constexpr uint64_t kMostApplyAttempts = 2;

/// The settings (app_settings keys) that bound what a pack may extract to,
/// in bytes: each member, and all members together.
inline constexpr std::string_view kMemberLimitSetting = "data_pack_member_limit_bytes";
inline constexpr std::string_view kTotalLimitSetting = "data_pack_total_limit_bytes";

/// updater::kDataExtractLimits, each replaced by its setting when that holds
/// a positive number of bytes in decimal digits; a setting that does not is
/// logged and passed over.
updater::ExtractLimits data_pack_extract_limits(local_db::Connection& conn);

/// What the apply's tests reach into: the file system's renames and
/// deletes, and a point after each step (its name) where a failure can be
/// made to happen or the state on disk be looked at.
struct ApplyHooks {
  platform::file_ops::FileOps* file_ops = nullptr;
  std::function<std::optional<DataPackError>(std::string_view step)> after_step;
  /// The clock of the backups' time stamp; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

/// Applies a staged data pack once, with backup and rollback, on its own
/// connection `conn`, and clears the staging on success. Nothing when no
/// pack was staged, or when a repair's apply had already been done. Never
/// fails as a whole: failures are in the outcome and the log.
std::optional<LastApplyResult> apply_pending_update(local_db::Connection& conn,
                                                    const std::filesystem::path& market_root,
                                                    const std::filesystem::path& instrument_dir,
                                                    const std::filesystem::path& app_state_dir,
                                                    const ApplyHooks& hooks = {});

/// The folders an apply reads and writes.
struct ApplyFolders {
  std::filesystem::path market_root;
  std::filesystem::path instrument_dir;
  /// Where local.db, its backups and the apply's records lie.
  std::filesystem::path app_state_dir;
};

/// A staged pack: the archive's bytes and what the staging recorded of it.
struct PackToApply {
  std::string_view archive;
  std::string_view expected_sha256;
  std::string_view data_version;
  bool repair = false;
};

/// Replaces the market data under `folders.market_root` by the pack's
/// archive (checked against its digest first), keeping the user's bars
/// outside the pack's range; backs up the folder and local.db first and
/// puts both back when a step after the backups fails.
std::expected<ApplyDataPackResult, DataPackError> apply_data_pack(local_db::Connection& conn,
                                                                  const ApplyFolders& folders,
                                                                  const PackToApply& pack,
                                                                  const ApplyHooks& hooks = {});

/// Deletes every data-pack backup (the market folder's ".bak-" siblings and
/// app_state_dir's "local.db.bak-" files) except those of the time stamp
/// `keep` and those a repair marker or an apply in progress names. Deletes
/// nothing while either of those records is there but unreadable.
void prune_backups(const std::filesystem::path& app_state_dir,
                   const std::filesystem::path& market_root, std::string_view keep,
                   platform::file_ops::FileOps& file_ops);

/// At start-up, once the loaded data are valid (`data_valid`): deletes the
/// backups older than those kLastBackupsRecord names (what an earlier prune
/// could not remove), as prune_backups() would. What an apply after that one
/// left, rolled back or interrupted, stays until a later apply succeeds.
/// Nothing without that record.
void prune_backups_if_ready(const std::filesystem::path& app_state_dir,
                            const std::filesystem::path& market_root, bool data_valid);

/// When app_state_dir holds a repair marker awaiting validation and
/// `data_valid` (the loaded minute bars are there and the data is ready),
/// deletes the two backups its time stamp names (the market-data folder's
/// ".bak-" sibling and app_state_dir's local.db backup), then the marker.
/// Keeps the marker while either backup remains, and everything on any
/// doubt; the next start tries again.
void finalize_repair_backups_if_ready(const std::filesystem::path& app_state_dir,
                                      const std::filesystem::path& market_root, bool data_valid);
void finalize_repair_backups_if_ready(const std::filesystem::path& app_state_dir,
                                      const std::filesystem::path& market_root, bool data_valid,
                                      platform::file_ops::FileOps& file_ops);

}  // namespace kovalin::data_update
