/*
 * Picks the folders the program works in and carries out the file operations that fill or move
 * them. Each resolver tries candidates in a fixed order, and a failed step is logged or passed
 * over in favour of the next candidate, so a path always comes back. The market-data resolver is
 * the longest chain: it takes the configured or detected root, may save it as a setting, then
 * checks versions, copies the bundled tree or creates an empty folder. The database probes read
 * usage tables to tell real use from a fresh file. Errors travel as error codes or Result values.
 */
#include "app_paths.hpp"

#include "app_logging.hpp"
#include "data_loader/meta.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "platform/environment.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin {

namespace text = zu225_vavivavu::platform::text;

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin");
}

// An error while looking, such as denied access, counts as absent: this overload of exists reports
// through ec and returns false.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> under_appdata(std::string_view folder) {
  auto appdata = platform::environment::variable("APPDATA");
  if (!appdata) return std::nullopt;
  return fs::path(*appdata) / std::string(folder);
}

// Serves log lines, failure reports and the stored market-data setting alike, so a change to its
// form also changes what is written to the database.
std::string display(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

}  // namespace

std::optional<fs::path> appdata_root() {
  return under_appdata(kProductFolderName);
}

std::optional<fs::path> legacy_appdata_root() {
  return under_appdata(platform::shell::kApplicationIdentifier);
}

fs::path resolve_logs_dir() {
  if (auto root = appdata_root()) return *root / "logs";
  const auto exe = platform::shell::system_shell().executable_path();
  // A bare file name has no parent path and drops through to the relative folder. With
  // C:/k/app.exe the result is C:/k/app_data/logs.
  if (exe && exe->has_parent_path()) return exe->parent_path() / "app_data" / "logs";
  return fs::path("app_data") / "logs";
}

fs::path resolve_app_state_dir(const platform::shell::Shell& shell) {
  fs::path dir;
  if (auto root = appdata_root()) {
    dir = *root;
  } else {
    log()->warn("APPDATA is not available; using the shell's app data dir for app state");
    if (auto own = shell.app_data_dir()) {
      dir = *own;
    } else {
      log()->warn("the shell's app data dir cannot be resolved; using the executable's folder");
      dir = platform::shell::executable_dir_or_dot(shell) / "app_state";
    }
  }
  std::error_code ec;
  // A folder that already exists leaves ec clear, so repeated starts log nothing here.
  fs::create_directories(dir, ec);
  if (ec) log()->warn("Failed to create app_state_dir {}: {}", display(dir), ec.message());
  return dir;
}

const MoveFileOps& system_move_file_ops() {
  // Built on first use and kept until the program ends, so the returned reference can serve as a
  // default argument.
  static const MoveFileOps ops{[](const fs::path& from, const fs::path& to) {
                                 std::error_code ec;
                                 fs::rename(from, to, ec);
                                 return ec;
                               },
                               [](const fs::path& from, const fs::path& to) {
                                 return data_dir_config::copy_file_counting(from, to);
                               },
                               [](const fs::path& p) {
                                 std::error_code ec;
                                 fs::remove(p, ec);
                                 return ec;
                               }};
  return ops;
}

void move_file_with_fallback(const fs::path& source, const fs::path& target,
                             SplitLayoutMigration& report, std::string_view name, bool to_app_state,
                             const MoveFileOps& ops) {
  auto& moved = to_app_state ? report.lifted_app_state : report.market_files;
  // rename and remove return an error code, where false means success; copy returns a Result,
  // where true means success. The tests below therefore read in opposite senses.
  if (!ops.rename(source, target)) {
    moved.emplace_back(name);
    return;
  }
  std::string reason;
  if (auto copied = ops.copy(source, target); !copied) {
    reason = copied.error();
  } else if (auto removed = ops.remove(source); removed) {
    // The copy is complete here but the source could not be deleted, so the move still counts as
    // failed and the copy is taken back below.
    reason = removed.message();
  } else {
    moved.emplace_back(name);
    return;
  }
  // Never two copies: the source stays the only one.
  (void)ops.remove(target);
  report.failures.emplace_back(display(source), std::move(reason));
}

