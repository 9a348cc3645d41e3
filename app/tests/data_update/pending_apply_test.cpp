/*
 * Runs the pending data update against real temporary folders and a real local database, from
 * staging a pack through applying it to clearing away old backups. The apply tests stage a pack,
 * run the apply and compare the market folder, the provenance rows, the backups and the small
 * record files on disk with what was there before. Hooks called after a named step inject errors,
 * exceptions or a snapshot for a simulated crash. The remaining tests cover the two clean-ups that
 * delete backups at a later start, which depend on the marker and record files an apply leaves.
 * Log and error texts are compared literally, so rewording a message breaks tests here.
 */
#include "data_update/pending_apply.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "../fifo_partner.hpp"
#include "../log_capture.hpp"
#include "platform/sha256.hpp"
#include "../zip_fixture.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "pending_apply_fixture.hpp"

namespace kovalin::data_update {
namespace {

namespace fs = std::filesystem;
using kovalin::testing::LogCapture;
using zu225_vavivavu::testing::TempDir;
using namespace apply_fixture;

// File operations that report "device or resource busy" for chosen paths and behave normally for
// the rest. Paths are matched by equality, so an entry must be spelled exactly as the code under
// test composes it; listing a folder does not make the files inside it fail. The error is returned
// before the disk is touched, which is why tests can expect the failing path to be still there
// afterwards.
class FaultyOps : public platform::file_ops::FileOps {
 public:
  std::set<fs::path> failing;
  std::error_code remove_all(const fs::path& p) override {
    if (failing.contains(p)) return std::make_error_code(std::errc::device_or_resource_busy);
    return FileOps::remove_all(p);
  }
  std::error_code remove(const fs::path& p) override {
    if (failing.contains(p)) return std::make_error_code(std::errc::device_or_resource_busy);
    return FileOps::remove(p);
  }
};

// A finished repair as the next start finds it: the new market folder, both backups and the
// marker. The members are initialised in declaration order and the paths are built from dir and
// state, so those two must stay ahead of the fields that use them. The stamp and state parameters
// change only the marker; the backups on disk keep the fixed stamp, so a test can pair real
// backups with a marker that should be refused.
struct Repair {
  TempDir dir;
  fs::path state = dir.path() / "state";
  fs::path market = dir.path() / "market";
  fs::path market_bak = dir.path() / "market.bak-20250101-120000";
  fs::path db_bak = state / "local.db.bak-20250101-120000";
  fs::path marker = state / "repair-finalize.json";
  explicit Repair(std::string stamp = "20250101-120000", std::string state_text = std::string(kAwaitingValidation)) {
    write(market / "zi225" / "de225d_1m.bin", "new");
    write(market_bak / "zi225" / "de225d_1m.bin", "old");
    write(db_bak, "db");
    RepairFinalizeMarker m;
    m.data_version = "2025-09";
    // Neither name exists on disk, yet the tests expect both backups to be deleted. The
    // finalisation therefore has to build the paths from the backup timestamp, the market folder
    // and the state folder, not from these two fields.
    m.market_data_backup = "ignored";
    m.local_db_backup = "ignored";
    m.backup_timestamp = std::move(stamp);
    m.state = std::move(state_text);
    m.created_at = "2025-01-01T12:00:00+00:00";
    EXPECT_TRUE(write_repair_marker(state, m));
  }
  bool all_kept() const {
    return fs::exists(market_bak) && fs::exists(db_bak) && fs::exists(marker);
  }
};

TEST(FinalizeRepairBackups, DeletesBothBackupsThenTheMarker) {
  Repair r;
  LogCapture log;
  // The last argument says whether the start-up validation of the data has finished. With false
  // the backups must stay, as the next test shows.
  finalize_repair_backups_if_ready(r.state, r.market, true);
  EXPECT_FALSE(fs::exists(r.market_bak));
  EXPECT_FALSE(fs::exists(r.db_bak));
  EXPECT_FALSE(fs::exists(r.marker));
  // The backup's name is the live folder's name plus a suffix, so this makes sure that the
  // recursive delete took only the sibling.
  EXPECT_TRUE(fs::exists(r.market / "zi225" / "de225d_1m.bin"));
  const std::string text = log.text();
  EXPECT_NE(text.find("info kovalin::data_update: repair finalize: market bak 削除 " +
                      r.market_bak.string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("repair finalize: local.db bak 削除 " + r.db_bak.string()),
            std::string::npos);
  EXPECT_NE(text.find("repair finalize: 完了（bak + marker 削除済み, version=2025-09）"),
            std::string::npos);
}

TEST(FinalizeRepairBackups, KeepsEverythingOnAnyDoubt) {
  {
    Repair r;
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, false);
    EXPECT_TRUE(r.all_kept());
    // The whole log is compared, not searched, so an extra line would fail the test too. The
    // capture starts after the fixture is built and sees only the finalisation.
    EXPECT_EQ(log.text(),
              "warning kovalin::data_update: repair finalize: 起動データ検証が未完了のため bak "
              "を保持します (version=2025-09)\n");
  }
  // The stamp becomes part of a path that is then deleted, so its form has to be checked character
  // by character. Three of these values are 15 characters long like a real stamp: one has an
  // underscore for the hyphen, one has hyphens inside the date, and one ends in a letter. A check
  // of the length alone would let them through. The last value would lead out of the folder.
  for (const char* stamp : {"20240101_120000", "2024-01-01-1200", "", "20240101-12000a",
                            "../../x-120000"}) {
    Repair r(stamp);
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, true);
    EXPECT_TRUE(r.all_kept()) << stamp;
    EXPECT_EQ(log.text(), "error kovalin::data_update: repair finalize: backup_timestamp が不正 (\"" +
                              std::string(stamp) +
                              "\") のため削除を中止し marker を保持します\n");
  }
  // The state must match exactly, the trailing blank in the last value included. Any other state
  // means that no finalisation is due, so nothing is logged, unlike the malformed stamp above,
  // which is an error.
  for (const char* state : {"", "done", "awaiting_startup_validation "}) {
    Repair r("20250101-120000", state);
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, true);
    EXPECT_TRUE(r.all_kept());
    EXPECT_EQ(log.text(), "");
  }
  {
    Repair r;
    // Here "repair" is the string "true" and not a JSON boolean, while the timestamp is well
    // formed. The marker must then count as no marker at all: no deletion, and no log line either.
    write(r.marker, R"({"repair":"true","data_version":"v","market_data_backup":"m",)"
                    R"("local_db_backup":"l","backup_timestamp":"20250101-120000",)"
                    R"("state":"awaiting_startup_validation","created_at":"c"})");
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, true);
    EXPECT_TRUE(r.all_kept());
    EXPECT_EQ(log.text(), "");
  }
}

