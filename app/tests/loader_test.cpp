/*
 * Runs the start-up loading of market data against a temporary folder tree and checks what it
 * returns, writes to disk and logs. The fixture sets up an app state folder with a real database,
 * a market folder holding one instrument, and fakes that record calls to the shell and the
 * services. A typical test saves synthetic minute bars, calls load(), alters something on disk,
 * loads again and reads from the log how many timeframe files were kept, extended or regenerated.
 * What the first load left on disk is the input of the second, so the order of saves and loads
 * matters. Tests that expect loading to end early call load_or_exit themselves.
 */
#include "loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app_logging.hpp"
#include "data_loader/temp_dir.hpp"
#include "fifo_partner.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "log_capture.hpp"
#include "platform/fake_shell.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace dl = kovalin::data_loader;
using kovalin::data_loader::testing::read_file;
using kovalin::data_loader::testing::TempDir;
using kovalin::data_loader::testing::write_file;
using kovalin::platform::shell::testing::EnvGuard;
using kovalin::platform::shell::testing::FakeShell;
using kovalin::testing::LogCapture;
using namespace kovalin;
using loader::LoadedData;
using zu225_vavivavu::engine::aggregator::aggregate_bars;
using zu225_vavivavu::models::market_data::OhlcBar;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The same dates and seed are used for both the input and the expected result, so tests can
// compare whole series. The warm-up test passes seed 2 for the part that stands before the
// official bars.
std::vector<OhlcBar> minute_bars(ct::Date first, ct::Date last, uint64_t seed = 1) {
  synthetic::Options o;
  o.first = first;
  o.last = last;
  o.seed = seed;
  return synthetic::minute_bars(o);
}

// Unix seconds are the unit shared by the warm-up boundary and the datetime column of bar_sources,
// so tests use this to cut series and to address database rows.
int64_t ts(const OhlcBar& b) { return ct::to_unix_seconds(b.datetime); }

// Compares row by row in order, symbol included. The size check comes first so that indexing b by
// a's length stays in range.
bool same_rows(const std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow>& a,
               const std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].symbol != b[i].symbol || a[i].session_type != b[i].session_type ||
        a[i].start_datetime != b[i].start_datetime || a[i].end_datetime != b[i].end_datetime ||
        a[i].open_price != b[i].open_price || a[i].close_price != b[i].close_price) {
      return false;
    }
  }
  return true;
}

// Members are initialised in declaration order: t must stay above state, root and inst, which are
// built from its path, and root above inst.
class Loader : public ::testing::Test {
 protected:
  EnvGuard env;
  TempDir t;
  FakeShell shell;
  fs::path state = t.path() / "appdata" / "Kovalin";
  fs::path root = t.path() / "market";
  fs::path inst = root / "zi225";
  loader::Services services;
  // Folders handed to the front-end check, in call order. An empty list means the check was not
  // reached or was skipped.
  std::vector<fs::path> checked_frontends;
  // The validity flag of each call that finalizes the repair backups, so its size also tells how
  // often that step ran.
  std::vector<bool> finalize_flags;
  // Holds the last load() only, so expectations about one load must come before the next one
  // overwrites it.
  std::string log;

  // APPDATA and the market_data_dir setting are how the loader is led to state and root, so both
  // must be in place before the first load. A fatal failure here makes the test framework skip the
  // test body.
  void SetUp() override {
    env.set("APPDATA", (t.path() / "appdata").string());
    shell.exe = t.path() / "bin" / "kovalin";
    fs::create_directories(inst);
    fs::create_directories(state);
    auto conn = local_db::init_db(state / "local.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(local_db::set_setting(*conn, "market_data_dir", root.string()));
    // This folder is not created here, so loading takes the normal path with the front-end check.
    // One test creates it to switch to development mode.
    services.dev_frontend_dir = t.path() / "no-dev-build";
    services.check_and_apply = [this](const fs::path& dir) {
      checked_frontends.push_back(dir);
      return updater::UpdateStatus{};
    };
    services.finalize_repair_backups = [this](const fs::path&, const fs::path&, bool valid) {
      finalize_flags.push_back(valid);
    };
  }

  /// One load; its log goes to `log`.
  LoadedData load() {
    // The capture must exist before loading starts, and its text is taken before the result is
    // examined, so that log is filled even when loading failed.
    LogCapture capture;
    auto loaded = loader::load_data(shell, services);
    log = capture.text();
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      // A failed load leaves no LoadedData to return, and the fatal assertion macros cannot be
      // used in a function that returns a value, so the whole test program ends here.
      std::abort();
    }
    return std::move(*loaded);
  }

