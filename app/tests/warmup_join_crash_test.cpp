// The live warm-up join killed (SIGKILL) part way: the start-up recovery
// must leave the store exactly as it was before the join or exactly as the
// join leaves it, bytes of every file and rows of both provenance tables,
// and the next start must find the timeframe files and the provenance in
// line with the 1-minute file.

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
#include "data_loader.hpp"
#include "data_loader/temp_dir.hpp"
#include "loader.hpp"
#include "loader/serving.hpp"
#include "local_db.hpp"
#include "local_db/fixture.hpp"
#include "market_write.hpp"
#include "platform/fake_shell.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::warmup_join {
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

struct Store {
  /// The instrument folder by name, the timeframe files and their stamps
  /// aside.
  std::map<std::string, std::string> files;
  std::vector<std::string> bar_sources;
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

std::vector<OhlcBar> generated(ct::Date first, ct::Date last, uint64_t seed) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  o.seed = seed;
  return synthetic::minute_bars(o);
}

int64_t ts(const OhlcBar& b) { return ct::to_unix_seconds(b.datetime); }

class JoinCrash : public ::testing::Test {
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

  /// Official bars from the boundary on, loaded once; the warm-up bars are
  /// kept for the child to put in place once it has started without them.
  void prepare(ct::Date warmup_from, ct::Date last) {
    auto official = generated({2023, 12, 27}, last, 1);
    std::erase_if(official, [](const OhlcBar& b) { return ts(b) < kBoundary; });
    ASSERT_FALSE(official.empty());
    ASSERT_EQ(ts(official.front()), kBoundary);
    warmup = generated(warmup_from, {2023, 12, 29}, 2);
    std::erase_if(warmup, [](const OhlcBar& b) { return ts(b) >= kBoundary; });
    ASSERT_FALSE(warmup.empty());
    ASSERT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", official));
    ASSERT_TRUE(data_loader::save_sessions(inst / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(official)));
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

  /// The downloaded warm-up file arriving while the program runs.
  void put_warmup_file() {
    fs::create_directories(state / "warmup");
    if (!data_loader::save_bars_binary(state / "warmup" / std::string(kWarmupFileName), warmup)) {
      ::_exit(5);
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

  /// The store after the start-up recovery, before anything is loaded.
  Store recover_and_look() {
    auto conn = local_db::init_db(state / "local.db");
    EXPECT_TRUE(conn) << conn.error();
    const fs::path folders[] = {inst, root, state};
    auto recovered = market_write::recover(state, *conn, folders);
    EXPECT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(fs::exists(state / std::string(market_write::kRecordName)));
    Store s;
    for (const auto& e : fs::directory_iterator(inst)) {
      const std::string name = e.path().filename().string();
      if (!is_timeframe_file(name)) s.files[name] = read_file(e.path());
    }
    s.bar_sources = local_db::testing::texts(
        *conn, "SELECT datetime_i || '|' || source || '|' || batch_id FROM bar_sources "
               "ORDER BY datetime_i");
    s.batches = local_db::testing::texts(
        *conn, "SELECT id || '|' || source || '|' || bar_count FROM data_batches ORDER BY id");
    return s;
  }

  /// The next start agrees with itself: no warning, every timeframe file
  /// what the 1-minute bars give.
  void expect_a_consistent_start() {
    loader::LoadedData d = load();
    EXPECT_FALSE(d.write_recovery_failure) << *d.write_recovery_failure;
    EXPECT_FALSE(d.integrity_warning) << *d.integrity_warning;
    for (const uint32_t m : loader::kTfTimeframes) {
      const auto want = aggregate_bars(d.bars_1m.bars, m);
      EXPECT_EQ(d.tf_cache.at(m), want) << m << "m in memory";
      auto file = data_loader::load_bars_tf(inst / fmt::format("de225d_{}m.bin", m));
      EXPECT_TRUE(file && *file == want) << m << "m file";
    }
  }

  kovalin::testing::ChildEnd run_join(const std::string& stop_at,
                                      std::optional<std::chrono::microseconds> kill_after = {}) {
    std::optional<local_state::LocalAppState> app;
    return run_in_child(
        [&] {
          app.emplace(loader::build_state(load()));
          put_warmup_file();
        },
        [&] {
          auto joined = rejoin_live(*app, [&](std::string_view step) {
            if (step == stop_at) crash_now();
          });
          if (!joined || !*joined) ::_exit(3);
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
  std::vector<OhlcBar> warmup;
};

TEST_F(JoinCrash, AKillAtEveryStepEndsExactlyBeforeOrAfter) {
  prepare({2023, 12, 11}, {2024, 1, 10});
  restore();
  { auto started = load(); }
  const Store before = recover_and_look();
  restore();
  const auto unkilled = run_join("");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Store after = recover_and_look();
  ASSERT_EQ(after.bar_sources.size(), before.bar_sources.size() + warmup.size());
  expect_a_consistent_start();

  const struct {
    std::string step;
    bool forward;
  } steps[] = {
      {"bars staged", false}, {"sessions staged", false}, {"meta staged", false},
      {"staged", false},      {"recorded", false},        {"committed", true},
      {"placed 0", true},     {"placed 2", true},         {"done", true},
      {"timeframes written", true}, {"stamped", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    restore();
    const auto end = run_join(s.step);
    ASSERT_TRUE(end.killed) << "no step " << s.step << " (exit " << end.exit_code << ")";
    const Store got = recover_and_look();
    EXPECT_TRUE(got == (s.forward ? after : before))
        << "came back " << (got == before ? "before" : got == after ? "after" : "neither");
    expect_a_consistent_start();
  }
}

TEST_F(JoinCrash, AKillAtRandomMomentsOfALargeJoinEndsExactlyBeforeOrAfter) {
  prepare({2023, 9, 1}, {2024, 3, 29});
  restore();
  { auto started = load(); }
  const Store before = recover_and_look();
  restore();
  const auto unkilled = run_join("");
  ASSERT_FALSE(unkilled.killed);
  ASSERT_EQ(unkilled.exit_code, 0);
  const Store after = recover_and_look();
  ASSERT_NE(before, after);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(unkilled.ran).count();
  ASSERT_GT(span, 0);

  std::mt19937 random(1703835000);
  std::uniform_int_distribution<int64_t> moment(0, span);
  int befores = 0;
  int afters = 0;
  for (int i = 0; i < 20; ++i) {
    const std::chrono::microseconds at{moment(random)};
    SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
    restore();
    (void)run_join("", at);
    const Store got = recover_and_look();
    EXPECT_TRUE(got == before || got == after);
    befores += got == before ? 1 : 0;
    afters += got == after ? 1 : 0;
  }
  std::printf("warm-up join, 20 random kills: %d before, %d after\n", befores, afters);
}

}  // namespace
}  // namespace kovalin::warmup_join