// A missing backup counts as already deleted. If it counted as a failure, the marker would survive
// and the finalisation would repeat at every start without an end.
TEST(FinalizeRepairBackups, NeitherBackupThereDeletesTheMarker) {
  Repair r;
  fs::remove_all(r.market_bak);
  fs::remove(r.db_bak);
  LogCapture log;
  finalize_repair_backups_if_ready(r.state, r.market, true);
  EXPECT_FALSE(fs::exists(r.marker));
  EXPECT_NE(log.text().find("repair finalize: 完了"), std::string::npos);
}

// One failing backup must not keep the other from being deleted, and the marker must outlive both,
// because it is what makes the next start try again. The second call uses the ordinary file
// operations: the database backup is already gone, the folder now goes, and only then does the
// marker.
TEST(FinalizeRepairBackups, AnUndeletableBackupKeepsTheMarkerForTheNextStart) {
  Repair r;
  {
    FaultyOps ops;
    ops.failing.insert(r.market_bak);
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, true, ops);
    EXPECT_TRUE(fs::exists(r.market_bak));
    EXPECT_FALSE(fs::exists(r.db_bak));
    EXPECT_TRUE(fs::exists(r.marker));
    const std::string text = log.text();
    EXPECT_NE(text.find("warning kovalin::data_update: repair finalize: market bak 削除失敗 " +
                        r.market_bak.string() + ": "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("warning kovalin::data_update: repair finalize: 一部 bak が残存（marker "
                        "保持・次回起動で再試行）"),
              std::string::npos);
  }
  LogCapture log;
  finalize_repair_backups_if_ready(r.state, r.market, true);
  EXPECT_FALSE(fs::exists(r.market_bak));
  EXPECT_FALSE(fs::exists(r.marker));
}

TEST(FinalizeRepairBackups, AnUndeletableDatabaseBackupOrMarker) {
  {
    Repair r;
    FaultyOps ops;
    ops.failing.insert(r.db_bak);
    finalize_repair_backups_if_ready(r.state, r.market, true, ops);
    EXPECT_FALSE(fs::exists(r.market_bak));
    EXPECT_TRUE(fs::exists(r.db_bak));
    EXPECT_TRUE(fs::exists(r.marker));
  }
  {
    Repair r;
    FaultyOps ops;
    // Both backups are gone and only the marker remains. The next start then meets the case of
    // neither backup being there, which removes the marker.
    ops.failing.insert(r.marker);
    LogCapture log;
    finalize_repair_backups_if_ready(r.state, r.market, true, ops);
    EXPECT_FALSE(fs::exists(r.market_bak));
    EXPECT_FALSE(fs::exists(r.db_bak));
    EXPECT_TRUE(fs::exists(r.marker));
    EXPECT_NE(log.text().find("repair finalize: marker 削除失敗（次回起動で再試行）: IOエラー: "),
              std::string::npos)
        << log.text();
  }
}

