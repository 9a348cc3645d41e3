// The reload, period and data-folder routes served for real, over a real
// instrument folder, a real local.db and real target folders.

#include "local_state/db.hpp"
#include "server/data_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../data_import_fixture.hpp"
#include "../fifo_partner.hpp"
#include "../local_db/fixture.hpp"
#include "../log_capture.hpp"
#include "../platform/fake_shell.hpp"
#include "app_paths.hpp"
#include "data_dir_config.hpp"
#include "http_fixture.hpp"
#include "server/api.hpp"
#include "server/data_guards.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server {
namespace {

namespace fs = std::filesystem;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using data_import::testing::InstrumentFixture;
using data_loader::testing::read_file;
using data_loader::testing::write_file;
using platform::shell::testing::EnvGuard;
using testing::Answer;
using testing::get;
using testing::post_json;
using testing::RunningServer;

// A reload answers 200 with either of these two messages; reload_body picks one by its `ready`
// argument.
constexpr std::string_view kReady = "データを再読み込みしました。検証を実行できます。";
constexpr std::string_view kNotReady =
    "データを再読み込みしましたが、まだファイルが揃っていません。";
// Used twice: as the message of a finished change, and as the message of the refusal that
// market-data writes get after a move.
constexpr std::string_view kChanged =
    "保存先を変更しました。アプリを再起動して新しい設定を反映してください。";

// Turns an expected object into text, so that a test compares whole bodies and an extra or absent
// member fails it.
std::string text_of(json::Object o) {
  return json::to_text(json::Value(std::move(o)));
}

json::Value error_body(std::string_view code, std::string_view message) {
  json::Object o;
  o.emplace("error", json::Value(code));
  o.emplace("message", json::Value(message));
  return json::Value(std::move(o));
}

// The 409 body while another holder has the market-data write guard.
std::string import_busy() {
  return json::to_text(
      error_body("import_in_progress", "データの取り込み中です。完了までお待ちください。"));
}
// Also sent with status 409, so the tests compare the body to tell this refusal from import_busy.
std::string restart_required() {
  return json::to_text(error_body("restart_required", kChanged));
}

// EXPECT is used because ASSERT does not compile in a function that returns a value. A body that
// is no JSON marks the test as failed and yields a default Value.
json::Value parsed(const Answer& a) {
  auto v = json::parse(a.body);
  EXPECT_TRUE(v.has_value()) << a.body;
  return v ? *v : json::Value();
}

// The timeframe count is an argument of its own because it does not follow from the bars: a reload
// that finds no bar still reports the number of timeframes cached before it.
std::string reload_body(uint64_t bars, uint64_t sessions, uint64_t tf, bool ready,
                        const fs::path& instrument_dir) {
  json::Object o;
  o.emplace("bars_1m_count", json::Value(bars));
  o.emplace("instrument_data_dir", json::Value(instrument_dir.string()));
  o.emplace("message", json::Value(ready ? kReady : kNotReady));
  o.emplace("ready", json::Value(ready));
  o.emplace("sessions_count", json::Value(sessions));
  o.emplace("status", json::Value("success"));
  o.emplace("tf_cache_count", json::Value(tf));
  return text_of(std::move(o));
}

/// Every path under `root` (folders with a trailing "/") with each file's
/// bytes, to show that a tree did not change.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A root that does not exist gives the same empty list as an empty folder, so tests that need
  // the difference also check exists or is_directory.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Relative paths let trees under two different roots be compared, as the move and copy tests
    // do with the old and the new folder.
    const std::string rel = e.path().lexically_relative(root).string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + read_file(e.path()));
  }
  // Directory iteration has no defined order; without the sort two equal trees could compare as
  // different.
  std::sort(out.begin(), out.end());
  return out;
}

/// A loaded instrument folder (1,000 bars, eleven timeframes) served.
class DataApi : public ::testing::Test {
 protected:
  // root_ is computed from data, so data must stay declared before it. The two variables set here
  // place the default data folder and the old Documents folder under the temporary root, which
  // keeps the tests off the user's real folders and makes the paths in the info answer
  // predictable.
  DataApi() : root_(data.state.market_root_dir.parent_path()) {
    env.set("LOCALAPPDATA", (root_ / "local").string());
    env.set("USERPROFILE", (root_ / "home").string());
  }

  /// The test's temporary folder, which holds the market-data root.
  const fs::path& root() const { return root_; }
  // The const is shallow: tests still change bars, flags and settings through the pointers the
  // state holds. Replacing a plain member, such as market_root_dir, goes through data.state.
  const LocalAppState& state() const { return data.state; }

  // Must run before any request, since `server` is null until then. It is not done in the
  // constructor because some tests first have to change the state or the files that the server
  // will work on.
  void serve() {
    server = std::make_unique<RunningServer>(api_router(state()), root() / "frontend");
  }
  uint16_t port() const { return server->port(); }
  Answer reload() { return post_json(port(), "/api/data/reload", ""); }
  Answer change(const std::string& body) { return post_json(port(), "/api/data-dir/change", body); }
  // The two flags give four kinds of change: move_data alone moves the data, both together copy
  // them, keep_old alone copies nothing but records the change as completed, and neither only
  // stores the new path.
  Answer change_to(const fs::path& p, bool move_data, bool keep_old) {
    json::Object o;
    o.emplace("new_path", json::Value(p.string()));
    o.emplace("move_data", json::Value(move_data));
    o.emplace("keep_old", json::Value(keep_old));
    return change(text_of(std::move(o)));
  }

