/*
 * Readies the process before a shell runs, then runs it: the app data root is migrated, an older
 * database is restored, the web view folder is set and logging starts, in that order. The first
 * steps share state only through the disk and the environment; each returns its outcome as a
 * value, which is logged once the log exists. The file steps go through a table of operations
 * passed by reference, so a caller can swap them. After that the entry point builds the shell
 * configuration on a thread of its own and gives it to the desktop shell, or to the headless one
 * when no desktop can run.
 */
#include "startup.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "app_logging.hpp"
#include "app_paths.hpp"
#include "commands.hpp"
#include "data_dir_config.hpp"
#include "data_loader/text_files.hpp"
#include "platform/environment.hpp"
#include "platform/fd.hpp"
#include "platform/stop_signals.hpp"
#include "server/listener.hpp"
#include "startup/setup.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#ifdef KOVALIN_DESKTOP
#include "shell/desktop.hpp"
#endif

namespace kovalin {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
namespace text = zu225_vavivavu::platform::text;
using zu225_vavivavu::platform::result::fail;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return app_logging::logger("kovalin");
}

std::string display(const fs::path& p) {
  return text::to_valid_utf8(p.string());
}

// Looks at the entry itself without following links, so a dangling symlink counts as present. An
// entry that cannot be examined counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Gives an empty string when the formatted text does not fit in the buffer, because strftime then
// returns 0.
std::string local_stamp(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

const StartupFileOps& system_startup_file_ops() {
  static const StartupFileOps ops{
      [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      },
      [](const fs::path& from, const fs::path& to) -> Result<void> {
        auto copied = copy_dir_recursive(from, to);
        if (!copied) return fail(std::move(copied.error()));
        return {};
      },
      [](const fs::path& from, const fs::path& to) -> Result<void> {
        auto copied = data_dir_config::copy_file_counting(from, to);
        if (!copied) return fail(std::move(copied.error()));
        return {};
      },
      [](const fs::path& path, std::string_view content) {
        return data_loader::text_files::replace_beside(path, content);
      }};
  return ops;
}

// Rename is tried only while the new root is absent. When both roots exist, the older tree is
// copied into the new one, but only if the new root's probe finds no usage and the older one has
// some. Copy and merge leave the older root in place; a rename takes it away.
AppdataMigration migrate_appdata_root_if_needed(const StartupFileOps& ops) {
  const auto root = appdata_root();
  const auto legacy = legacy_appdata_root();
  if (!root || !legacy) return AppdataMigrationNoop{};

  if (!present(*root)) {
    if (!present(*legacy)) return AppdataMigrationNoop{};
    const std::error_code renamed = ops.rename(*legacy, *root);
    if (!renamed) return AppdataMigrated{"rename", *legacy, *root};
    // A rename cannot cross file systems, for one; a copy can.
    auto copied = ops.copy_tree(*legacy, *root);
    if (copied) return AppdataMigrated{"copy", *legacy, *root};
    // A half-copied root would count as present on the next start and rule out the rename.
    // Removing it lets that start begin from the same state as this one.
    std::error_code ignored;
    fs::remove_all(*root, ignored);
    return AppdataMigrationFailed{renamed.message(), copied.error()};
  }

  if (!present(*legacy)) return AppdataMigrationNoop{};
  // A root database that cannot be read may still hold the user's rows: the
  // merge would copy the older one over it.
  if (probe_appdata_root_usage(*root) != DbUsage::None) return AppdataMigrationNoop{};
  if (!appdata_root_has_meaningful_usage(*legacy)) return AppdataMigrationNoop{};
  // What the copy reached before a failure stays: the older root still has
  // everything, and a later start merges again.
  auto merged = ops.copy_tree(*legacy, *root);
  if (merged) return AppdataMigrated{"merge", *legacy, *root};
  // No rename was attempted on this path, so the text says why in place of a system error.
  return AppdataMigrationFailed{"new root already exists; rename skipped", merged.error()};
}

// Writes local time with a numeric offset, and a fraction of 0, 3, 6 or 9 digits, the shortest
// that loses nothing at those widths.
std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second -1
  // plus 750,000,000 ns.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    // The padding to nine digits makes cutting from the right correct: 5,000,000 ns gives
    // "005000000", of which three digits are kept, ".005"; 120,000 ns gives "000120000" and keeps
    // six, ".000120".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    size_t digits = 9;
    if (nanos % 1'000'000 == 0) {
      digits = 3;
    } else if (nanos % 1'000 == 0) {
      digits = 6;
    }
    out += '.';
    out.append(frac, digits);
  }
  const long offset = tm.tm_gmtoff;
  // The sign is written apart from the hours because an offset such as -1800 has zero whole hours
  // and would lose it. -12600 becomes "-03:30", and UTC is written "+00:00".
  const long abs_off = offset < 0 ? -offset : offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_off / 3600,
                (abs_off % 3600) / 60);
  out += zone;
  return out;
}

