// The move of the market-data folder killed (SIGKILL) part way, then the
// program started again: it must start on the old folder with everything as
// it was, or on the new one with everything moved, file for file, row for
// row of the provenance tables, and with the setting naming that folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crash_child.hpp"
#include "data_dir_config.hpp"
#include "data_loader.hpp"
#include "data_loader/temp_dir.hpp"
#include "loader.hpp"
#include "local_db.hpp"
#include "local_db/store.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "market_store_fixture.hpp"
#include "platform/fake_shell.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_dir_config {
namespace {

namespace fs = std::filesystem;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using data_loader::testing::read_file;
using data_loader::testing::TempDir;
using kovalin::testing::crash_now;
using kovalin::testing::run_in_child;
using platform::shell::testing::EnvGuard;
using platform::shell::testing::FakeShell;
using zu225_vavivavu::models::market_data::OhlcBar;

/// Both folders' files by path below the temporary folder, the rows of the
/// provenance tables and the folder the setting names.
struct Seen {
  std::map<std::string, std::string> files;
  std::vector<std::string> rows;
  std::string setting;
  // All three fields count, so a start that finds the new folder's files but the old folder's
  // setting equals neither side.
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::string side(const Seen& got, const Seen& before, const Seen& after) {
  return got == before ? "before" : got == after ? "after" : "neither";
}

std::vector<OhlcBar> generated(zu225_vavivavu::platform::civil_time::Date first,
                               zu225_vavivavu::platform::civil_time::Date last) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  return synthetic::minute_bars(o);
}

// Each test calls prepare() once, which stores pristine copies and learns `before` and `after`
// from them. Every killed run then goes restore(), run_move(), start_and_look(), and its result is
// compared with those two.
class MoveCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // `state` lies below this folder, so the starts made by load() and the test's own direct
    // opening of local.db meet in the same database.
    env.set("APPDATA", (t.path() / "appdata").string());
    shell.exe = t.path() / "bin" / "kovalin";
    fs::create_directories(old_root / "zi225");
    fs::create_directories(state);
    {
      auto conn = local_db::init_db(state / "local.db");
      ASSERT_TRUE(conn) << conn.error();
      // Has to be stored before the first load(), which learns from it that the data lies in
      // old_root.
      ASSERT_TRUE(local_db::set_setting(*conn, std::string(kMarketDataDirKey), old_root.string()));
    }
    services.dev_frontend_dir = t.path() / "no-dev-build";
    services.check_and_apply = [](const fs::path&) { return updater::UpdateStatus{}; };
    services.finalize_repair_backups = [](const fs::path&, const fs::path&, bool) {};
  }

  /// The old folder holds `bars` (official but for the user's last day) and
  /// a folder of the instrument tree; the new one a file the move replaces
  /// and one it keeps. Learns both sides.
  void prepare(const std::vector<OhlcBar>& bars) {
    const fs::path inst = old_root / "zi225";
    ASSERT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", bars));
    ASSERT_TRUE(data_loader::save_sessions(inst / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(bars)));
    ASSERT_TRUE(data_loader::save_meta(inst, data_loader::DataMeta{}));
    fs::create_directories(inst / "notes");
    data_loader::testing::write_file(inst / "notes" / "import.txt", "kept with the data");
    // Not taken along: it stays in the old folder.
    data_loader::testing::write_file(old_root / "manifest.json", "{}");
    // The last 300 bars become the user's batch, the rest the official one: 3,000 bars would split
    // at 2,700. `bars` must hold more than 300, since the subtraction is unsigned and would wrap.
    const size_t user_from = bars.size() - 300;
    kovalin::testing::add_provenance_batch(
        state / "local.db", {bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(user_from)},
        "official", "provider_update_2024-06");
    kovalin::testing::add_provenance_batch(
        state / "local.db", {bars.begin() + static_cast<std::ptrdiff_t>(user_from), bars.end()},
        "user", "user_tail");
    fs::create_directories(new_root / "zi225");
    // Same name as a file in the old folder but other content, so the check further down can tell
    // a replaced file from one left alone.
    data_loader::testing::write_file(new_root / "zi225" / "session_boundaries.json", "older");
    data_loader::testing::write_file(new_root / "zi225" / "notes.txt", "the user's");
    { auto first = load(); }
    // Counted after the first load because a start adds files of its own: four are written by hand
    // above, while the step test needs more than 10.
    for (const auto& e : fs::recursive_directory_iterator(inst)) {
      if (e.is_regular_file()) ++moved_files;
    }
    fs::create_directories(pristine);
    fs::copy(t.path() / "appdata", pristine / "appdata", fs::copy_options::recursive);
    fs::copy(old_root, pristine / "old", fs::copy_options::recursive);
    fs::copy(new_root, pristine / "new", fs::copy_options::recursive);

    // Both reference runs begin from the same bytes, so whatever differs between `before` and
    // `after` comes from the move.
    restore();
    before = start_and_look();
    ASSERT_EQ(before.setting, old_root.string());
    restore();
    // The empty name matches none of the step names, so the child runs the move to its end.
    const auto unkilled = run_move("");
    ASSERT_FALSE(unkilled.killed);
    ASSERT_EQ(unkilled.exit_code, 0);
    ran = unkilled.ran;
    // Taken through a start as well, not straight after the move, so that it also holds what a
    // start itself writes, as the results of the killed runs do.
    after = start_and_look();
    // With the setting naming different folders on the two sides, `before` and `after` cannot be
    // equal, and no result can match both.
    ASSERT_EQ(after.setting, new_root.string());
    EXPECT_EQ(after.files.at("new/zi225/notes.txt"), "the user's");
    EXPECT_EQ(after.files.at("new/zi225/notes/import.txt"), "kept with the data");
    EXPECT_EQ(after.files.at("new/zi225/de225d_1m.bin"),
              before.files.at("old/zi225/de225d_1m.bin"));
    EXPECT_EQ(after.files.at("new/zi225/session_boundaries.json"),
              before.files.at("old/zi225/session_boundaries.json"));
    EXPECT_FALSE(after.files.contains("old/zi225/de225d_1m.bin"));
    EXPECT_EQ(after.files.at("old/manifest.json"), "{}");
    EXPECT_FALSE(fs::exists(old_root / "zi225"));
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_FALSE(before.rows.empty());
  }

  // Whole folders are removed first: files left by a killed move would otherwise survive, and the
  // copy, which has no overwrite option, would fail on those already there. Needs the pristine
  // copies made by prepare().
  void restore() {
    for (const char* name : {"appdata", "old", "new"}) {
      fs::remove_all(t.path() / name);
      fs::copy(pristine / name, t.path() / name, fs::copy_options::recursive);
    }
  }

  loader::LoadedData load() {
    auto loaded = loader::load_data(shell, services);
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      // There is no LoadedData to hand back, and going on would compare against nothing, so the
      // whole test program ends here.
      std::abort();
    }
    return std::move(*loaded);
  }

  /// A start after whatever happened, and what it found.
  Seen start_and_look() {
    Seen s;
    {
      // Lives in its own block so that the loaded state and its database handle are gone before
      // the files are read and local.db is opened again for the rows.
      loader::LoadedData d = load();
      // The message dereferences the optional, which is fine because gtest evaluates it just when
      // the check fails, that is when a value is present.
      EXPECT_FALSE(d.write_recovery_failure) << *d.write_recovery_failure;
      EXPECT_FALSE(d.integrity_warning) << *d.integrity_warning;
      EXPECT_FALSE(d.bars_1m.bars.empty());
      auto setting = local_db::get_setting(d.db, kMarketDataDirKey);
      EXPECT_TRUE(setting && *setting);
      if (setting && *setting) s.setting = **setting;
      auto note = local_db::get_setting(d.db, kMoveNoteKey);
      // The outer result says whether the query worked, the inner one whether the note exists. An
      // absent note and an empty one both count as cleared.
      EXPECT_TRUE(note && (!*note || (*note)->empty())) << "the move's note left set";
    }
    EXPECT_FALSE(fs::exists(state / std::string(store::market_write::kRecordName)));
    for (const char* name : {"old", "new"}) {
      const fs::path folder = t.path() / name;
      if (!fs::exists(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        // Gives keys such as "old/zi225/de225d_1m.bin", so the same file in the other folder is a
        // different entry. Folders without files leave no trace here and need their own check.
        s.files[e.path().lexically_relative(t.path()).string()] = read_file(e.path());
      }
    }
    s.rows = kovalin::testing::provenance_rows(state / "local.db");
    return s;
  }

  /// The move in a child that ends itself at `stop_at`, or is killed
  /// `kill_after` it began.
  kovalin::testing::ChildEnd run_move(const std::string& stop_at,
                                      std::optional<std::chrono::microseconds> kill_after = {},
                                      const FileOps& ops = system_file_ops()) {
    // Declared outside both callbacks because the first opens the database and the second uses it
    // for the move.
    std::optional<local_state::SharedDb> db;
    return run_in_child(
        [&] {
          auto conn = local_db::init_db(state / "local.db");
          // Exit code 4 means the database did not open, 3 that the move failed, so the code
          // printed by a failing test tells them apart.
          if (!conn) ::_exit(4);
          db.emplace(std::move(*conn));
        },
        [&] {
          const auto done = move_market_data_committed(
              *db, state, old_root, new_root, new_root.string(), false,
              [&](std::string_view step) {
                if (step == stop_at) crash_now();
              },
              ops);
          // A committed move that still reports failures counts as failed too, otherwise prepare()
          // could take a partial result as `after`.
          if (!done.committed || !done.result.failures.empty()) ::_exit(3);
        },
        kill_after);
  }

  /// The start after a crash ends on the side expected, and a second start
  /// finds nothing more to do.
  void expect_start_on(bool forward, const std::string& what) {
    SCOPED_TRACE(what);
    const Seen got = start_and_look();
    EXPECT_TRUE(got == (forward ? after : before)) << "came back " << side(got, before, after);
    // Compared with `got` rather than the expected side, so this fails just when the second start
    // changed something.
    EXPECT_TRUE(start_and_look() == got);
  }

  EnvGuard env;
  TempDir t;
  FakeShell shell;
  // The paths are initialised from `t`, which must therefore stay declared above them.
  fs::path state = t.path() / "appdata" / "Kovalin";
  fs::path old_root = t.path() / "old";
  fs::path new_root = t.path() / "new";
  fs::path pristine = t.path() / "pristine";
  loader::Services services;
  /// The files the move puts in the new folder, each a "placed" step.
  size_t moved_files = 0;
  // Filled by prepare(), as are `after` and `ran`; empty until then.
  Seen before;
  Seen after;
  std::chrono::steady_clock::duration ran{};
};

