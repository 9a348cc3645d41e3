/*
 * Applies a staged data pack to the market-data folder and the local database at start-up, and
 * puts both back when a step fails. apply_pending_update reads the pending record, restores what
 * an interrupted apply left behind, counts the try and hands the archive through guarded_apply to
 * apply_data_pack, which collects the user's bars, backs up both halves and then runs Body. Small
 * JSON records in the app-state folder carry the state from one start to the next, and one time
 * stamp ties them to the pair of backups. Deleting backups comes last, in the finalize and prune
 * functions, and follows those records.
 */
#include "data_update/pending_apply.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <iterator>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/meta.hpp"
#include "data_loader/sessions.hpp"
#include "data_loader/text_files.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/store.hpp"
#include "platform/regular_file.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::data_update {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
namespace civil_time = zu225_vavivavu::platform::civil_time;

namespace {

constexpr std::string_view kLogTarget = "kovalin::data_update";

// Gives text for messages, results and name matching, not for opening files. backups_present
// converts both the folder's name and the names it finds this way, so the two stay comparable.
std::string path_text(const fs::path& p) {
  return zu225_vavivavu::platform::text::to_valid_utf8(p.string());
}

// symlink_status does not follow links, so a dangling link counts as present. A path that cannot
// be examined, for example for lack of permission, counts as absent.
bool examinable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

/// Eight digits, "-", six digits: the stamp is the only part of the
/// marker's backup names that comes from the file, so nothing else may
/// reach a path.
bool is_backup_timestamp(std::string_view s) {
  // 8 digits, the dash at index 8 and 6 digits make 15 characters, as in "20240131-093000". Only
  // the form is checked, not whether the digits make a real date.
  if (s.size() != 15) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8) {
      if (s[i] != '-') return false;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// Compares the paths part by part without touching the disk, so a doubled separator makes no
// difference. The four-iterator form also returns false when one path is longer than the other.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

namespace {

using data_loader::OhlcBar;
using updater::Io;
using updater::Other;

// The bar lengths rebuilt from the 1-minute series when user bars are carried over; 1440 minutes
// is one day. Each is written to its own de225d_<minutes>m.bin. The 1-minute file is the source of
// them all and so is not listed.
constexpr std::array<uint32_t, 11> kCacheMinutes = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};

// The UTC second is what links a bar in the file to its row in the bar sources, so every
// comparison, sort and source row here uses this key.
int64_t key_of(const OhlcBar& bar) { return civil_time::to_unix_seconds(bar.datetime); }

std::unexpected<DataPackError> other(std::string text) {
  return std::unexpected(DataPackError(Other{std::move(text)}));
}

std::unexpected<DataPackError> io_failure(std::error_code ec) {
  return std::unexpected(DataPackError(Io{ec}));
}

/// "%Y%m%d-%H%M%S" and "%Y-%m-%d %H:%M:%S" of the current UTC time.
std::string utc_now(bool stamp, std::chrono::system_clock::time_point at =
                                    std::chrono::system_clock::now()) {
  // Dropping the fraction means two applies within one second share a stamp, which is why
  // apply_data_pack clears an existing backup of the same name before it makes its own.
  const auto now = std::chrono::floor<std::chrono::seconds>(at);
  const civil_time::DateTime t =
      civil_time::from_unix_seconds(now.time_since_epoch().count());
  // The zero padding is needed: 09:05:07 must give "090507", because a shorter stamp would fail
  // is_backup_timestamp and load_in_progress would then drop it, leaving the backups without a
  // name to restore from.
  if (stamp) {
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.date.year, t.date.month, t.date.day,
                       t.hour, t.minute, t.second);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.date.year, t.date.month, t.date.day,
                     t.hour, t.minute, t.second);
}

/// An apply under way: the how-many-th try of the staged pack, and from the
/// backup step on the backups' time stamp.
struct InProgress {
  // Counts from 1; load_in_progress raises a stored 0 to 1.
  uint64_t attempt = 1;
  // Unset while no backup has to be put back. apply_data_pack sets it just before it moves the
  // market folder aside, so a record without it tells the next start that the old data were not
  // yet touched.
  std::optional<std::string> stamp;
};

/// The backups the last successful apply made, which the prunes keep.
struct KeptBackups {
  std::string backup_timestamp;
};

}  // namespace
}  // namespace kovalin::data_update

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::data_update::InProgress> {
  using T = kovalin::data_update::InProgress;
  static constexpr std::string_view name = "InProgress";
  // The member stamp is stored under the key "backup_timestamp", and load_in_progress looks both
  // keys up by hand, so a renamed key has to change in both places. Without a stamp the key is
  // left out.
  static constexpr auto fields = json::fields(
      required("attempt", &T::attempt), optional("backup_timestamp", &T::stamp).omit_if_none());
};

