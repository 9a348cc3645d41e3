#pragma once
// The two start-up steps of the data packs: applying a pack staged by an
// earlier run, and deleting the backups of a finished repair.

#include <filesystem>
#include <optional>
#include <string_view>

#include "data_update.hpp"
#include "local_db.hpp"

namespace kovalin::data_update {

/// Applies a staged data pack once, with backup and rollback, on its own
/// connection `conn`, and clears the staging on success. Nothing when no
/// pack was staged. Never fails as a whole: failures are in the outcome or
/// the log.
std::optional<LastApplyResult> apply_pending_update(local_db::Connection& conn,
                                                    const std::filesystem::path& market_root,
                                                    const std::filesystem::path& instrument_dir,
                                                    std::string_view instrument,
                                                    const std::filesystem::path& app_state_dir);

/// Deletes the backups named in app_state_dir's repair-finalize.json, then
/// the marker, when `data_valid` (the loaded minute bars are there and the
/// data is ready); keeps everything otherwise or on any doubt.
void finalize_repair_backups_if_ready(const std::filesystem::path& app_state_dir,
                                      const std::filesystem::path& market_root, bool data_valid);

}  // namespace kovalin::data_update
