/*
 * Moves the files of the old "data" folder to where the split layout expects them: market files
 * into the market-data folder, the local database and the manifest up into the app root. A
 * separate step copies a manifest from the app-state folder to the market-data folder and then
 * deletes the source. Both steps take a file already at the destination as a sign that the work is
 * done, and neither throws for a file-system error it meets in its own checks, creations and
 * deletions. Failures of the split are gathered in its report, which is logged by a function of
 * its own.
 */
#include "layout_migration.hpp"

#include <string>
#include <string_view>

#include "app_logging.hpp"
#include "data_dir_config.hpp"
#include "data_loader/availability.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin {

namespace text = zu225_vavivavu::platform::text;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin");
}

std::string display(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

// A path that cannot be examined counts as absent, because the error code is dropped and exists()
// then gives false.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_app_state_file(std::string_view name) {
  return name == kLocalDbFileName || name == "manifest.json";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

}  // namespace

// Returns an untouched report, with `performed` false, when either root is unknown, the minute
// bars are already in place or there is no old folder.
SplitLayoutMigration migrate_to_split_layout_if_needed(const platform::shell::Shell& shell) {
  SplitLayoutMigration report;
  const auto app_root = appdata_root();
  const auto market_root = data_dir_config::localappdata_market_data_dir(&shell);
  if (!app_root || !market_root) return report;
  // The instrument-layout step of the same start moves the minute bars on
  // into zi225; looking there too keeps a finished split from running again.
  const std::string minute(data_dir_config::kMinuteBarFile);
  if (is_present(*market_root / minute) ||
      is_present(*market_root / std::string(data_loader::kSupportedInstrument) / minute)) {
    return report;
  }
  const fs::path old_dir = *app_root / "data";
  if (!is_present(old_dir)) return report;

  // Set before the first step that can fail, so that a run stopped early still has its failures
  // logged instead of passing for a noop.
  report.performed = true;
  std::error_code ec;
  fs::create_directories(*market_root, ec);
  if (ec) {
    report.failures.emplace_back(display(*market_root), ec.message());
    return report;
  }

  // The names are collected before anything is moved, since it is unspecified whether a directory
  // iterator notices entries removed while it runs.
  std::vector<fs::path> entries;
  {
    fs::directory_iterator it(old_dir, ec);
    if (ec) {
      report.failures.emplace_back(display(old_dir), ec.message());
      return report;
    }
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
  }

  for (const auto& path : entries) {
    std::error_code st_ec;
    // Subfolders are left where they are, and so are files of neither class; either one keeps the
    // old folder from being removed at the end.
    if (fs::is_directory(path, st_ec)) continue;
    // A name that is not valid UTF-8 gets replacement characters and so
    // matches no class.
    const std::string name = display(path.filename());
    if (data_dir_config::is_market_file(name)) {
      move_file_with_fallback(path, *market_root / name, report, name, false);
    } else if (is_app_state_file(name)) {
      const fs::path target = *app_root / name;
      // A file already in the app root wins and the old one stays behind. The one exception is the
      // database: if the root holds an unused one and the old folder one with meaningful usage,
      // the old one takes its place.
      if (!is_present(target)) {
        move_file_with_fallback(path, target, report, name, true);
      } else if (name == kLocalDbFileName && probe_db_usage(target) == DbUsage::None &&
                 db_has_meaningful_usage(path)) {
        // Only a database known to be unused gives way: one that cannot be
        // read may hold the user's rows.
        std::error_code ignored;
        fs::remove(target, ignored);
        move_file_with_fallback(path, target, report, name, true);
      }
    }
  }

  // Removes the folder only when nothing is left in it.
  std::error_code ignored;
  fs::remove(old_dir, ignored);
  return report;
}

void log_split_layout_migration(const SplitLayoutMigration& report) {
  if (report.performed) {
    log()->info("Split-layout migration: market_files={}, lifted_app_state={}, failed={}",
                quoted_list(report.market_files), quoted_list(report.lifted_app_state),
                report.failures.size());
    for (const auto& [path, error] : report.failures) {
      log()->warn("Split migration failed for {}: {}", path, error);
    }
  } else {
    log()->debug("Split-layout migration: noop");
  }
}

// Does nothing when the target exists, even if the source differs from it. The source is deleted
// only after a verified copy, so a failure at any earlier point leaves it whole for another try.
void migrate_legacy_manifest_if_needed(const fs::path& app_state_dir,
                                       const fs::path& market_data_root) {
  const fs::path target = market_data_root / "manifest.json";
  if (is_present(target)) return;
  const fs::path source = app_state_dir / "manifest.json";
  if (!is_present(source)) return;
  std::error_code ec;
  fs::create_directories(market_data_root, ec);
  if (ec) {
    log()->warn("manifest migration: cannot create {} ({})", display(market_data_root),
                ec.message());
    return;
  }
  if (auto copied = data_dir_config::copy_with_verify(source, target); !copied) {
    // A partial target would make the next start think the move was done.
    std::error_code ignored;
    fs::remove(target, ignored);
    log()->warn("manifest migration: copy failed ({})", copied.error());
    return;
  }
  log()->info("manifest.json migrated: {} -> {}", display(source), display(target));
  // A failed delete is only logged: the copy already counts, and the next call returns at the
  // target check and leaves the source alone.
  if (fs::remove(source, ec); ec) {
    log()->warn("manifest migration: copied but failed to remove {} ({})", display(source),
                ec.message());
  }
}

}  // namespace kovalin