  void save_bars(const std::vector<OhlcBar>& bars) {
    ASSERT_TRUE(dl::save_bars_binary(inst / "de225d_1m.bin", bars));
  }
  // The rows are computed from the same bars, so the loader's own check of sessions against the
  // minute data finds nothing to rewrite.
  void save_sessions(const std::vector<OhlcBar>& bars) {
    ASSERT_TRUE(
        dl::save_sessions(inst / "session_boundaries.json", dl::compute_session_boundaries(bars)));
  }
  /// Bars, sessions and a data_meta.json without a rule version.
  void save_data(const std::vector<OhlcBar>& bars) {
    // The default meta carries no rule version, so the first load after this sets it to 3 and
    // builds the timeframe files from nothing.
    save_bars(bars);
    save_sessions(bars);
    ASSERT_TRUE(dl::save_meta(inst, dl::DataMeta{}));
  }
  // Checks the cache in memory and the file on disk against a fresh aggregation, since either
  // could be stale while the other is right. A failed ASSERT leaves this helper only, and the
  // calling test goes on.
  void expect_every_tf_is_aggregated(const LoadedData& d, const std::vector<OhlcBar>& bars) {
    ASSERT_EQ(d.tf_cache.size(), 11u);
    for (const uint32_t m : loader::kTfTimeframes) {
      auto want = aggregate_bars(bars, m);
      EXPECT_EQ(d.tf_cache.at(m), want) << m;
      auto stored = dl::load_bars_tf(loader::tf_file(inst, m));
      ASSERT_TRUE(stored) << m;
      EXPECT_EQ(*stored, want) << m;
    }
  }
};

TEST_F(Loader, TfCachesAreRebuiltUnderTheNewRuleThenKept) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 12});
  save_data(bars);

  auto first = load();
  expect_every_tf_is_aggregated(first, bars);
  EXPECT_EQ(first.meta.tf_rule_version, std::optional<uint32_t>(3));
  auto on_disk = dl::load_or_create_meta(inst);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->tf_rule_version, std::optional<uint32_t>(3));
  EXPECT_THAT(log, HasSubstr("info kovalin: TF rule version set to 3\n"));
  EXPECT_THAT(log, ContainsRegex("info kovalin: TF caches: 0 kept / 0 tail-extended / 11 "
                                 "regenerated in [0-9]+ms\n"));
  EXPECT_THAT(log, HasSubstr("info kovalin: 5min: regenerated "));
  EXPECT_EQ(first.bars_1m.bars, bars);
  EXPECT_EQ(first.instrument_id, "zi225");
  EXPECT_EQ(first.instrument_dir, inst);
  EXPECT_EQ(first.app_state_dir, state);
  EXPECT_EQ(finalize_flags, std::vector<bool>{true});

  // Read before the second load and compared after it: a kept file must have the same bytes.
  const std::string five = read_file(loader::tf_file(inst, 5));
  { LoadedData drop = std::move(first); }
  auto second = load();
  expect_every_tf_is_aggregated(second, bars);
  EXPECT_THAT(log, ContainsRegex("TF caches: 11 kept / 0 tail-extended / 0 regenerated in"));
  EXPECT_THAT(log, Not(HasSubstr("TF rule version")));
  EXPECT_EQ(read_file(loader::tf_file(inst, 5)), five);
}

TEST_F(Loader, BarsAfterTheLastStoredParentBarExtendItsFile) {
  const auto all = minute_bars({2024, 11, 5}, {2024, 11, 13});
  // Up to the close of one day session; the night session follows.
  std::vector<OhlcBar> head;
  for (const auto& b : all) {
    const auto jst = ct::jst_from_unix_seconds(ts(b));
    // Bars come in time order, so stopping at the first late one leaves a prefix. On 11 November a
    // bar at 15:30 has hour 15 and stays in head, while one at 17:00 ends the loop.
    if (jst.date > ct::Date{2024, 11, 11} || (jst.date == ct::Date{2024, 11, 11} && jst.hour >= 16)) {
      break;
    }
    head.push_back(b);
  }
  // Without bars left over there would be no tail to extend, and the counts below would mean
  // nothing.
  ASSERT_LT(head.size(), all.size());
  save_data(head);
  { auto first = load(); }

  save_bars(all);
  auto second = load();
  expect_every_tf_is_aggregated(second, all);
  // The difference is the number of added bars only because head ends where a session closed. Had
  // the cut fallen inside a 5 minute bar, that bar would have to change instead of being followed
  // by new ones.
  const size_t stored = aggregate_bars(head, 5).size();
  const size_t now = aggregate_bars(all, 5).size();
  EXPECT_THAT(log, HasSubstr(fmt::format("info kovalin: 5min: {} bars (tail extended by {})\n", now,
                                         now - stored)));
  EXPECT_THAT(log, ContainsRegex("TF caches: 0 kept / 11 tail-extended / 0 regenerated in"));
}