  // nullopt means the key is not set. A failed read also returns nullopt, but marks the test as
  // failed first. The database lock ends with the call, so it is not held while a later request is
  // being served.
  std::optional<std::string> setting(std::string_view key) {
    local_state::DbLock db(*state().db);
    auto got = local_db::get_setting(db.conn(), key);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? *got : std::nullopt;
  }
  void set_setting(std::string_view key, const std::string& value) {
    local_state::DbLock db(*state().db);
    ASSERT_TRUE(local_db::set_setting(db.conn(), key, value));
  }
  // Runs raw SQL on the served database. Tests use it to rename or drop a table and so make the
  // routes' own queries fail.
  void exec(const std::string& sql) {
    local_state::DbLock db(*state().db);
    local_db::testing::exec(db.conn(), sql);
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on.
  std::optional<std::string> warning() {
    std::lock_guard lock(state().integrity_warning->lock);
    return state().integrity_warning->value;
  }
  // Only the pointer is copied under the lock. The caller's copy keeps that availability alive
  // even if a later reload puts another in its place.
  std::shared_ptr<const data_loader::DataAvailability> availability() {
    std::shared_lock lock(state().availability->lock);
    return state().availability->value;
  }

  // Members are destroyed in reverse order, so the server goes first, while the state, the
  // temporary folder and the environment it works with still exist. Keep `server` last.
  EnvGuard env;
  InstrumentFixture data;
  fs::path root_;
  std::unique_ptr<RunningServer> server;
};

// ---------------------------------------------------------------------------
// Reload

TEST_F(DataApi, ReloadOfAnEmptyFolderKeepsTheTimeframeCount) {
  {
    // Three timeframes cached at start-up.
    auto tf = std::make_shared<local_state::TfMap>();
    // Three of the eleven loaded timeframes are copied into a new map, so the count of 3 expected
    // below can only come from this cache.
    for (uint32_t m : {5u, 15u, 60u}) tf->emplace(m, data.loaded_tf()->at(m));
    // The scope must end before the reload: the handler replaces this cache and would wait for the
    // lock.
    std::unique_lock lock(state().tf_cache->lock);
    state().tf_cache->value = tf;
  }
  fs::remove_all(state().instrument_dir);
  // The folder is made again because the case is an existing but empty one.
  fs::create_directories(state().instrument_dir);
  serve();
  kovalin::testing::LogCapture logs;
  const Answer a = reload();
  EXPECT_EQ(a.status, 200);
  // The answer and the log line give three timeframes although the cache is empty afterwards. The
  // number is the count from before the reload, not the size of the rebuilt map.
  EXPECT_EQ(a.body, reload_body(0, 0, 3, false, state().instrument_dir));

  EXPECT_TRUE(data.loaded_bars()->empty());
  EXPECT_TRUE(data.loaded_sessions()->empty());
  EXPECT_TRUE(data.loaded_tf()->empty());
  const auto now = availability();
  EXPECT_FALSE(now->ready);
  EXPECT_EQ(now->missing_files,
            (std::vector<std::string>{"de225d_1m.bin", "session_boundaries.json"}));
  // A fresh database in an existing folder: the first-launch guide.
  EXPECT_TRUE(now->is_first_launch);
  EXPECT_EQ(now->hint, kFirstLaunchHint);
  EXPECT_FALSE(state().market_data_writing->load());
  const std::string text = logs.text();
  // Only the start of the two load warnings is matched; the cause that follows the colon is left
  // open. The last entry carries the counts in full.
  for (const char* line :
       {"warning kovalin::server: data reload: 1m load failed (using empty): ",
        "warning kovalin::server: data reload: sessions load failed (using empty): ",
        "info kovalin::server: data reload: bars_1m=0, sessions=0, tf_cache=3, ready=false"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(DataApi, ReloadReadsTheFolderAgainAndRebuildsTheCachedTimeframes) {
  // The file gets the 1,000 bars already loaded and 200 new ones. The expected count of 1,200
  // therefore proves that the reload read the file and did not answer from memory.
  std::vector<OhlcBar> bars = data.held;
  bars.insert(bars.end(), data.next.begin(), data.next.begin() + 200);
  ASSERT_TRUE(data_loader::save_bars_binary(data.bin_path(), bars));
  const auto sessions = data_loader::compute_session_boundaries(bars);
  ASSERT_TRUE(data_loader::save_sessions(data.sessions_path(), sessions));
  data_loader::DataMeta meta;
  meta.data_version = "2024-06";
  meta.last_update_source = "user_csv";
  ASSERT_TRUE(data_loader::save_meta(state().instrument_dir, meta));
  // The timeframe files are stale on purpose: the caches come from the bars.
  const uint64_t seq = state().data_seq->load();
  serve();

  kovalin::testing::LogCapture logs;
  const Answer a = reload();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, reload_body(1'200, sessions.size(), 11, true, state().instrument_dir));
  // A completed reload moves the counter on by two; the test of a refused reload expects it
  // unchanged.
  EXPECT_EQ(state().data_seq->load(), seq + 2);
  EXPECT_EQ(data.loaded_bars()->bars, bars);
  const auto loaded_sessions = data.loaded_sessions();
  ASSERT_EQ(loaded_sessions->size(), sessions.size());
  EXPECT_EQ(loaded_sessions->back().start_datetime, sessions.back().start_datetime);
  const auto tf = data.loaded_tf();
  ASSERT_EQ(tf->size(), data_import::testing::kTfMinutes.size());
  for (uint32_t m : data_import::testing::kTfMinutes) {
    // Each timeframe must equal a fresh aggregation of all 1,200 bars. A cache read from the old
    // timeframe files would lack the last 200.
    EXPECT_EQ(tf->at(m), zu225_vavivavu::engine::aggregator::aggregate_bars(bars, m)) << m;
  }
  {
    std::lock_guard lock(state().meta->lock);
    EXPECT_EQ(state().meta->value.data_version, "2024-06");
    EXPECT_EQ(state().meta->value.last_update_source, "user_csv");
  }
  const auto now = availability();
  EXPECT_TRUE(now->ready);
  EXPECT_FALSE(now->is_first_launch);
  EXPECT_EQ(now->hint, "");
  // No provenance yet: rebuilt as the batch named after the new metadata.
  EXPECT_EQ(warning(), std::nullopt);
  // The batch name ends in the data_version saved above, so the reload has to take in the metadata
  // before it rebuilds bar_sources.
  EXPECT_NE(logs.text().find("info kovalin::server: data reload: bar_sources auto-reconciled "
                             "(1200 bars, official/provider_update_2024-06)"),
            std::string::npos)
      << logs.text();
}

TEST_F(DataApi, UnreadableFilesCountAsEmptyOrDefault) {
  // Each file is broken in its own way: bytes that are no bar file, and JSON texts that stop after
  // the first bracket.
  write_file(data.bin_path(), "not a bar file");
  write_file(data.sessions_path(), "[");
  write_file(data.meta_path(), "{");
  {
    std::lock_guard lock(state().meta->lock);
    // A version other than the default is put in memory first. Finding "unknown" later then shows
    // that the reload replaced the old metadata and did not simply keep them.
    state().meta->value.data_version = "2024-01";
  }
  serve();
  kovalin::testing::LogCapture logs;
  const Answer a = reload();
  EXPECT_EQ(a.status, 200);
  // Both files are there, but the minute file gave no bar: nothing to run on.
  EXPECT_EQ(a.body, reload_body(0, 0, 11, false, state().instrument_dir));
  // The bars are gone and with them the timeframes, while the answer above still counts the eleven
  // from before.
  EXPECT_TRUE(data.loaded_tf()->empty());
  {
    std::lock_guard lock(state().meta->lock);
    EXPECT_EQ(state().meta->value.data_version, "unknown");
    EXPECT_EQ(state().meta->value.tf_rule_version, std::nullopt);
  }
  // The reload falls back to default metadata in memory only and leaves the broken file as it was.
  EXPECT_EQ(read_file(data.meta_path()), "{");
  EXPECT_NE(logs.text().find("warning kovalin::server: data reload: meta load failed, using "
                             "default: "),
            std::string::npos)
      << logs.text();
}

// A FIFO in place of a file the reload reads (its partner lets a reader
// that would wait go on, so that a reader without the check fails here
// instead of hanging) is taken as missing or broken: the reload answers,
// lets the write flag go, and the next import is not refused as busy.
TEST_F(DataApi, AFifoInPlaceOfAFileTheReloadReadsIsTakenAsBroken) {
  // `ready` is the value expected in the answer. Only the minute file decides it here: with
  // sessions, metadata or manifest replaced by a FIFO the bars still load and the data count as
  // ready.
  struct Case {
    fs::path file;
    bool ready;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {data.bin_path(), false,
       "warning kovalin::server: data reload: 1m load failed (using empty): "},
      {data.sessions_path(), true,
       "warning kovalin::server: data reload: sessions load failed (using empty): "},
      {data.meta_path(), true,
       "warning kovalin::server: data reload: meta load failed, using default: "},
      {state().market_root_dir / data_loader::kManifestFileName, true,
       "info kovalin::server: data reload: bars_1m="},
  };
  serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The bytes are kept so that each case starts from a whole folder. An empty string stands for
    // a file that was not there, and then nothing is written back at the end of the round.
    const std::string kept = fs::exists(c.file) ? read_file(c.file) : std::string();
    fs::remove(c.file);
    {
      // The partner lives only in this inner scope, so it is gone before the FIFO is removed and
      // the real file restored.
      kovalin::testing::FifoPartner fifo(c.file);
      ASSERT_TRUE(fifo.made());
      kovalin::testing::LogCapture logs;
      const Answer a = reload();
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(*parsed(a).find("ready"), json::Value(c.ready)) << a.body;
      EXPECT_NE(logs.text().find(c.logged), std::string::npos) << logs.text();
      // The manifest only names the instrument, which has a default.
      if (c.file.filename() != data_loader::kManifestFileName) {
        EXPECT_NE(logs.text().find("通常のファイルではありません"), std::string::npos)
            << logs.text();
      }
      // A flag left set would make each later import or reload answer 409, so it is checked after
      // each kind of broken file.
      EXPECT_FALSE(state().market_data_writing->load());
      // Past the write flag: refused for its body, not as busy.
      const Answer next = post_json(port(), "/api/data/import", "{}");
      EXPECT_EQ(next.status, 400) << next.body;
    }
    fs::remove(c.file);
    if (!kept.empty()) write_file(c.file, kept);
  }
  // With the files restored the same server still answers, so the four cases left nothing behind
  // that blocks it.
  EXPECT_EQ(reload().status, 200);
}

TEST_F(DataApi, ReloadRefusedByTheWriteGuardReadsNothing) {
  serve();
  // The pointer is kept, not the bars. The comparison below then also notices a reload that
  // swapped in an equal set of bars.
  const auto bars = data.loaded_bars();
  const uint64_t seq = state().data_seq->load();
  {
    // The guard is taken directly from the state, as a running import would hold it. Its scope
    // ends before the second reload, so the 503 there comes from data_update_in_progress alone.
    auto held = try_lock_market_data_write(state());
    ASSERT_TRUE(held);
    const Answer a = reload();
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, import_busy());
  }
  state().data_update_in_progress->store(true);
  const Answer a = reload();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(*parsed(a).find("error"), json::Value("data_update_in_progress"));
  EXPECT_EQ(data.loaded_bars(), bars);
  EXPECT_EQ(state().data_seq->load(), seq);
  // The refusal has to come before the reload touches the market-data root, so no manifest may
  // have appeared there.
  EXPECT_FALSE(fs::exists(state().market_root_dir / data_loader::kManifestFileName));
}

TEST_F(DataApi, ABrokenDatabaseLockIs500AndReleasesTheGuard) {
  serve();
  const auto bars = data.loaded_bars();
  // Makes the database lock report failure without harming the database, so clearing the flag
  // later is enough to recover.
  state().db->failed.store(true);
  const Answer a = reload();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"DB ロックエラー: poisoned lock: another task failed inside"})");
  // The bars in memory are still the same object, so the failure came before anything was swapped
  // in. The write flag must be free again too, or the reload after recovery would be refused as
  // busy.
  EXPECT_EQ(data.loaded_bars(), bars);
  EXPECT_FALSE(state().market_data_writing->load());
  state().db->failed.store(false);
  EXPECT_EQ(reload().status, 200);
}

TEST_F(DataApi, ReconcileOutcomesSetKeepAndClearTheWarning) {
  serve();
  kovalin::testing::LogCapture logs;
  // User rows that disagree with the bar file: stale, no repair.
  data.mark_sources(std::span<const OhlcBar>(data.held).first(500), "user", "u1");
  EXPECT_EQ(reload().status, 200);
  EXPECT_EQ(warning(), std::string(data_loader::kUserDataConflictMessage));
  EXPECT_NE(logs.text().find("warning kovalin::server: data reload: bar_sources stale with user "
                             "data; auto-repair skipped"),
            std::string::npos);

  // The table cannot be read: the warning stays.
  exec("ALTER TABLE bar_sources RENAME TO bar_sources_away");
  EXPECT_EQ(reload().status, 200);
  EXPECT_EQ(warning(), std::string(data_loader::kUserDataConflictMessage));
  EXPECT_NE(
      logs.text().find("warning kovalin::server: data reload: bar_sources reconcile failed: "),
      std::string::npos);
  exec("ALTER TABLE bar_sources_away RENAME TO bar_sources");

  // The table agrees with the file again.
  data.mark_sources(data.held, "official", "o1");
  EXPECT_EQ(reload().status, 200);
  EXPECT_EQ(warning(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Periods

OhlcBar bar_at(int64_t utc_seconds) {
  namespace decimal = zu225_vavivavu::platform::decimal;
  const auto d = decimal::Decimal::from_parts(38'000, 0, false);
  return OhlcBar{civil_time::from_unix_seconds(utc_seconds), *d, *d, *d, *d, 1};
}

TEST_F(DataApi, PeriodsWithoutBars) {
  // Puts an empty set of bars into the state directly, without a reload. With no bar both ends are
  // null, and the symbol is still given.
  swap_market_data(state(), Bars1mCache::from_bars({}), {}, {});
  serve();
  const Answer a = get(port(), "/api/market-data/periods");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"end":null,"start":null,"symbol":"ZI225mini","total_bars":0})");
}

TEST_F(DataApi, PeriodsHideOrShowTheWarmUpBlock) {
  // Three bars from 2023-06-01, the last warm-up bar and three after the
  // boundary; the warm-up file holds the first four.
  std::vector<OhlcBar> bars;
  // The first time is 2023-06-01 09:00 in Japan, with the next two bars a minute apart each.
  for (int64_t i = 0; i < 3; ++i) bars.push_back(bar_at(1'685'577'600 + 60 * i));
  // This is 16:29 on 2023-12-29 in Japan time. The copy in `warmup` is taken right after it, so
  // the warm-up file ends here and the three bars from 16:30 to 16:32 exist only in the main file.
  bars.push_back(bar_at(1'703'834'940));
  const std::vector<OhlcBar> warmup = bars;
  for (int64_t i = 0; i < 3; ++i) bars.push_back(bar_at(1'703'835'000 + 60 * i));
  ASSERT_TRUE(data_loader::save_bars_binary(data.bin_path(), bars));
  const fs::path warmup_file = warmup_file_path(state());
  fs::create_directories(warmup_file.parent_path());
  ASSERT_TRUE(data_loader::save_bars_binary(warmup_file, warmup));
  serve();

  // The bars were only written to disk so far; the reload brings them into memory before the
  // periods are asked for.
  ASSERT_EQ(reload().status, 200);
  Answer a = get(port(), "/api/market-data/periods");
  EXPECT_EQ(a.status, 200);
  // With the warm-up file present, start is a plain date and the block is given by its own two
  // dates. total_bars still counts all seven bars, the four warm-up bars included.
  EXPECT_EQ(a.body, R"({"end":"2023-12-29 16:32","start":"2024-01-03","symbol":"ZI225mini",)"
                    R"("total_bars":7,"warmup_end":"2023-12-29","warmup_start":"2023-06-01"})");

  // Without the warm-up file the same seven bars start at the first of them, now with its minute,
  // and the two warm-up members are gone from the answer.
  fs::remove(warmup_file);
  ASSERT_EQ(reload().status, 200);
  a = get(port(), "/api/market-data/periods");
  EXPECT_EQ(a.body, R"({"end":"2023-12-29 16:32","start":"2023-06-01 09:00",)"
                    R"("symbol":"ZI225mini","total_bars":7})");
}

// ---------------------------------------------------------------------------
// Data folder

TEST_F(DataApi, InfoOfAFreshStart) {
  serve();
  const Answer a = get(port(), "/api/data-dir/info");
  EXPECT_EQ(a.status, 200);
  // Follows from the LOCALAPPDATA value set in the fixture. It is expected both as the default and
  // as the recommended folder, while the current one is the fixture's own market root.
  const fs::path local = root() / "local" / "Kovalin" / "data";
  json::Object o;
  o.emplace("active_bin_size_bytes",
            json::Value(static_cast<uint64_t>(fs::file_size(data.bin_path()))));
  // No folder has been saved in the settings, so configured is false although a folder is in use
  // and holds data.
  o.emplace("configured", json::Value(false));
  o.emplace("current", json::Value(state().market_root_dir.string()));
  o.emplace("default", json::Value(local.string()));
  o.emplace("exists", json::Value(true));
  o.emplace("has_data", json::Value(true));
  o.emplace("instrument_data_dir", json::Value(state().instrument_dir.string()));
  o.emplace("instrument_id", json::Value("zi225"));
  o.emplace("is_legacy_documents_default", json::Value(false));
  o.emplace("is_onedrive_path", json::Value(false));
  o.emplace("legacy_path", json::Value(nullptr));
  o.emplace("migration_marker_state", json::Value("none"));
  o.emplace("migration_recommended", json::Value(false));
  o.emplace("pending_path", json::Value(nullptr));
  o.emplace("recommended_path", json::Value(local.string()));
  o.emplace("restart_pending", json::Value(false));
  EXPECT_EQ(a.body, text_of(std::move(o)));
}

TEST_F(DataApi, InfoOfTheOldDocumentsFolderWithAFlatBarFile) {
  const fs::path docs = root() / "home" / "Documents" / "Kovalin" / "data";
  fs::create_directories(docs);
  // The bar file lies directly in the data folder, not in the zi225 folder below it. That is why
  // has_data is true further down while active_bin_size_bytes, which looks in the instrument
  // folder, is null.
  write_file(docs / "de225d_1m.bin", "x");
  // Both members are changed before serve(), so the server starts on the old Documents folder.
  data.state.market_root_dir = docs;
  data.state.instrument_dir = docs / "zi225";
  // A saved folder that does not exist is no pending change.
  set_setting(data_dir_config::kMarketDataDirKey, (root() / "gone").string());
  serve();
  const json::Value v = parsed(get(port(), "/api/data-dir/info"));
  EXPECT_TRUE(v.find("active_bin_size_bytes")->is_null());
  // A saved value counts as configured even though its folder is gone; it just does not become a
  // pending path.
  EXPECT_EQ(*v.find("configured"), json::Value(true));
  EXPECT_EQ(*v.find("has_data"), json::Value(true));
  EXPECT_EQ(*v.find("is_legacy_documents_default"), json::Value(true));
  EXPECT_EQ(*v.find("legacy_path"), json::Value(docs.string()));
  EXPECT_EQ(*v.find("migration_recommended"), json::Value(true));
  EXPECT_EQ(*v.find("restart_pending"), json::Value(false));
  EXPECT_TRUE(v.find("pending_path")->is_null());
  // The same sixteen members as on a fresh start: values without content are null, not left out.
  EXPECT_EQ(v.as_object()->size(), 16u);
}

// The body of a change that succeeded. old_path is the folder the running program still uses, so
// it stays the same over several changes in a row, and leftover is expected to be empty.
std::string changed_body(const fs::path& old_path, const fs::path& new_path, bool kept_old,
                         std::vector<std::string> moved) {
  json::Array items;
  for (auto& m : moved) items.emplace_back(std::move(m));
  json::Object o;
  o.emplace("kept_old", json::Value(kept_old));
  o.emplace("leftover", json::Value(json::Array{}));
  o.emplace("message", json::Value(kChanged));
  o.emplace("moved_files", json::Value(std::move(items)));
  o.emplace("new_path", json::Value(new_path.string()));
  o.emplace("old_path", json::Value(old_path.string()));
  o.emplace("restart_required", json::Value(true));
  o.emplace("status", json::Value("success"));
  return text_of(std::move(o));
}

TEST_F(DataApi, ChangeWithoutAUsablePathIs400) {
  serve();
  // Covers an absent path, a number, null, a body that is no object, and texts of blanks only. The
  // ideographic space U+3000 counts as a blank just like a space or a tab.
  for (const char* body : {R"({})", R"({"new_path":5})", R"({"new_path":"  "})",
                           R"({"new_path":"\u3000\t"})", R"([])", R"({"new_path":null})"}) {
    const Answer a = change(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, R"({"error":"new_path が指定されていません"})") << body;
  }
  // For text that is no JSON at all only the status is checked, not the message.
  const Answer not_json = change("new_path=x");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), std::nullopt);
}

TEST_F(DataApi, ChangeRefusesRelativePathsAndControlCharactersAndStoresTheNormalPath) {
  serve();
  const std::string relative = R"({"error":"new_path には絶対パス（/ から始まるパス）を指定してください"})";
  const std::string control = R"({"error":"new_path に制御文字（改行など）は使えません"})";
  const std::string base = (root() / "probe").string();
  // `error` is a reference, so it must be bound to the named strings above, which outlive the
  // array; a temporary would not do.
  const struct {
    std::string body;
    const std::string& error;
  } refused[] = {
      {R"({"new_path":"../../kovalin-relative-probe"})", relative},
      {R"({"new_path":"kovalin-relative-probe/x"})", relative},
      {R"({"new_path":"~/kovalin-relative-probe"})", relative},
      {R"({"new_path":")" + base + R"(\u0000tail"})", control},
      {R"({"new_path":")" + base + R"(\nnext"})", control},
      {R"({"new_path":")" + base + R"(\u001b[2J"})", control},
      {R"({"new_path":")" + base + R"(\u007f"})", control},
  };
  for (const auto& c : refused) {
    const Answer a = change(c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.error) << c.body;
  }
  // A relative path would be resolved against the working directory, and "~" would become a folder
  // of that name, so both places are searched.
  EXPECT_FALSE(fs::exists(fs::current_path() / "kovalin-relative-probe"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
  // Had the path been cut at the control character, this folder would have been made.
  EXPECT_FALSE(fs::exists(root() / "probe"));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), std::nullopt);

  // Dot parts and trailing separators are folded before the folder is made
  // and stored.
  const fs::path target = root() / "probe" / "b";
  json::Object o;
  // The text reads probe/a/.././b//, which folds to probe/b.
  o.emplace("new_path", json::Value((root() / "probe" / "a" / ".." / "." / "b").string() + "//"));
  const Answer a = change(text_of(std::move(o)));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, changed_body(state().market_root_dir, target, false, {}));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), target.string());
  EXPECT_TRUE(fs::is_directory(target));
  // The folding works on the text alone, so the folder `a` that the path passes through is never
  // made.
  EXPECT_FALSE(fs::exists(root() / "probe" / "a"));
}

TEST_F(DataApi, ChangeToTheFolderInUse) {
  serve();
  const std::string current = state().market_root_dir.string();
  // The body of a change that ends at the current folder: status "noop", no restart, the same path
  // as old and new. Only the message and `reverted` tell the cases apart.
  auto noop = [&](const std::string& message, bool reverted) {
    json::Object o;
    o.emplace("message", json::Value(message));
    o.emplace("moved_files", json::Value(json::Array{}));
    o.emplace("new_path", json::Value(current));
    o.emplace("old_path", json::Value(current));
    o.emplace("restart_required", json::Value(false));
    o.emplace("reverted", json::Value(reverted));
    o.emplace("status", json::Value("noop"));
    return text_of(std::move(o));
  };
  // The blanks around the path are trimmed before it is compared with the current folder.
  // move_data is set on purpose: with source and target the same, moved_files must stay empty.
  const std::string body = R"({"new_path":"  )" + current + R"(  ","move_data":true})";

  Answer a = change(body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, noop("保存先を今の場所で保存しました。", false));
  // With nothing saved before, choosing the current folder still stores it, so it becomes an
  // explicit setting.
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), current);

  // A saved folder other than the one in use is a change waiting for a restart. Choosing the
  // current folder then cancels it, which is what `reverted` reports.
  set_setting(data_dir_config::kMarketDataDirKey, (root() / "elsewhere").string());
  a = change(body);
  EXPECT_EQ(a.body, noop("前に選んだ保存先への変更を取り消し、今の保存先に戻しました。", true));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), current);

  // The same folder written another way is left as it was written.
  set_setting(data_dir_config::kMarketDataDirKey, current + "/");
  a = change(body);
  EXPECT_EQ(a.body, noop("保存先は既に同じ場所に設定されています。", false));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), current + "/");
}

