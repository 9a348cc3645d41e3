/*
 * Exercises the choice of the program's folders, the file moves and copies behind it, the probes
 * for earlier use of a database, and the start-up choice of the market-data root. The tests work
 * on real files and SQLite databases in a temporary folder, while the environment, the shell and,
 * for moves, the file operations are replaced so that each branch can be forced. Many tests are a
 * sequence: a later step relies on the files, rows, settings or variables that earlier steps left
 * behind, so the order of statements matters. Log texts are checked where a failure or a decision
 * shows up in no return value.
 */
#include "app_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "damaged_db.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace sql = kovalin::local_db::sql;
using kovalin::data_loader::DataAvailability;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using kovalin::testing::LogCapture;
using namespace kovalin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Opens a database with the program's schema and hands over the connection. Without a database
// there is nothing to return, so a failure is reported and the process aborts instead of going on
// with the test.
local_db::Connection init_or_die(const fs::path& p) {
  auto c = local_db::init_db(p);
  if (!c) {
    ADD_FAILURE() << c.error();
    std::abort();
  }
  return std::move(*c);
}

// ASSERT_TRUE ends only this helper: a failed statement marks the test as failed, but the caller
// goes on with its next line.
void exec(local_db::Connection& c, const std::string& sql_text) {
  auto r = sql::execute_batch(c, sql_text);
  ASSERT_TRUE(r) << r.error();
}

// Each of these three statements adds one row to one table, so a test can show what that table
// alone contributes. The ids are fixed; running the same statement twice on one database would
// insert the same id again.
constexpr const char* kHistoryRow =
    "INSERT INTO backtest_history (id, params, stats_all, stats_long, stats_short) "
    "VALUES ('h', '{}', '{}', '{}', '{}')";
constexpr const char* kStrategyRow =
    "INSERT INTO saved_strategies (id, name, params) VALUES ('s', 'n', '{}')";
constexpr const char* kBatchRow =
    "INSERT INTO data_batches (id, source, start_datetime, end_datetime, bar_count) "
    "VALUES ('b', 'user', 'a', 'b', 1)";

// Variables are added and not removed, so each expectation also shows that the newest one wins
// over those set before it: APPDATA over XDG_CONFIG_HOME over HOME.
TEST(AppDataRoot, FromAppDataOrItsStandIn) {
  EnvGuard env;
  EXPECT_EQ(appdata_root(), std::nullopt);  // nothing at all
  EXPECT_EQ(legacy_appdata_root(), std::nullopt);

  env.set("HOME", "/home/u");
  EXPECT_EQ(appdata_root(), fs::path("/home/u/.config/Kovalin"));
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(appdata_root(), fs::path("/cfg/Kovalin"));
  env.set("APPDATA", "/roaming");
  EXPECT_EQ(appdata_root(), fs::path("/roaming/Kovalin"));
  EXPECT_EQ(legacy_appdata_root(), fs::path("/roaming/jp.kovalin.desktop"));
  // A lone 0xC3 starts a two-byte UTF-8 sequence that has no second byte, so the value is not
  // valid text. The result is no root at all: HOME and XDG_CONFIG_HOME are still set here, yet
  // they do not step in for a bad APPDATA.
  env.set("APPDATA", "/r\xc3");
  EXPECT_EQ(appdata_root(), std::nullopt);
  EXPECT_EQ(legacy_appdata_root(), std::nullopt);
}

TEST(ResolveLogsDir, AppDataElseBesideTheExecutable) {
  EnvGuard env;
  env.set("APPDATA", "/users/a/AppData/Roaming");
  EXPECT_EQ(resolve_logs_dir(), fs::path("/users/a/AppData/Roaming/Kovalin/logs"));
  ::unsetenv("APPDATA");
  // The link names the running test binary, so the expected folder follows wherever the build puts
  // it.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(resolve_logs_dir(), exe.parent_path() / "app_data" / "logs");
}

