// The tail append killed (SIGKILL) part way, then the program started again:
// the store must come back exactly as it was before the import or exactly as
// the import leaves it, bytes of every file and rows of both provenance
// tables; the timeframe files must be what the 1-minute file gives.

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
#include "data_import.hpp"
#include "data_loader.hpp"
#include "data_loader/temp_dir.hpp"
#include "loader.hpp"
#include "loader/serving.hpp"
#include "local_db.hpp"
#include "local_db/fixture.hpp"
#include "local_db/store.hpp"
#include "platform/fake_shell.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_import {
namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using data_loader::testing::read_file;
using data_loader::testing::TempDir;
using kovalin::testing::crash_now;
using kovalin::testing::run_in_child;
using platform::shell::testing::EnvGuard;
using platform::shell::testing::FakeShell;
using zu225_vavivavu::engine::aggregator::aggregate_bars;

/// What a crash must leave on one side or the other.
struct Store {
  /// The instrument folder by name, the timeframe files and their stamps
  /// aside (they are checked against the 1-minute file instead).
  std::map<std::string, std::string> files;
  std::vector<std::string> bar_sources;
  /// Every column but the time of the import.
  std::vector<std::string> batches;
  friend bool operator==(const Store&, const Store&) = default;
};

bool is_timeframe_file(const std::string& name) {
  if (name == "tf_stamps.json") return true;
  for (const uint32_t m : loader::kTfTimeframes) {
    if (name == fmt::format("de225d_{}m.bin", m)) return true;
  }
  return false;
}

class TailCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APPDATA", (t.path() / "appdata").string());
    shell.exe = t.path() / "bin" / "kovalin";
    fs::create_directories(inst);
    fs::create_directories(state);
    {
      auto conn = local_db::init_db(state / "local.db");
      ASSERT_TRUE(conn) << conn.error();
      ASSERT_TRUE(local_db::set_setting(*conn, "market_data_dir", root.string()));
    }
    services.dev_frontend_dir = t.path() / "no-dev-build";
    services.check_and_apply = [](const fs::path&) { return updater::UpdateStatus{}; };
    services.finalize_repair_backups = [](const fs::path&, const fs::path&, bool) {};
  }

  /// The store holding `held` as a start leaves it, kept aside so that every
  /// run starts from the same bytes.
  void prepare(const std::vector<OhlcBar>& held) {
    ASSERT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", held));
    ASSERT_TRUE(data_loader::save_sessions(inst / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(held)));
    ASSERT_TRUE(data_loader::save_meta(inst, data_loader::DataMeta{}));
    { auto first = load(); }
    fs::create_directories(pristine);
    fs::copy(t.path() / "appdata", pristine / "appdata", fs::copy_options::recursive);
    fs::copy(root, pristine / "market", fs::copy_options::recursive);
  }

  void restore() {
    fs::remove_all(t.path() / "appdata");
    fs::remove_all(root);
    fs::copy(pristine / "appdata", t.path() / "appdata", fs::copy_options::recursive);
    fs::copy(pristine / "market", root, fs::copy_options::recursive);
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
  Store start_and_look() {
    loader::LoadedData d = load();
    EXPECT_FALSE(d.write_recovery_failure) << *d.write_recovery_failure;
    EXPECT_FALSE(d.integrity_warning) << *d.integrity_warning;
    EXPECT_FALSE(fs::exists(state / std::string(store::market_write::kRecordName)));
    const auto& bars = d.bars_1m.bars;
    for (const uint32_t m : loader::kTfTimeframes) {
      const auto want = aggregate_bars(bars, m);
      EXPECT_EQ(d.tf_cache.at(m), want) << m << "m in memory";
      auto file = data_loader::load_bars_tf(inst / fmt::format("de225d_{}m.bin", m));
      EXPECT_TRUE(file && *file == want) << m << "m file";
    }
    Store s;
    for (const auto& e : fs::directory_iterator(inst)) {
      const std::string name = e.path().filename().string();
      if (!is_timeframe_file(name)) s.files[name] = read_file(e.path());
    }
    s.bar_sources = local_db::testing::texts(
        d.db, "SELECT datetime_i || '|' || source || '|' || batch_id FROM bar_sources "
              "ORDER BY datetime_i");
    s.batches = local_db::testing::texts(
        d.db, "SELECT id || '|' || source || '|' || label || '|' || start_datetime || '|' || "
              "end_datetime || '|' || bar_count || '|' || notes FROM data_batches ORDER BY id");
    return s;
  }

  /// The import in a child process started as the program starts; the
  /// child ends itself at `stop_at` when given, or is killed `kill_after`
  /// after the import began.
  kovalin::testing::ChildEnd run_import(const std::vector<OhlcBar>& bars,
                                        const std::string& stop_at,
                                        std::optional<std::chrono::microseconds> kill_after = {}) {
    std::optional<local_state::LocalAppState> app;
    return run_in_child(
        [&] { app.emplace(loader::build_state(load())); },
        [&] {
          TailImportRequest request;
          request.bars = bars;
          request.batch_label = "user_tail";
          request.source = "user";
          request.trigger = "manual";
          request.allow_gap = true;
          auto done = append_tail(*app, std::move(request), [&](std::string_view step) {
            if (step == stop_at) crash_now();
          });
          if (!done) ::_exit(3);
        },
        kill_after);
  }

  EnvGuard env;
  TempDir t;
  FakeShell shell;
  fs::path state = t.path() / "appdata" / "Kovalin";
  fs::path root = t.path() / "market";
  fs::path inst = root / "zi225";
  fs::path pristine = t.path() / "pristine";
  loader::Services services;
};

