/*
 * Checks what the program does before its window shell runs: taking over an older application data
 * folder, restoring the older database, placing the WebView folder, logging the outcomes, and
 * choosing the shell's form and configuration. Migration and restore each return a variant that
 * says what happened, and the tests inspect its alternative and fields. Where both are called,
 * migration goes first, since it can create the very root that the restore writes to. Failures are
 * forced by replacing single functions in StartupFileOps, with the others left real. File tests
 * use Roots, which gives each its own APPDATA folder.
 */
#include "startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app_paths.hpp"
#include "damaged_db.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/sql.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = kovalin::local_db::sql;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::testing::LogCapture;
using namespace kovalin;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using zu225_vavivavu::platform::result::fail;

/// Writes a file, its folders made first.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  kovalin::data_loader::testing::write_file(path, text);
}

/// A local.db at `path` that shows use (a saved strategy named `name`) or
/// none.
void make_db(const fs::path& path, bool used, const std::string& name = "n") {
  // A row in saved_strategies is what makes a database count as used. `name` is pasted into the
  // SQL text, so it must hold no single quote. A failing ASSERT here leaves only this helper, and
  // the calling test goes on.
  fs::create_directories(path.parent_path());
  auto c = local_db::init_db(path);
  ASSERT_TRUE(c) << c.error();
  if (used) {
    auto r = sql::execute_batch(
        *c, "INSERT INTO saved_strategies (id, name, params) VALUES ('s', '" + name + "', '{}')");
    ASSERT_TRUE(r) << r.error();
  }
}

/// APPDATA pointed at a fresh folder, with both roots' paths.
struct Roots {
  // The order of the members matters: appdata is built from dir, and root and legacy from appdata.
  // Only appdata is created, so each test decides which of the two roots exist.
  EnvGuard env;
  TempDir dir;
  fs::path appdata = dir.path() / "roaming";
  fs::path root = appdata / "Kovalin";
  fs::path legacy = appdata / std::string(platform::shell::kApplicationIdentifier);
  Roots() {
    fs::create_directories(appdata);
    env.set("APPDATA", appdata.string());
  }
};

// The real file operations with a rename that fails as it would between two volumes, which pushes
// the migration to its copy path.
StartupFileOps failing_rename() {
  StartupFileOps ops = system_startup_file_ops();
  ops.rename = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::cross_device_link);
  };
  return ops;
}

TEST(AppdataMigration, WithoutAppDataNothingHappens) {
  EnvGuard env;
  EXPECT_TRUE(std::holds_alternative<AppdataMigrationNoop>(migrate_appdata_root_if_needed()));
  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestoreNoop>(restore));
  EXPECT_EQ(std::get<LegacyDbRestoreNoop>(restore).reason, "APPDATA env not available");

  ::unsetenv(kWebViewDataVariable);
  std::ostringstream err;
  // With no APPDATA there is no folder to name, so the call returns nothing, writes one line and
  // must leave the variable unset.
  EXPECT_EQ(point_webview_at_profile_folder(err), std::nullopt);
  EXPECT_EQ(err.str(), "APPDATA env not available; WEBVIEW2_USER_DATA_FOLDER unchanged\n");
  EXPECT_EQ(::getenv(kWebViewDataVariable), nullptr);
}

TEST(AppdataMigration, MissingRootTakesTheOlderOneByRename) {
  Roots r;
  write_file(r.legacy / "logs" / "old.log", "x");
  const auto m = migrate_appdata_root_if_needed();
  ASSERT_TRUE(std::holds_alternative<AppdataMigrated>(m));
  EXPECT_EQ(std::get<AppdataMigrated>(m).method, "rename");
  EXPECT_EQ(std::get<AppdataMigrated>(m).from, r.legacy);
  EXPECT_EQ(std::get<AppdataMigrated>(m).to, r.root);
  // A rename moves the whole folder, which is why the restore that follows finds no older root to
  // read from.
  EXPECT_FALSE(fs::exists(r.legacy));
  EXPECT_EQ(read_file(r.root / "logs" / "old.log"), "x");

  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestoreNoop>(restore));
  EXPECT_EQ(std::get<LegacyDbRestoreNoop>(restore).reason, "legacy root absent");
}