// The three sources are taken away one after the other: APPDATA first, then the shell's own
// folder, which leaves the folder beside the executable. Each step also checks that the chosen
// folder was created.
TEST(AppStateDir, AppDataRootElseShellElseBesideTheExecutable) {
  EnvGuard env;
  TempDir t;
  FakeShell shell;
  shell.app_data = t.path() / "shell-own";
  shell.exe = t.path() / "bin" / "kovalin";

  env.set("APPDATA", (t.path() / "roaming").string());
  EXPECT_EQ(resolve_app_state_dir(shell), t.path() / "roaming" / "Kovalin");
  EXPECT_TRUE(fs::is_directory(t.path() / "roaming" / "Kovalin"));

  ::unsetenv("APPDATA");  // and no HOME: no stand-in either
  EXPECT_EQ(resolve_app_state_dir(shell), t.path() / "shell-own");
  EXPECT_TRUE(fs::is_directory(t.path() / "shell-own"));

  shell.app_data.reset();
  EXPECT_EQ(resolve_app_state_dir(shell), t.path() / "bin" / "app_state");
  EXPECT_TRUE(fs::is_directory(t.path() / "bin" / "app_state"));

  // a folder that cannot be made is logged and returned all the same
  write_file(t.path() / "blocked", "");
  // A regular file stands where the parent folder should be, so creating a folder below it fails
  // whatever rights the test runs with.
  env.set("APPDATA", (t.path() / "blocked").string());
  LogCapture log;
  EXPECT_EQ(resolve_app_state_dir(shell), t.path() / "blocked" / "Kovalin");
  EXPECT_THAT(log.text(), HasSubstr("Failed to create app_state_dir " +
                                    (t.path() / "blocked" / "Kovalin").string() + ": "));
}

// A source and a target in one temporary folder, with file operations whose rename fails. A call
// must pass `ops` to take the copy path; one that leaves it out gets the default operations.
class MoveFile : public ::testing::Test {
 protected:
  // Declared first because src and dst are built from its path; members are initialised in the
  // order of declaration.
  TempDir t;
  fs::path src = t.path() / "a.bin";
  fs::path dst = t.path() / "b.bin";
  SplitLayoutMigration report;
  MoveFileOps ops = system_move_file_ops();
  void SetUp() override {
    write_file(src, "payload");
    ops.rename = [](const fs::path&, const fs::path&) {
      return std::make_error_code(std::errc::cross_device_link);
    };
  }
};

// The last flag picks the list for the name: true gives lifted_app_state, false gives
// market_files. One report serves both moves, and the second one also replaces the b.bin that the
// first one left.
TEST_F(MoveFile, RenameOrCopyPutsTheNameInTheChosenList) {
  move_file_with_fallback(src, dst, report, "a.bin", true);
  EXPECT_THAT(report.lifted_app_state, ElementsAre("a.bin"));
  EXPECT_EQ(read_file(dst), "payload");
  EXPECT_FALSE(fs::exists(src));

  write_file(src, "second");
  move_file_with_fallback(src, dst, report, "a.bin", false, ops);  // rename fails, copy works
  EXPECT_THAT(report.market_files, ElementsAre("a.bin"));
  EXPECT_EQ(read_file(dst), "second");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(report.failures.empty());
  // The moves fill the lists but leave this flag alone; setting it is up to the caller.
  EXPECT_FALSE(report.performed);
}

// When the source cannot be deleted after a good copy, the copy is taken back. Otherwise the same
// file would exist under both paths. The move then counts as failed: its name is in neither list,
// and the failure carries the source path with the system's message.
TEST_F(MoveFile, ASourceThatCannotBeDeletedLeavesOnlyTheSource) {
  // The original operation is copied into the lambda before the assignment replaces it; calling
  // ops.remove from inside would make the lambda call itself. Paths other than src are really
  // deleted, which the removal of the copy at dst needs.
  ops.remove = [real = ops.remove, this](const fs::path& p) {
    if (p == src) return std::make_error_code(std::errc::permission_denied);
    return real(p);
  };
  move_file_with_fallback(src, dst, report, "a.bin", true, ops);
  EXPECT_TRUE(report.lifted_app_state.empty());
  EXPECT_TRUE(report.market_files.empty());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].first, src.string());
  EXPECT_EQ(report.failures[0].second,
            std::make_error_code(std::errc::permission_denied).message());
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(dst));
}

// The copy writes four bytes and then reports a full disk. The fragment must go, since it already
// bears the final name, and the source must keep its content because it is the one complete copy.
TEST_F(MoveFile, AFailedCopyRemovesThePartialTarget) {
  ops.copy = [](const fs::path&, const fs::path& to) -> Result<uint64_t> {
    write_file(to, "part");
    return zu225_vavivavu::platform::result::fail("No space left on device");
  };
  move_file_with_fallback(src, dst, report, "a.bin", false, ops);
  EXPECT_TRUE(report.market_files.empty());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0],
            std::make_pair(src.string(), std::string("No space left on device")));
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(read_file(src), "payload");
}