TEST_F(Loader, ABrokenOrDifferingFileIsRegeneratedAlone) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  save_data(bars);
  { auto first = load(); }
  // Three kinds of damage follow: a file that cannot be parsed, one that parses but differs in a
  // value, and a valid file with no bars. Three of eleven are rebuilt, which leaves the 8 kept in
  // the log.
  write_file(loader::tf_file(inst, 7), "not a bar file");
  auto fifteen = aggregate_bars(bars, 15);
  // One unit of volume on the last bar leaves the bar count and all times right, so only a
  // comparison of contents can tell this file from a good one.
  fifteen.back().volume += 1;
  ASSERT_TRUE(dl::save_bars_binary(loader::tf_file(inst, 15), fifteen));
  ASSERT_TRUE(dl::save_bars_binary(loader::tf_file(inst, 30), std::vector<OhlcBar>{}));

  auto second = load();
  expect_every_tf_is_aggregated(second, bars);
  EXPECT_THAT(log, HasSubstr("warning kovalin: 7min cache load failed: "));
  EXPECT_THAT(log, ContainsRegex("TF caches: 8 kept / 0 tail-extended / 3 regenerated in"));
  EXPECT_THAT(log, Not(HasSubstr("TF rule version")));
}

// The last bars all match, yet an earlier one changed and another one went:
// every file built from the old series is stale.
TEST_F(Loader, AChangeBeforeTheLastBarsRegeneratesEveryFile) {
  auto bars = minute_bars({2024, 11, 5}, {2024, 11, 12});
  save_data(bars);
  { auto first = load(); }
  EXPECT_TRUE(fs::exists(inst / "tf_stamps.json"));

  // Taking the bar's own high as its close keeps the bar well formed. With bar 500 erased too, the
  // series is one bar shorter, but its end is untouched, so a check of the last bars alone would
  // keep stale files.
  bars[10].close = bars[10].high;
  bars.erase(bars.begin() + 500);
  save_bars(bars);
  auto second = load();
  expect_every_tf_is_aggregated(second, bars);
  EXPECT_THAT(log, ContainsRegex("TF caches: 0 kept / 0 tail-extended / 11 regenerated in"));

  // Stamped again: the next start keeps them.
  { LoadedData drop = std::move(second); }
  auto third = load();
  EXPECT_THAT(log, ContainsRegex("TF caches: 11 kept / 0 tail-extended / 0 regenerated in"));
}

// Files without a stamp (written before stamps, or by hand) prove nothing.
TEST_F(Loader, AFileWithoutAStampIsRegenerated) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  save_data(bars);
  { auto first = load(); }
  // The timeframe files themselves stay correct. Only the proof of which minute bars they were
  // built from is gone, and that is enough to rebuild all eleven.
  fs::remove(inst / "tf_stamps.json");
  auto second = load();
  expect_every_tf_is_aggregated(second, bars);
  EXPECT_THAT(log, ContainsRegex("TF caches: 0 kept / 0 tail-extended / 11 regenerated in"));
}