TEST(FinalizeRepairBackups, AMarketFolderWithoutANameStillHandlesTheDatabase) {
  Repair r;
  LogCapture log;
  // The root folder has no last name to which a ".bak-" suffix could be added, so the path of the
  // market backup cannot be built. That counts as a backup left over: the database backup is still
  // deleted, but the marker stays.
  finalize_repair_backups_if_ready(r.state, "/", true);
  EXPECT_FALSE(fs::exists(r.db_bak));
  EXPECT_TRUE(fs::exists(r.marker));
  EXPECT_TRUE(fs::exists(r.market_bak));
  const std::string text = log.text();
  EXPECT_NE(text.find("error kovalin::data_update: repair finalize: market_data_dir の parent/leaf "
                      "を取得できません"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("一部 bak が残存"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The apply

TEST(ApplyPendingUpdate, APackWithoutUserBarsReplacesTheFolder) {
  Apply a;
  a.stage(a.archive);
  LogCapture log;
  auto r = a.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "success") << r->error_message.value_or("");
  EXPECT_EQ(r->attempted_version, "2025-09");
  EXPECT_EQ(r->user_bars_carried, 0u);
  EXPECT_EQ(r->user_bars_replaced_by_official, 0u);
  EXPECT_EQ(r->user_bars_dropped_before_official, 0u);
  EXPECT_EQ(r->total_bars_after, a.official.size());
  EXPECT_EQ(r->new_official_min_jst, local_db::format_timestamp_jst_pub(key(a.official.front())));
  EXPECT_EQ(r->error_message, std::nullopt);
  ASSERT_TRUE(r->applied_at);

  auto files = tree(a.root);
  // Four files leave no room for the eleven timeframe files that the carry-over test below
  // expects. Without user bars the apply takes the pack's files as they are, including the empty
  // session list, and rebuilds nothing from the bars.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["zi225/de225d_1m.bin"], bar_file_bytes(a.official));
  EXPECT_EQ(files["zi225/session_boundaries.json"], "[]");
  EXPECT_TRUE(files.contains("manifest.json"));
  auto meta = data_loader::load_or_create_meta(a.inst);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->data_version, "2025-09");
  EXPECT_EQ(meta->last_update_source, "provider_update");
  EXPECT_EQ(meta->tf_rule_version, std::nullopt);

  EXPECT_EQ(a.batch_ids(), std::vector<std::string>{"provider_update_2025-09"});
  EXPECT_EQ(*local_db::count_bar_sources(*a.conn), static_cast<int64_t>(a.official.size()));
  // The two are the market folder and the database, under one stamp. An ordinary update keeps them
  // but writes no repair marker, so their removal is left to the pruning after a later apply.
  EXPECT_EQ(a.backups().size(), 2u);
  EXPECT_FALSE(load_repair_marker(a.state));
  EXPECT_FALSE(load_pending_update(a.state));
  EXPECT_FALSE(fs::exists(a.state / "pending-data-update"));
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  EXPECT_NE(log.text().find("info kovalin::updater: data ZIP プレフィックス検出: 'data/'"),
            std::string::npos);
}

TEST(ApplyPendingUpdate, UserBarsOutsideTheRangeAreCarriedOver) {
  Apply a;
  // The first argument of at() sets the position in time. Positions 50 and 51 lie before the
  // official bars and 200 after them, so three bars are carried; 100 falls within the official
  // range and gives way to it, which makes the one replaced bar.
  const std::vector<OhlcBar> user = {at(50, 1), at(51, 2), at(100, 3), at(200, 4)};
  a.add_user_bars(user);
  a.stage(a.archive, true);
  auto r = a.run();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_message.value_or("");
  EXPECT_EQ(r->user_bars_carried, 3u);
  EXPECT_EQ(r->user_bars_replaced_by_official, 1u);
  EXPECT_EQ(r->total_bars_after, a.official.size() + 3);

  // The merged file must be in time order: the earlier user bars, the official ones, then the
  // later user bar. The replaced user[2] appears nowhere. The sessions and timeframes below are
  // checked against this same list.
  std::vector<OhlcBar> want = {user[0], user[1]};
  want.insert(want.end(), a.official.begin(), a.official.end());
  want.push_back(user[3]);
  auto bars = data_loader::load_bars_1m(a.inst / "de225d_1m.bin");
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->bars, want);
  {
    TempDir tmp;
    // The expected sessions are saved through the same function and compared as bytes. They come
    // from the merged bars, so the pack's own empty session list must have been overwritten.
    ASSERT_TRUE(data_loader::save_sessions(tmp.path() / "s.json",
                                           data_loader::compute_session_boundaries(want)));
    EXPECT_EQ(read(a.inst / "session_boundaries.json"), read(tmp.path() / "s.json"));
  }
  // Each timeframe has to be aggregated again from the merged minute bars, or the carried bars
  // would show up in the one-minute data and be missing from the others.
  for (uint32_t n : {2u, 3u, 5u, 7u, 10u, 15u, 30u, 60u, 120u, 240u, 1440u}) {
    auto tf = data_loader::load_bars_tf(a.inst / ("de225d_" + std::to_string(n) + "m.bin"));
    ASSERT_TRUE(tf) << n;
    EXPECT_EQ(*tf, zu225_vavivavu::engine::aggregator::aggregate_bars(want, n)) << n;
  }
  // Carried bars get one batch for each side of the official range, here with two bars before and
  // one after. They keep the source "user", so the next update finds them again and can carry them
  // once more.
  EXPECT_EQ(a.batch_ids(), (std::vector<std::string>{"carried_user_after_official_2025-09",
                                                     "carried_user_before_official_2025-09",
                                                     "provider_update_2025-09"}));
  auto before = local_db::get_batch(*a.conn, "carried_user_before_official_2025-09");
  ASSERT_TRUE(before && *before);
  EXPECT_EQ((*before)->bar_count, 2);
  EXPECT_EQ((*before)->source, "user");
  EXPECT_EQ((*before)->notes, "retained from previous user data (before official 2025-09)");
  EXPECT_EQ(*local_db::get_user_bar_timestamps(*a.conn),
            (std::vector<int64_t>{key(user[0]), key(user[1]), key(user[3])}));
  // A repair leaves its marker for the finalisation of this start.
  auto marker = load_repair_marker(a.state);
  ASSERT_TRUE(marker);
  // The marker holds the bare folder name, which is resolved against the folder that contains the
  // market folder.
  EXPECT_EQ(marker->market_data_backup, "market.bak-" + marker->backup_timestamp);
  EXPECT_TRUE(fs::exists(a.w / marker->market_data_backup));
}

// The files, the provenance and the outcome of an apply with carry-over, as
// the first form of the apply wrote them: a faster apply must write the same.
TEST(ApplyPendingUpdate, AnApplyWithCarryOverWritesTheSameBytesAsBefore) {
  Apply a;
  a.add_user_bars({at(40, 7), at(51, 2), at(105, 3), at(119, 9), at(200, 4), at(1500, 5)});
  a.stage(a.archive);
  auto r = a.run();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_message.value_or("");
  std::string text;
  // One line for each file with its digest, then the provenance rows and the counts, are folded
  // into a single digest. A change in any file, row, count or in the order of the lines changes
  // the result. The text is printed on failure because its per-file digests show which file
  // differs, which the final digest cannot.
  for (const auto& [name, bytes] : tree(a.root)) {
    text += name + " " + platform::sha256::hex_digest(bytes) + "\n";
  }
  text += provenance_text(*a.conn);
  text += fmt::format("{} {} {} {} {} {} {}\n", r->attempted_version.value_or("-"),
                      r->user_bars_carried.value_or(0), r->user_bars_replaced_by_official.value_or(0),
                      r->user_bars_dropped_before_official.value_or(0),
                      r->new_official_min_jst.value_or("-"), r->new_official_max_jst.value_or("-"),
                      r->total_bars_after.value_or(0));
  EXPECT_EQ(platform::sha256::hex_digest(text),
            "298b6a771093de97cc3f5bfcdc6186c7e69f8d5666a98f044e2b56ceffedda8e")
      << text;
}

TEST(ApplyPendingUpdate, AMissingUserBarStopsBeforeAnyChange) {
  Apply a;
  a.add_user_bars({at(50)});
  // This provenance row claims a user bar at 60 that the bar file does not hold. With the real bar
  // at 50 that gives two registered, one found and one missing, the numbers in the message. Going
  // on would lose the missing bar without a word, so the apply must stop before it makes a backup.
  ASSERT_TRUE(local_db::upsert_bar_sources(*a.conn, std::vector<local_db::BarSourceRow>{
                                                        {key(at(60)), "user", "u1"}}));
  const auto before = tree(a.root);
  a.stage(a.archive);
  auto r = a.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  const std::string message =
      "apply_data_pack 失敗: 取込データの一部を確認できなかったため、安全のためデータ更新を中止しました。\n"
      "該当するCSVをもう一度取り込むか、サポートに連絡してください。\n\n(詳細)\n"
      "・取込データの管理情報: 2 件\n・実データで見つかった件数: 1 件\n・確認できなかった件数: 1 件";
  EXPECT_EQ(r->error_message, message);
  EXPECT_EQ(tree(a.root), before);
  EXPECT_TRUE(a.backups().empty());
  auto pending = load_pending_update(a.state);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status, "error");
  EXPECT_EQ(pending->error_message, message);
  // The next start skips it.
  auto again = a.run();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "skipped");
  EXPECT_EQ(again->error_message, message);
}