TEST_F(MoveCrash, AKillAtEveryStepStartsOnTheOldFolderAsItWasOrTheNewOneWhole) {
  prepare(generated({2024, 11, 5}, {2024, 11, 8}));
  // The flag says which side the next start must reach: false for the old folder, true from
  // "committed" on.
  std::vector<std::pair<std::string, bool>> steps = {
      {"move noted", false}, {"copied", false}, {"staged", false},
      {"recorded", false},   {"committed", true},
  };
  ASSERT_GT(moved_files, 10u);
  // Numbered from zero: 15 moved files would give "placed 0" to "placed 14".
  for (size_t i = 0; i < moved_files; ++i) steps.emplace_back(fmt::format("placed {}", i), true);
  steps.emplace_back("done", true);
  steps.emplace_back("old removed", true);
  for (const auto& [step, forward] : steps) {
    restore();
    const auto end = run_move(step);
    // A step name that is not reported lets the child finish unkilled. Without this check such a
    // case would test no crash at all.
    ASSERT_TRUE(end.killed) << "no step " << step << " (exit " << end.exit_code << ")";
    expect_start_on(forward, "killed at " + step);
  }
}

// The removal of the old items cut short: the next start removes what is
// left, whatever of the old folder no longer looks like data.
TEST_F(MoveCrash, ARemovalOfTheOldDataCutShortIsFinishedByTheNextStart) {
  prepare(generated({2024, 11, 5}, {2024, 11, 8}));
  // Kept apart so that the cases can do real removals while `remove_all` in the operations given
  // to the move is replaced.
  const auto system_remove = system_file_ops().remove;
  const auto system_remove_all = system_file_ops().remove_all;
  struct Case {
    std::string name;
    std::function<std::error_code(const fs::path&)> remove_all;
  };
  const std::vector<Case> cases = {
      {"the 1-minute file gone first",
       [&](const fs::path& folder) {
         (void)system_remove(folder / "de225d_1m.bin");
         crash_now();
         // Not reached, since the crash ends the process; it gives the lambda the return type the
         // field asks for.
         return std::error_code();
       }},
      {"every file gone, the folders left",
       [&](const fs::path& folder) {
         // The paths are gathered before anything is removed, because deleting entries during the
         // walk leaves it unspecified what the iterator still visits.
         std::vector<fs::path> files;
         for (const auto& e : fs::recursive_directory_iterator(folder)) {
           if (e.is_regular_file()) files.push_back(e.path());
         }
         for (const fs::path& f : files) (void)system_remove(f);
         crash_now();
         return std::error_code();
       }},
      {"the folder gone, not yet the note",
       [&](const fs::path& folder) {
         (void)system_remove_all(folder);
         crash_now();
         return std::error_code();
       }},
  };
  for (const Case& c : cases) {
    restore();
    FileOps ops = system_file_ops();
    ops.remove_all = c.remove_all;
    // No step name and no timer: the crash comes from the replaced `remove_all`, with the other
    // operations working as usual.
    const auto end = run_move("", std::nullopt, ops);
    ASSERT_TRUE(end.killed) << c.name;
    expect_start_on(true, c.name);
    // Bare folders do not show in the compared file map, so the case that leaves them behind is
    // caught here.
    EXPECT_FALSE(fs::exists(old_root / "zi225")) << c.name;
  }
}

TEST_F(MoveCrash, AKillAtRandomMomentsOfALargeMoveStartsOnOneSide) {
  prepare(generated({2024, 1, 4}, {2024, 4, 30}));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(ran).count();
  ASSERT_GT(span, 0);
  // The fixed seed repeats the generator's sequence, but the moments still vary with the measured
  // span.
  std::mt19937 random(17122026);
  std::uniform_int_distribution<int64_t> moment(0, span);
  int befores = 0;
  int afters = 0;
  for (int i = 0; i < 20; ++i) {
    // A late moment can fall after a faster run has already finished, so whether the child was
    // killed is not checked; such a run simply counts as an "after".
    const std::chrono::microseconds at{moment(random)};
    SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
    restore();
    (void)run_move("", at);
    const Seen got = start_and_look();
    EXPECT_TRUE(got == before || got == after) << "came back " << side(got, before, after);
    befores += got == before ? 1 : 0;
    afters += got == after ? 1 : 0;
  }
  // The split is printed and not asserted, as it depends on the machine's timing. When every run
  // passes, the two counts add up to 20.
  std::cout << fmt::format("[ kills    ] folder move: {} before, {} after, over {}us\n", befores,
                           afters, span);
}

}  // namespace
}  // namespace kovalin::data_dir_config
