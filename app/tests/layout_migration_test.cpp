/*
 * Runs two start-up moves on real files in a temporary folder: the split of one old data folder
 * into a market-data root and an app-state root, and the move of manifest.json from a state folder
 * into the market root. The split tests point APPDATA and LOCALAPPDATA into the temporary folder,
 * fill the old folder, run the migration, then check both its report and the disk. The manifest
 * move is called without reading a result, so its tests go by the files and the captured log. One
 * test between them hands made-up reports to the log function and compares the whole text.
 */
#include "layout_migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "damaged_db.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/sql.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using kovalin::testing::LogCapture;
using namespace kovalin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

/// A database file; `used` gives it a saved strategy.
void make_db(const fs::path& p, bool used) {
  auto c = local_db::init_db(p);
  // A fatal assertion returns from this helper only; the calling test is marked as failed but goes
  // on with its next line.
  ASSERT_TRUE(c) << c.error();
  if (used) {
    // This single row is what makes db_has_meaningful_usage answer true; a database straight from
    // init_db counts as unused.
    auto r = local_db::sql::execute_batch(
        *c, "INSERT INTO saved_strategies (id, name, params) VALUES ('s', 'n', '{}')");
    ASSERT_TRUE(r) << r.error();
  }
}

// The old folder lies inside the app-state root, while the market root is in a separate tree. The
// paths are built from t as members are initialised, in the order they are declared, so t must
// stay above them.
class SplitLayout : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir t;
  FakeShell shell;
  fs::path app_root = t.path() / "roaming" / "Kovalin";
  fs::path old_dir = app_root / "data";
  fs::path market = t.path() / "local" / "Kovalin" / "data";
  void SetUp() override {
    env.set("APPDATA", (t.path() / "roaming").string());
    env.set("LOCALAPPDATA", (t.path() / "local").string());
    // Makes app_root as well, being its parent, but not the market root: a test that needs one
    // there beforehand creates it itself.
    fs::create_directories(old_dir);
  }
};

TEST_F(SplitLayout, AMixedOldFolderIsSplitByExactName) {
  write_file(old_dir / "de225d_1m.bin", "minute");
  write_file(old_dir / "de225d_5m.bin", "five");
  write_file(old_dir / "data_meta.json", "{\"meta\":1}");
  write_file(old_dir / "session_boundaries.json", "[]");
  make_db(old_dir / "local.db", false);
  write_file(old_dir / "manifest.json", "{\"manifest\":1}");
  write_file(old_dir / "notes.txt", "mine");
  // Differs from a known name only in its capitals and so has to stay. The file system must tell
  // case apart, or this write would land on the de225d_1m.bin written above.
  write_file(old_dir / "DE225D_1M.BIN", "capitals");
  write_file(old_dir / "Local.db", "capital initial");
  fs::create_directories(old_dir / "backup");
  // A known name one level down: only files directly in the old folder are moved.
  write_file(old_dir / "backup" / "de225d_1m.bin", "in a subfolder");

  const auto report = migrate_to_split_layout_if_needed(shell);
  EXPECT_TRUE(report.performed);
  EXPECT_THAT(report.market_files,
              UnorderedElementsAre("de225d_1m.bin", "de225d_5m.bin", "data_meta.json",
                                   "session_boundaries.json"));
  EXPECT_THAT(report.lifted_app_state, UnorderedElementsAre("local.db", "manifest.json"));
  EXPECT_THAT(report.failures, IsEmpty());

  EXPECT_EQ(read_file(market / "de225d_1m.bin"), "minute");
  EXPECT_EQ(read_file(market / "data_meta.json"), "{\"meta\":1}");
  EXPECT_EQ(read_file(app_root / "manifest.json"), "{\"manifest\":1}");
  EXPECT_TRUE(fs::exists(app_root / "local.db"));
  for (const char* stays : {"notes.txt", "DE225D_1M.BIN", "Local.db", "backup/de225d_1m.bin"}) {
    EXPECT_TRUE(fs::exists(old_dir / stays)) << stays;
  }
  for (const char* gone : {"de225d_1m.bin", "local.db", "manifest.json", "data_meta.json"}) {
    EXPECT_FALSE(fs::exists(old_dir / gone)) << gone;
  }

  // done: the next start leaves the rest alone
  write_file(old_dir / "de225d_15m.bin", "late");
  // The first run put de225d_1m.bin into the market root, and its presence there is enough to stop
  // a later run, as NothingToDo also shows.
  const auto again = migrate_to_split_layout_if_needed(shell);
  EXPECT_FALSE(again.performed);
  EXPECT_TRUE(fs::exists(old_dir / "de225d_15m.bin"));
}