TEST(ApplyPendingUpdate, AFailureAfterTheBackupsPutsEverythingBack) {
  {
    Apply a;
    const auto before = tree(a.root);
    // Once the "data/" prefix is taken off, this member would be written one level above the
    // market folder, which is why the test looks for a.w / "x" afterwards. The backups have been
    // made by then, so the refusal must also undo them.
    a.stage(a.pack({{"data/../x", "evil"}}));
    auto r = a.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "apply_data_pack 失敗: 不正なZIPエントリパス: data/../x");
    EXPECT_EQ(tree(a.root), before);
    EXPECT_FALSE(fs::exists(a.w / "x"));
    EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  }
  {
    Apply a;
    const auto before = tree(a.root);
    a.stage(a.archive);
    ApplyHooks hooks;
    hooks.after_step = [](std::string_view step) -> std::optional<DataPackError> {
      // An error returned by the hook counts as a failure of the step just done. After "reconcile"
      // the provenance in the database has been rewritten as well, so restoring the folder alone
      // would not be enough; the batch list and the row for bar 3 check the database.
      if (step == "reconcile") return updater::Other{"injected"};
      return std::nullopt;
    };
    auto r = a.run(hooks);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_message, "apply_data_pack 失敗: injected");
    EXPECT_EQ(tree(a.root), before);
    EXPECT_EQ(a.batch_ids(), std::vector<std::string>{"provider_update_old"});
    auto rows = local_db::get_bar_source_rows(*a.conn, std::vector<int64_t>{key(at(3))});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].batch_id, "provider_update_old");
    // An ordinary update keeps its database backup even after a restore.
    EXPECT_EQ(a.backups().size(), 1u);
  }
  {
    // The new folder cannot be moved aside: nothing changed.
    Apply a;
    const auto before = tree(a.root);
    a.stage(a.pack({{"no/prefix", ""}}));
    class NoRename : public platform::file_ops::FileOps {
     public:
      std::error_code rename(const fs::path&, const fs::path&) override {
        return std::make_error_code(std::errc::permission_denied);
      }
    } ops;
    // The hooks are filled by position with the file operations first; the two null values leave
    // the other hooks empty.
    auto r = a.run({&ops, nullptr, nullptr});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "error");
    EXPECT_EQ(tree(a.root), before);
  }
}

TEST(ApplyPendingUpdate, ADigestThatNoLongerMatchesChangesNothing) {
  Apply a;
  a.stage(a.archive);
  auto pending = load_pending_update(a.state);
  const std::string good = pending->data_sha256;
  // Same length as the real digest but another value. The staged file itself is untouched, so the
  // message must show the true digest as the actual one. The comparison comes before the backups,
  // hence none are expected.
  pending->data_sha256 = std::string(good.size(), 'A');
  ASSERT_TRUE(write_pending_manifest(a.state, *pending));
  const auto before = tree(a.root);
  auto r = a.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_message, "apply_data_pack 失敗: SHA256不一致: expected=" + pending->data_sha256 +
                                  ", actual=" + good);
  EXPECT_EQ(tree(a.root), before);
  EXPECT_TRUE(a.backups().empty());
}