// A copy leaves the older root where it was, so its database is still a source for the restore
// after the migration.
TEST(AppdataMigration, FailedRenameCopiesAndTheRestoreFollows) {
  Roots r;
  make_db(r.legacy / "local.db", true, "old");
  write_file(r.legacy / "presets" / "a.json", "{}");
  const auto m = migrate_appdata_root_if_needed(failing_rename());
  ASSERT_TRUE(std::holds_alternative<AppdataMigrated>(m));
  EXPECT_EQ(std::get<AppdataMigrated>(m).method, "copy");
  EXPECT_TRUE(fs::exists(r.legacy / "local.db"));
  EXPECT_EQ(read_file(r.root / "presets" / "a.json"), "{}");

  // The copied database is in the way now: it is backed up and replaced.
  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestored>(restore));
  // The copy put a local.db into the new root, so the restore has a current database to back up
  // although the user never worked with it.
  EXPECT_TRUE(std::get<LegacyDbRestored>(restore).backup.has_value());
  EXPECT_TRUE(fs::exists(r.root / std::string(kRestoreMarkerFileName)));
}

TEST(AppdataMigration, FailedRenameAndCopyRemoveThePartialRoot) {
  Roots r;
  write_file(r.legacy / "a.txt", "x");
  StartupFileOps ops = failing_rename();
  // Leaves one file behind before it fails, like a copy cut short by a full disk.
  ops.copy_tree = [](const fs::path&, const fs::path& to) -> Result<void> {
    write_file(to / "half.txt", "h");
    return fail(std::string("disk full"));
  };
  const auto m = migrate_appdata_root_if_needed(ops);
  ASSERT_TRUE(std::holds_alternative<AppdataMigrationFailed>(m));
  EXPECT_EQ(std::get<AppdataMigrationFailed>(m).copy_error, "disk full");
  EXPECT_FALSE(std::get<AppdataMigrationFailed>(m).rename_error.empty());
  // The half-made root must go, because on the next start it would pass for an existing root and
  // the migration would not be tried in the same way. The older root keeps its data.
  EXPECT_FALSE(fs::exists(r.root));
  EXPECT_EQ(read_file(r.legacy / "a.txt"), "x");
}

// When the new root has no use and the older one does, the older files are copied over it. Files
// in both places take the older content, so mine.txt turns from "new" to "old", and the older root
// stays.
TEST(AppdataMigration, UnusedRootGetsTheUsedOlderOneMergedIn) {
  Roots r;
  make_db(r.root / "local.db", false);
  write_file(r.root / "mine.txt", "new");
  // The data subfolder is a second place where a used database is recognised.
  make_db(r.legacy / "data" / "local.db", true);
  write_file(r.legacy / "mine.txt", "old");
  const auto m = migrate_appdata_root_if_needed();
  ASSERT_TRUE(std::holds_alternative<AppdataMigrated>(m));
  EXPECT_EQ(std::get<AppdataMigrated>(m).method, "merge");
  EXPECT_TRUE(fs::exists(r.legacy));
  EXPECT_EQ(read_file(r.root / "mine.txt"), "old");
  EXPECT_TRUE(fs::exists(r.root / "data" / "local.db"));
  // The older data/local.db is the restore's source too.
  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestored>(restore));
  EXPECT_EQ(std::get<LegacyDbRestored>(restore).source, r.legacy / "data" / "local.db");
}

// Each case lacks one condition of the merge: the new root must be unused, an older root must
// exist, and it must be used.
TEST(AppdataMigration, NothingToMergeInto) {
  struct Case {
    const char* name;
    bool new_used;
    bool old_exists;
    bool old_used;
  };
  for (const Case& c : {Case{"new root used", true, true, true},
                        Case{"no older root", false, false, false},
                        Case{"older root unused", false, true, false}}) {
    Roots r;
    make_db(r.root / "local.db", c.new_used);
    if (c.old_exists) make_db(r.legacy / "local.db", c.old_used);
    EXPECT_TRUE(std::holds_alternative<AppdataMigrationNoop>(migrate_appdata_root_if_needed()))
        << c.name;
  }
}

// Whether a damaged database was in use can't be told, so the root is treated as one to keep. Both
// places for a database are tried, with a used older root that would otherwise be merged in.
TEST(AppdataMigration, ARootDatabaseThatCannotBeReadIsNotMergedOver) {
  for (const char* at : {"local.db", "data/local.db"}) {
    Roots r;
    make_db(r.root / at, true, "current");
    kovalin::testing::damage_db_header(r.root / at);
    // Read after the damage was done, so the later comparison shows that the migration did not
    // touch the file.
    const std::string damaged = read_file(r.root / at);
    make_db(r.legacy / "local.db", true, "older");
    make_db(r.legacy / "data" / "local.db", true, "older");
    write_file(r.legacy / "mine.txt", "old");
    EXPECT_TRUE(std::holds_alternative<AppdataMigrationNoop>(migrate_appdata_root_if_needed()))
        << at;
    EXPECT_TRUE(read_file(r.root / at) == damaged) << at;  // bytes, not printed
    // Not only the database but the other older files too must stay out.
    EXPECT_FALSE(fs::exists(r.root / "mine.txt")) << at;
  }
}