// Depth first: each subfolder is a recursive call whose count is added to the total. Two files
// beside a subfolder of three give 5; an empty source gives 0, with the target folder still
// created.
Result<uint64_t> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(display(target) + ": " + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(display(source) + ": " + ec.message());
  uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // The status of the entry itself, links not followed: a link to a folder is not descended into
    // but handed to the file copy, so a link pointing back up cannot cause endless recursion.
    const auto st = it->symlink_status(ec);
    if (ec) return fail(display(from) + ": " + ec.message());
    if (fs::is_directory(st)) {
      auto sub = copy_dir_recursive(from, to);
      if (!sub) return sub;
      total += *sub;
    } else {
      auto copied = data_dir_config::copy_file_counting(from, to);
      if (!copied) return fail(display(from) + ": " + copied.error());
      ++total;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished.
  // Only ec tells a broken listing from a complete one.
  if (ec) return fail(display(source) + ": " + ec.message());
  return total;
}

// Folds Unreadable into false, so a false answer does not prove the file is empty. Use
// probe_db_usage where that difference matters.
bool db_has_meaningful_usage(const fs::path& db_path) {
  return probe_db_usage(db_path) == DbUsage::Used;
}

bool appdata_root_has_meaningful_usage(const fs::path& root) {
  return db_has_meaningful_usage(root / std::string(kLocalDbFileName)) ||
         db_has_meaningful_usage(root / "data" / std::string(kLocalDbFileName));
}

DbUsage probe_db_usage(const fs::path& db_path) {
  std::error_code ec;
  const bool exists = fs::exists(db_path, ec);
  // A file that is simply missing leaves ec clear. An error here means its existence is unknown,
  // which must not pass for None.
  if (ec) return DbUsage::Unreadable;
  if (!exists) return DbUsage::None;
  auto conn = local_db::sql::open_read_only(db_path);
  if (!conn) return DbUsage::Unreadable;
  using local_db::UsageTable;
  // Remembered rather than returned at once, because a later table may still prove use: if
  // saved_strategies fails to count but data_batches holds 5 rows, the answer is Used.
  bool unreadable = false;
  for (const UsageTable table : {UsageTable::BacktestHistory, UsageTable::SavedStrategies,
                                 UsageTable::DataBatches, UsageTable::BarSources}) {
    auto count = local_db::count_usage_rows(*conn, table);
    if (count) {
      if (*count > 0) return DbUsage::Used;
      continue;
    }
    // An older file may lack a table: that is no row, not a doubt.
    auto exists_table = local_db::has_usage_table(*conn, table);
    // Only a successful lookup that says "no such table" is harmless. A table that exists but
    // cannot be counted, or a lookup that fails itself, leaves doubt.
    if (!exists_table || *exists_table) unreadable = true;
  }
  return unreadable ? DbUsage::Unreadable : DbUsage::None;
}

DbUsage probe_appdata_root_usage(const fs::path& root) {
  const DbUsage own = probe_db_usage(root / std::string(kLocalDbFileName));
  if (own == DbUsage::Used) return own;
  const DbUsage older = probe_db_usage(root / "data" / std::string(kLocalDbFileName));
  if (older == DbUsage::Used) return older;
  // Neither file is Used at this point, so doubt about either one wins: None for the root's own
  // file and Unreadable for the older one gives Unreadable.
  return own == DbUsage::Unreadable ? own : older;
}

SetupSummary compute_setup_summary(local_db::Connection& conn,
                                   const data_loader::DataAvailability& availability) {
  if (availability.ready) return {"", false};
  if (!availability.data_dir_exists) return {availability.hint, false};
  using local_db::UsageTable;
  // SavedStrategies is not consulted here, unlike in probe_db_usage, so a database holding only
  // saved strategies still gets the first-launch hint.
  for (const UsageTable table :
       {UsageTable::BacktestHistory, UsageTable::DataBatches, UsageTable::BarSources}) {
    auto count = local_db::count_usage_rows(conn, table);
    if (count && *count > 0) return {availability.hint, false};
  }
  return {std::string(kFirstLaunchHint), true};
}

fs::path installation_data_dir(const platform::shell::Shell& shell) {
  return platform::shell::executable_dir_or_dot(shell) / "data";
}

void check_format_version(const fs::path& root, const fs::path& installation_dir) {
  auto user = data_loader::load_or_create_meta(root);
  std::optional<data_loader::DataMeta> bundled;
  if (is_present(installation_dir)) {
    if (auto m = data_loader::load_or_create_meta(installation_dir)) bundled = std::move(*m);
  }
  // A comparison needs both sides; if either could not be loaded or the installation folder is
  // absent, nothing is logged.
  if (!user || !bundled) return;
  // Only an older user format warns: user 1 against bundled 2 does, while equal or newer counts as
  // compatible. The outcome never stops the start.
  if (user->data_format_version < bundled->data_format_version) {
    log()->warn("Data format version mismatch: user={}, bundled={}. Migration may be needed.",
                user->data_format_version, bundled->data_format_version);
  } else {
    log()->info("Data format compatible: user=v{}, bundled=v{}", user->data_format_version,
                bundled->data_format_version);
  }
  if (user->data_version >= bundled->data_version) {
    log()->info("User data version ({}) >= bundled ({}): keeping user data", user->data_version,
                bundled->data_version);
  }
}

fs::path resolve_market_data_dir(const platform::shell::Shell& shell, local_db::Connection& conn) {
  const fs::path bundled = installation_data_dir(shell);
  const auto choice = data_dir_config::resolve_at_startup(conn, &shell);
  const fs::path& root = choice.folder;

  // A folder taken from the setting is not written back. A detected one is saved only once minute
  // bars are found in it, so an empty default candidate does not become a fixed choice.
  if (choice.from_setting) {
    log()->info("Market data dir from app_settings: {}", display(root));
  } else if (is_present(root / std::string(data_dir_config::kMinuteBarFile)) ||
             is_present(root / "zi225" / std::string(data_dir_config::kMinuteBarFile))) {
    // A root whose data lies in another subfolder is used but not saved.
    if (auto saved = local_db::set_setting(conn, data_dir_config::kMarketDataDirKey, display(root));
        saved) {
      log()->info("Auto-detected market data dir saved to settings: {}", display(root));
    } else {
      log()->warn("failed to persist auto-detected market_data_dir: {} ({})", display(root),
                  saved.error());
    }
  } else {
    log()->info("No data found yet; using default candidate: {} (will be confirmed via setup UI)",
                display(root));
  }

  // An existing root is used as it stands, even when empty; bundled files are copied only when the
  // root is absent, so they cannot overwrite the user's data.
  if (is_present(root)) {
    log()->info("Market data dir exists: {}", display(root));
    check_format_version(root, bundled);
    return root;
  }
  if (is_present(bundled)) {
    log()->info("First launch: copying bundled data to {}", display(root));
    auto copied = copy_dir_recursive(bundled, root);
    if (copied) {
      log()->info("Copied {} files from bundled data", *copied);
      return root;
    }
    log()->error("Failed to copy bundled data: {}", copied.error());
    log()->warn("Falling back to bundled dir: {}", display(bundled));
    return bundled;
  }
  // Reached when neither the root nor the bundled folder was found, so the fallback returned at
  // the end may name a folder that does not exist.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!ec) {
    log()->info("No market data found yet. Created empty market data dir: {}", display(root));
    return root;
  }
  log()->warn("Failed to create market data dir {}: {}. Falling back to {}", display(root),
              ec.message(), display(bundled));
  return bundled;
}

}  // namespace kovalin