TEST(ApplyPendingUpdate, AStagedPackThatIsNoRegularFileIsRefusedNotWaitedOn) {
  Apply a;
  a.stage(a.archive);
  auto pending = load_pending_update(a.state);
  ASSERT_TRUE(pending);
  fs::remove(pending->zip_path);
  // Opening a FIFO for reading normally blocks until a writer appears, so an apply that opened the
  // staged path without looking at its type could hang the start. The message lacks the
  // "apply_data_pack" prefix of the other failures because the refusal comes while the staged file
  // is being read.
  kovalin::testing::FifoPartner fifo(pending->zip_path);
  ASSERT_TRUE(fifo.made());
  const auto before = tree(a.root);
  auto r = a.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_message, "staging ZIP 読み込み失敗: 通常のファイルではありません");
  EXPECT_EQ(tree(a.root), before);
  EXPECT_TRUE(a.backups().empty());
}

TEST(ApplyPendingUpdate, AnApplyingRecordWithAnAwaitingMarkerIsOnlyCleared) {
  Apply a;
  a.stage(a.archive, true);
  auto pending = load_pending_update(a.state);
  // An awaiting repair marker next to an "applying" record is taken to mean that the repair was
  // done and only its record was left behind. Applying again would put a second change on top, so
  // the record and the staged files are cleared, and run() returns nothing because no apply took
  // place.
  pending->status = "applying";
  ASSERT_TRUE(write_pending_manifest(a.state, *pending));
  RepairFinalizeMarker m;
  m.data_version = "2025-08";
  m.backup_timestamp = "20250101-120000";
  m.created_at = "c";
  ASSERT_TRUE(write_repair_marker(a.state, m));
  const auto before = tree(a.root);
  LogCapture log;
  EXPECT_FALSE(a.run());
  EXPECT_EQ(tree(a.root), before);
  EXPECT_FALSE(load_pending_update(a.state));
  EXPECT_FALSE(fs::exists(a.state / "pending-data-update"));
  EXPECT_NE(log.text().find("repair marker(awaiting, 2025-08) + pending(applying) 検出"),
            std::string::npos);
}

TEST(ApplyPendingUpdate, AStartAfterACrashMidApplyRestoresThenApplies) {
  Apply a;
  const std::vector<OhlcBar> user = {at(50, 1), at(200, 4)};
  a.add_user_bars(user);
  a.stage(a.archive);
  // What a crash right after the official provenance was written leaves:
  // the folder half replaced, the user's provenance gone, "applying".
  const fs::path crashed = a.dir.path() / "crashed";
  ApplyHooks hooks;
  hooks.after_step = [&](std::string_view step) -> std::optional<DataPackError> {
    // The copy is taken in the middle of the apply, which then runs on to success. Copying it back
    // afterwards gives the disk state of a crash without having to end the test process.
    if (step == "reconcile") copy_tree(a.w, crashed);
    return std::nullopt;
  };
  ASSERT_EQ(a.run(hooks)->status, "success");
  // The connection must be closed before the database file is replaced beneath it, and a new one
  // opened on the copied file.
  a.conn.reset();
  copy_tree(crashed, a.w);
  ASSERT_EQ(load_pending_update(a.state)->status, "applying");
  ASSERT_TRUE(fs::exists(a.state / kApplyInProgressRecord));
  auto reopened = local_db::init_db(a.state / "local.db");
  ASSERT_TRUE(reopened);
  a.conn.emplace(std::move(*reopened));
  // Confirms that the crashed database has lost the user's rows. The two bars carried below can
  // therefore come only from a restored backup; without the restore the second apply would succeed
  // with zero user bars.
  ASSERT_EQ(*local_db::count_user_bar_sources(*a.conn), 0);

  LogCapture log;
  auto r = a.run();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, "success") << r->error_message.value_or("") << log.text();
  EXPECT_EQ(r->user_bars_carried, 2u);
  EXPECT_EQ(*local_db::get_user_bar_timestamps(*a.conn),
            (std::vector<int64_t>{key(user[0]), key(user[1])}));
  auto bars = data_loader::load_bars_1m(a.inst / "de225d_1m.bin");
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->bars.front(), user[0]);
  EXPECT_EQ(bars->bars.back(), user[1]);
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  EXPECT_NE(log.text().find("中断した適用の market_data_dir を bak から復元しました"),
            std::string::npos);
}

TEST(ApplyPendingUpdate, TheExtractionLimitsComeFromTheSettingsAndHoldExactly) {
  // The members below "data/" that are extracted, and the largest of them.
  Apply probe;
  // The limits are measured by extracting the pack, so the cases stay exact when the fixture's
  // bars change.
  uint64_t total = 0;
  uint64_t largest = 0;
  {
    TempDir tmp;
    ASSERT_TRUE(updater::extract_data_zip_to(probe.archive, tmp.path()));
    for (const auto& [name, bytes] : tree(tmp.path())) {
      total += bytes.size();
      // The template argument is spelled out because size() returns size_t, which need not be the
      // same type as uint64_t, and std::max cannot deduce from two different types.
      largest = std::max<uint64_t>(largest, bytes.size());
    }
  }
  // The error text expected below names the minute file, so that file has to be the largest
  // member.
  ASSERT_EQ(largest, bar_file_bytes(probe.official).size());
  struct Case {
    std::string member;
    std::string all;
    std::string error;  // empty for a success
  };
  // Both limits are inclusive: a member of exactly the limit passes and one byte less refuses it,
  // and the same holds for the total. Values such as "abc", "-5", "0" or an empty text are
  // ignored, so a bad setting cannot block updates.
  const Case cases[] = {
      {std::to_string(largest), std::to_string(total), ""},
      {std::to_string(largest - 1), std::to_string(total),
       fmt::format("apply_data_pack 失敗: ZIP展開エラー: ZIP エントリ data/zi225/de225d_1m.bin "
                   "の展開後サイズが上限 {} バイトを超えています",
                   largest - 1)},
      {std::to_string(largest), std::to_string(total - 1),
       fmt::format("apply_data_pack 失敗: ZIP展開エラー: ZIP の展開後サイズの合計が上限 {} "
                   "バイトを超えています",
                   total - 1)},
      // Settings that are no number of bytes leave the defaults.
      {"abc", "-5", ""},
      {"0", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " / " + c.all);
    Apply a;
    a.add_user_bars({at(50, 1)});
    ASSERT_TRUE(local_db::set_setting(*a.conn, kMemberLimitSetting, c.member));
    ASSERT_TRUE(local_db::set_setting(*a.conn, kTotalLimitSetting, c.all));
    const Store before = store_of(a);
    a.stage(a.archive);
    auto r = a.run();
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_EQ(r->status, "success") << r->error_message.value_or("");
      continue;
    }
    EXPECT_EQ(r->status, "error");
    EXPECT_EQ(r->error_message, c.error);
    EXPECT_TRUE(store_of(a) == before);
    EXPECT_EQ(load_pending_update(a.state)->status, "error");
    EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  }
}