TEST(CopyDirRecursive, CopiesTheTreeAndCountsFiles) {
  TempDir t;
  const fs::path src = t.path() / "src";
  fs::create_directories(src);
  // An empty source is a success with a count of 0, and the target is still created together with
  // its missing parent.
  auto n = copy_dir_recursive(src, t.path() / "out" / "empty");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fs::is_directory(t.path() / "out" / "empty"));

  fs::create_directories(src / "zi225" / "deep");
  write_file(src / "manifest.json", "{}");
  write_file(src / "zi225" / "de225d_1m.bin", "bars");
  write_file(src / "zi225" / "deep" / "x", "x");
  const fs::path dst = t.path() / "dst";
  fs::create_directories(dst / "zi225");
  // The old content is longer than the new on purpose: writing "bars" over it without truncating
  // would leave "barsbars, longer".
  write_file(dst / "zi225" / "de225d_1m.bin", "old bars, longer");
  n = copy_dir_recursive(src, dst);
  ASSERT_TRUE(n) << n.error();
  // Files alone are counted: manifest.json, de225d_1m.bin and deep/x make 3, while the folders
  // zi225 and deep add nothing.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(read_file(dst / "zi225" / "de225d_1m.bin"), "bars");
  EXPECT_EQ(read_file(dst / "zi225" / "deep" / "x"), "x");

  // A missing source is an error, unlike the empty one above, which counts 0.
  EXPECT_FALSE(copy_dir_recursive(t.path() / "missing", t.path() / "m"));
  // a linked folder is copied as a file, which fails
  fs::create_directory_symlink(src / "zi225", src / "link");
  EXPECT_FALSE(copy_dir_recursive(src, t.path() / "with-link"));
}

TEST(MeaningfulUsage, AnyRowOfTheFourTablesInAReadableDatabase) {
  TempDir t;
  EXPECT_FALSE(db_has_meaningful_usage(t.path() / "missing.db"));
  EXPECT_FALSE(fs::exists(t.path() / "missing.db"));  // not created by the probe
  write_file(t.path() / "empty.db", "");
  EXPECT_FALSE(db_has_meaningful_usage(t.path() / "empty.db"));
  write_file(t.path() / "local.db", "this is a text file, not a database\n");
  EXPECT_FALSE(db_has_meaningful_usage(t.path() / "local.db"));
  {
    // A readable database with a row in it, but with none of the tables the probe looks at.
    auto other = sql::open(t.path() / "other.db");
    ASSERT_TRUE(other);
    exec(*other, "CREATE TABLE unrelated (x INTEGER); INSERT INTO unrelated VALUES (1)");
  }
  EXPECT_FALSE(db_has_meaningful_usage(t.path() / "other.db"));

  // Each database gets a row in a single table, so each of the four tables is shown to be enough
  // by itself. The bar_sources row names batch 'b' without such a batch being there.
  const std::pair<const char*, const char*> rows[] = {
      {"history.db", kHistoryRow},
      {"strategies.db", kStrategyRow},
      {"batches.db", kBatchRow},
      {"sources.db", "INSERT INTO bar_sources VALUES (1, 'user', 'b')"},
  };
  for (const auto& [name, row] : rows) {
    {
      auto c = init_or_die(t.path() / name);
      // Probed while `c` is still open and before the insert: creating the schema alone must not
      // count as use.
      EXPECT_FALSE(db_has_meaningful_usage(t.path() / name)) << name;
      exec(c, row);
    }
    EXPECT_TRUE(db_has_meaningful_usage(t.path() / name)) << name;
  }
}