// Copies the older root's database over the current one at most once: the marker, written as the
// last step, turns later calls into a noop. A failure before that leaves no marker, so the next
// start tries again.
LegacyDbRestore restore_legacy_db_if_needed(const StartupFileOps& ops) {
  const auto root = appdata_root();
  const auto legacy = legacy_appdata_root();
  if (!root || !legacy) return LegacyDbRestoreNoop{"APPDATA env not available"};
  const fs::path marker = *root / std::string(kRestoreMarkerFileName);
  if (present(marker)) return LegacyDbRestoreNoop{"marker present"};
  if (!present(*legacy)) return LegacyDbRestoreNoop{"legacy root absent"};

  std::optional<fs::path> source;
  // The order is the preference: the database directly in the older root wins over the one in its
  // data folder, and one without meaningful usage is passed over.
  for (const fs::path& candidate : {*legacy / std::string(kLocalDbFileName),
                                    *legacy / "data" / std::string(kLocalDbFileName)}) {
    if (present(candidate) && db_has_meaningful_usage(candidate)) {
      source = candidate;
      break;
    }
  }
  if (!source) return LegacyDbRestoreNoop{"no legacy db with meaningful usage"};

  std::error_code ec;
  // The root can still be missing here, for example after a failed migration. A folder that
  // already exists is no error.
  fs::create_directories(*root, ec);
  if (ec) return LegacyDbRestoreFailed{"create_dir_all(" + display(*root) + "): " + ec.message()};

  const fs::path destination = *root / std::string(kLocalDbFileName);
  const std::string stamp = local_stamp(std::time(nullptr), "%Y%m%d-%H%M%S");
  std::optional<fs::path> backup;
  // The current database is copied aside before anything is written over it, and a failed backup
  // ends the restore with the destination untouched. The stamp in the name, such as
  // 20250131-094500, keeps backups from different seconds apart.
  if (present(destination)) {
    backup = *root / (std::string(kRestoreBackupPrefix) + stamp);
    if (auto copied = ops.copy_file(destination, *backup); !copied) {
      return LegacyDbRestoreFailed{"backup " + display(*backup) + ": " + copied.error()};
    }
  }
  if (auto copied = ops.copy_file(*source, destination); !copied) {
    return LegacyDbRestoreFailed{"restore copy " + display(*source) + " -> " +
                                 display(destination) + ": " + copied.error()};
  }
  RestoreMarker content;
  if (backup) content.backup_db = display(*backup);
  content.destination_db = display(destination);
  content.restored_at = rfc3339_local(std::chrono::system_clock::now());
  content.source_db = display(*source);
  if (auto written = ops.write_file(marker, json::to_pretty_text(content)); !written) {
    return LegacyDbRestoreFailed{"marker write " + display(marker) + ": " + written.error()};
  }
  return LegacyDbRestored{*source, destination, backup};
}