TEST_F(DataApi, ChangeWithoutMovingTouchesNoFileAndShowsThePendingRestart) {
  serve();
  const fs::path old_root = state().market_root_dir;
  // The list includes the files' bytes, so the later comparison also notices content that was
  // rewritten in place.
  const auto before = tree(old_root);
  const fs::path target = root() / "new" / "deep";

  Answer a = change_to(target, false, false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, changed_body(old_root, target, false, {}));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), target.string());
  // A plain change of path writes no migration state; only changes made with keep_old do.
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), std::nullopt);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(tree(target).empty());
  EXPECT_EQ(tree(old_root), before);

  // keep_old alone copies nothing but records the change as completed.
  const fs::path other = root() / "other";
  // The second change replaces the first before any restart. Its old_path is still the folder in
  // use, not the target chosen a moment ago.
  a = change_to(other, false, true);
  EXPECT_EQ(a.body, changed_body(old_root, other, true, {}));
  EXPECT_TRUE(tree(other).empty());
  EXPECT_EQ(tree(old_root), before);
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), "completed");
  EXPECT_EQ(setting(data_dir_config::kMigrationLegacyPathKey), old_root.string());
  EXPECT_EQ(setting(data_dir_config::kMigrationLastErrorKey), "");
  EXPECT_TRUE(setting(data_dir_config::kMigrationCompletedAtKey));

  const json::Value info = parsed(get(port(), "/api/data-dir/info"));
  EXPECT_EQ(*info.find("restart_pending"), json::Value(true));
  // The info answer shows the saved folder as pending while `current` keeps the one in use,
  // because a change takes effect only at the next start.
  EXPECT_EQ(*info.find("pending_path"), json::Value(other.string()));
  EXPECT_EQ(*info.find("current"), json::Value(old_root.string()));
  EXPECT_EQ(*info.find("migration_marker_state"), json::Value("completed"));
  // Nothing moved: writes go on.
  EXPECT_EQ(reload().status, 200);
}