TEST(ApplyPendingUpdate, ABombFailsOnceIsNotRetriedAndTheUsersAskAppliesAgain) {
  // Zeros as the pack's minute file: 2 GiB in about 2 MB with its size
  // stated, which the default limit refuses from the header; 256 MiB
  // unstated, which an 8 MiB limit refuses after 8 MiB. (Finding the
  // folder prefix inflates an unstated member to its end, so it is kept
  // small.)
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated);
    Apply a;
    a.add_user_bars({at(50, 1), at(200, 2)});
    if (!stated) {
      // 8388608 is 8 * 1024 * 1024, the same value as uint64_t{8} << 20 in the expected message.
      // The stated case sets nothing and meets the default, 1 << 30.
      ASSERT_TRUE(local_db::set_setting(*a.conn, kMemberLimitSetting, "8388608"));
    }
    const Store before = store_of(a);
    // The shifts are done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    a.stage(kovalin::testing::zero_bomb_zip("zi225/de225d_1m.bin",
                                            stated ? uint64_t{2} << 30 : uint64_t{256} << 20,
                                            stated));
    auto r = a.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "error");
    EXPECT_EQ(r->error_message,
              fmt::format("apply_data_pack 失敗: ZIP展開エラー: ZIP エントリ zi225/de225d_1m.bin "
                          "の展開後サイズが上限 {} バイトを超えています",
                          stated ? uint64_t{1} << 30 : uint64_t{8} << 20));
    EXPECT_TRUE(store_of(a) == before);
    auto pending = load_pending_update(a.state);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, "error");
    EXPECT_EQ(pending->error_message, r->error_message);

    // Later starts keep the old data and say why.
    for (int start = 0; start < 2; ++start) {
      // A new connection for each round, as at a real start, so the skip has to come from the
      // record on disk and not from anything kept in memory.
      reopen(a);
      auto again = a.run();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, "skipped");
      EXPECT_EQ(again->error_message, r->error_message);
      EXPECT_TRUE(store_of(a) == before);
    }
    // The user asks again: staging replaces the failed record.
    a.stage(a.archive);
    EXPECT_EQ(load_pending_update(a.state)->status, "downloaded");
    auto applied = a.run();
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->status, "success") << applied->error_message.value_or("");
    EXPECT_EQ(applied->user_bars_carried, 2u);
    EXPECT_FALSE(load_pending_update(a.state));
  }
}

TEST(ApplyPendingUpdate, AFailureAtEachStepRestoresTheStoreExactly) {
  for (const bool repair : {false, true}) {
    // Four steps in both modes make eight runs, each with a fresh store. The store is compared
    // twice, before and after reopening the database, so that a restore seen only through the open
    // connection would not pass.
    for (const char* step : {"extract", "reconcile", "carryover", "finalize"}) {
      SCOPED_TRACE(std::string(step) + (repair ? " repair" : ""));
      Apply a;
      a.add_user_bars({at(40, 7), at(105, 3), at(200, 4)});
      const Store before = store_of(a);
      a.stage(a.archive, repair);
      ApplyHooks hooks;
      hooks.after_step = [&](std::string_view at_step) -> std::optional<DataPackError> {
        if (at_step == step) return updater::Other{"injected"};
        return std::nullopt;
      };
      auto r = a.run(hooks);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->error_message, "apply_data_pack 失敗: injected");
      EXPECT_TRUE(store_of(a) == before);
      reopen(a);
      EXPECT_TRUE(store_of(a) == before);
      EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
    }
  }
}

TEST(ApplyPendingUpdate, AProvenanceThatCannotBeEmptiedFailsTheApplyWithTheStoreRestored) {
  Apply a;
  // A provenance row of no listed batch, which only the emptying of the whole
  // table removes; the trigger makes that one statement fail.
  const std::vector<local_db::BarSourceRow> orphan = {{key(at(50)), "official", "gone"}};
  ASSERT_TRUE(local_db::upsert_bar_sources(*a.conn, orphan));
  ASSERT_TRUE(local_db::sql::execute_batch(*a.conn,
                                           "CREATE TRIGGER keep_gone BEFORE DELETE ON bar_sources "
                                           "WHEN old.batch_id = 'gone' BEGIN "
                                           "SELECT RAISE(ABORT, 'disk I/O error'); END"));
  const Store before = store_of(a);
  a.stage(a.archive);
  auto r = a.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  const std::string message = r->error_message.value_or("");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // message starts with this text. What follows is the database's own wording and is left open.
  EXPECT_EQ(message.rfind("apply_data_pack 失敗: delete_all_bar_sources failed: ", 0), 0u)
      << message;
  EXPECT_TRUE(store_of(a) == before);
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
}