TEST_F(SplitLayout, AnEmptiedOldFolderIsRemovedAndSameNamedMarketFilesReplaced) {
  write_file(old_dir / "de225d_1m.bin", "old minute");
  write_file(old_dir / "data_meta.json", "old meta");
  fs::create_directories(market);
  // The market root already exists here but lacks de225d_1m.bin, so the migration still runs, and
  // the old folder's copy wins over the one in place.
  write_file(market / "data_meta.json", "newer meta");
  const auto report = migrate_to_split_layout_if_needed(shell);
  EXPECT_TRUE(report.performed);
  // Both files have moved out, so nothing is left to keep the folder for. In the test above,
  // notes.txt and the others kept it.
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(read_file(market / "data_meta.json"), "old meta");
}

TEST_F(SplitLayout, NothingToDo) {
  write_file(old_dir / "de225d_5m.bin", "five");

  // the minute bars already in the default root, or in its instrument folder
  for (const fs::path& done : {market / "de225d_1m.bin", market / "zi225" / "de225d_1m.bin"}) {
    fs::create_directories(done.parent_path());
    write_file(done, "there");
    const auto report = migrate_to_split_layout_if_needed(shell);
    EXPECT_FALSE(report.performed) << done;
    EXPECT_THAT(report.market_files, IsEmpty());
    EXPECT_TRUE(fs::exists(old_dir / "de225d_5m.bin"));
    // Without this the first file would still be there on the second pass, and in the blocks
    // below, and would hide the cause each of them is about.
    fs::remove(done);
  }

  // no default root: LOCALAPPDATA and its stand-ins unset, a shell without folders
  ::unsetenv("LOCALAPPDATA");
  EXPECT_FALSE(migrate_to_split_layout_if_needed(shell).performed);
  // Put back before the next block, so that each refusal has one cause only.
  env.set("LOCALAPPDATA", (t.path() / "local").string());

  // no app-data root
  ::unsetenv("APPDATA");
  EXPECT_FALSE(migrate_to_split_layout_if_needed(shell).performed);
  env.set("APPDATA", (t.path() / "roaming").string());
  EXPECT_TRUE(fs::exists(old_dir / "de225d_5m.bin"));
  EXPECT_FALSE(fs::exists(market / "de225d_5m.bin"));

  // no old data folder
  fs::remove_all(old_dir);
  // Both variables are set again and the market root holds no minute bars, so the absent old
  // folder is the only reason left to do nothing.
  const auto report = migrate_to_split_layout_if_needed(shell);
  EXPECT_FALSE(report.performed);
  EXPECT_THAT(report.failures, IsEmpty());
}

TEST_F(SplitLayout, AnExistingAppStateFileStaysUnlessAnUnusedDatabaseGivesWay) {
  // An unused root database gives way only to a used old one, which is the first row. With two
  // unused ones nothing is gained and both stay; a used root database stays whatever the old one
  // holds.
  const struct {
    bool root_used;
    bool old_used;
    bool lifted;
  } cases[] = {
      {false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    // Takes old_dir with it, as that lies inside, so no row sees the databases of the row before.
    fs::remove_all(app_root);
    fs::create_directories(old_dir);
    make_db(app_root / "local.db", c.root_used);
    make_db(old_dir / "local.db", c.old_used);
    // Both places hold a manifest in every row. Unlike the database it has no exception: a file
    // already in the root blocks the lift.
    write_file(app_root / "manifest.json", "root");
    write_file(old_dir / "manifest.json", "old");

    const auto report = migrate_to_split_layout_if_needed(shell);
    const std::string label = std::to_string(c.root_used) + std::to_string(c.old_used);
    // Having run is enough for performed, even in the three rows where no file moves.
    EXPECT_TRUE(report.performed) << label;
    if (c.lifted) {
      EXPECT_THAT(report.lifted_app_state, ElementsAre("local.db")) << label;
      EXPECT_FALSE(fs::exists(old_dir / "local.db")) << label;
      // The root database was the unused one, so finding usage there now proves that the old one
      // took its place.
      EXPECT_TRUE(db_has_meaningful_usage(app_root / "local.db")) << label;
    } else {
      EXPECT_THAT(report.lifted_app_state, IsEmpty()) << label;
      EXPECT_TRUE(fs::exists(old_dir / "local.db")) << label;
      EXPECT_EQ(db_has_meaningful_usage(app_root / "local.db"), c.root_used) << label;
    }
    EXPECT_EQ(read_file(app_root / "manifest.json"), "root");
    EXPECT_EQ(read_file(old_dir / "manifest.json"), "old");
  }
}

TEST_F(SplitLayout, ARootDatabaseThatCannotBeReadIsKept) {
  make_db(app_root / "local.db", true);
  // With its header damaged, the root database can't be shown to be unused. It must not count as
  // such, or the used old one below would replace it, as in the first row of the test above.
  kovalin::testing::damage_db_header(app_root / "local.db");
  const std::string damaged = read_file(app_root / "local.db");
  make_db(old_dir / "local.db", true);
  const std::string old_db = read_file(old_dir / "local.db");

  const auto report = migrate_to_split_layout_if_needed(shell);
  EXPECT_TRUE(report.performed);
  EXPECT_THAT(report.lifted_app_state, IsEmpty());
  EXPECT_TRUE(read_file(app_root / "local.db") == damaged);  // bytes, not printed
  EXPECT_TRUE(read_file(old_dir / "local.db") == old_db);
}

TEST_F(SplitLayout, ADefaultRootThatCannotBeMadeIsAFailure) {
  write_file(old_dir / "de225d_1m.bin", "minute");
  // SetUp only names this folder and never creates it, so a plain file can take its place and
  // block the creation of the market root beneath it.
  write_file(t.path() / "local", "a file where a folder should be");
  const auto report = migrate_to_split_layout_if_needed(shell);
  EXPECT_TRUE(report.performed);
  // Fatal, because the next line reads the first entry.
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].first, market.string());
  EXPECT_TRUE(fs::exists(old_dir / "de225d_1m.bin"));
}