TEST_F(DataApi, AMoveRefusesEveryLaterMarketDataWrite) {
  serve();
  const fs::path old_root = state().market_root_dir;
  // Only the instrument folder is recorded, since that is what the move reports as "zi225/" and
  // what must arrive unchanged in the target.
  const auto before = tree(old_root / "zi225");
  const fs::path target = root() / "moved";
  const auto bars = data.loaded_bars();

  const Answer a = change_to(target, true, false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, changed_body(old_root, target, false, {"zi225/"}));
  EXPECT_EQ(tree(target / "zi225"), before);
  EXPECT_FALSE(fs::exists(old_root / "zi225"));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), target.string());
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), std::nullopt);

  // The data have left the folder this process works with, so a reload now would read an empty
  // place. It is refused, and the bars already in memory stay the same object.
  const Answer again = reload();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, restart_required());
  EXPECT_EQ(data.loaded_bars(), bars);
  EXPECT_FALSE(try_lock_market_data_write(state()));
  // Neither refusal may leave the write flag set, or the answer would change from a needed restart
  // to a running import.
  EXPECT_FALSE(state().market_data_writing->load());
  // The refusal holds for another move or copy too, and it comes before the new target folder is
  // made.
  const Answer second = change_to(root() / "third", true, true);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, restart_required());
  EXPECT_FALSE(fs::exists(root() / "third"));
}