// Messages go to the given stream because this runs before logging starts. The variable has to be
// set before any web view is made, and it replaces a value already in the environment. If the
// folder cannot be created, that is only reported: the variable is still set and the path
// returned.
std::optional<fs::path> point_webview_at_profile_folder(std::ostream& err) {
  const auto root = appdata_root();
  if (!root) {
    err << "APPDATA env not available; WEBVIEW2_USER_DATA_FOLDER unchanged\n";
    return std::nullopt;
  }
  const fs::path folder = *root / std::string(kWebViewFolderName);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) err << "Failed to create WebView2 dir " << display(folder) << ": " << ec.message() << "\n";
  ::setenv(kWebViewDataVariable, folder.c_str(), 1);
  return folder;
}

// A failure is reported on the stream and does not stop the start-up.
void start_logging(std::ostream& err) {
  const fs::path logs = resolve_logs_dir();
  auto started = app_logging::init(logs);
  if (!started) {
    err << "Failed to initialize file logging at " << display(logs) << ": " << started.error()
        << "\n";
    return;
  }
  log()->info("Log file: {}", display(*started));
}

// Takes the outcomes as values because the steps that produced them ran before there was a log to
// write to.
void log_startup_outcomes(const std::optional<fs::path>& webview_folder,
                          const AppdataMigration& migration, const LegacyDbRestore& restore) {
  if (webview_folder) {
    log()->info("WebView2 user data folder = {}", display(*webview_folder));
  } else {
    log()->warn("WebView2 user data folder override skipped (APPDATA missing)");
  }
  if (std::holds_alternative<AppdataMigrationNoop>(migration)) {
    log()->debug("AppData migration: noop");
  } else if (const auto* m = std::get_if<AppdataMigrated>(&migration)) {
    log()->info("AppData migrated via {}: {} -> {}", m->method, display(m->from), display(m->to));
  } else if (const auto* f = std::get_if<AppdataMigrationFailed>(&migration)) {
    log()->error(
        "AppData migration FAILED. rename: {}; copy: {}. Falling back to legacy path; user data "
        "is preserved.",
        f->rename_error, f->copy_error);
  }
  if (const auto* n = std::get_if<LegacyDbRestoreNoop>(&restore)) {
    log()->debug("Legacy DB restore: noop ({})", n->reason);
  } else if (const auto* r = std::get_if<LegacyDbRestored>(&restore)) {
    log()->info("Legacy DB restored: {} -> {} (backup: {})", display(r->source),
                display(r->destination), r->backup ? display(*r->backup) : "<no prior new DB>");
  } else if (const auto* f = std::get_if<LegacyDbRestoreFailed>(&restore)) {
    log()->error(
        "Legacy DB restore FAILED: {}. New DB and marker are unchanged; user can retry by "
        "relaunching.",
        f->message);
  }
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = std::string(shell::kMainLabel);
  w.title = std::string(kMainWindowTitle);
  // The desktop shell runs commands only for pages of the local server, so the host here must stay
  // a loopback one and the port the one the server listens on.
  w.url = "http://127.0.0.1:" + std::to_string(server::kPort) + "/index.html";
  w.width = 1400;
  w.height = 900;
  // The window is made hidden and stays unseen until something shows it.
  w.visible = false;
  return w;
}

shell::Config shell_config() {
  shell::Config c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(platform::shell::kApplicationIdentifier);
  c.windows = {main_window_config()};
  return c;
}

bool desktop_form_available() {
#ifdef KOVALIN_DESKTOP
  return true;
#else
  return false;
#endif
}

// An explicit "headless" wins over everything, and a build without the desktop form can give
// nothing else. "desktop" is taken without looking for a display. Any other value counts as unset:
// DISPLAY=":0" then gives Desktop, while an empty DISPLAY and no WAYLAND_DISPLAY give Headless.
ShellForm choose_shell_form() {
  const char* chosen = std::getenv(kShellFormVariable);
  // A string_view must not be built from a null pointer, hence the empty text for an unset
  // variable.
  const std::string_view choice = chosen == nullptr ? "" : chosen;
  if (choice == "headless") return ShellForm::Headless;
  if (!desktop_form_available()) {
    if (choice == "desktop") {
      std::cerr << "kovalin: this build has no desktop window; running headless\n";
    }
    return ShellForm::Headless;
  }
  if (choice == "desktop") return ShellForm::Desktop;
  const auto has = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return has("DISPLAY") || has("WAYLAND_DISPLAY") ? ShellForm::Desktop : ShellForm::Headless;
}