TEST(LegacyDbRestore, ReplacesTheCurrentDatabaseOnceAfterBackingItUp) {
  Roots r;
  make_db(r.root / "local.db", true, "current");
  make_db(r.legacy / "local.db", true, "older");
  // Kept from before the restore, to compare with the backup later.
  const std::string current = read_file(r.root / "local.db");
  // Both roots are in use, so the migration leaves them alone and the restore starts from two
  // different databases.
  ASSERT_TRUE(std::holds_alternative<AppdataMigrationNoop>(migrate_appdata_root_if_needed()));

  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestored>(restore));
  const auto& done = std::get<LegacyDbRestored>(restore);
  EXPECT_EQ(done.source, r.legacy / "local.db");
  EXPECT_EQ(done.destination, r.root / "local.db");
  ASSERT_TRUE(done.backup.has_value());
  // The name ends in date and time, eight digits and six, as in 20260102-120405.
  EXPECT_THAT(done.backup->filename().string(),
              MatchesRegex("local\\.db\\.backup-before-legacy-restore-[0-9]{8}-[0-9]{6}"));
  EXPECT_EQ(read_file(*done.backup), current);
  EXPECT_EQ(read_file(r.root / "local.db"), read_file(r.legacy / "local.db"));

  const std::string marker = read_file(r.root / std::string(kRestoreMarkerFileName));
  // The time in restored_at isn't known in advance, so the marker is compared in two pieces:
  // everything up to that value, and the source_db entry after it.
  const std::string expected_start = "{\n  \"backup_db\": \"" + done.backup->string() +
                                     "\",\n  \"destination_db\": \"" +
                                     (r.root / "local.db").string() +
                                     "\",\n  \"restored_at\": \"";
  EXPECT_THAT(marker, StartsWith(expected_start));
  EXPECT_THAT(marker, HasSubstr("\",\n  \"source_db\": \"" + (r.legacy / "local.db").string() +
                                "\"\n}"));

  LogCapture log;
  // The marker makes the restore a one-time step. Without it, each start would put the older
  // database back over newer work.
  const auto again = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestoreNoop>(again));
  EXPECT_EQ(std::get<LegacyDbRestoreNoop>(again).reason, "marker present");
  // Still one backup after two calls, so the second one stopped before it copied anything.
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(r.root)) {
    if (e.path().filename().string().starts_with(kRestoreBackupPrefix)) ++backups;
  }
  EXPECT_EQ(backups, 1u);
  log_startup_outcomes(std::nullopt, AppdataMigrationNoop{}, again);
  EXPECT_THAT(log.text(), HasSubstr("debug kovalin: Legacy DB restore: noop (marker present)"));
}

TEST(LegacyDbRestore, WithoutACurrentDatabaseTheMarkerHasNoBackup) {
  Roots r;
  make_db(r.legacy / "local.db", true);
  // The root exists but has no database, so there is nothing to back up and the marker records
  // null.
  fs::create_directories(r.root);
  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestored>(restore));
  EXPECT_FALSE(std::get<LegacyDbRestored>(restore).backup.has_value());
  EXPECT_THAT(read_file(r.root / std::string(kRestoreMarkerFileName)),
              StartsWith("{\n  \"backup_db\": null,\n"));

  LogCapture log;
  log_startup_outcomes(std::nullopt, AppdataMigrationNoop{}, restore);
  EXPECT_THAT(log.text(), HasSubstr("info kovalin: Legacy DB restored: " +
                                    (r.legacy / "local.db").string() + " -> " +
                                    (r.root / "local.db").string() +
                                    " (backup: <no prior new DB>)"));
}

TEST(LegacyDbRestore, UnusedOlderDatabaseIsLeftAlone) {
  Roots r;
  // A database without a saved strategy or other sign of use is no source, even though the new
  // root has none at all.
  make_db(r.legacy / "local.db", false);
  fs::create_directories(r.root);
  const auto restore = restore_legacy_db_if_needed();
  ASSERT_TRUE(std::holds_alternative<LegacyDbRestoreNoop>(restore));
  EXPECT_EQ(std::get<LegacyDbRestoreNoop>(restore).reason, "no legacy db with meaningful usage");
}