// Runs one table of database states through three probes. probe_db_usage() and
// probe_appdata_root_usage() must tell Unreadable from None, while db_has_meaningful_usage() is
// true for Used alone.
TEST(MeaningfulUsage, AFileThatCannotBeReadIsToldApartFromAnUnusedOne) {
  TempDir t;
  // The connection is local to the lambda and gone when it returns, so callers can alter or probe
  // the file afterwards.
  const auto used = [&](const fs::path& p) {
    auto c = init_or_die(p);
    exec(c, kStrategyRow);
  };
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    DbUsage usage;
  } cases[] = {
      {"missing", [](const fs::path&) {}, DbUsage::None},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, DbUsage::None},
      {"fresh", [&](const fs::path& p) { init_or_die(p); }, DbUsage::None},
      {"used", used, DbUsage::Used},
      {"unrelated tables only",
       [&](const fs::path& p) {
         auto c = sql::open(p);
         ASSERT_TRUE(c);
         exec(*c, "CREATE TABLE unrelated (x INTEGER); INSERT INTO unrelated VALUES (1)");
       },
       DbUsage::None},
      {"used, without the earlier tables",
       [&](const fs::path& p) {
         // Two of the four tables are dropped. Their absence must neither make the file Unreadable
         // nor hide the row in bar_sources.
         auto c = init_or_die(p);
         exec(c,
              "DROP TABLE backtest_history; DROP TABLE saved_strategies; "
              "INSERT INTO bar_sources VALUES (1, 'user', 'b')");
       },
       DbUsage::Used},
      {"text file", [](const fs::path& p) { write_file(p, "not a database\n"); },
       DbUsage::Unreadable},
      {"used, header damaged",
       [&](const fs::path& p) {
         used(p);
         kovalin::testing::damage_db_header(p);
       },
       DbUsage::Unreadable},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, DbUsage::Unreadable},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case has a numbered folder of its own, and the file is called local.db because the root
    // probe below is given only the folder and looks for that name. No case makes a data folder,
    // so the root's answer must equal the file's.
    const fs::path p = t.path() / std::to_string(i++) / "local.db";
    fs::create_directories(p.parent_path());
    c.make(p);
    EXPECT_EQ(probe_db_usage(p), c.usage) << c.name;
    // The older probe keeps reading every doubt as no usage.
    EXPECT_EQ(db_has_meaningful_usage(p), c.usage == DbUsage::Used) << c.name;
    EXPECT_EQ(probe_appdata_root_usage(p.parent_path()), c.usage) << c.name;
  }

  // The root's own database first, then the one in its data folder.
  const fs::path root = t.path() / "root";
  fs::create_directories(root / "data");
  write_file(root / "local.db", "not a database\n");
  { init_or_die(root / "data" / "local.db"); }
  // The unused database in data does not cancel the doubt about the root's own one: Unreadable
  // outranks None.
  EXPECT_EQ(probe_appdata_root_usage(root), DbUsage::Unreadable);
  used(root / "data" / "local.db");
  // Used outranks Unreadable, so the search must go on to the data folder after failing to read
  // the first database.
  EXPECT_EQ(probe_appdata_root_usage(root), DbUsage::Used);
  fs::remove(root / "local.db");
  write_file(root / "data" / "local.db", "not a database\n");
  // With the root's own database gone, the doubt comes from the data folder alone and is still
  // reported.
  EXPECT_EQ(probe_appdata_root_usage(root), DbUsage::Unreadable);
}

// A fresh database in the root does not end the search; the used one in the data folder below it
// still decides.
TEST(MeaningfulUsage, RootLooksAtItsOwnDatabaseThenTheOldDataFolder) {
  TempDir t;
  { init_or_die(t.path() / "local.db"); }
  EXPECT_FALSE(appdata_root_has_meaningful_usage(t.path()));
  fs::create_directories(t.path() / "data");
  {
    auto c = init_or_die(t.path() / "data" / "local.db");
    exec(c, kStrategyRow);
  }
  EXPECT_TRUE(appdata_root_has_meaningful_usage(t.path()));
}

// A live database with the program's schema, plus the availability check on a folder the test
// prepares. The connection is declared after the temporary folder, so it is closed before the
// folder is destroyed.
class SetupSummaryTest : public ::testing::Test {
 protected:
  TempDir t;
  local_db::Connection conn = init_or_die(t.path() / "local.db");
  // The result describes whatever the folder holds; the tests also call this for a folder with
  // data and for one that does not exist.
  DataAvailability missing_in(const fs::path& folder) {
    return data_loader::check_data_availability(folder, "zi225");
  }
};