template <>
struct Record<kovalin::data_update::KeptBackups> {
  using T = kovalin::data_update::KeptBackups;
  static constexpr std::string_view name = "KeptBackups";
  // prune_backups_if_ready reads this key by hand and must use the same name.
  static constexpr auto fields = json::fields(required("backup_timestamp", &T::backup_timestamp));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::data_update {
namespace {

/// The record; nothing when there is none. `unreadable` tells a record that
/// is there but cannot be read.
std::optional<InProgress> load_in_progress(const fs::path& app_state_dir,
                                           bool* unreadable = nullptr) {
  // Set first, so that the flag is defined on every return, including the one for a record that
  // does not exist.
  if (unreadable) *unreadable = false;
  const fs::path path = app_state_dir / kApplyInProgressRecord;
  if (!examinable(path)) return std::nullopt;
  auto text = data_loader::text_files::read_utf8(path);
  std::optional<json::Value> value;
  if (text) {
    if (auto parsed = json::parse(*text)) value = std::move(*parsed);
  }
  // A failed read, text that is not JSON and JSON that is not an object all end here. The prunes
  // need this told apart from an absent record, because an unreadable one may name backups that
  // still have to be restored.
  if (!value || !value->is_object()) {
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  // The fields are read leniently: a missing or unusable count leaves 1, and a stamp of the wrong
  // form is dropped, so that it never becomes part of a path.
  InProgress out;
  if (const json::Value* attempt = value->find("attempt"); attempt && attempt->as_u64()) {
    out.attempt = std::max<uint64_t>(*attempt->as_u64(), 1);
  }
  const json::Value* stamp = value->find("backup_timestamp");
  const std::string* s = stamp ? stamp->as_string() : nullptr;
  if (s && is_backup_timestamp(*s)) out.stamp = *s;
  return out;
}

// Writes the whole record each time, so writing one without a stamp also forgets the backups named
// before. apply_pending_update uses this once they are back in place while keeping the count of
// tries.
std::error_code write_in_progress(const fs::path& app_state_dir, const InProgress& progress) {
  return platform::file_ops::write_file(app_state_dir / kApplyInProgressRecord,
                                        json::to_pretty_text(progress));
}

void remove_in_progress(const fs::path& app_state_dir, platform::file_ops::FileOps& file_ops) {
  const fs::path path = app_state_dir / kApplyInProgressRecord;
  if (examinable(path)) (void)file_ops.remove(path);
}

/// The folder and database as they were before the apply that `stamp`
/// belongs to, each from its backup when that exists; false when a step of
/// it failed.
bool restore_interrupted(local_db::Connection& conn, const fs::path& market_root,
                         const fs::path& app_state_dir, std::string_view stamp,
                         platform::file_ops::FileOps& file_ops) {
  auto log = app_logging::logger(kLogTarget);
  bool restored = true;
  // The current folder is removed only when its backup exists. After a crash between the writing
  // of the record and the rename there is no backup, and the folder still in place is the old
  // data, which must stay.
  if (auto backup = market_backup_path(market_root, stamp); backup && examinable(*backup)) {
    if (examinable(market_root)) {
      // A failed removal is only logged; whether the rename below succeeds decides the result.
      if (const std::error_code ec = file_ops.remove_all(market_root)) {
        log->error("中断した適用の market_data_dir 削除失敗: {}", ec.message());
      }
    }
    if (const std::error_code ec = file_ops.rename(*backup, market_root)) {
      log->error("中断した適用の market_data_dir 復元失敗: {}", ec.message());
      restored = false;
    } else {
      log->info("中断した適用の market_data_dir を bak から復元しました");
      (void)platform::file_ops::sync_folder(market_root.parent_path());
    }
  }
  // Tried whether or not the folder came back, so one failed half does not hold up the other. On a
  // repeated try a folder already renamed back has no backup any more and is passed over.
  const fs::path db_backup = app_state_dir / local_db_backup_name(stamp);
  if (examinable(db_backup)) {
    if (auto done = local_db::restore_from_file(conn, db_backup); !done) {
      log->error("中断した適用の local.db 復元失敗: {}", done.error());
      restored = false;
    } else {
      log->info("中断した適用の local.db を bak から復元しました (SQLite restore)");
    }
  }
  return restored;
}

// With 120 keys and 118 bars found the last line reports 2 that could not be confirmed; with 118
// keys and 120 bars it reports 2 that are not registered. The caller uses it only when the counts
// differ.
std::string mismatch_message(size_t keys, size_t found) {
  std::string out =
      "取込データの一部を確認できなかったため、安全のためデータ更新を中止しました。\n"
      "該当するCSVをもう一度取り込むか、サポートに連絡してください。\n"
      "\n"
      "(詳細)\n";
  out += fmt::format("・取込データの管理情報: {} 件\n", keys);
  out += fmt::format("・実データで見つかった件数: {} 件\n", found);
  if (keys > found) {
    out += fmt::format("・確認できなかった件数: {} 件", keys - found);
  } else {
    out += fmt::format("・管理情報に未登録の件数: {} 件", found - keys);
  }
  return out;
}

std::vector<int64_t> keys_of(std::span<const OhlcBar> bars) {
  std::vector<int64_t> keys;
  keys.reserve(bars.size());
  for (const OhlcBar& bar : bars) keys.push_back(key_of(bar));
  return keys;
}

/// The official bars and then the carried ones, stably sorted by key. Both
/// lists are in key order in practice, and a merge of them gives that
/// order in one pass.
std::vector<OhlcBar> in_key_order(std::span<const OhlcBar> official,
                                  std::span<const OhlcBar> carried) {
  const auto by_key = [](const OhlcBar& a, const OhlcBar& b) { return key_of(a) < key_of(b); };
  std::vector<OhlcBar> all;
  all.reserve(official.size() + carried.size());
  if (std::is_sorted(official.begin(), official.end(), by_key) &&
      std::is_sorted(carried.begin(), carried.end(), by_key)) {
    // On equal keys the merge takes the official bar first, as the stable
    // sort of official-then-carried does.
    std::merge(official.begin(), official.end(), carried.begin(), carried.end(),
               std::back_inserter(all), by_key);
    return all;
  }
  // Reached when either list is out of order. It costs a full sort but keeps the same rule for
  // equal keys.
  all.insert(all.end(), official.begin(), official.end());
  all.insert(all.end(), carried.begin(), carried.end());
  std::stable_sort(all.begin(), all.end(), by_key);
  return all;
}

/// Steps 2 to 5: the extraction and everything after it, which a failure
/// undoes as a whole.
struct Body {
  // The reference members borrow the arguments and locals of apply_data_pack, so a Body must not
  // outlive that call. It is also initialised there by position, so the order of the members
  // matters.
  local_db::Connection& conn;
  const fs::path& market_root;
  const fs::path& instrument_dir;
  const fs::path& app_state_dir;
  // A view only: the bytes belong to the caller and must stay alive until run() returns.
  std::string_view archive;
  updater::ExtractLimits limits;
  std::string version;
  bool repair;
  const ApplyHooks& hooks;
  // The user's bars in key order, taken from the old 1-minute file before the folder was moved
  // aside. The carry-over step depends on that order.
  std::vector<OhlcBar>& snapshot;
  const std::string& stamp;
  // Filled in step by step. After a failure the caller returns the error instead, so half-filled
  // counts are never seen.
  ApplyDataPackResult& result;

  // Lets a hook end the apply after a named step. An error it returns takes the same way out as a
  // failure of the step itself and so sets off the full rollback.
  std::optional<DataPackError> checkpoint(std::string_view step) const {
    if (hooks.after_step) return hooks.after_step(step);
    return std::nullopt;
  }

  // Runs the steps in order and stops at the first error without undoing anything itself;
  // apply_data_pack restores both halves. Each step needs the one before: the reconcile step reads
  // the extracted file, and the carry-over adds its rows to a table that the reconcile step has
  // emptied.
  std::expected<void, DataPackError> run() {
    auto log = app_logging::logger(kLogTarget);
    log->info("apply_data_pack[extract] extract data zip");
    // The old folder has been renamed away by now, so the pack unpacks into a new one and no file
    // of the old data mixes with it.
    if (auto done = updater::extract_data_zip_to(archive, market_root, limits); !done) {
      return std::unexpected(std::move(done.error()));
    }
    const fs::path bin = instrument_dir / "de225d_1m.bin";
    if (!examinable(bin)) {
      return other(fmt::format("ZIP 展開後に必須ファイル {} が見つかりません", path_text(bin)));
    }
    data_loader::DataMeta meta;
    // Meta that cannot be loaded is replaced by a default one, but a failure to save it ends the
    // apply, because the installed version is recorded there.
    if (auto loaded = data_loader::load_or_create_meta(instrument_dir)) meta = std::move(*loaded);
    meta.data_version = version;
    meta.last_update_source = "provider_update";
    meta.tf_rule_version.reset();
    if (auto saved = data_loader::save_meta(instrument_dir, meta); !saved) {
      return other("data_meta.json 保存失敗: " + saved.error());
    }
    if (auto e = checkpoint("extract")) return std::unexpected(std::move(*e));

    log->info("apply_data_pack[reconcile] reconcile bar_sources / data_batches");
    auto loaded = data_loader::load_bars_tf(bin);
    if (!loaded) return other("新 1m bin 読み込み失敗: " + loaded.error());
    std::vector<OhlcBar> official = std::move(*loaded);
    // An empty series must stop here: the calls to front() and back() below would be undefined on
    // it.
    if (official.empty()) return other("新 1m bin にバーがありません");
    // Every row goes: emptied whole first, the table costs no search for
    // each of its rows, and the deletes of the batches below find none left.
    if (auto r = local_db::delete_all_bar_sources(conn); !r) {
      return other("delete_all_bar_sources failed: " + r.error());
    }
    if (auto r = local_db::delete_user_bar_sources(conn); !r) {
      return other("delete_user_bar_sources failed: " + r.error());
    }
    auto batches = local_db::list_batches(conn);
    if (!batches) return other("list_batches failed: " + batches.error());
    for (const local_db::DataBatch& b : *batches) {
      // Batches of every other source go. A repair may apply the version that is already
      // installed, whose batch has the very id about to be inserted.
      if (b.source == local_db::kSourceUser) continue;
      if (auto r = local_db::delete_batch(conn, b.id); !r) {
        return other("delete_batch failed: " + r.error());
      }
    }
    const std::string imported_at = utc_now(false);
    const std::string official_id = "provider_update_" + version;
    local_db::DataBatch batch;
    batch.id = official_id;
    batch.source = std::string(local_db::kSourceOfficial);
    batch.label = "provider_update " + version;
    // First and last in the file stand for earliest and latest, which holds as long as the pack's
    // bars are in time order. The same two texts become the range reported in the result.
    batch.start_datetime = local_db::format_timestamp_jst_pub(key_of(official.front()));
    batch.end_datetime = local_db::format_timestamp_jst_pub(key_of(official.back()));
    batch.bar_count = static_cast<int64_t>(official.size());
    batch.imported_at = imported_at;
    batch.notes = "data_version=" + version;
    if (auto r = local_db::insert_batch(conn, batch); !r) {
      return other("insert_batch failed: " + r.error());
    }
    {
      if (auto r = local_db::upsert_bar_sources(conn, keys_of(official), local_db::kSourceOfficial,
                                                official_id);
          !r) {
        return other("upsert_bar_sources failed: " + r.error());
      }
    }
    if (auto e = checkpoint("reconcile")) return std::unexpected(std::move(*e));

    log->info("apply_data_pack[carryover] carry over user bars outside official");
    // With official bars from 100 to 200 and user bars at 50, 150, 200 and 250, the bars at 50 and
    // 250 are carried and the two at 150 and 200 count as replaced, since the ends of the range
    // belong to the pack.
    OutsideRangeResult outside = filter_bars_outside_range(official, snapshot);
    result.official_bars = official.size();
    result.carried = outside.bars.size();
    result.replaced = outside.inside;
    result.new_official_min_jst = batch.start_datetime;
    result.new_official_max_jst = batch.end_datetime;
    size_t expected_bars = official.size();
    // With nothing to carry, the files stay as the pack brought them and the expected count stays
    // the number of official bars.
    if (!outside.bars.empty()) {
      const std::vector<OhlcBar> all = in_key_order(official, outside.bars);
      expected_bars = all.size();
      if (auto r = data_loader::save_bars_binary(bin, all); !r) {
        return other("1m bin 保存失敗: " + r.error());
      }
      // The pack's session file knows only the official bars, so it has to be computed again from
      // the combined series. A failure here ends the apply, unlike one in the longer bar files
      // below.
      if (auto r = data_loader::save_sessions(instrument_dir / "session_boundaries.json",
                                              data_loader::compute_session_boundaries(all));
          !r) {
        return other("session 保存失敗: " + r.error());
      }
      for (const uint32_t minutes : kCacheMinutes) {
        const std::vector<OhlcBar> tf = zu225_vavivavu::engine::aggregator::aggregate_bars(all, minutes);
        const fs::path file = instrument_dir / fmt::format("de225d_{}m.bin", minutes);
        // Only logged on failure: these bars are derived from the 1-minute file, which is already
        // written, so no bar of the user is lost.
        if (auto r = data_loader::save_bars_binary(file, tf); !r) {
          log->warn("TF {}m bin save failed: {}", minutes, r.error());
        }
      }
      // The snapshot is in key order, so the bars before the range come
      // first in what the filter kept.
      const std::span<const OhlcBar> kept(outside.bars);
      // If 5 bars were kept and outside.before is 3, the first three form "before" and the other
      // two "after". Each group gets its own batch, so that a batch's start and end do not span
      // the official range.
      const std::array<std::pair<std::string_view, std::span<const OhlcBar>>, 2> groups = {
          std::pair{std::string_view("before"), kept.first(outside.before)},
          std::pair{std::string_view("after"), kept.subspan(outside.before)}};
      for (const auto& [group, bars] : groups) {
        // An empty group has no first or last bar to read, and no batch is made for it.
        if (bars.empty()) continue;
        local_db::DataBatch carried;
        carried.id = fmt::format("carried_user_{}_official_{}", group, version);
        carried.source = std::string(local_db::kSourceUser);
        carried.label = carried.id;
        carried.start_datetime = local_db::format_timestamp_jst_pub(key_of(bars.front()));
        carried.end_datetime = local_db::format_timestamp_jst_pub(key_of(bars.back()));
        carried.bar_count = static_cast<int64_t>(bars.size());
        carried.imported_at = imported_at;
        carried.notes =
            fmt::format("retained from previous user data ({} official {})", group, version);
        if (auto r = local_db::insert_batch(conn, carried); !r) {
          return other("insert_batch (carry) failed: " + r.error());
        }
        // The reconcile step removed all source rows, so these make the carried bars the user's
        // again. The next apply finds them through get_user_bar_timestamps, and its count check
        // depends on one row for each carried bar.
        if (auto r = local_db::upsert_bar_sources(conn, keys_of(bars), local_db::kSourceUser,
                                                  carried.id);
            !r) {
          return other("upsert_bar_sources (carry) failed: " + r.error());
        }
      }
    }
    result.total = expected_bars;
    if (auto e = checkpoint("carryover")) return std::unexpected(std::move(*e));

    log->info("apply_data_pack[finalize] finalize");
    // A repair reads its result back from disk before it reports success, because its marker lets
    // the following start decide about deleting the backups.
    if (repair) {
      auto again = data_loader::load_bars_1m(bin);
      if (!again) return other("最終検証: 1m bin 再読込失敗: " + again.error());
      // A count that differs from what was meant to be written shows a file that was cut short or
      // misread, and the whole apply is then rolled back.
      if (again->bars.size() != expected_bars) {
        return other(fmt::format("最終検証: 1m bin のバー数不一致 (expected {}, got {})",
                                 expected_bars, again->bars.size()));
      }
      const fs::path sessions = instrument_dir / "session_boundaries.json";
      // A missing session file is accepted, but one that is there must load.
      if (examinable(sessions)) {
        if (auto r = data_loader::load_sessions(sessions); !r) {
          return other("最終検証: session_boundaries 再読込失敗: " + r.error());
        }
      }
      // Written only after the checks above have passed. While it exists, the prunes keep the
      // backups of its stamp, and a start that finds it beside a pending record still marked as
      // applying does not apply the pack a second time.
      RepairFinalizeMarker marker;
      marker.data_version = version;
      // The two names are there for information: finalize_repair_backups_if_ready builds its paths
      // from the time stamp alone.
      marker.market_data_backup = result.market_bak;
      marker.local_db_backup = result.local_db_bak;
      marker.backup_timestamp = stamp;
      marker.created_at = local_db::now_iso();
      if (auto r = write_repair_marker(app_state_dir, marker); !r) {
        return other("repair finalize marker 保存失敗: " + updater::message_of(r.error()));
      }
      log->info("apply_data_pack[finalize] repair marker 書き込み (awaiting, version={}, ts={})",
                version, stamp);
    }
    if (auto e = checkpoint("finalize")) return std::unexpected(std::move(*e));
    return {};
  }
};

}  // namespace

// Works in the order verify, snapshot, backup, replace. Until the market folder is renamed, a
// failure simply returns and both the folder and the database are as they were; after that, every
// error returned by Body goes through the rollback below.
std::expected<ApplyDataPackResult, DataPackError> apply_data_pack(local_db::Connection& conn,
                                                                  const ApplyFolders& folders,
                                                                  const PackToApply& pack,
                                                                  const ApplyHooks& hooks) {
  const fs::path& market_root = folders.market_root;
  const fs::path& instrument_dir = folders.instrument_dir;
  const fs::path& app_state_dir = folders.app_state_dir;
  const std::string_view archive = pack.archive;
  const std::string_view expected_sha256 = pack.expected_sha256;
  const std::string_view data_version = pack.data_version;
  const bool repair = pack.repair;
  platform::file_ops::FileOps& file_ops =
      hooks.file_ops ? *hooks.file_ops : platform::file_ops::real();
  auto log = app_logging::logger(kLogTarget);
  // Comes before anything is read or written, so an archive with the wrong digest leaves no trace
  // on disk.
  if (auto checked = updater::verify_sha256(archive, expected_sha256); !checked) {
    return std::unexpected(DataPackError(std::move(checked.error())));
  }
  const std::string version(data_version);
  const updater::ExtractLimits limits = data_pack_extract_limits(conn);

  log->info("apply_data_pack[snapshot] snapshot user bars");
  auto keys = local_db::get_user_bar_timestamps(conn);
  if (!keys) return other("get_user_bar_timestamps failed: " + keys.error());
  const std::unordered_set<int64_t> key_set(keys->begin(), keys->end());
  std::vector<OhlcBar> snapshot;
  const fs::path old_bin = instrument_dir / "de225d_1m.bin";
  if (examinable(old_bin)) {
    // Only the user's bars are kept: the file's bars go by one at a time,
    // never held as a list.
    auto old = data_loader::BarReader::open_file(old_bin);
    if (!old) {
      // Not an error by itself. With no user bars recorded, the counts below agree at 0 and the
      // pack goes on to replace the unreadable file; with even one recorded, they differ and the
      // apply stops. A missing file works out the same way.
      log->warn("既存 1m bin の読み込みに失敗（user バー退避はスキップ）: {}", old.error());
    } else {
      snapshot.reserve(key_set.size());
      for (size_t i = old->size(); i > 0; --i) {
        const OhlcBar bar = old->next();
        if (key_set.contains(key_of(bar))) snapshot.push_back(bar);
      }
      // Body splits the kept bars into those before and those after the official range by
      // position, which is right only in key order.
      std::stable_sort(snapshot.begin(), snapshot.end(),
                       [](const OhlcBar& a, const OhlcBar& b) { return key_of(a) < key_of(b); });
    }
  }
  log->info("user バー退避: bar_sources entries={}, in-bin found={}", keys->size(),
            snapshot.size());
  // Checked while nothing has been changed, since going on would lose the user's bars that were
  // not found. It fails in both directions: 3 keys with 2 bars found, or 3 keys with 4 bars
  // because the file holds one of those times twice.
  if (keys->size() != snapshot.size()) {
    std::string message = mismatch_message(keys->size(), snapshot.size());
    log->error("apply_data_pack[abort] {}", message);
    return other(std::move(message));
  }

  log->info("apply_data_pack[backup] backup market_data_dir and local.db");
  // A single stamp names both backups, the record of the apply in progress and a repair's marker,
  // so any one of them leads to the pair.
  const std::string stamp =
      utc_now(true, hooks.clock ? hooks.clock() : std::chrono::system_clock::now());
  ApplyDataPackResult result;
  result.applied_version = version;
  result.local_db_bak = local_db_backup_name(stamp);
  const fs::path db_path = app_state_dir / "local.db";
  const fs::path db_backup = app_state_dir / result.local_db_bak;
  // VACUUM INTO refuses a target that already has content, so a leftover of the same stamp is
  // removed first. If the plain copy fails as well, the apply ends here, since the database must
  // not be changed without a backup.
  if (examinable(db_path)) {
    (void)file_ops.remove(db_backup);
    if (auto copied = local_db::vacuum_into(conn, db_backup); !copied) {
      log->warn("VACUUM INTO 失敗、通常のファイルコピーで代替します: {}", copied.error());
      std::error_code ec;
      fs::copy_file(db_path, db_backup, fs::copy_options::overwrite_existing, ec);
      if (ec) return io_failure(ec);
    }
  }
  // These are the two cases in which market_backup_path gives nothing, so the dereference below
  // relies on both checks.
  if (market_root.parent_path().empty()) return other("market_data_dir に親ディレクトリがありません");
  if (market_root.filename().empty()) return other("market_data_dir に名前がありません");
  const fs::path market_backup = *market_backup_path(market_root, stamp);
  result.market_bak = path_text(market_backup.filename());
  // A crash from here on leaves the data half replaced: the next start
  // finds the stamp and puts the backups back before it applies again.
  InProgress progress = load_in_progress(app_state_dir).value_or(InProgress{});
  progress.stamp = stamp;
  if (const std::error_code ec = write_in_progress(app_state_dir, progress)) return io_failure(ec);
  // With no market folder there is nothing to move aside. No folder backup exists then, and a
  // rollback only removes what was extracted.
  if (examinable(market_root)) {
    if (examinable(market_backup)) (void)file_ops.remove_all(market_backup);
    // A rename keeps the old data whole under the new name without copying them. If it fails, the
    // folder has not moved and the database is unchanged, so the record goes too and the next
    // start has nothing to restore.
    if (const std::error_code ec = file_ops.rename(market_root, market_backup)) {
      remove_in_progress(app_state_dir, file_ops);
      return io_failure(ec);
    }
    (void)platform::file_ops::sync_folder(market_root.parent_path());
  }

  Body body{conn,    market_root, instrument_dir, app_state_dir, archive, limits, version,
            repair,  hooks,       snapshot,       stamp,         result};
  if (auto done = body.run(); !done) {
    const DataPackError& e = done.error();
    log->error("apply_data_pack 失敗: {} → 復元開始", updater::message_of(e));
    // What was extracted so far has to go before the backup can take its place. Should that fail,
    // the rename below still decides whether the folder counts as restored.
    if (examinable(market_root)) {
      if (const std::error_code ec = file_ops.remove_all(market_root)) {
        log->error("新 market_data_dir 削除失敗: {}", ec.message());
      }
    }
    bool market_restored = true;
    if (examinable(market_backup)) {
      if (const std::error_code ec = file_ops.rename(market_backup, market_root)) {
        log->error("market_data_dir 復元失敗: {}", ec.message());
        market_restored = false;
      } else {
        log->info("market_data_dir を bak から復元しました");
        (void)platform::file_ops::sync_folder(market_root.parent_path());
      }
    }
    // Without a backup file there is nothing to put back, and this half counts as done.
    bool db_restored = !examinable(db_backup);
    if (!db_restored) {
      if (auto restored = local_db::restore_from_file(conn, db_backup); !restored) {
        log->error("local.db 復元失敗: {}", restored.error());
      } else {
        db_restored = true;
        log->info("local.db を bak から復元しました (SQLite restore)");
      }
    }
    // Only for a repair, and only once the database is restored. The copy left by a failed update
    // stays until a later prune.
    if (repair && db_restored && examinable(db_backup)) {
      if (const std::error_code ec = file_ops.remove(db_backup)) {
        log->warn("repair: 復元後の local.db.bak 削除失敗（無害）: {}", ec.message());
      }
    }
    // A restore that did not finish keeps the record naming the backups, so
    // that the next start tries it again and nothing prunes them.
    if (market_restored && db_restored) remove_in_progress(app_state_dir, file_ops);
    return std::unexpected(std::move(done.error()));
  }
  // The new data stand: this apply's backups become the set kept, and only
  // once a record says so does anything older go.
  const std::error_code recorded = platform::file_ops::write_file(
      app_state_dir / kLastBackupsRecord, json::to_pretty_text(KeptBackups{stamp}));
  // While this record exists, the next start would put the old data back, so it goes as soon as
  // the new data are accepted. Doing so before the prune also matters, because a prune deletes
  // nothing when it finds the record unreadable.
  remove_in_progress(app_state_dir, file_ops);
  if (recorded) {
    log->warn("{} 保存失敗（古い bak は残します）: {}", kLastBackupsRecord, recorded.message());
  } else {
    prune_backups(app_state_dir, market_root, stamp, file_ops);
  }
  log->info(
      "apply_data_pack 成功: applied_version={}, carried={}, replaced={}, dropped_before={}, "
      "total={}, market_bak={}",
      result.applied_version, result.carried, result.replaced, result.dropped_before, result.total,
      result.market_bak);
  return result;
}

namespace {

/// apply_data_pack(), with a failure that escapes it as an exception (memory
/// run out in any step) made an error like any other: the data are put back
/// from the backups the record names, which no rollback has used.
std::expected<ApplyDataPackResult, DataPackError> guarded_apply(
    local_db::Connection& conn, const fs::path& market_root, const fs::path& instrument_dir,
    const fs::path& app_state_dir, std::string_view archive, const PendingUpdate& pending,
    const ApplyHooks& hooks, platform::file_ops::FileOps& file_ops) {
  std::string what;
  try {
    return apply_data_pack(conn, {market_root, instrument_dir, app_state_dir},
                           {archive, pending.data_sha256, pending.data_version, pending.repair},
                           hooks);
  } catch (const std::exception& e) {
    what = e.what();
  }
  app_logging::logger(kLogTarget)->error("apply_data_pack 例外: {} → 復元開始", what);
  // For an error that was returned, apply_data_pack has already restored the data. For an
  // exception, a stamp in the record means the folder may have been moved and must be put back; no
  // stamp means the apply had not got that far.
  if (auto progress = load_in_progress(app_state_dir); progress && progress->stamp) {
    if (restore_interrupted(conn, market_root, app_state_dir, *progress->stamp, file_ops)) {
      // After a failed restore the record stays, so that the next start finds the stamp and tries
      // again.
      remove_in_progress(app_state_dir, file_ops);
    }
  }
  return std::unexpected(DataPackError(Other{"データ更新中に内部エラーが発生しました: " + what}));
}

}  // namespace

// Gives nothing when no pack is pending or a repair awaits validation, and otherwise a result with
// "success", "error" or "skipped". Restoring an interrupted apply comes before any decision about
// the pending pack, because the pack must be applied to whole data.
std::optional<LastApplyResult> apply_pending_update(local_db::Connection& conn,
                                                    const fs::path& market_root,
                                                    const fs::path& instrument_dir,
                                                    const fs::path& app_state_dir,
                                                    const ApplyHooks& hooks) {
  platform::file_ops::FileOps& file_ops =
      hooks.file_ops ? *hooks.file_ops : platform::file_ops::real();
  auto log = app_logging::logger(kLogTarget);
  const auto marker = load_repair_marker(app_state_dir);
  const bool awaiting = marker && marker->state == kAwaitingValidation;
  if (awaiting) {
    auto pending = load_pending_update(app_state_dir);
    // The repair is complete and its pending record is cleared, so only its backups remain, and
    // those are left to finalize_repair_backups_if_ready.
    if (!pending) {
      log->info(
          "apply_pending_update: repair marker(awaiting, {}) 検出・pending 無し → "
          "再適用しません（起動後に後始末）",
          marker->data_version);
      return std::nullopt;
    }
    // With any other status the code goes on as usual, so a pack staged after the repair is still
    // considered.
    if (pending->status == kStatusApplying) {
      log->warn(
          "apply_pending_update: repair marker(awaiting, {}) + pending(applying) 検出 → "
          "二重適用回避・pending クリア",
          marker->data_version);
      // The repair got as far as its marker: its data stand, only the
      // record of the apply in progress is left over.
      remove_in_progress(app_state_dir, file_ops);
      (void)clear_pending(app_state_dir);
      return std::nullopt;
    }
  }
  auto pending = load_pending_update(app_state_dir);
  // An apply that a crash or a kill ended leaves its record: its backups go
  // back first, whatever the pending record says now (or if it is gone).
  const std::optional<InProgress> interrupted = load_in_progress(app_state_dir);
  bool restore_failed = false;
  // A record without a stamp means the old data were never moved, so there is nothing to restore
  // and restore_failed stays false.
  if (interrupted && interrupted->stamp) {
    restore_failed =
        !restore_interrupted(conn, market_root, app_state_dir, *interrupted->stamp, file_ops);
  }
  const bool retrying = pending && pending->status == kStatusApplying;
  // After a failed restore the record is left alone, since its stamp is what leads back to the
  // backups.
  if (interrupted && !restore_failed) {
    // The count of tries lives on while the pack is still being applied.
    if (retrying) {
      (void)write_in_progress(app_state_dir, InProgress{interrupted->attempt, std::nullopt});
    } else {
      remove_in_progress(app_state_dir, file_ops);
    }
  }
  if (!pending) return std::nullopt;
  log->info(
      "apply_pending_update: pending detected: data_version={}, zip_path={}, status={}, repair={}",
      pending->data_version, pending->zip_path, pending->status, pending->repair);
  // A pack that failed once is not tried again at each start; its old error is reported instead.
  // If the restore has just failed, the code goes on to report that newer failure.
  if (pending->status == kStatusError && !restore_failed) {
    log->warn("apply_pending_update: pending is in error state ({}); skipping",
              pending->error_message ? "Some(" + updater::debug_quoted(*pending->error_message) + ")"
                                     : std::string("None"));
    LastApplyResult skipped;
    skipped.status = "skipped";
    skipped.attempted_version = pending->data_version;
    skipped.error_message = pending->error_message;
    return skipped;
  }

  // Marks the pending record as failed, so later starts skip the pack instead of repeating the
  // failure, and builds the result to return. The message goes into both, which is why it is
  // copied first and moved only at the end.
  auto fail_with = [&](std::string message) {
    log->error("apply_pending_update: {}", message);
    pending->status = std::string(kStatusError);
    pending->error_message = message;
    (void)write_pending_manifest(app_state_dir, *pending);
    // Only after the failed record is written: a crash in between finds the
    // count of tries still there. A record naming backups that could not be
    // put back stays for the next start.
    if (auto left = load_in_progress(app_state_dir); left && !left->stamp) {
      remove_in_progress(app_state_dir, file_ops);
    }
    LastApplyResult failed;
    failed.status = "error";
    failed.attempted_version = pending->data_version;
    failed.error_message = std::move(message);
    return failed;
  };

  // Applying now would write a new stamp over the one in the record, and the backups not yet
  // restored would no longer be named anywhere.
  if (restore_failed) {
    return fail_with("中断したデータ更新の復元に失敗しました。次回の起動で再度復元します");
  }
  // Only a pack still marked as applying continues the count: a record that says 2 makes this try
  // 3. A newly staged pack starts at 1, whatever record an earlier one left. This ends the loop of
  // a pack that brings the program down each time.
  const uint64_t attempt = retrying && interrupted ? interrupted->attempt + 1 : 1;
  if (attempt > kMostApplyAttempts) {
    return fail_with(fmt::format(
        "データ更新の適用が {} 回続けて途中で終了したため、自動での再試行を中止しました",
        interrupted->attempt));
  }

  const fs::path zip_path(pending->zip_path);
  if (!examinable(zip_path)) {
    return fail_with("staging ZIP が見つかりません: " + pending->zip_path);
  }
  std::string archive;
  {
    // A FIFO in the staging folder would hold start-up waiting for a writer.
    auto read = platform::regular_file::read_all(zip_path);
    if (!read) {
      return fail_with("staging ZIP 読み込み失敗: " + platform::regular_file::text_of(read.error()));
    }
    archive = std::move(*read);
  }
  // Written before the status changes, so a crash between the two writes does not leave a pack
  // marked as applying without its count. If the count cannot be written the pack is not applied,
  // because tries could then repeat without limit.
  if (const std::error_code ec = write_in_progress(app_state_dir, InProgress{attempt, std::nullopt})) {
    return fail_with("データ更新の記録を書けません: " + ec.message());
  }
  pending->status = std::string(kStatusApplying);
  (void)write_pending_manifest(app_state_dir, *pending);

  auto applied = guarded_apply(conn, market_root, instrument_dir, app_state_dir, archive,
                               *pending, hooks, file_ops);
  // The data have already been rolled back, or the record still names their backups, so all that
  // remains is to mark the pack as failed.
  if (!applied) return fail_with("apply_data_pack 失敗: " + updater::message_of(applied.error()));
  log->info("apply_pending_update: 成功 applied_version={} carried={} total={}",
            applied->applied_version, applied->carried, applied->total);
  // A failure to clear is only logged: the new data are in place, and the result still says
  // "success".
  if (auto cleared = clear_pending(app_state_dir); !cleared) {
    log->warn("apply_pending_update: pending clear 失敗: {}",
              updater::message_of(cleared.error()));
  }
  LastApplyResult out;
  out.status = "success";
  out.attempted_version = applied->applied_version;
  out.applied_at = local_db::now_iso();
  out.user_bars_carried = applied->carried;
  out.user_bars_replaced_by_official = applied->replaced;
  out.user_bars_dropped_before_official = applied->dropped_before;
  out.new_official_min_jst = applied->new_official_min_jst;
  out.new_official_max_jst = applied->new_official_max_jst;
  out.total_bars_after = applied->total;
  return out;
}

// Deletes the two backups of a repair once the start has found the new data valid, and the marker
// after them. It can be called at every start: without a marker awaiting validation it does
// nothing, and work left over from one start is taken up again by the next.
void finalize_repair_backups_if_ready(const fs::path& app_state_dir, const fs::path& market_root,
                                      bool data_valid, platform::file_ops::FileOps& file_ops) {
  auto marker = load_repair_marker(app_state_dir);
  if (!marker || marker->state != kAwaitingValidation) return;
  auto log = app_logging::logger(kLogTarget);
  if (!data_valid) {
    log->warn("repair finalize: 起動データ検証が未完了のため bak を保持します (version={})",
              marker->data_version);
    return;
  }
  // The stamp comes from a file and becomes part of the paths deleted below, so any other form
  // stops the whole clean-up and the marker stays.
  if (!is_backup_timestamp(marker->backup_timestamp)) {
    log->error(
        "repair finalize: backup_timestamp が不正 ({}) のため削除を中止し marker を保持します",
        updater::debug_quoted(marker->backup_timestamp));
    return;
  }

  // Each half is deleted and judged on its own. A backup that is already gone counts as done, so a
  // run that removed only one of them can be finished later.
  bool market_done = false;
  if (auto backup = market_backup_path(market_root, marker->backup_timestamp); !backup) {
    log->error("repair finalize: market_data_dir の parent/leaf を取得できません");
  } else if (backup->parent_path().empty() ||
             !same_components(backup->parent_path(), market_root.parent_path())) {
    log->error("repair finalize: market bak のパスが親ディレクトリ外を指すため中止: {}",
               path_text(*backup));
  } else if (!examinable(*backup)) {
    market_done = true;
  } else if (const std::error_code ec = file_ops.remove_all(*backup)) {
    log->warn("repair finalize: market bak 削除失敗 {}: {}", path_text(*backup), ec.message());
  } else {
    log->info("repair finalize: market bak 削除 {}", path_text(*backup));
    market_done = true;
  }

  bool db_done = false;
  const fs::path db_backup = app_state_dir / local_db_backup_name(marker->backup_timestamp);
  // A second guard besides the stamp check: the path to delete must lie directly in the app-state
  // folder.
  if (db_backup.parent_path().empty() || !same_components(db_backup.parent_path(), app_state_dir)) {
    log->error("repair finalize: local.db bak のパスが親ディレクトリ外を指すため中止: {}",
               path_text(db_backup));
  } else if (!examinable(db_backup)) {
    db_done = true;
  } else if (const std::error_code ec = file_ops.remove(db_backup)) {
    log->warn("repair finalize: local.db bak 削除失敗 {}: {}", path_text(db_backup), ec.message());
  } else {
    log->info("repair finalize: local.db bak 削除 {}", path_text(db_backup));
    db_done = true;
  }

  // The marker goes last, since it alone tells a later start which backups are still to be
  // deleted. Removed earlier, it would leave a failed deletion with nothing to repeat it.
  if (market_done && db_done) {
    const fs::path marker_path = app_state_dir / kRepairMarker;
    if (examinable(marker_path)) {
      if (const std::error_code ec = file_ops.remove(marker_path)) {
        log->warn("repair finalize: marker 削除失敗（次回起動で再試行）: {}",
                  updater::message_of(DataPackError(updater::Io{ec})));
        return;
      }
    }
    log->info("repair finalize: 完了（bak + marker 削除済み, version={}）", marker->data_version);
    return;
  }
  log->warn("repair finalize: 一部 bak が残存（marker 保持・次回起動で再試行）");
}

void finalize_repair_backups_if_ready(const fs::path& app_state_dir, const fs::path& market_root,
                                      bool data_valid) {
  finalize_repair_backups_if_ready(app_state_dir, market_root, data_valid,
                                   platform::file_ops::real());
}

updater::ExtractLimits data_pack_extract_limits(local_db::Connection& conn) {
  updater::ExtractLimits out = updater::kDataExtractLimits;
  const auto read = [&](std::string_view key, uint64_t& into) {
    // A setting that is absent or cannot be read keeps the default without a warning; the warning
    // below is for a value that is there but unusable.
    auto value = local_db::get_setting(conn, key);
    if (!value || !*value) return;
    const std::string& text = **value;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a positive decimal number: "1000" is taken, while "1000MB", "0", a
    // leading space, a minus sign or a number too large for 64 bits keeps the default. The two
    // limits are read separately, so one bad value does not affect the other.
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) {
      into = n;
      return;
    }
    app_logging::logger(kLogTarget)
        ->warn("設定 {} の値 {} を読めないため既定の {} バイトを使います", key,
               updater::debug_quoted(text), into);
  };
  read(kMemberLimitSetting, out.member);
  read(kTotalLimitSetting, out.total);
  return out;
}

namespace {

/// The data-pack backups present, each with its time stamp: the market
/// folder's siblings named after it with ".bak-" and a stamp, and the
/// database backups of app_state_dir.
std::vector<std::pair<std::string, fs::path>> backups_present(const fs::path& app_state_dir,
                                                              const fs::path& market_root) {
  std::vector<std::pair<std::string, fs::path>> out;
  const auto scan = [&](const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    // A folder that cannot be opened gives no entries, and an error on the way ends the scan with
    // what was found so far, so at worst some old backups stay until a later prune.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = path_text(it->path().filename());
      if (!name.starts_with(prefix)) continue;
      const std::string stamp = name.substr(prefix.size());
      // Only a proper stamp after the prefix counts, so a copy someone named "local.db.bak-old" is
      // not listed and therefore never deleted.
      if (is_backup_timestamp(stamp)) out.emplace_back(stamp, it->path());
    }
  };
  if (!market_root.parent_path().empty() && !market_root.filename().empty()) {
    scan(market_root.parent_path(), path_text(market_root.filename()) + ".bak-");
  }
  scan(app_state_dir, local_db_backup_name(""));
  // The pairs sort by stamp first, which puts the oldest apply at the front and the two backups of
  // one apply next to each other.
  std::sort(out.begin(), out.end());
  return out;
}

/// prune_backups(); with `older_only` only the backups whose stamp comes
/// before `keep` go. The stamps are "%Y%m%d-%H%M%S", so their text order is
/// their time order.
void prune_backups_except(const fs::path& app_state_dir, const fs::path& market_root,
                          std::string_view keep, bool older_only,
                          platform::file_ops::FileOps& file_ops) {
  auto log = app_logging::logger(kLogTarget);
  std::set<std::string, std::less<>> named = {std::string(keep)};
  // A repair's backups are protected as long as its marker exists, even if a later pack has been
  // applied since. A marker that is there but cannot be read may protect any of the stamps, so
  // nothing is deleted then.
  if (auto marker = load_repair_marker(app_state_dir)) {
    named.insert(marker->backup_timestamp);
  } else if (examinable(app_state_dir / kRepairMarker)) {
    log->warn("bak 整理: {} を読めないため削除しません", kRepairMarker);
    return;
  }
  bool unreadable = false;
  // Backups of an apply that is not yet restored are protected in the same way, and an unreadable
  // record stops the prune for the same reason.
  if (auto progress = load_in_progress(app_state_dir, &unreadable); progress && progress->stamp) {
    named.insert(*progress->stamp);
  }
  if (unreadable) {
    log->warn("bak 整理: {} を読めないため削除しません", kApplyInProgressRecord);
    return;
  }
  for (const auto& [stamp, path] : backups_present(app_state_dir, market_root)) {
    if (named.contains(stamp)) continue;
    // With keep at "20240201-000000", a backup from "20240131-120000" goes in both modes, while
    // one from "20240203-080000" stays when only older ones are to go.
    if (older_only && !(stamp < keep)) continue;
    // The entry may be the market folder or a single database file, hence remove_all for both.
    // After a failure the loop goes on with the others.
    if (const std::error_code ec = file_ops.remove_all(path)) {
      log->warn("bak 整理: 削除失敗 {}: {}", path_text(path), ec.message());
    } else {
      log->info("bak 整理: 古い bak を削除 {}", path_text(path));
    }
  }
}

}  // namespace

// Called right after a successful apply, with the stamp of that apply. Backups left by earlier
// failed applies go as well, unless a record still names them.
void prune_backups(const fs::path& app_state_dir, const fs::path& market_root,
                   std::string_view keep, platform::file_ops::FileOps& file_ops) {
  prune_backups_except(app_state_dir, market_root, keep, false, file_ops);
}

// The prune for a start that applied nothing. It takes the stamp to keep from the record of the
// last successful apply and deletes only what is older, and only once the data have been found
// valid.
void prune_backups_if_ready(const fs::path& app_state_dir, const fs::path& market_root,
                            bool data_valid) {
  if (!data_valid) return;
  const fs::path path = app_state_dir / kLastBackupsRecord;
  // Without this record no stamp is known to belong to accepted data, so there is nothing to
  // measure the other backups against and all of them stay.
  if (!examinable(path)) return;
  auto text = data_loader::text_files::read_utf8(path);
  std::optional<json::Value> value;
  if (text) {
    if (auto parsed = json::parse(*text)) value = std::move(*parsed);
  }
  const json::Value* stamp = value ? value->find("backup_timestamp") : nullptr;
  const std::string* s = stamp ? stamp->as_string() : nullptr;
  // The stamp is compared as text with those of the backups, which gives the order in time only
  // for the proper form; any other value could mark the wrong ones as older.
  if (!s || !is_backup_timestamp(*s)) {
    app_logging::logger(kLogTarget)->warn("bak 整理: {} を読めないため削除しません",
                                         kLastBackupsRecord);
    return;
  }
  // A backup made after the last successful apply belongs to one that failed
  // or was put back: it stays until a later apply succeeds.
  prune_backups_except(app_state_dir, market_root, *s, true, platform::file_ops::real());
}

}  // namespace kovalin::data_update