TEST_F(DataApi, GoingBackAfterAMoveBringsTheDataBackAndAllowsWritesAgain) {
  serve();
  const fs::path old_root = state().market_root_dir;
  const auto before = tree(old_root / "zi225");
  const fs::path target = root() / "moved";
  ASSERT_EQ(change_to(target, true, false).status, 200);
  ASSERT_FALSE(fs::exists(old_root / "zi225"));
  // A later change without the data does not lose track of where they are.
  ASSERT_EQ(change_to(root() / "empty", false, false).status, 200);

  // Neither flag is set, yet the data come back: returning to the folder in use undoes the move in
  // any case.
  const Answer a = change_to(old_root, false, false);
  EXPECT_EQ(a.status, 200);
  json::Object o;
  o.emplace("message", json::Value("前に選んだ保存先への変更を取り消し、今の保存先に戻しました。"));
  // Unlike the other noop answers this one lists what was brought back.
  o.emplace("moved_files", json::Value(json::Array{json::Value("zi225/")}));
  o.emplace("new_path", json::Value(old_root.string()));
  o.emplace("old_path", json::Value(old_root.string()));
  o.emplace("restart_required", json::Value(false));
  o.emplace("reverted", json::Value(true));
  o.emplace("status", json::Value("noop"));
  EXPECT_EQ(a.body, text_of(std::move(o)));
  EXPECT_EQ(tree(old_root / "zi225"), before);
  EXPECT_FALSE(fs::exists(target / "zi225"));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), old_root.string());
  // With the data back in place no restart is needed, so writes are allowed again, as the reload
  // below confirms.
  EXPECT_FALSE(state().restart_required->load());
  EXPECT_FALSE(state().market_data_writing->load());

  const Answer again = reload();
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(*parsed(again).find("bars_1m_count"),
            json::Value(static_cast<uint64_t>(data.loaded_bars()->size())));
  // Without this check the comparison above would also hold for a reload that found nothing and
  // reported 0 bars.
  EXPECT_GT(data.loaded_bars()->size(), 0u);
}