TEST_F(SetupSummaryTest, FirstLaunchOnlyWhenTheFolderExistsAndNothingShowsUse) {
  // The checks below compare with this same constant and would pass for any text, so the length is
  // pinned here to catch an edit that changes it.
  EXPECT_EQ(kFirstLaunchHint.size(), 264u);
  fs::create_directories(t.path() / "zi225");
  const auto missing = missing_in(t.path() / "zi225");
  ASSERT_TRUE(missing.data_dir_exists);

  auto s = compute_setup_summary(conn, missing);
  EXPECT_EQ(s.hint, kFirstLaunchHint);
  EXPECT_TRUE(s.is_first_launch);
  // Carries hint and flag over into a new availability value. `missing` is const and keeps its own
  // hint, which the last part of the test compares with.
  const auto applied = missing.with_setup(s.hint, s.is_first_launch);
  EXPECT_EQ(applied.hint, kFirstLaunchHint);
  EXPECT_TRUE(applied.is_first_launch);

  // saved strategies alone are no sign of use here
  exec(conn, kStrategyRow);
  EXPECT_TRUE(compute_setup_summary(conn, missing).is_first_launch);

  // One backtest in the history is enough to end the first launch, and the hint goes back to the
  // one from the availability check.
  exec(conn, kHistoryRow);
  s = compute_setup_summary(conn, missing);
  EXPECT_EQ(s.hint, missing.hint);
  EXPECT_FALSE(s.is_first_launch);
}

// Takes away one condition of the first launch at a time: data is there, the folder is missing, or
// the database has imported data.
TEST_F(SetupSummaryTest, ReadyOrMissingFolderOrUsedDatabase) {
  fs::create_directories(t.path() / "zi225");
  write_file(t.path() / "zi225" / "de225d_1m.bin", "");
  write_file(t.path() / "zi225" / "session_boundaries.json", "[]");
  auto s = compute_setup_summary(conn, missing_in(t.path() / "zi225"));
  EXPECT_EQ(s.hint, "");
  EXPECT_FALSE(s.is_first_launch);

  const auto absent = missing_in(t.path() / "none");
  s = compute_setup_summary(conn, absent);
  EXPECT_EQ(s.hint, absent.hint);
  EXPECT_FALSE(s.is_first_launch);

  fs::create_directories(t.path() / "empty");
  const auto missing = missing_in(t.path() / "empty");
  exec(conn, std::string(kBatchRow) + "; INSERT INTO bar_sources VALUES (1, 'user', 'b')");
  EXPECT_FALSE(compute_setup_summary(conn, missing).is_first_launch);
  // Leaves the data_batches row as the one sign of use, to show that it counts without any
  // bar_sources row.
  exec(conn, "DELETE FROM bar_sources");
  EXPECT_FALSE(compute_setup_summary(conn, missing).is_first_launch);  // the batch alone

  // failing counts are zero
  auto bare = sql::open(t.path() / "bare.db");
  ASSERT_TRUE(bare);
  // The database has no tables, so its counts cannot be read. The same `missing` gave false with
  // the batch in `conn`, so the difference comes from the database.
  EXPECT_TRUE(compute_setup_summary(*bare, missing).is_first_launch);
}

// The run's market-data root: an isolated environment with the default root
// under LOCALAPPDATA, documents under USERPROFILE and the executable in bin/.
class MarketRoot : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir t;
  FakeShell shell;
  local_db::Connection conn = init_or_die(t.path() / "local.db");
  // These three paths are built from the temporary folder alone. They become the program's
  // candidates through the variables and shell paths set in SetUp(), so both places must agree.
  fs::path local_root = t.path() / "local" / "Kovalin" / "data";
  fs::path docs_root = t.path() / "docs" / "Kovalin" / "data";
  fs::path bundled = t.path() / "bin" / "data";

  void SetUp() override {
    env.set("LOCALAPPDATA", (t.path() / "local").string());
    env.set("APPDATA", (t.path() / "roaming").string());
    shell.documents = t.path() / "docs";
    shell.exe = t.path() / "bin" / "kovalin";
  }
  // The saved root, which lets a test tell a folder that was used from one that was also saved. A
  // failed read fails the test and then looks like no setting.
  std::optional<std::string> stored() {
    auto v = local_db::get_setting(conn, "market_data_dir");
    EXPECT_TRUE(v) << v.error();
    return v ? *v : std::nullopt;
  }
  // Writes the bar file without session boundaries; for the detection of data in a root that is
  // enough.
  void put_bars(const fs::path& folder) {
    fs::create_directories(folder);
    write_file(folder / "de225d_1m.bin", "bars");
  }
  // Two files, which is the count the copy logs, and bar content that differs from that of
  // put_bars(), so a test can see which source a file came from.
  void put_bundle() {
    fs::create_directories(bundled / "zi225");
    write_file(bundled / "manifest.json", "{}");
    write_file(bundled / "zi225" / "de225d_1m.bin", "bundled bars");
  }
};

