#pragma once
// A market-data store on the disk as the program finds it at start (the
// instrument folder and local.db with its provenance), the real start-up
// over it, and the two checks every market-data write must pass: killed at
// any step of its own or at any moment, the next start ends exactly before
// or exactly after it, file for file and row for row, with the timeframe
// files those of the 1-minute file and no warning of disagreeing data.
//
// The write runs in a child process on a state served from its own start-up
// (crash_child.hpp); the parent only ever looks at the disk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "crash_child.hpp"
#include "data_loader.hpp"
#include "data_loader/temp_dir.hpp"
#include "loader.hpp"
#include "loader/serving.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/fixture.hpp"
#include "local_db/store.hpp"
#include "local_state.hpp"
#include "platform/fake_shell.hpp"
#include "store/market_write.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::testing {

namespace fs = std::filesystem;
using zu225_vavivavu::models::market_data::OhlcBar;

/// What a start finds: the instrument folder's files that are not derived
/// by rule from the 1-minute file, and the rows of the provenance tables.
struct StoreState {
  std::map<std::string, std::string> files;
  std::vector<std::string> rows;
  friend bool operator==(const StoreState&, const StoreState&) = default;
};

/// A write under test, run on a served state with a step hook.
using Operation =
    std::function<void(const local_state::LocalAppState&, const store::market_write::StepHook&)>;

/// A step of a write and the side a crash there must end on.
struct StepCase {
  std::string step;
  bool after = false;
};

inline int64_t unix_of(const OhlcBar& bar) {
  return zu225_vavivavu::platform::civil_time::to_unix_seconds(bar.datetime);
}

/// Provenance rows of `source` for `bars` in the database at `db`, in a
/// batch `id` made for them.
inline void add_provenance_batch(const fs::path& db, const std::vector<OhlcBar>& bars,
                                 const std::string& source, const std::string& id) {
  auto conn = local_db::testing::init_or_die(db);
  local_db::DataBatch batch;
  batch.id = id;
  batch.source = source;
  batch.label = id;
  batch.start_datetime = local_db::format_timestamp_jst_pub(unix_of(bars.front()));
  batch.end_datetime = local_db::format_timestamp_jst_pub(unix_of(bars.back()));
  batch.bar_count = static_cast<int64_t>(bars.size());
  batch.imported_at = "2024-07-01 00:00:00";
  EXPECT_TRUE(local_db::insert_batch(conn, batch));
  std::vector<int64_t> times;
  for (const OhlcBar& b : bars) times.push_back(unix_of(b));
  EXPECT_TRUE(local_db::upsert_bar_sources(conn, times, source, id));
}