std::vector<OhlcBar> generated(ct::Date first, ct::Date last) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  return synthetic::minute_bars(o);
}

// A kill after every step of the import: before the commit the start undoes
// it, from the commit on it finishes it.
TEST_F(TailCrash, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  auto all = generated({2024, 11, 5}, {2024, 11, 12});
  ASSERT_GT(all.size(), 3'400u);
  const std::vector<OhlcBar> held(all.begin(), all.begin() + 3'000);
  // 400 new bars: they change the last parent bar of several timeframe
  // files, which are written in place after the commit. (The held bars are
  // official, which a user import may not correct.)
  const std::vector<OhlcBar> bars(all.begin() + 3'000, all.begin() + 3'400);
  prepare(held);

  restore();
  const Store before = start_and_look();
  restore();
  const auto unkilled = run_import(bars, "");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Store after = start_and_look();
  ASSERT_NE(before, after);
  ASSERT_EQ(after.bar_sources.size(), before.bar_sources.size() + 400);

  const struct {
    std::string step;
    bool forward;
  } steps[] = {
      {"undo kept", false},    {"tail written", false},      {"sessions staged", false},
      {"meta staged", false},  {"staged", false},            {"recorded", false},
      {"committed", true},     {"placed 0", true},           {"placed 1", true},
      {"placed 2", true},      {"done", true},               {"timeframes written", true},
      {"stamped", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    restore();
    const auto end = run_import(bars, s.step);
    ASSERT_TRUE(end.killed) << "no step " << s.step << " (exit " << end.exit_code << ")";
    const Store got = start_and_look();
    EXPECT_TRUE(got == (s.forward ? after : before))
        << "came back " << (got == before ? "before" : got == after ? "after" : "neither");
    // A second start changes nothing more.
    EXPECT_TRUE(start_and_look() == got);
  }
}

// 50,000 bars appended to 100,000, killed at 20 moments spread over the
// import: whatever the moment, the start ends on one side.
TEST_F(TailCrash, AKillAtRandomMomentsOfALargeTailEndsExactlyBeforeOrAfter) {
  auto all = generated({2024, 1, 4}, {2024, 7, 31});
  ASSERT_GE(all.size(), 150'000u);
  const std::vector<OhlcBar> held(all.begin(), all.begin() + 100'000);
  const std::vector<OhlcBar> bars(all.begin() + 100'000, all.begin() + 150'000);
  all = {};
  prepare(held);

  restore();
  const Store before = start_and_look();
  restore();
  const auto unkilled = run_import(bars, "");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Store after = start_and_look();
  ASSERT_NE(before, after);
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(unkilled.ran).count();
  ASSERT_GT(span, 0);

  std::mt19937 random(20261217);
  std::uniform_int_distribution<int64_t> moment(0, span);
  int befores = 0;
  int afters = 0;
  for (int i = 0; i < 20; ++i) {
    const std::chrono::microseconds at{moment(random)};
    SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
    restore();
    (void)run_import(bars, "", at);
    const Store got = start_and_look();
    const bool on_a_side = got == before || got == after;
    EXPECT_TRUE(on_a_side);
    befores += got == before ? 1 : 0;
    afters += got == after ? 1 : 0;
  }
  std::printf("tail append, 20 random kills: %d before, %d after\n", befores, afters);
}

}  // namespace
}  // namespace kovalin::data_import