TEST_F(DataApi, AReturnThatCannotBringTheDataBackIsRefusedAndChangesNothing) {
  serve();
  const fs::path old_root = state().market_root_dir;
  const fs::path target = root() / "moved";
  ASSERT_EQ(change_to(target, true, false).status, 200);
  const auto moved = tree(target);
  // A file where the instrument folder would go back.
  write_file(old_root / "zi225", "x");

  const Answer a = change_to(old_root, false, false);
  EXPECT_EQ(a.status, 500);
  const json::Value v = parsed(a);
  EXPECT_EQ(*v.find("error"),
            json::Value("市場データを今の保存先に戻せなかったため、変更を取り消しませんでした。"
                        "データは " + target.string() + " にあります。"));
  EXPECT_EQ(v.find("details")->as_array()->size(), 1u);
  // A return that fails must leave the data where they are, with the saved path still pointing
  // there and writes still refused. Otherwise the next start would look in a folder without data.
  EXPECT_EQ(tree(target), moved);
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), target.string());
  EXPECT_TRUE(state().restart_required->load());
  EXPECT_FALSE(state().market_data_writing->load());
  EXPECT_EQ(reload().body, restart_required());
}

TEST_F(DataApi, AMoveWhileAnImportRunsIsRefusedAndMovesNothing) {
  serve();
  const auto before = tree(state().market_root_dir);
  {
    auto held = try_lock_market_data_write(state());
    ASSERT_TRUE(held);
    // Both the move and the copy need the write guard, so both get the busy answer while it is
    // held.
    for (bool keep_old : {false, true}) {
      const Answer a = change_to(root() / "moved", true, keep_old);
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.body, import_busy());
    }
  }
  // The guard is free again here, so the 503 comes from the update flag alone.
  state().data_update_in_progress->store(true);
  EXPECT_EQ(change_to(root() / "moved", true, false).status, 503);
  EXPECT_EQ(tree(state().market_root_dir), before);
  // The refusal comes before any folder is made or setting written.
  EXPECT_FALSE(fs::exists(root() / "moved"));
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), std::nullopt);
  EXPECT_FALSE(state().restart_required->load());
}