TEST_F(Loader, AWarmUpJoinAtStartRegeneratesEveryFile) {
  auto official = minute_bars({2023, 12, 29}, {2024, 1, 10});
  // The official part keeps times from the boundary on, and the warm-up part below keeps times
  // strictly before it. No time is in both, so the expected series is a plain concatenation.
  std::erase_if(official, [](const OhlcBar& b) { return ts(b) < warmup_join::kBoundary; });
  ASSERT_FALSE(official.empty());
  // The official series must have a bar exactly at the boundary, not merely after it, for the two
  // parts to meet there.
  ASSERT_EQ(ts(official.front()), warmup_join::kBoundary);
  save_data(official);
  { auto first = load(); }
  EXPECT_THAT(log, HasSubstr("TF rule version set to 3"));

  auto warmup = minute_bars({2023, 12, 18}, {2023, 12, 29}, 2);
  std::erase_if(warmup, [](const OhlcBar& b) { return ts(b) >= warmup_join::kBoundary; });
  fs::create_directories(state / "warmup");
  ASSERT_TRUE(dl::save_bars_binary(state / "warmup" / "de225d_warmup_1m.bin", warmup));

  auto second = load();
  // Warm-up bars go first: they are the older ones, and the joined series must stay in time order
  // for the aggregation to match.
  auto joined = warmup;
  joined.insert(joined.end(), official.begin(), official.end());
  EXPECT_EQ(second.bars_1m.bars, joined);
  expect_every_tf_is_aggregated(second, joined);
  EXPECT_THAT(log, ContainsRegex("TF caches: 0 kept / 0 tail-extended / 11 regenerated in"));
  // The version was already 3 after the first load, so the regeneration came from the changed
  // minute series and not from a new rule.
  EXPECT_EQ(second.meta.tf_rule_version, std::optional<uint32_t>(3));
  ASSERT_TRUE(second.visible_start);
  EXPECT_TRUE(second.visible_start->warmup);
}

// With no session file the loader goes on with an empty list, finds that 0 stored rows differ from
// the computed ones, and then writes the computed rows. Both the returned rows and the new file
// are checked.
TEST_F(Loader, MissingSessionFileIsRebuiltFromTheBars) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  save_bars(bars);
  const auto computed = dl::compute_session_boundaries(bars);

  auto d = load();
  EXPECT_THAT(log, HasSubstr("warning kovalin: session boundaries load failed (continuing with "
                             "empty list): "));
  EXPECT_THAT(log, HasSubstr(fmt::format("warning kovalin: session boundaries differ from 1m data "
                                         "(0 stored vs {} computed) — 作り直します\n",
                                         computed.size())));
  EXPECT_TRUE(same_rows(d.sessions, computed));
  auto written = dl::load_sessions(inst / "session_boundaries.json");
  ASSERT_TRUE(written);
  EXPECT_TRUE(same_rows(*written, computed));
}

TEST_F(Loader, StoredSessionsDifferingOnlyInSymbolAreKept) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  save_bars(bars);
  auto rows = dl::compute_session_boundaries(bars);
  // The loader's check leaves the symbol out of account, so rows that differ in nothing else count
  // as verified.
  for (auto& r : rows) r.symbol = "OTHER";
  ASSERT_TRUE(dl::save_sessions(inst / "session_boundaries.json", rows));
  const std::string before = read_file(inst / "session_boundaries.json");

  auto d = load();
  EXPECT_THAT(log, ContainsRegex(fmt::format("info kovalin: session boundaries verified \\({} rows, "
                                             "[0-9]+ms\\)",
                                             rows.size())));
  EXPECT_EQ(read_file(inst / "session_boundaries.json"), before);
  // same_rows does compare the symbol, so this passes only if the rows came from the file and were
  // not computed again.
  EXPECT_TRUE(same_rows(d.sessions, rows));
}

// Several troubles in one start: each must end in a warning of its own, and none may keep a later
// step from running.
TEST_F(Loader, ABrokenManifestUnwritableSessionsAndUserRowsDoNotStopLoading) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 6});
  save_bars(bars);
  write_file(root / "manifest.json", "{broken");
  // A folder where the session file would go: its save fails.
  fs::create_directories(inst / "session_boundaries.json");
  {
    // The block closes this connection before load() opens the same database.
    auto conn = local_db::init_db(state / "local.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(local_db::insert_batch(*conn, {"u1", "user", "mine", "", "", 1, "", ""}));
    // A single bar marked as the user's is enough: the loader then returns the conflict message
    // and does not reconcile the sources, which could overwrite that mark.
    const std::vector<local_db::BarSourceRow> rows{{ts(bars.front()), "user", "u1"}};
    ASSERT_TRUE(local_db::upsert_bar_sources(*conn, rows));
  }

  auto d = load();
  EXPECT_THAT(log, HasSubstr("warning kovalin: Manifest load failed, using default: "));
  // The manifest could not be parsed, so the instrument comes from the default one.
  EXPECT_EQ(d.availability.instrument_id, "zi225");
  EXPECT_THAT(log, HasSubstr("warning kovalin: session boundaries save failed: "));
  EXPECT_TRUE(same_rows(d.sessions, dl::compute_session_boundaries(bars)));
  ASSERT_TRUE(d.integrity_warning);
  EXPECT_EQ(*d.integrity_warning, dl::kUserDataConflictMessage);
  EXPECT_THAT(log, Not(HasSubstr("bar_sources auto-reconciled")));
  EXPECT_EQ(d.bars_1m.bars, bars);
  ASSERT_EQ(d.tf_cache.size(), 11u);
}