// Both roots hold data, so this also shows that the default one goes before the documents.
TEST_F(MarketRoot, DetectedDataInTheDefaultRootIsChosenAndSaved) {
  put_bars(local_root / "zi225");
  put_bars(docs_root / "zi225");
  const auto choice = data_dir_config::resolve_at_startup(conn, &shell);
  EXPECT_EQ(choice.folder, local_root);
  EXPECT_FALSE(choice.from_setting);

  LogCapture log;
  EXPECT_EQ(resolve_market_data_dir(shell, conn), local_root);
  EXPECT_EQ(stored(), local_root.string());
  EXPECT_THAT(log.text(),
              HasSubstr("Auto-detected market data dir saved to settings: " + local_root.string()));
  EXPECT_THAT(log.text(), HasSubstr("Market data dir exists: " + local_root.string()));

  // the next start takes it from the setting
  EXPECT_TRUE(data_dir_config::resolve_at_startup(conn, &shell).from_setting);
}

TEST_F(MarketRoot, DocumentsWinOverAnEmptyDefault) {
  put_bars(docs_root / "zi225");
  EXPECT_EQ(resolve_market_data_dir(shell, conn), docs_root);
  EXPECT_EQ(stored(), docs_root.string());

  // without a shell the documents candidate comes from USERPROFILE
  EXPECT_TRUE(local_db::set_setting(conn, "market_data_dir", "x"));
  // Without this the next call would take the folder from the setting and not search at all.
  exec(conn, "DELETE FROM app_settings");
  fs::remove_all(docs_root);
  const fs::path profile_docs = t.path() / "profile" / "Documents" / "Kovalin" / "data";
  put_bars(profile_docs);
  env.set("USERPROFILE", (t.path() / "profile").string());
  EXPECT_EQ(data_dir_config::resolve_at_startup(conn, nullptr).folder, profile_docs);
}

// Bars under a subfolder other than zi225 still make this root win over the empty default, but do
// not count as detected data. The choice therefore stays open: it is not saved, and the next start
// searches again.
TEST_F(MarketRoot, DataInAnotherSubfolderIsUsedButNotSaved) {
  put_bars(docs_root / "other");
  LogCapture log;
  EXPECT_EQ(resolve_market_data_dir(shell, conn), docs_root);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_THAT(log.text(),
              HasSubstr("No data found yet; using default candidate: " + docs_root.string()));
}

TEST_F(MarketRoot, AppDataCandidatesComeLast) {
  // The bars lie directly in the root here, not under zi225; that counts as detected data too, so
  // the choice is saved.
  const fs::path old_root = t.path() / "roaming" / "jp.kovalin.desktop" / "data";
  put_bars(old_root);
  EXPECT_EQ(resolve_market_data_dir(shell, conn), old_root);
  EXPECT_EQ(stored(), old_root.string());
}

// The default root is filled from the bundle, but the choice is not saved in this run, because the
// search itself found no data.
TEST_F(MarketRoot, NoDataAnywhereCopiesTheBundleIntoTheDefaultUnsaved) {
  put_bundle();
  LogCapture log;
  EXPECT_EQ(resolve_market_data_dir(shell, conn), local_root);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(read_file(local_root / "zi225" / "de225d_1m.bin"), "bundled bars");
  EXPECT_THAT(log.text(),
              HasSubstr("First launch: copying bundled data to " + local_root.string()));
  EXPECT_THAT(log.text(), HasSubstr("Copied 2 files from bundled data"));
}

// A stored folder is kept even though it does not exist and the default root has data. It is then
// filled from the bundle or, without one, created empty.
TEST_F(MarketRoot, AStoredMissingFolderIsUsedAndFilledOrCreated) {
  const fs::path chosen = t.path() / "chosen" / "root";
  ASSERT_TRUE(local_db::set_setting(conn, "market_data_dir", chosen.string()));
  put_bars(local_root / "zi225");  // ignored: the setting wins
  const auto choice = data_dir_config::resolve_at_startup(conn, &shell);
  EXPECT_EQ(choice.folder, chosen);
  EXPECT_TRUE(choice.from_setting);

  put_bundle();
  LogCapture log;
  EXPECT_EQ(resolve_market_data_dir(shell, conn), chosen);
  EXPECT_THAT(log.text(), HasSubstr("Market data dir from app_settings: " + chosen.string()));
  EXPECT_EQ(read_file(chosen / "zi225" / "de225d_1m.bin"), "bundled bars");
  EXPECT_EQ(stored(), chosen.string());

  // without the bundle: created empty
  fs::remove_all(bundled);
  const fs::path second = t.path() / "second";
  ASSERT_TRUE(local_db::set_setting(conn, "market_data_dir", second.string()));
  EXPECT_EQ(resolve_market_data_dir(shell, conn), second);
  EXPECT_TRUE(fs::is_directory(second));
  EXPECT_TRUE(fs::is_empty(second));
}