TEST(ApplyPendingUpdate, AnExceptionInAStepIsAFailureWithTheStoreRestored) {
  Apply a;
  a.add_user_bars({at(50, 1)});
  const Store before = store_of(a);
  a.stage(a.archive);
  ApplyHooks hooks;
  hooks.after_step = [](std::string_view step) -> std::optional<DataPackError> {
    // Thrown instead of returned, so the apply has to catch it, restore the store and record the
    // failure just as for an ordinary error. If it escaped, the half-written store would stay
    // until the next start.
    if (step == "reconcile") throw std::bad_alloc();
    return std::nullopt;
  };
  auto r = a.run(hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error_message,
            "apply_data_pack 失敗: データ更新中に内部エラーが発生しました: std::bad_alloc");
  EXPECT_TRUE(store_of(a) == before);
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  EXPECT_EQ(load_pending_update(a.state)->status, "error");
}

/// Runs an apply that a crash ends right after `step`: the state on disk
/// is put back to what it was at that moment, and the connection reopened.
void crash_after(Apply& a, std::string_view step, ApplyHooks hooks) {
  const fs::path crashed = a.dir.path() / "crashed";
  // The hooks are a copy, so the caller's after_step is unchanged. The clock must share its count
  // between copies, because callers expect the stamps to go on rising across this call. The named
  // step has to be reached in this run, since the snapshot is taken only there.
  hooks.after_step = [&](std::string_view at) -> std::optional<DataPackError> {
    if (at == step) copy_tree(a.w, crashed);
    return std::nullopt;
  };
  (void)a.run(hooks);
  a.conn.reset();
  copy_tree(crashed, a.w);
  reopen(a);
}

TEST(ApplyPendingUpdate, AnApplyEndedTwiceByCrashesIsMarkedFailedWithTheStoreRestored) {
  Apply a;
  a.add_user_bars({at(50, 1), at(200, 2)});
  const Store before = store_of(a);
  a.stage(a.archive);
  ApplyHooks hooks;
  hooks.clock = ticking_clock();
  crash_after(a, "reconcile", hooks);
  ASSERT_EQ(load_pending_update(a.state)->status, "applying");
  // The second start restores and tries once more; it too ends in a crash.
  crash_after(a, "carryover", hooks);
  ASSERT_EQ(load_pending_update(a.state)->status, "applying");

  LogCapture log;
  // The first crash left attempt 1 on disk and the second start used up attempt 2. This third
  // start only restores the store and marks the update failed; a further try could crash every
  // start in the same way.
  auto r = a.run(hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->error_message,
            "データ更新の適用が 2 回続けて途中で終了したため、自動での再試行を中止しました");
  EXPECT_TRUE(store_of(a) == before);
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
  reopen(a);
  auto again = a.run(hooks);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "skipped");
  EXPECT_TRUE(store_of(a) == before);
}

TEST(ApplyPendingUpdate, ACrashedApplyIsRestoredEvenWithoutItsPendingRecord) {
  Apply a;
  a.add_user_bars({at(50, 1)});
  const Store before = store_of(a);
  a.stage(a.archive);
  crash_after(a, "reconcile", {});
  // Only the pending record goes; the record of the apply in progress stays. The restore must hang
  // on that second record, and run() reports nothing because no update is left to apply.
  ASSERT_TRUE(clear_pending(a.state));
  EXPECT_FALSE(a.run());
  EXPECT_TRUE(store_of(a) == before);
  EXPECT_FALSE(fs::exists(a.state / kApplyInProgressRecord));
}

/// The stamps of the backups present, each with what is there for it.
std::map<std::string, std::string> backup_stamps(const Apply& a) {
  std::map<std::string, std::string> out;
  for (const fs::path& p : a.backups()) {
    const std::string name = p.filename().string();
    // In "market.bak-20250101-120002" the text ".bak-" starts at index 6 and is 5 long, so the
    // stamp begins at index 11.
    const std::string stamp = name.substr(name.find(".bak-") + 5);
    // A pair reads "md" because the backups are listed with the folder before the database; a lone
    // letter means that only one of the two is left.
    out[stamp] += name.starts_with("local.db") ? "d" : "m";
  }
  return out;
}

TEST(PruneBackups, ThreeAppliesLeaveTheLastOnesBackups) {
  Apply a;
  ApplyHooks hooks;
  hooks.clock = ticking_clock();
  for (int i = 0; i < 3; ++i) {
    a.stage(a.archive);
    ASSERT_EQ(a.run(hooks)->status, "success");
  }
  using Stamps = std::map<std::string, std::string>;
  // The ticking clock moves on by a second for each apply, so the stamps end in 00, 01 and 02.
  // Each success makes the backups before it unnecessary and leaves its own pair.
  EXPECT_EQ(backup_stamps(a), (Stamps{{"20250101-120002", "md"}}));
}

// The apply's own records as it writes them, byte for byte: the one of the
// apply in progress (read after a step) and the one naming the backups kept.
TEST(PruneBackups, TheRecordsOfTheApplyKeepTheirBytes) {
  Apply a;
  ApplyHooks hooks;
  hooks.clock = ticking_clock();
  std::string in_progress;
  hooks.after_step = [&](std::string_view step) -> std::optional<DataPackError> {
    if (step == "reconcile") {
      // Read inside the hook because the apply removes this record when it ends. Binary mode keeps
      // line endings from being translated, which matters for a comparison of bytes.
      std::ifstream in(a.state / kApplyInProgressRecord, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      in_progress = text.str();
    }
    return std::nullopt;
  };
  a.stage(a.archive);
  ASSERT_EQ(a.run(hooks)->status, "success");
  EXPECT_EQ(in_progress, "{\n  \"attempt\": 1,\n  \"backup_timestamp\": \"20250101-120000\"\n}");
  std::ifstream in(a.state / kLastBackupsRecord, std::ios::binary);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "{\n  \"backup_timestamp\": \"20250101-120000\"\n}");
}

