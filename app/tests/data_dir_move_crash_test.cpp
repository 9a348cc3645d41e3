// The move of the market-data folder killed (SIGKILL) part way, then the
// program started again: it must start on the old folder with everything as
// it was, or on the new one with everything moved.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "local_state.hpp"
#include "market_write.hpp"
#include "platform/fake_shell.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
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

/// Both folders' files by path below the temporary folder, and the folder
/// the setting names.
struct Seen {
  std::map<std::string, std::string> files;
  std::string setting;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class MoveCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APPDATA", (t.path() / "appdata").string());
    shell.exe = t.path() / "bin" / "kovalin";
    fs::create_directories(old_root / "zi225");
    fs::create_directories(state);
    {
      auto conn = local_db::init_db(state / "local.db");
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE(local_db::set_setting(*conn, std::string(kMarketDataDirKey), old_root.string()));
    }
    services.dev_frontend_dir = t.path() / "no-dev-build";
    services.check_and_apply = [](const fs::path&) { return updater::UpdateStatus{}; };
    services.finalize_repair_backups = [](const fs::path&, const fs::path&, bool) {};
  }

  void prepare(const std::vector<OhlcBar>& bars) {
    const fs::path inst = old_root / "zi225";
    ASSERT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", bars));
    ASSERT_TRUE(data_loader::save_sessions(inst / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(bars)));
    ASSERT_TRUE(data_loader::save_meta(inst, data_loader::DataMeta{}));
    // A file of the new folder that the move replaces, and one it keeps.
    fs::create_directories(new_root / "zi225");
    data_loader::testing::write_file(new_root / "zi225" / "session_boundaries.json", "older");
    data_loader::testing::write_file(new_root / "zi225" / "notes.txt", "the user's");
    { auto first = load(); }
    fs::create_directories(pristine);
    fs::copy(t.path() / "appdata", pristine / "appdata", fs::copy_options::recursive);
    fs::copy(old_root, pristine / "old", fs::copy_options::recursive);
    fs::copy(new_root, pristine / "new", fs::copy_options::recursive);
  }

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
      std::abort();
    }
    return std::move(*loaded);
  }

  /// A start after whatever happened, and what it found.
  Seen start_and_look() {
    loader::LoadedData d = load();
    EXPECT_FALSE(d.write_recovery_failure) << *d.write_recovery_failure;
    EXPECT_FALSE(d.integrity_warning) << *d.integrity_warning;
    EXPECT_FALSE(fs::exists(state / std::string(market_write::kRecordName)));
    EXPECT_FALSE(d.bars_1m.bars.empty());
    Seen s;
    for (const char* name : {"old", "new"}) {
      const fs::path folder = t.path() / name;
      if (!fs::exists(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        s.files[e.path().lexically_relative(t.path()).string()] = read_file(e.path());
      }
    }
    auto setting = local_db::get_setting(d.db, kMarketDataDirKey);
    EXPECT_TRUE(setting && *setting);
    if (setting && *setting) s.setting = **setting;
    for (const std::string_view key : {kMoveTargetKey, kMoveSourceKey}) {
      auto left = local_db::get_setting(d.db, key);
      EXPECT_TRUE(left && (!*left || (*left)->empty())) << key << " left set";
    }
    return s;
  }

  kovalin::testing::ChildEnd run_move(const std::string& stop_at,
                                      std::optional<std::chrono::microseconds> kill_after = {}) {
    std::optional<local_state::SharedDb> db;
    return run_in_child(
        [&] {
          auto conn = local_db::init_db(state / "local.db");
          if (!conn) ::_exit(4);
          db.emplace(std::move(*conn));
        },
        [&] {
          const auto done = move_market_data_committed(
              *db, state, old_root, new_root, new_root.string(), false,
              [&](std::string_view step) {
                if (step == stop_at) crash_now();
              });
          if (!done.committed || !done.result.failures.empty()) ::_exit(3);
        },
        kill_after);
  }

  EnvGuard env;
  TempDir t;
  FakeShell shell;
  fs::path state = t.path() / "appdata" / "Kovalin";
  fs::path old_root = t.path() / "old";
  fs::path new_root = t.path() / "new";
  fs::path pristine = t.path() / "pristine";
  loader::Services services;
};

std::vector<OhlcBar> generated(zu225_vavivavu::platform::civil_time::Date first,
                               zu225_vavivavu::platform::civil_time::Date last) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  return synthetic::minute_bars(o);
}

TEST_F(MoveCrash, AKillAtEveryStepStartsOnTheOldFolderAsItWasOrTheNewOneWhole) {
  prepare(generated({2024, 11, 5}, {2024, 11, 8}));
  restore();
  const Seen before = start_and_look();
  ASSERT_EQ(before.setting, old_root.string());
  restore();
  const auto unkilled = run_move("");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Seen after = start_and_look();
  ASSERT_EQ(after.setting, new_root.string());
  EXPECT_EQ(after.files.at("new/zi225/notes.txt"), "the user's");
  EXPECT_EQ(after.files.at("new/zi225/de225d_1m.bin"), before.files.at("old/zi225/de225d_1m.bin"));
  EXPECT_FALSE(after.files.contains("old/zi225/de225d_1m.bin"));

  // The fifteen files of the instrument folder are placed one by one.
  std::vector<std::pair<std::string, bool>> steps = {
      {"move noted", false}, {"staged", false}, {"recorded", false}, {"committed", true},
      {"placed 0", true},    {"placed 7", true}, {"done", true},      {"old removed", true},
  };
  for (const auto& [step, forward] : steps) {
    SCOPED_TRACE(step);
    restore();
    const auto end = run_move(step);
    ASSERT_TRUE(end.killed) << "no step " << step << " (exit " << end.exit_code << ")";
    const Seen got = start_and_look();
    EXPECT_TRUE(got == (forward ? after : before))
        << "came back " << (got == before ? "before" : got == after ? "after" : "neither");
    EXPECT_TRUE(start_and_look() == got);
  }
}

TEST_F(MoveCrash, AKillAtRandomMomentsOfALargeMoveStartsOnOneSide) {
  prepare(generated({2024, 1, 4}, {2024, 4, 30}));
  restore();
  const Seen before = start_and_look();
  restore();
  const auto unkilled = run_move("");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Seen after = start_and_look();
  ASSERT_NE(before, after);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(unkilled.ran).count();
  ASSERT_GT(span, 0);

  std::mt19937 random(17122026);
  std::uniform_int_distribution<int64_t> moment(0, span);
  int befores = 0;
  int afters = 0;
  for (int i = 0; i < 20; ++i) {
    const std::chrono::microseconds at{moment(random)};
    SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
    restore();
    (void)run_move("", at);
    const Seen got = start_and_look();
    EXPECT_TRUE(got == before || got == after);
    befores += got == before ? 1 : 0;
    afters += got == after ? 1 : 0;
  }
  std::printf("folder move, 20 random kills: %d before, %d after\n", befores, afters);
}

}  // namespace
}  // namespace kovalin::data_dir_config