TEST_F(MarketRoot, FailuresFallBackToTheBundledFolder) {
  // a bundle that cannot be copied (a linked folder inside it)
  put_bundle();
  // copy_dir_recursive() fails on a linked folder, which makes the whole bundle uncopyable without
  // touching any access rights.
  fs::create_directory_symlink(bundled / "zi225", bundled / "link");
  LogCapture log;
  EXPECT_EQ(resolve_market_data_dir(shell, conn), bundled);
  EXPECT_THAT(log.text(), HasSubstr("error kovalin: Failed to copy bundled data: "));
  EXPECT_THAT(log.text(), HasSubstr("warning kovalin: Falling back to bundled dir: " + bundled.string()));
  EXPECT_EQ(stored(), std::nullopt);

  // a root that cannot be created, no bundle
  fs::remove_all(bundled);
  write_file(t.path() / "file", "");
  // The parent of the stored root is a regular file, so the folder cannot be created and the
  // choice falls back to the bundle's path.
  ASSERT_TRUE(local_db::set_setting(conn, "market_data_dir", (t.path() / "file" / "x").string()));
  EXPECT_EQ(resolve_market_data_dir(shell, conn), bundled);
  EXPECT_THAT(log.text(), HasSubstr("Failed to create market data dir "));
}

// Without a setting, a shell or any of the variables there is no absolute candidate left; the
// result is relative to the working directory.
TEST_F(MarketRoot, NoCandidatesAtAllGiveTheRelativeDataFolder) {
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("APPDATA");
  EXPECT_EQ(data_dir_config::resolve_at_startup(conn, nullptr).folder, fs::path("data"));
}

// The check returns nothing, so its findings are read from the log. First the formats differ (1
// and 2) with equal data versions; then the formats match and the user's data is older.
TEST_F(MarketRoot, FormatCheckOnlyLogs) {
  fs::create_directories(local_root);
  fs::create_directories(bundled);
  data_loader::DataMeta user;
  user.data_format_version = 1;
  user.data_version = "2024.01";
  data_loader::DataMeta shipped;
  shipped.data_format_version = 2;
  // Equal to the user's version on purpose: the "keeping user data" line must appear for equal
  // versions, not just for newer ones.
  shipped.data_version = "2024.01";
  ASSERT_TRUE(data_loader::save_meta(local_root, user));
  ASSERT_TRUE(data_loader::save_meta(bundled, shipped));
  {
    LogCapture log;
    check_format_version(local_root, bundled);
    EXPECT_THAT(log.text(), HasSubstr("warning kovalin: Data format version mismatch: user=1, "
                                      "bundled=2. Migration may be needed."));
    EXPECT_THAT(log.text(),
                HasSubstr("User data version (2024.01) >= bundled (2024.01): keeping user data"));
  }
  user.data_format_version = 2;
  // Now older than the bundled 2024.01, so the "keeping user data" line must be absent. The
  // capture is a new one, since the first already holds that line.
  user.data_version = "2023.12";
  ASSERT_TRUE(data_loader::save_meta(local_root, user));
  {
    LogCapture log;
    check_format_version(local_root, bundled);
    EXPECT_THAT(log.text(), HasSubstr("info kovalin: Data format compatible: user=v2, bundled=v2"));
    EXPECT_THAT(log.text(), Not(HasSubstr("keeping user data")));
  }
  // a folder without metadata gets the default one
  const fs::path fresh = t.path() / "fresh";
  fs::create_directories(fresh);
  // The bundle folder does not exist either; the user's folder must get its metadata all the same.
  check_format_version(fresh, t.path() / "no-bundle");
  EXPECT_TRUE(fs::exists(fresh / "data_meta.json"));
}

}  // namespace