// The restore runs in three steps: back up, copy, write the marker. Each case breaks one of them
// and expects an error that names the step, and no marker.
TEST(LegacyDbRestore, AFailingStepLeavesNoMarker) {
  struct Case {
    const char* name;
    int failing_copy;  // 1: the backup, 2: the restore copy; 0: the marker
    const char* prefix;
  };
  for (const Case& c : {Case{"backup", 1, "backup "}, Case{"copy", 2, "restore copy "},
                        Case{"marker", 0, "marker write "}}) {
    Roots r;
    make_db(r.root / "local.db", true, "current");
    make_db(r.legacy / "local.db", true, "older");
    const std::string current = read_file(r.root / "local.db");
    StartupFileOps ops = system_startup_file_ops();
    // Held by shared pointer so that the count stays one and the same when the function object is
    // copied along with `ops`.
    auto copies = std::make_shared<int>(0);
    ops.copy_file = [copies, c](const fs::path& from, const fs::path& to) -> Result<void> {
      // Counts from 1. With failing_copy 2, the backup makes the count 1 and is really copied,
      // then the restore copy makes it 2 and fails. With 0 the numbers never match, so both copies
      // succeed and the failure comes from write_file below.
      if (++*copies == c.failing_copy) return fail(std::string("no space left"));
      return system_startup_file_ops().copy_file(from, to);
    };
    if (c.failing_copy == 0) {
      ops.write_file = [](const fs::path&, std::string_view) -> Result<void> {
        return fail(std::string("no space left"));
      };
    }
    const auto restore = restore_legacy_db_if_needed(ops);
    ASSERT_TRUE(std::holds_alternative<LegacyDbRestoreFailed>(restore)) << c.name;
    EXPECT_THAT(std::get<LegacyDbRestoreFailed>(restore).message, StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(std::get<LegacyDbRestoreFailed>(restore).message, HasSubstr("no space left"));
    EXPECT_FALSE(fs::exists(r.root / std::string(kRestoreMarkerFileName))) << c.name;
    // If the backup fails, the current database must not have been touched, since nothing could
    // bring it back.
    if (c.failing_copy == 1) {
      EXPECT_EQ(read_file(r.root / "local.db"), current);
    }
    // The next start tries again.
    EXPECT_TRUE(std::holds_alternative<LegacyDbRestored>(restore_legacy_db_if_needed())) << c.name;
  }
}

TEST(Rfc3339Local, FractionsAsFarAsNeeded) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  using namespace std::chrono;
  // 03:04:05 in UTC, which is 12:04:05 in Tokyo at nine hours ahead. tzset above makes the C
  // library read the changed TZ.
  const sys_seconds base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(rfc3339_local(base), "2026-01-02T12:04:05+09:00");
  // The fraction grows in groups of three digits: none for whole seconds, three for 120 ms, six
  // for 1234 µs (.001234) and nine for 7 ns.
  EXPECT_EQ(rfc3339_local(base + 120ms), "2026-01-02T12:04:05.120+09:00");
  EXPECT_EQ(rfc3339_local(base + 1234us), "2026-01-02T12:04:05.001234+09:00");
  EXPECT_EQ(rfc3339_local(base + 7ns), "2026-01-02T12:04:05.000000007+09:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A zero offset is written as +00:00 and not as Z.
  EXPECT_EQ(rfc3339_local(base), "2026-01-02T03:04:05+00:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(WebViewFolder, SetEvenWhenItCannotBeMade) {
  Roots r;
  std::ostringstream err;
  EXPECT_EQ(point_webview_at_profile_folder(err), r.root / "WebView2");
  EXPECT_TRUE(fs::is_directory(r.root / "WebView2"));
  EXPECT_EQ(err.str(), "");
  EXPECT_STREQ(::getenv(kWebViewDataVariable), (r.root / "WebView2").c_str());

  fs::remove_all(r.root);
  // A plain file in the root's place makes it impossible to create the folder below it.
  write_file(r.root, "a file where the root should be");
  // The failure is reported on the stream only. The path is still returned and the variable still
  // set, so the result alone does not show that the folder is missing.
  EXPECT_EQ(point_webview_at_profile_folder(err), r.root / "WebView2");
  EXPECT_THAT(err.str(), StartsWith("Failed to create WebView2 dir " +
                                    (r.root / "WebView2").string() + ": "));
  EXPECT_STREQ(::getenv(kWebViewDataVariable), (r.root / "WebView2").c_str());
  ::unsetenv(kWebViewDataVariable);
}

TEST(StartupOutcomes, LinesAtTheirLevels) {
  LogCapture log;
  // Three calls cover the alternatives of both outcomes: migrated, failed and nothing to do, each
  // paired with a different restore result. The first also has a WebView folder, while the others
  // pass none and so bring the skipped-override warning.
  log_startup_outcomes(fs::path("/r/Kovalin/WebView2"),
                       AppdataMigrated{"rename", "/r/jp.kovalin.desktop", "/r/Kovalin"},
                       LegacyDbRestoreFailed{"backup /r/x: denied"});
  log_startup_outcomes(std::nullopt, AppdataMigrationFailed{"cross-device", "disk full"},
                       LegacyDbRestoreNoop{"legacy root absent"});
  log_startup_outcomes(std::nullopt, AppdataMigrationNoop{},
                       LegacyDbRestored{"/o/local.db", "/n/local.db", fs::path("/n/b")});
  const std::string text = log.text();
  // Each line is looked for on its own, so their order is not checked. Failures are errors, a
  // missing folder is a warning, completed work is info and nothing to do is debug.
  for (const char* line : {
           "info kovalin: WebView2 user data folder = /r/Kovalin/WebView2",
           "info kovalin: AppData migrated via rename: /r/jp.kovalin.desktop -> /r/Kovalin",
           "error kovalin: Legacy DB restore FAILED: backup /r/x: denied. New DB and marker are "
           "unchanged; user can retry by relaunching.",
           "warning kovalin: WebView2 user data folder override skipped (APPDATA missing)",
           "error kovalin: AppData migration FAILED. rename: cross-device; copy: disk full. "
           "Falling back to legacy path; user data is preserved.",
           "debug kovalin: Legacy DB restore: noop (legacy root absent)",
           "debug kovalin: AppData migration: noop",
           "info kovalin: Legacy DB restored: /o/local.db -> /n/local.db (backup: /n/b)"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(ShellConfig, MainWindowHiddenAtCreation) {
  const auto c = shell_config();
  EXPECT_EQ(c.product_name, "Kovalin");
  EXPECT_EQ(c.version, "2.1.0");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Kovalin｜コヴァリン | 日経225先物 戦略検証アプリ");
  EXPECT_EQ(w.url, "http://127.0.0.1:13001/index.html");
  EXPECT_EQ(w.width, 1400u);
  EXPECT_EQ(w.height, 900u);
  EXPECT_TRUE(w.resizable && w.minimizable && w.maximizable && w.closable && w.decorated);
  // Main must not be visible at creation, since the splash is to be seen alone first.
  EXPECT_FALSE(w.maximized || w.always_on_top || w.centered || w.visible);
  // The variant built on a bigger stack must give the same window; the title is compared as a
  // sample.
  EXPECT_EQ(build_shell_config_on_big_stack().windows[0].title, w.title);
}

TEST(ShellForm, HeadlessWithoutADisplay) {
  EnvGuard env;
  // Returns a copy, because the pointer from getenv may not survive the changes that follow, and
  // keeps unset apart from empty.
  const auto saved = [](const char* n) {
    const char* v = ::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto display = saved("DISPLAY");
  const auto wayland = saved("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv(kShellFormVariable);
  EXPECT_EQ(choose_shell_form(), ShellForm::Headless);
  ::setenv("DISPLAY", ":99", 1);
  // The right answer depends on the build: with a display the desktop form is chosen only if it
  // was compiled in.
  EXPECT_EQ(choose_shell_form(),
            desktop_form_available() ? ShellForm::Desktop : ShellForm::Headless);
  ::setenv(kShellFormVariable, "headless", 1);
  // The variable outranks the display, which is still set here.
  EXPECT_EQ(choose_shell_form(), ShellForm::Headless);
  ::unsetenv("DISPLAY");
  ::setenv(kShellFormVariable, "desktop", 1);
  // Asking for the desktop works without DISPLAY too, but a build that lacks that form still falls
  // back to headless.
  EXPECT_EQ(choose_shell_form(),
            desktop_form_available() ? ShellForm::Desktop : ShellForm::Headless);
  ::unsetenv(kShellFormVariable);
  // Only variables that had a value before are set again; the others stay unset, as they were
  // found.
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
}

}  // namespace