TEST(PruneBackups, WhatFailedAppliesLeftStaysUntilALaterApplySucceeds) {
  Apply a;
  ApplyHooks hooks;
  hooks.clock = ticking_clock();
  a.stage(a.archive);
  ASSERT_EQ(a.run(hooks)->status, "success");
  // A rolled-back apply keeps its database backup; a crashed one restored
  // at the next start keeps it too, and so does one whose market folder
  // could not be moved aside.
  a.stage(a.pack({{"data/../x", "evil"}}));
  ASSERT_EQ(a.run(hooks)->status, "error");
  a.stage(a.archive);
  crash_after(a, "extract", hooks);
  a.stage(a.pack({{"data/../x", "evil"}}));
  ASSERT_EQ(a.run(hooks)->status, "error");
  class NoRename : public platform::file_ops::FileOps {
   public:
    std::error_code rename(const fs::path&, const fs::path&) override {
      return std::make_error_code(std::errc::permission_denied);
    }
  } no_rename;
  ApplyHooks stuck = hooks;
  stuck.file_ops = &no_rename;
  a.stage(a.archive);
  ASSERT_EQ(a.run(stuck)->status, "error");
  using Stamps = std::map<std::string, std::string>;
  // By last digit: 0 is the success, 1 the refused pack, 2 the crash, 3 the pack refused after the
  // crash was restored, and 4 the failed rename. The failed ones have no "m" because their market
  // folder was put back or was not moved at all.
  const Stamps failed = {{"20250101-120000", "md"},
                         {"20250101-120001", "d"},
                         {"20250101-120002", "d"},
                         {"20250101-120003", "d"},
                         {"20250101-120004", "d"}};
  ASSERT_EQ(backup_stamps(a), failed);
  // With the last argument false nothing may be pruned, however old it is.
  prune_backups_if_ready(a.state, a.root, false);
  EXPECT_EQ(backup_stamps(a), failed);
  // The start that follows keeps them: only backups older than the last
  // successful apply's go.
  write(a.w / "market.bak-20241231-000000" / "zi225" / "de225d_1m.bin", "old");
  write(a.state / "local.db.bak-20241231-000000", "db");
  // The two backups stamped 20241231 are older than the last success, 20250101-120000, and go. The
  // failed applies have later stamps and stay, as they may hold the newest copy of the database.
  prune_backups_if_ready(a.state, a.root, true);
  EXPECT_EQ(backup_stamps(a), failed);
  // A later apply that succeeds takes their place.
  a.stage(a.archive);
  ASSERT_EQ(a.run(hooks)->status, "success");
  EXPECT_EQ(backup_stamps(a), (Stamps{{"20250101-120005", "md"}}));
}

TEST(PruneBackups, BackupsARecordStillNamesAreKept) {
  Apply a;
  ApplyHooks hooks;
  hooks.clock = ticking_clock();
  a.stage(a.archive);
  ASSERT_EQ(a.run(hooks)->status, "success");
  const auto make = [&](const std::string& stamp) {
    write(a.w / ("market.bak-" + stamp) / "zi225" / "de225d_1m.bin", "old");
    write(a.state / ("local.db.bak-" + stamp), "db");
  };
  for (const char* stamp : {"20240101-000001", "20240101-000002", "20240101-000003"}) make(stamp);
  write(a.w / "market.bak-not-a-stamp" / "x", "kept");
  RepairFinalizeMarker m;
  m.data_version = "v";
  m.backup_timestamp = "20240101-000001";
  m.created_at = "c";
  ASSERT_TRUE(write_repair_marker(a.state, m));
  // Of the three old stamps the repair marker names the first and this record the second, so only
  // the third may go. The folder whose suffix is not a stamp is left alone because its age cannot
  // be told.
  write(a.state / kApplyInProgressRecord, R"({"attempt": 1, "backup_timestamp": "20240101-000002"})");
  using Stamps = std::map<std::string, std::string>;
  prune_backups_if_ready(a.state, a.root, true);
  EXPECT_EQ(backup_stamps(a), (Stamps{{"20240101-000001", "md"},
                                      {"20240101-000002", "md"},
                                      {"20250101-120000", "md"},
                                      {"not-a-stamp", "m"}}));
  // A record that cannot be read might name any of them: nothing goes.
  make("20240101-000003");
  write(a.state / kApplyInProgressRecord, "{torn");
  prune_backups_if_ready(a.state, a.root, true);
  // The five are the three old stamps, the last success and "not-a-stamp".
  EXPECT_EQ(backup_stamps(a).size(), 5u);
  write(a.state / kRepairMarker, "{torn");
  // The readable record is removed so that the torn repair marker alone has to stop the pruning.
  fs::remove(a.state / kApplyInProgressRecord);
  prune_backups_if_ready(a.state, a.root, true);
  EXPECT_EQ(backup_stamps(a).size(), 5u);
  // Without a successful apply on record, nothing is known to be kept.
  fs::remove(a.state / kRepairMarker);
  // This record says which backups belong to the last success, and thus what counts as older.
  // Without it there is no point to measure from, so every backup stays.
  fs::remove(a.state / kLastBackupsRecord);
  prune_backups_if_ready(a.state, a.root, true);
  EXPECT_EQ(backup_stamps(a).size(), 5u);
}

}  // namespace
}  // namespace kovalin::data_update