TEST_F(DataApi, ACopyKeepsTheOldDataAndRecordsTheChange) {
  serve();
  const fs::path old_root = state().market_root_dir;
  const auto before = tree(old_root);
  const fs::path target = root() / "copied";
  const Answer a = change_to(target, true, true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, changed_body(old_root, target, true, {"zi225/"}));
  EXPECT_EQ(tree(old_root), before);
  // The target must equal the whole old root, so the copy brings exactly what was there and adds
  // nothing of its own.
  EXPECT_EQ(tree(target), before);
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), target.string());
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), "completed");
  EXPECT_EQ(setting(data_dir_config::kMigrationLegacyPathKey), old_root.string());
}

TEST_F(DataApi, FailedMovesAndCopiesChangeNoSetting) {
  serve();
  // A file where the folder should be.
  write_file(root() / "a-file", "x");
  // The parent of this path is a plain file, so the folder cannot be created. That counts as a bad
  // path, status 400, and the answer repeats the path.
  const fs::path blocked = root() / "a-file" / "sub";
  Answer a = change_to(blocked, true, false);
  EXPECT_EQ(a.status, 400);
  json::Value v = parsed(a);
  EXPECT_EQ(*v.find("new_path"), json::Value(blocked.string()));
  EXPECT_TRUE(v.find("error")->as_string()->starts_with("新しい保存先を作成できません: "))
      << a.body;
  EXPECT_FALSE(state().market_data_writing->load());

  // Inside the instrument folder, which the move takes along.
  const fs::path inside = state().instrument_dir / "inner";
  const auto files = data.files();
  a = change_to(inside, true, false);
  EXPECT_EQ(a.status, 500);
  v = parsed(a);
  EXPECT_EQ(*v.find("error"),
            json::Value("市場データの移動に失敗したため設定を変更しませんでした。元のデータはその"
                        "まま残っています。"));
  ASSERT_EQ(v.find("details")->as_array()->size(), 1u);
  const std::string detail = *v.find("details")->as_array()->front().as_string();
  EXPECT_TRUE(
      detail.starts_with(inside.string() + ": target lies inside a folder that is taken along: "))
      << detail;
  EXPECT_EQ(data.files(), files);
  // A failed move leaves no migration state behind, in contrast to the failed copy below.
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), std::nullopt);
  EXPECT_FALSE(state().restart_required->load());

  a = change_to(inside, true, true);
  EXPECT_EQ(a.status, 500);
  v = parsed(a);
  EXPECT_EQ(*v.find("error"),
            json::Value("市場データのコピーに失敗したため設定を変更しませんでした。元のデータはそ"
                        "のまま残っています。"));
  // A failed copy is recorded as "failed" together with the same text the answer gives in details.
  // The data folder setting stays unset, so the next start still uses the old place.
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), "failed");
  EXPECT_EQ(setting(data_dir_config::kMigrationLastErrorKey),
            *v.find("details")->as_array()->front().as_string());
  EXPECT_EQ(setting(data_dir_config::kMarketDataDirKey), std::nullopt);
  EXPECT_FALSE(state().market_data_writing->load());
  // After three failed changes the writes are still allowed.
  EXPECT_EQ(reload().status, 200);
}