/// The rows of the provenance tables in the database at `db`, as text.
inline std::vector<std::string> provenance_rows(const fs::path& db) {
  std::vector<std::string> out;
  auto conn = local_db::testing::init_or_die(db);
  for (const std::string_view sql :
       {"SELECT 'bar_sources: ' || datetime_i || '|' || source || '|' || batch_id "
        "FROM bar_sources ORDER BY datetime_i",
        // When a batch was made is the clock's, not the data's.
        "SELECT 'data_batches: ' || id || '|' || source || '|' || label || '|' || "
        "start_datetime || '|' || end_datetime || '|' || bar_count || '|' || "
        "coalesce(notes, '') FROM data_batches ORDER BY id",
        "SELECT 'imported_files: ' || file_name || '|' || result FROM imported_files "
        "ORDER BY file_name"}) {
    for (std::string& row : local_db::testing::texts(conn, std::string(sql))) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

class MarketStore {
 public:
  MarketStore() {
    env_.set("APPDATA", (dir_.path() / "appdata").string());
    shell_.exe = dir_.path() / "bin" / "kovalin";
    fs::create_directories(inst);
    fs::create_directories(app_state);
    auto conn = local_db::init_db(app_state / "local.db");
    EXPECT_TRUE(conn) << conn.error();
    if (conn) {
      EXPECT_TRUE(local_db::set_setting(*conn, "market_data_dir", root.string()));
    }
    services_.dev_frontend_dir = dir_.path() / "no-dev-build";
    services_.check_and_apply = [](const fs::path&) { return updater::UpdateStatus{}; };
    services_.finalize_repair_backups = [](const fs::path&, const fs::path&, bool) {};
  }

  /// The 1-minute file, its sessions and a data_meta.json of current caches.
  void write_series(const std::vector<OhlcBar>& bars) {
    EXPECT_TRUE(data_loader::save_bars_binary(inst / "de225d_1m.bin", bars));
    EXPECT_TRUE(data_loader::save_sessions(inst / "session_boundaries.json",
                                           data_loader::compute_session_boundaries(bars)));
    data_loader::DataMeta meta;
    meta.data_version = "2024-06";
    meta.tf_rule_version = data_loader::kTfRuleVersion;
    EXPECT_TRUE(data_loader::save_meta(inst, meta));
  }

  /// Provenance rows of `source` for `bars`, in a batch `id` made for them.
  void add_batch(const std::vector<OhlcBar>& bars, const std::string& source,
                 const std::string& id) {
    add_provenance_batch(app_state / "local.db", bars, source, id);
  }

  /// The program's start-up over the store.
  loader::LoadedData load() {
    auto loaded = loader::load_data(shell_, services_);
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      std::abort();
    }
    return std::move(*loaded);
  }

  /// The store as the last start left it.
  StoreState snapshot() const {
    StoreState out;
    for (const auto& e : fs::directory_iterator(inst)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || derived(name)) continue;
      out.files.emplace(name, data_loader::testing::read_file(e.path()));
    }
    out.rows = provenance_rows(app_state / "local.db");
    return out;
  }

  /// Every timeframe file holds what aggregating the 1-minute file gives.
  void expect_timeframes_follow_the_1m_file() const {
    auto bars = data_loader::load_bars_tf(inst / "de225d_1m.bin");
    ASSERT_TRUE(bars) << bars.error();
    for (const uint32_t m : loader::kTfTimeframes) {
      auto stored = data_loader::load_bars_tf(loader::tf_file(inst, m));
      ASSERT_TRUE(stored) << m << "m: " << stored.error();
      EXPECT_TRUE(*stored == zu225_vavivavu::engine::aggregator::aggregate_bars(*bars, m))
          << m << "m differs from the 1-minute file";
    }
  }

  /// Keeps the store as it is now; restore() brings it back.
  void keep() {
    fs::remove_all(kept_);
    fs::create_directories(kept_);
    fs::copy(dir_.path() / "appdata", kept_ / "appdata", fs::copy_options::recursive);
    fs::copy(dir_.path() / "market", kept_ / "market", fs::copy_options::recursive);
  }
  void restore() {
    for (const char* part : {"appdata", "market"}) {
      fs::remove_all(dir_.path() / part);
      fs::copy(kept_ / part, dir_.path() / part, fs::copy_options::recursive);
    }
  }

  /// `op` on a state served from the store's own start-up, in a child; the
  /// child ends itself at `stop_at` (when given) or is killed `kill_after`
  /// the write began.
  ChildEnd run(const Operation& op, std::optional<std::string> stop_at,
               std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    std::optional<local_state::LocalAppState> state;
    const store::market_write::StepHook hook = [stop_at](std::string_view step) {
      if (stop_at && step == *stop_at) crash_now();
    };
    const ChildEnd end = run_in_child(
        [&] {
          state.emplace(loader::build_state(load()));
          if (before_write) before_write(*state);
        },
        [&] { op(*state, hook); }, kill_after);
    if (after_child) after_child();
    return end;
  }

  /// Starts over the store as a crash left it and takes what the start
  /// found; a start that warns of disagreeing data fails the test.
  StoreState start_and_look(const std::string& what) {
    {
      loader::LoadedData loaded = load();
      EXPECT_EQ(loaded.integrity_warning, std::nullopt) << what;
      EXPECT_FALSE(loaded.write_recovery_failure) << what;
    }
    expect_timeframes_follow_the_1m_file();
    return snapshot();
  }

  /// The store before the write (as start-up leaves it) and after it ran to
  /// its end; the store is left as before. How long the write ran.
  std::chrono::steady_clock::duration learn_both_sides(const Operation& op) {
    before = start_and_look("before");
    keep();
    const ChildEnd end = run(op, std::nullopt);
    EXPECT_EQ(end.exit_code, 0) << "the write did not run to its end";
    after = start_and_look("after");
    EXPECT_NE(before, after) << "the write changed nothing";
    restore();
    return end.ran;
  }

  /// A crash at each step ends on the side the case names.
  void expect_each_step_ends_on_its_side(const Operation& op, const std::vector<StepCase>& steps) {
    learn_both_sides(op);
    for (const StepCase& c : steps) {
      SCOPED_TRACE("killed at " + c.step);
      restore();
      const ChildEnd end = run(op, c.step);
      ASSERT_TRUE(end.killed) << "the write never reached " << c.step;
      const StoreState now = start_and_look(c.step);
      EXPECT_TRUE(now == (c.after ? after : before))
          << "expected exactly " << (c.after ? "after" : "before");
      // A second start finds nothing more to do.
      EXPECT_TRUE(start_and_look(c.step + ", again") == now);
    }
    restore();
  }

  /// `kills` crashes at moments drawn over the write's run time: each ends
  /// exactly before or after, whichever moment it was.
  void expect_random_kills_end_on_one_side(const Operation& op, int kills, uint32_t seed) {
    const auto ran = learn_both_sides(op);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(ran).count();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> moment(0, span);
    int befores = 0;
    int afters = 0;
    for (int i = 0; i < kills; ++i) {
      const std::chrono::microseconds at(moment(random));
      SCOPED_TRACE(fmt::format("killed {}us into {}us", at.count(), span));
      restore();
      run(op, std::nullopt, at);
      const StoreState now = start_and_look("random");
      const bool is_before = now == before;
      const bool is_after = now == after;
      EXPECT_TRUE(is_before || is_after) << "neither before nor after";
      befores += is_before ? 1 : 0;
      afters += is_after ? 1 : 0;
    }
    restore();
    std::cout << fmt::format("[ kills    ] {} before, {} after, over {}us\n", befores, afters,
                             span);
  }

  data_loader::testing::TempDir dir_;
  platform::shell::testing::EnvGuard env_;

 public:
  /// Run in the child after its start-up and before the write, outside the
  /// write's timed run: what arrives while the program runs.
  std::function<void(const local_state::LocalAppState&)> before_write;
  /// Run after each child ended, before anything looks at the store.
  std::function<void()> after_child;
  fs::path app_state = dir_.path() / "appdata" / "Kovalin";
  fs::path root = dir_.path() / "market";
  fs::path inst = root / "zi225";
  StoreState before;
  StoreState after;

 private:
  /// Derived by rule from the 1-minute file, or a copy kept for the user:
  /// checked against it instead of byte for byte.
  static bool derived(const std::string& name) {
    if (name == "tf_stamps.json" || name == "tf_stamps.json.tmp") return true;
    if (name == "de225d_1m.bin.bak") return true;
    if (!name.starts_with("de225d_") || name.starts_with("de225d_1m.")) return false;
    return name.ends_with("m.bin") || name.ends_with("m.bin.tmp");
  }

  platform::shell::testing::FakeShell shell_;
  loader::Services services_;
  fs::path kept_ = dir_.path() / "kept";
};

}  // namespace kovalin::testing