// The provenance is checked while the timeframe caches load: rows after the
// data (an import cut short) go, missing official rows are rebuilt, the
// trading days follow the sessions, and the caches are whole beside it.
TEST_F(Loader, StaleOfficialProvenanceIsRepairedBesideTheCaches) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  save_data(bars);
  // This load fills the database, so that the damage below is done to rows a normal start has
  // left.
  load();
  {
    auto conn = local_db::init_db(state / "local.db");
    ASSERT_TRUE(conn);
    // Strictly before bars[100], so the rows of bars 0 to 99 go and the first row left is that of
    // bar 100.
    ASSERT_TRUE(local_db::sql::execute(*conn, "DELETE FROM bar_sources WHERE datetime_i < ?1",
                                       {ts(bars[100])}));
    // One minute past the last bar, so no bar matches this row. It is the single row that the log
    // line reports as cleared away.
    const std::vector<local_db::BarSourceRow> after{
        {ts(bars.back()) + 60, "official", std::string(dl::kInitialBundledBatch)}};
    ASSERT_TRUE(local_db::upsert_bar_sources(*conn, after));
    ASSERT_TRUE(local_db::sql::execute(*conn, "DELETE FROM trading_days"));
  }

  const LoadedData d = load();
  EXPECT_THAT(log, HasSubstr("データより先の出所 1 件を片付けました"));
  EXPECT_THAT(log, HasSubstr("bar_sources auto-reconciled at startup"));
  EXPECT_FALSE(d.integrity_warning);
  auto conn = local_db::init_db(state / "local.db");
  ASSERT_TRUE(conn);
  auto count = local_db::count_bar_sources(*conn);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, static_cast<int64_t>(bars.size()));
  auto minmax = local_db::bar_sources_minmax(*conn);
  // The count alone would accept a stray row in place of a missing one, so the first and last
  // times are checked as well. The two stars open the result and then the optional inside it,
  // which is empty for an empty table.
  ASSERT_TRUE(minmax && *minmax);
  EXPECT_EQ(**minmax, std::make_pair(ts(bars.front()), ts(bars.back())));
  auto days = local_db::sql::query_integer(*conn, "SELECT COUNT(*) FROM trading_days");
  ASSERT_TRUE(days);
  EXPECT_GT(*days, 0);
  expect_every_tf_is_aggregated(d, bars);
}

