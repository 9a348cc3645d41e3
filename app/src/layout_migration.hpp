#pragma once
// The two start-up steps that bring an older installation into the current
// layout: the old single data folder under the app-data root is split into
// the market-data root and the app-data root, and an old manifest is moved
// from the app-state folder into the market-data root. Both only move files,
// never fail start-up, and do nothing once their work is done.

#include <filesystem>

#include "app_paths.hpp"
#include "platform/shell.hpp"

namespace kovalin {

/// Empties APPDATA/Kovalin/data: market files go to the default market-data
/// root (same-named files there replaced), local.db and manifest.json up into
/// the app-data root when not there already (an unused local.db there gives
/// way to a used old one); everything else stays, and the folder is removed
/// once empty. Nothing happens when either root is unknown, the old folder is
/// missing, or the minute bars already lie in the default root or its zi225.
SplitLayoutMigration migrate_to_split_layout_if_needed(const platform::shell::Shell& shell);

/// Logs the outcome of the split as start-up reports it.
void log_split_layout_migration(const SplitLayoutMigration& report);

/// Moves `app_state_dir`/manifest.json to `market_data_root`/manifest.json
/// unless the target exists or there is no source. The copy is made and
/// checked before the source is deleted; failures are logged.
void migrate_legacy_manifest_if_needed(const std::filesystem::path& app_state_dir,
                                       const std::filesystem::path& market_data_root);

}  // namespace kovalin