TEST(SplitLayoutLog, ListsInQuotesOrNoop) {
  LogCapture log;
  SplitLayoutMigration report;
  log_split_layout_migration(report);
  report.performed = true;
  report.market_files = {"de225d_1m.bin", "data_meta.json"};
  report.failures.emplace_back("/x/local.db", "busy");
  log_split_layout_migration(report);
  // The text is compared whole: an empty list prints as [], the summary line gives only the number
  // of failures, and the failure itself follows as a warning.
  EXPECT_EQ(log.text(),
            "debug kovalin: Split-layout migration: noop\n"
            "info kovalin: Split-layout migration: market_files=[\"de225d_1m.bin\", "
            "\"data_meta.json\"], lifted_app_state=[], failed=1\n"
            "warning kovalin: Split migration failed for /x/local.db: busy\n");
}

// Only the state folder and its manifest are created; root and its parent are left for the
// migration to make.
class ManifestMigration : public ::testing::Test {
 protected:
  TempDir t;
  fs::path state = t.path() / "state";
  fs::path root = t.path() / "market" / "data";
  void SetUp() override {
    fs::create_directories(state);
    write_file(state / "manifest.json", "{\"m\":1}");
  }
};

TEST_F(ManifestMigration, MovesIntoTheMarketRoot) {
  LogCapture log;
  migrate_legacy_manifest_if_needed(state, root);
  EXPECT_EQ(read_file(root / "manifest.json"), "{\"m\":1}");
  EXPECT_FALSE(fs::exists(state / "manifest.json"));
  EXPECT_THAT(log.text(), HasSubstr("info kovalin: manifest.json migrated: " +
                                    (state / "manifest.json").string() + " -> " +
                                    (root / "manifest.json").string()));
}

TEST_F(ManifestMigration, APresentTargetOrNoSourceDoesNothing) {
  fs::create_directories(root);
  write_file(root / "manifest.json", "current");
  migrate_legacy_manifest_if_needed(state, root);
  EXPECT_EQ(read_file(root / "manifest.json"), "current");
  EXPECT_EQ(read_file(state / "manifest.json"), "{\"m\":1}");

  // Capturing starts after the first call, so the empty log speaks for the call without a source
  // alone.
  LogCapture log;
  migrate_legacy_manifest_if_needed(t.path() / "nowhere", t.path() / "other");
  // With no source, not even the target folder may be left behind.
  EXPECT_FALSE(fs::exists(t.path() / "other"));
  EXPECT_EQ(log.text(), "");
}

TEST_F(ManifestMigration, FailuresLeaveTheSourceForTheNextStart) {
  write_file(t.path() / "market", "a file where a folder should be");
  {
    LogCapture log;
    migrate_legacy_manifest_if_needed(state, root);
    EXPECT_THAT(log.text(), HasSubstr("warning kovalin: manifest migration: cannot create " +
                                      root.string() + " ("));
    EXPECT_TRUE(fs::exists(state / "manifest.json"));
  }
  // Clears the first obstacle so that the root can be made, then swaps the source for a folder of
  // the same name, which makes the copy itself the step that fails.
  fs::remove(t.path() / "market");
  fs::remove(state / "manifest.json");
  fs::create_directories(state / "manifest.json");  // cannot be copied as a file
  {
    LogCapture log;
    migrate_legacy_manifest_if_needed(state, root);
    EXPECT_THAT(log.text(), HasSubstr("warning kovalin: manifest migration: copy failed (copy "
                                      "failed: "));
    EXPECT_THAT(log.text(), Not(HasSubstr("migrated")));
    // A failed copy must not leave a target, since a present manifest would make the next start
    // skip the move.
    EXPECT_FALSE(fs::exists(root / "manifest.json"));
    EXPECT_TRUE(fs::exists(state / "manifest.json"));
  }
}

}  // namespace