// The task lives on this function's stack and the thread writes into it, so the function must not
// return before the join.
shell::Config build_shell_config_on_big_stack() {
  struct Task {
    std::optional<shell::Config> config;
  } task;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        // Linux limits a thread name to 15 characters; a longer one is refused.
        pthread_setname_np(pthread_self(), "shell-config");
        auto* t = static_cast<Task*>(arg);
        // If building the configuration does not finish, the optional stays empty, which is how
        // the caller learns of it after the join.
        app_logging::run_guarded([&] { t->config = shell_config(); });
        return nullptr;
      },
      &task);
  pthread_attr_destroy(&attr);
  // No thread exists in this case, so there is nothing to join.
  if (rc != 0) {
    app_logging::report_panic("unable to create thread with 8MiB stack",
                              std::source_location::current());
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!task.config) {
    std::cerr << "the generated shell configuration panicked during creation\n";
    std::exit(101);
  }
  return std::move(*task.config);
}

// The order matters. Restoring or making the web view folder first would create the new root, and
// the migration could then no longer rename the older one into place. Logging also waits, as a
// logs folder under that root would have the same effect.
void prepare_process(std::ostream& err) {
  const AppdataMigration migration = migrate_appdata_root_if_needed();
  const LegacyDbRestore restore = restore_legacy_db_if_needed();
  const auto webview_folder = point_webview_at_profile_folder(err);
  start_logging(err);
  log_startup_outcomes(webview_folder, migration, restore);
}

int main() {
  // First, so that a stop asked for during the start-up's own writes waits
  // for them too; the loader acts on it once it serves.
  if (auto routed = platform::stop_signals::install(); !routed) {
    std::cerr << "kovalin: " << routed.error() << "; SIGTERM and SIGINT end the process at once\n";
  }
  // Each connection of the local server takes a descriptor.
  platform::fd::raise_open_limit();
  prepare_process(std::cerr);

  shell::Builder builder;
  builder.commands = [](shell::App& app, std::string_view name, const json::Value& args) {
    return dispatch_command(app, name, args);
  };
  builder.setup = [](shell::App& app) { return startup::setup::run_setup(app); };
  shell::Config config = build_shell_config_on_big_stack();

  const ShellForm form = choose_shell_form();
  // Holds an error until one of the shells replaces it.
  Result<int> ran = fail(std::string("no shell ran"));
  bool desktop_ran = false;
#ifdef KOVALIN_DESKTOP
  if (form == ShellForm::Desktop) {
    // The calling thread becomes the GTK main thread, so init and run both stay on this one. The
    // configuration and builder are moved only after init succeeds, which leaves them whole for
    // the headless shell otherwise.
    if (shell::desktop::init()) {
      ran = shell::desktop::run(std::move(config), std::move(builder));
      desktop_ran = true;
    } else {
      std::cerr << "kovalin: no display can be opened; running headless\n";
    }
  }
#else
  (void)form;
#endif
  // Reached when headless was chosen or no display opened. A desktop shell that ran and failed
  // does not fall back to this; its error ends the process below.
  if (!desktop_ran) {
    shell::HeadlessApp app(std::move(config), shell::HeadlessSettings::from_env());
    ran = app.run(std::move(builder));
  }
  if (!ran) {
    // As for any failure on the main thread, the process ends with 101.
    app_logging::report_panic("error while running the application: " + ran.error(),
                              std::source_location::current());
    // Called on both ways out, after the last message: it flushes and drops the loggers, so
    // nothing may be logged through them afterwards.
    spdlog::shutdown();
    std::exit(101);
  }
  spdlog::shutdown();
  return *ran;
}

}  // namespace kovalin

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// An explicit instantiation has to stand in a namespace that encloses its template, which is why
// the file leaves its own namespace for this line.
template struct Compiled<kovalin::RestoreMarker>;

}  // namespace zu225_vavivavu::platform::json