TEST_F(Loader, ARolledBackDataPackIsShownAndLoadingGoesOn) {
  // One outcome of applying a staged pack, whether a message box must follow, and the log line
  // expected.
  struct Case {
    data_update::LastApplyResult result;
    bool dialog;
    std::string line;
  };
  // The first case has no attempted version: the log then says none without quotes, and the box
  // shows a question mark. The second has one, which the log puts in quotes, and a success shows
  // no box.
  const std::vector<Case> cases{
      {{.status = "error"}, true,
       "info kovalin: Pending data update applied at startup: status=error, version=none\n"},
      {{.status = "ok", .attempted_version = "2025-01"}, false,
       "info kovalin: Pending data update applied at startup: status=ok, version=\"2025-01\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.status);
    // The fake shell lives through both rounds, so a box from the error case would otherwise be
    // counted in the next one.
    shell.boxes.clear();
    // Captures the current case by reference, so it is set anew in each round and is good for that
    // round's load only. The three paths are checked here because nothing else would show which
    // folders the loader passed.
    services.apply_pending_update = [&](local_db::Connection&, const fs::path& r,
                                        const fs::path& i, const fs::path& s) {
      EXPECT_EQ(r, root);
      EXPECT_EQ(i, inst);
      EXPECT_EQ(s, state);
      return std::optional<data_update::LastApplyResult>(c.result);
    };
    auto d = load();
    EXPECT_THAT(log, HasSubstr(c.line));
    EXPECT_EQ(d.last_apply_result->status, c.result.status);
    if (c.dialog) {
      ASSERT_EQ(shell.boxes.size(), 1u);
      EXPECT_EQ(shell.boxes[0].first, "Kovalin - データ更新");
      EXPECT_EQ(shell.boxes[0].second,
                "データ更新を完了できなかったため、元のデータに戻しました。\n\n試みた更新: ?\n\n"
                "内容:\n(詳細なし)\n\nこのまま Kovalin の起動は続行します。\n"
                "データタブで詳細を確認してください。");
    } else {
      EXPECT_TRUE(shell.boxes.empty());
    }
  }
}

TEST_F(Loader, TheFrontEndIsCheckedBesideTheExecutableUnlessADevBuildExists) {
  services.check_and_apply = [this](const fs::path& dir) {
    checked_frontends.push_back(dir);
    updater::UpdateStatus s;
    s.frontend_updated = true;
    s.frontend_version = "9.9.9";
    return s;
  };
  auto d = load();
  // The folder is derived from the executable's path set in SetUp: bin/kovalin gives bin/frontend.
  EXPECT_EQ(checked_frontends, std::vector<fs::path>{t.path() / "bin" / "frontend"});
  EXPECT_TRUE(d.update_status.frontend_updated);
  EXPECT_THAT(log, HasSubstr("info kovalin: 更新ステータス: frontend_updated=true, exe_update=false\n"));

  // The folder is left empty: that it exists is enough for the loader to skip the check.
  fs::create_directories(services.dev_frontend_dir);
  checked_frontends.clear();
  { LoadedData drop = std::move(d); }
  auto dev = load();
  EXPECT_TRUE(checked_frontends.empty());
  EXPECT_THAT(log, HasSubstr("info kovalin: 開発モード: フロントエンド自動更新をスキップ\n"));
  // The fake would have answered true and 9.9.9, so these values show that its result was not
  // used. The version of the running program is filled in all the same.
  EXPECT_FALSE(dev.update_status.frontend_updated);
  EXPECT_EQ(dev.update_status.frontend_version, "");
  EXPECT_EQ(dev.update_status.current_exe_version, "2.1.0");
  EXPECT_THAT(log, HasSubstr("更新ステータス: frontend_updated=false, exe_update=false\n"));
}

// Having no data is a normal first launch: the result has empty members and ready is false, but
// load() still returns a value. The backups are finalized with the flag false, since there is no
// valid data to vouch for.
TEST_F(Loader, AnEmptyInstrumentFolderGivesEmptyDataAndStillLoads) {
  auto d = load();
  EXPECT_THAT(log, HasSubstr("warning kovalin: 起動を継続しますが data 不足です: instrument=zi225, "
                             "missing=[\"de225d_1m.bin\", \"session_boundaries.json\"], dir=" +
                             inst.string() + "\n"));
  EXPECT_THAT(log, HasSubstr("warning kovalin: 1m bars load failed (continuing with empty cache): "));
  EXPECT_TRUE(d.bars_1m.bars.empty());
  EXPECT_TRUE(d.sessions.empty());
  EXPECT_TRUE(d.tf_cache.empty());
  EXPECT_THAT(log, HasSubstr("info kovalin: No TF cache files and no 1m data to generate from\n"));
  EXPECT_THAT(log, HasSubstr("info kovalin: No 1s binary found, using 1m-only precision\n"));
  EXPECT_THAT(log, Not(HasSubstr("session boundaries verified")));
  EXPECT_THAT(log, Not(HasSubstr("出所")));
  EXPECT_FALSE(d.bars_1s);
  EXPECT_FALSE(d.availability.ready);
  EXPECT_TRUE(d.availability.is_first_launch);
  EXPECT_EQ(finalize_flags, std::vector<bool>{false});
  EXPECT_THAT(log, HasSubstr("info kovalin: visible start: none\n"));
}

TEST_F(Loader, AFlatRootIsMovedIntoItsInstrumentFolderAndAMissingOneMade) {
  // An older layout kept the instrument's files in the root itself.
  fs::remove_all(inst);
  // Only the minute bars and the manifest are put in the root. The manifest belongs to the root
  // and must stay there, while the instrument's own files must move.
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 6});
  ASSERT_TRUE(dl::save_bars_binary(root / "de225d_1m.bin", bars));
  write_file(root / "manifest.json", "{}");
  const auto d = load();
  EXPECT_EQ(d.bars_1m.bars.size(), bars.size());
  EXPECT_FALSE(fs::exists(root / "de225d_1m.bin"));
  EXPECT_TRUE(fs::exists(inst / "de225d_1m.bin"));
  EXPECT_TRUE(fs::exists(root / "manifest.json"));
  // the format check left a default data_meta.json in the root, which moves too
  EXPECT_TRUE(fs::exists(inst / "data_meta.json"));
  // The two files are the minute bars and the data_meta.json that loading itself made; the
  // manifest is not counted.
  EXPECT_THAT(log, HasSubstr("Instrument-layout migration: moved=2 files, failed=0"));

  // Now the whole market folder is gone while the setting still names it, so loading has to make
  // both levels again.
  fs::remove_all(root);
  load();
  EXPECT_TRUE(fs::is_directory(inst));
}