/// `body` with every mention of the test's folder written as "<root>".
std::string masked(std::string body, const fs::path& root) {
  // The temporary folder's path is not fixed, so it is replaced before bodies are compared with
  // literal text. For a folder /tmp/t, "/tmp/t/market" becomes "<root>/market". The search goes on
  // from the replaced spot, and the placeholder does not contain the path.
  const std::string at = root.string();
  for (size_t i = body.find(at); i != std::string::npos; i = body.find(at, i)) {
    body.replace(i, at.size(), "<root>");
  }
  return body;
}

// The refusals that carry more than their message, byte for byte: the folder
// that cannot be made, the move and the copy that fail, and the return that
// cannot bring the data back.
TEST_F(DataApi, RefusalsWithDetailsKeepTheirBytes) {
  serve();
  write_file(root() / "a-file", "x");
  const fs::path inside = state().instrument_dir / "inner";
  // The cases share one server. That works because each of them fails without changing the data or
  // the folder setting, so the next one meets the same situation.
  const struct {
    fs::path target;
    bool move_data;
    bool keep_old;
    int status;
    std::string body;
  } cases[] = {
      {root() / "a-file" / "sub", true, false, 400,
       R"({"error":"新しい保存先を作成できません: Not a directory","new_path":"<root>/a-file/sub"})"},
      {inside, true, false, 500,
       R"({"details":["<root>/market/zi225/inner: target lies inside a folder that is taken along: <root>/market/zi225"])"
       R"(,"error":"市場データの移動に失敗したため設定を変更しませんでした。元のデータはそのまま残っています。"})"},
      {inside, true, true, 500,
       R"({"details":["<root>/market/zi225/inner: target lies inside a folder that is taken along: <root>/market/zi225"])"
       R"(,"error":"市場データのコピーに失敗したため設定を変更しませんでした。元のデータはそのまま残っています。"})"},
  };
  for (const auto& c : cases) {
    const Answer a = change_to(c.target, c.move_data, c.keep_old);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(masked(a.body, root()), c.body) << c.target;
  }

  const fs::path old_root = state().market_root_dir;
  // This part comes last because the move succeeds, and from then on the data lie elsewhere and
  // new moves are refused.
  ASSERT_EQ(change_to(root() / "moved", true, false).status, 200);
  write_file(old_root / "zi225", "x");
  const Answer back = change_to(old_root, false, false);
  EXPECT_EQ(back.status, 500);
  // The expected text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early; hence the ~ delimiter on its first half.
  EXPECT_EQ(masked(back.body, root()),
            R"~({"details":["<root>/market: move into place failed: <root>/market/zi225 (Not a directory)"])~"
            R"(,"error":"市場データを今の保存先に戻せなかったため、変更を取り消しませんでした。データは <root>/moved にあります。"})");
}

TEST_F(DataApi, DismissEchoesTheReason) {
  serve();
  // A reason that is absent or no string becomes "manual"; a text is returned as sent. The answer
  // is 200 in each case.
  for (const auto& [body, reason] :
       std::vector<std::pair<std::string, std::string>>{{R"({})", "manual"},
                                                        {R"({"reason":5})", "manual"},
                                                        {R"({"reason":"later"})", "later"}}) {
    const Answer a = post_json(port(), "/api/data-dir/migration-dismiss", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, R"({"reason":")" + reason + R"(","state":"dismissed","status":"ok"})");
  }
  EXPECT_EQ(setting(data_dir_config::kMigrationStateKey), "dismissed");
  EXPECT_EQ(setting(data_dir_config::kMigrationDismissedVersionKey), "2.1.0");
  const auto at = setting(data_dir_config::kMigrationDismissedAtKey);
  ASSERT_TRUE(at);
  // The stored time differs from run to run, so the test only asks that the program's own parser
  // can read it back.
  EXPECT_TRUE(data_dir_config::parse_migration_time(*at)) << *at;
  EXPECT_EQ(*parsed(get(port(), "/api/data-dir/info")).find("migration_marker_state"),
            json::Value("dismissed"));
}

TEST_F(DataApi, SettingsThatCannotBeWrittenAre500) {
  serve();
  // Without the table each write of a setting fails, while the rest of the database goes on
  // working.
  exec("DROP TABLE app_settings");
  const std::string current = state().market_root_dir.string();
  // Choosing the folder already in use also has to save it, as nothing is stored yet, so even this
  // request reports the failed write.
  Answer a = change(R"({"new_path":")" + current + R"("})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(parsed(a).find("error")->as_string()->starts_with("設定の保存に失敗しました: "))
      << a.body;
  a = change_to(root() / "new", false, false);
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(parsed(a).find("error")->as_string()->starts_with("設定の保存に失敗しました: "))
      << a.body;
  a = post_json(port(), "/api/data-dir/migration-dismiss", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(parsed(a).find("error")->as_string()->starts_with("dismiss の保存に失敗しました: "))
      << a.body;
  // Reading stays possible: unreadable settings count as unset.
  EXPECT_EQ(get(port(), "/api/data-dir/info").status, 200);
}

}  // namespace
}  // namespace kovalin::server
