#pragma once
// The two start-up steps of the data packs: applying a pack staged by an
// earlier run, and deleting the backups of a finished repair.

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
/// put back before it applies again.
inline constexpr std::string_view kApplyInProgressRecord = "data-pack-apply-in-progress.json";

/// What the apply's tests reach into: the file system's renames and
/// deletes, and a point after each step (its name) where a failure can be
/// made to happen or the state on disk be looked at.
struct ApplyHooks {
  platform::file_ops::FileOps* file_ops = nullptr;
  std::function<std::optional<DataPackError>(std::string_view step)> after_step;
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

/// Replaces the market data under `market_root` by the pack `archive`
/// (checked against `expected_sha256` first), keeping the user's bars
/// outside the pack's range; backs up the folder and local.db first and
/// puts both back when a step after the backups fails.
std::expected<ApplyDataPackResult, DataPackError> apply_data_pack(
    local_db::Connection& conn, const std::filesystem::path& market_root,
    const std::filesystem::path& instrument_dir, const std::filesystem::path& app_state_dir,
    std::string_view archive, std::string_view expected_sha256, std::string_view data_version,
    bool repair, const ApplyHooks& hooks = {});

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