// The stored files are correct, but with no minute bars there is nothing to check them against, so
// they are not served.
TEST_F(Loader, TfFilesWithoutMinuteBarsGiveNoEntries) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 6});
  for (const uint32_t m : loader::kTfTimeframes) {
    ASSERT_TRUE(dl::save_bars_binary(loader::tf_file(inst, m), aggregate_bars(bars, m)));
  }
  auto d = load();
  EXPECT_TRUE(d.tf_cache.empty());
  EXPECT_THAT(log, HasSubstr("No TF cache files and no 1m data to generate from\n"));
}

TEST_F(Loader, ABrokenSecondFileLeavesMinutePrecision) {
  // Five characters with no line end, which is the size of 5 bytes given in the warning.
  write_file(inst / "de225d_1s.bin", "short");
  auto d = load();
  EXPECT_FALSE(d.bars_1s);
  EXPECT_THAT(log, HasSubstr("warning kovalin: 1s bars load failed: 1s binary too small: 5 bytes\n"));
}

TEST_F(Loader, ADatabaseThatCannotBeOpenedEndsLoadingWithTheStartupErrorBox) {
  const fs::path logs = t.path() / "logs";
  fs::create_directories(logs);
  app_logging::install_panic_hook(logs);
  // SetUp made a real database file here. A folder of the same name makes opening it fail.
  fs::remove(state / "local.db");
  fs::create_directories(state / "local.db");

  LogCapture capture;
  // load() would abort the test program on this error, so the call that handles it is made
  // directly, with its own log capture.
  auto loaded = loader::load_or_exit(shell, services);
  EXPECT_FALSE(loaded);
  const std::string panics = read_file(logs / "panic.log");
  EXPECT_THAT(panics, ContainsRegex("^\\[[0-9-]+ [0-9:]+\\] panic at app/src/loader.cpp:[0-9]+: "
                                    "Failed to initialize SQLite database: "));
  EXPECT_THAT(capture.text(), HasSubstr("error kovalin::app_logging: panic at app/src/loader.cpp:"));
  ASSERT_EQ(shell.boxes.size(), 1u);
  EXPECT_EQ(shell.boxes[0].first, "Kovalin - 起動エラー");
  EXPECT_THAT(shell.boxes[0].second, ::testing::StartsWith("Failed to initialize SQLite database: "));
  // The fake shell records the exit code and returns, which lets the test look at the outcome
  // afterwards.
  EXPECT_EQ(shell.exits, std::vector<int>{1});
  // The database is opened before the front end is checked, so a failure there must leave that
  // step undone.
  EXPECT_TRUE(checked_frontends.empty());
}

}  // namespace

namespace {

// A FIFO in place of any file start-up reads is taken as a file that is
// missing or broken: loading goes on (its partner lets a reader that would
// wait go on too, so that a reader without the check fails here instead of
// hanging).
TEST_F(Loader, AFifoInPlaceOfADataFileIsTakenAsMissingOrBroken) {
  const auto bars = minute_bars({2024, 11, 5}, {2024, 11, 8});
  struct Case {
    fs::path file;
    std::string logged;
    // Whether the minute bars still load with this file replaced. It also gives the expected ready
    // flag, which stays true when only one of the other files is lost.
    bool minute_bars;
  };
  const std::vector<Case> cases = {
      {inst / "de225d_1s.bin", "warning kovalin: 1s bars load failed: Failed to open 1s binary: 通常のファイルではありません\n", true},
      {inst / "de225d_1m.bin", "warning kovalin: 1m bars load failed (continuing with empty cache): ", false},
      {inst / "data_meta.json", "warning kovalin: data meta load failed, using default: ", true},
      {inst / "session_boundaries.json", "session boundaries", true},
      {inst / "de225d_5m.bin", "TF caches: 10 kept / 0 tail-extended / 1 regenerated in", true},
      {state / "warmup" / "de225d_warmup_1m.bin", "visible start: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    // Each round starts from clean folders, since the last one left a FIFO there. The load before
    // the swap then writes all timeframe files and stamps, so replacing the 5 minute file gives 10
    // kept and 1 regenerated.
    fs::remove_all(inst);
    fs::create_directories(inst);
    fs::remove_all(state / "warmup");
    fs::create_directories(state / "warmup");
    save_data(bars);
    { auto first = load(); }
    // The FIFO can only be made where nothing exists. For the second bars and the warm-up bars
    // there is no file yet, and removing a missing file is not an error.
    fs::remove(c.file);
    // Must outlive the load below, as its writer is what releases a reader that waits. It is
    // stopped and joined at the end of the round.
    kovalin::testing::FifoPartner fifo(c.file);
    ASSERT_TRUE(fifo.made());
    auto d = load();
    EXPECT_THAT(log, HasSubstr(c.logged));
    EXPECT_EQ(d.bars_1m.bars.empty(), !c.minute_bars);
    EXPECT_EQ(d.availability.ready, c.minute_bars);
    // True in each round, because save_data writes no file of second bars.
    EXPECT_FALSE(d.bars_1s);
  }
}

// A stop asked for during loading is seen between two steps: the steps
// after it do not run and the app is asked to exit with 0, with no error
// box; the stop seen last, after every step, still exits before serving.
TEST_F(Loader, AStopDuringLoadingEndsItAtTheNextStep) {
  save_data(minute_bars({2024, 11, 5}, {2024, 11, 8}));
  struct Case {
    // How many times the stop is asked about and denied before it is granted.
    int looks_before_stop;
    size_t frontend_checks;
    size_t finalizes;
  };
  // The looks: at the start, after the database and the folders, after the
  // staged pack, after the front end, after the minute bars, after the
  // caches and the trading days, after the backups, after the last read.
  const std::vector<Case> cases = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 0},
                                   {4, 1, 0}, {5, 1, 0}, {6, 1, 1}, {7, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looks_before_stop);
    // The fixture's records last through the loop, so they are emptied for the counts to be those
    // of one round.
    checked_frontends.clear();
    finalize_flags.clear();
    shell.exits.clear();
    int looks = 0;
    // The old value is compared, so with 3 the looks 0, 1 and 2 say no and the fourth says yes.
    services.stop_requested = [&looks, &c] { return looks++ >= c.looks_before_stop; };
    LogCapture capture;
    auto loaded = loader::load_or_exit(shell, services);
    EXPECT_FALSE(loaded);
    // One look more than were denied: once told to stop, the loader does not ask again.
    EXPECT_EQ(looks, c.looks_before_stop + 1);
    EXPECT_EQ(shell.exits, std::vector<int>{0});
    EXPECT_TRUE(shell.boxes.empty());
    // The check runs between the third and fourth looks, so it is missing with 2 denials and
    // counted with 3. In the same way the backups are finalized between the sixth and seventh,
    // which separates 5 from 6.
    EXPECT_EQ(checked_frontends.size(), c.frontend_checks);
    EXPECT_EQ(finalize_flags.size(), c.finalizes);
    EXPECT_THAT(capture.text(),
                HasSubstr("info kovalin: Stop requested while loading: exiting before serving\n"));
    EXPECT_THAT(capture.text(), Not(HasSubstr("panic")));
  }
  // Never asked: every look says no and loading ends with the data.
  int looks = 0;
  // The last function set in the loop refers to variables that are gone by now, so it must be
  // replaced before loading again.
  services.stop_requested = [&looks] {
    ++looks;
    return false;
  };
  shell.exits.clear();
  LogCapture capture;
  auto loaded = loader::load_or_exit(shell, services);
  ASSERT_TRUE(loaded);
  // Eight looks match the table above, whose last case denies seven and stops at the eighth. A new
  // look in the loader needs a new case there.
  EXPECT_EQ(looks, 8);
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_FALSE(loaded->bars_1m.bars.empty());
}

}  // namespace
