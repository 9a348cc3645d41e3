/*
 * Serves the routes that reload the market data, report its period and folder, move it to another
 * folder and dismiss the migration notice. Each handler fills a plain answer struct, and the
 * Record specialisations below turn it into JSON. A handler that replaces or moves data first
 * takes the market-data write guard and then the database lock, the latter in short scopes so that
 * it can be taken again later. The folder in use stays as it is while the program runs: a change
 * is written to the settings and counts from the next start, and asking for the folder in use
 * undoes a pending change.
 */
#include "server/data_api.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app_logging.hpp"
#include "app_paths.hpp"
#include "data_dir_config.hpp"
#include "data_loader.hpp"
#include "local_db/store.hpp"
#include "server/db_lock.hpp"
#include "server/data_guards.hpp"
#include "server/db_lock.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::server {

namespace fs = std::filesystem;
namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace aggregator = zu225_vavivavu::engine::aggregator;
namespace text = zu225_vavivavu::platform::text;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr std::string_view kSessionsFile = "session_boundaries.json";
constexpr std::string_view kSymbol = "ZI225mini";
constexpr std::string_view kReadyMessage = "データを再読み込みしました。検証を実行できます。";
constexpr std::string_view kNotReadyMessage =
    "データを再読み込みしましたが、まだファイルが揃っていません。";
constexpr std::string_view kNoNewPath = "new_path が指定されていません";
constexpr std::string_view kRelativePath =
    "new_path には絶対パス（/ から始まるパス）を指定してください";
constexpr std::string_view kControlInPath = "new_path に制御文字（改行など）は使えません";
// The folder that holds the data now is put between this text and the tail.
constexpr std::string_view kReturnFailedHead =
    "市場データを今の保存先に戻せなかったため、変更を取り消しませんでした。データは ";
constexpr std::string_view kReturnFailedTail = " にあります。";
constexpr std::string_view kChangedMessage =
    "保存先を変更しました。アプリを再起動して新しい設定を反映してください。";
constexpr std::string_view kMoveFailed =
    "市場データの移動に失敗したため設定を変更しませんでした。元のデータはそのまま残っています。";
constexpr std::string_view kCopyFailed =
    "市場データのコピーに失敗したため設定を変更しませんでした。元のデータはそのまま残っています。";

// The answers, members in ascending key order: the order the page has
// always read them in.

struct ReloadAnswer {
  uint64_t bars_1m_count = 0;
  std::string instrument_data_dir;
  std::string message;
  bool ready = false;
  uint64_t sessions_count = 0;
  std::string status = "success";
  uint64_t tf_cache_count = 0;
};

// The end and start stay empty when no bars are loaded. Of the optional members, the warm-up pair
// alone is marked omit_if_none() in the Record.
struct PeriodsAnswer {
  std::optional<std::string> end;
  std::optional<std::string> start;
  std::string symbol = std::string(kSymbol);
  uint64_t total_bars = 0;
  /// Both or neither: only while the warm-up block is hidden.
  std::optional<std::string> warmup_end;
  std::optional<std::string> warmup_start;
};

struct DirInfoAnswer {
  // Empty when the instrument folder has no minute-bar file or when its size cannot be read.
  std::optional<uint64_t> active_bin_size_bytes;
  bool configured = false;
  std::string current;
  // Sent under the key "default", which is a C++ keyword and so cannot be the member's name.
  std::string default_dir;
  bool exists = false;
  bool has_data = false;
  std::string instrument_data_dir;
  std::string instrument_id;
  bool is_legacy_documents_default = false;
  bool is_onedrive_path = false;
  std::optional<std::string> legacy_path;
  std::string migration_marker_state;
  bool migration_recommended = false;
  // Set exactly when restart_pending is true.
  std::optional<std::string> pending_path;
  std::string recommended_path;
  bool restart_pending = false;
};

/// A change to the folder in use: nothing to move, perhaps a move to undo.
struct SameFolderAnswer {
  std::string message;
  std::vector<std::string> moved_files;
  std::string new_path;
  std::string old_path;
  bool restart_required = false;
  bool reverted = false;
  // Stays "noop" even when data were moved back or the setting was rewritten; reverted is the
  // member that tells these cases apart.
  std::string status = "noop";
};

struct ChangedAnswer {
  bool kept_old = false;
  // Old items the move reported as not removed. They do not turn the answer into a failure.
  std::vector<std::string> leftover;
  std::string message = std::string(kChangedMessage);
  std::vector<std::string> moved_files;
  std::string new_path;
  std::string old_path;
  bool restart_required = true;
  std::string status = "success";
};

struct DismissAnswer {
  std::string reason;
  std::string state = "dismissed";
  std::string status = "ok";
};

/// A move or a return that failed, with "path: error" per item.
struct MoveRefusal {
  std::vector<std::string> details;
  std::string error;
};

struct FolderNotMadeRefusal {
  std::string error;
  std::string new_path;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// The structs sit in an unnamed namespace but can still be named here, since this is the same
// translation unit. A new member needs an entry in its Record as well, or it will not reach the
// page.
template <>
struct Record<kovalin::server::ReloadAnswer> {
  using T = kovalin::server::ReloadAnswer;
  static constexpr std::string_view name = "ReloadAnswer";
  static constexpr auto fields = json::fields(
      required("bars_1m_count", &T::bars_1m_count),
      required("instrument_data_dir", &T::instrument_data_dir), required("message", &T::message),
      required("ready", &T::ready), required("sessions_count", &T::sessions_count),
      required("status", &T::status), required("tf_cache_count", &T::tf_cache_count));
};

template <>
struct Record<kovalin::server::PeriodsAnswer> {
  using T = kovalin::server::PeriodsAnswer;
  static constexpr std::string_view name = "PeriodsAnswer";
  static constexpr auto fields = json::fields(
      optional("end", &T::end), optional("start", &T::start), required("symbol", &T::symbol),
      required("total_bars", &T::total_bars), optional("warmup_end", &T::warmup_end).omit_if_none(),
      optional("warmup_start", &T::warmup_start).omit_if_none());
};

template <>
struct Record<kovalin::server::DirInfoAnswer> {
  using T = kovalin::server::DirInfoAnswer;
  static constexpr std::string_view name = "DirInfoAnswer";
  static constexpr auto fields = json::fields(
      optional("active_bin_size_bytes", &T::active_bin_size_bytes),
      required("configured", &T::configured), required("current", &T::current),
      required("default", &T::default_dir), required("exists", &T::exists),
      required("has_data", &T::has_data), required("instrument_data_dir", &T::instrument_data_dir),
      required("instrument_id", &T::instrument_id),
      required("is_legacy_documents_default", &T::is_legacy_documents_default),
      required("is_onedrive_path", &T::is_onedrive_path), optional("legacy_path", &T::legacy_path),
      required("migration_marker_state", &T::migration_marker_state),
      required("migration_recommended", &T::migration_recommended),
      optional("pending_path", &T::pending_path),
      required("recommended_path", &T::recommended_path),
      required("restart_pending", &T::restart_pending));
};

template <>
struct Record<kovalin::server::SameFolderAnswer> {
  using T = kovalin::server::SameFolderAnswer;
  static constexpr std::string_view name = "SameFolderAnswer";
  static constexpr auto fields =
      json::fields(required("message", &T::message), required("moved_files", &T::moved_files),
                   required("new_path", &T::new_path), required("old_path", &T::old_path),
                   required("restart_required", &T::restart_required),
                   required("reverted", &T::reverted), required("status", &T::status));
};

template <>
struct Record<kovalin::server::ChangedAnswer> {
  using T = kovalin::server::ChangedAnswer;
  static constexpr std::string_view name = "ChangedAnswer";
  static constexpr auto fields = json::fields(
      required("kept_old", &T::kept_old), required("leftover", &T::leftover),
      required("message", &T::message), required("moved_files", &T::moved_files),
      required("new_path", &T::new_path), required("old_path", &T::old_path),
      required("restart_required", &T::restart_required), required("status", &T::status));
};

template <>
struct Record<kovalin::server::DismissAnswer> {
  using T = kovalin::server::DismissAnswer;
  static constexpr std::string_view name = "DismissAnswer";
  static constexpr auto fields = json::fields(
      required("reason", &T::reason), required("state", &T::state), required("status", &T::status));
};

template <>
struct Record<kovalin::server::MoveRefusal> {
  using T = kovalin::server::MoveRefusal;
  static constexpr std::string_view name = "MoveRefusal";
  static constexpr auto fields =
      json::fields(required("details", &T::details), required("error", &T::error));
};

template <>
struct Record<kovalin::server::FolderNotMadeRefusal> {
  using T = kovalin::server::FolderNotMadeRefusal;
  static constexpr std::string_view name = "FolderNotMadeRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("new_path", &T::new_path));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {
namespace {

// The stored time is UTC, so the text can fall on the next day: 23:45 UTC on 4 January becomes
// 08:45 on 5 January.
std::string jst_minute_text(const OhlcBar& bar) {
  return civil_time::format_date_time_minute(
      civil_time::jst_from_unix_seconds(civil_time::to_unix_seconds(bar.datetime)));
}

/// A boolean member; any other type or none counts as false.
bool flag_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  // The text "true" or the number 1 yields no boolean here, so a request sending "move_data":
  // "true" changes the setting without moving anything.
  const bool* b = v ? v->as_bool() : nullptr;
  return b != nullptr && *b;
}

/// The saved market-data folder; a read error counts as none.
std::optional<std::string> saved_market_dir(local_db::Connection& conn) {
  // Two layers: the result tells whether the read worked, the optional inside whether a value was
  // stored. As both failures look alike to callers, a read error makes the info answer say "not
  // configured" and makes change_to_same_folder() write the setting afresh.
  auto got = local_db::get_setting(conn, data_dir_config::kMarketDataDirKey);
  if (!got) return std::nullopt;
  return std::move(*got);
}

Response setting_not_saved(const std::string& error) {
  return error_answer(ErrorKind::Internal, "設定の保存に失敗しました: " + error);
}

/// "path: error" per failure.
std::vector<std::string> failure_texts(
    const std::vector<std::pair<std::string, std::string>>& failures) {
  std::vector<std::string> out;
  for (const auto& [path, error] : failures) out.push_back(path + ": " + error);
  return out;
}

// One text for the migration record, where failure_texts() gives a list for the answer: two
// failures become "a: x; b: y".
std::string joined(const std::vector<std::pair<std::string, std::string>>& failures) {
  std::string out;
  for (const auto& [path, error] : failures) {
    if (!out.empty()) out += "; ";
    out += path + ": " + error;
  }
  return out;
}

/// The requested folder as it will be stored: absolute, so the next start
/// finds it wherever it is launched from, and free of control characters,
/// which the file system would cut or keep where the answer and the log do
/// not. "." and ".." parts and trailing separators are folded away.
Result<std::string> checked_new_path(const std::string& requested) {
  for (const char c : requested) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would all pass as
    // below 0x20; the cast keeps Japanese folder names acceptable.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(std::string(kControlInPath));
  }
  const fs::path p(requested);
  if (!p.is_absolute()) return fail(std::string(kRelativePath));
  // For example "/data/x/../y/" becomes "/data/y/" and the loop then drops the last separator. The
  // size test keeps "/" itself from becoming empty. Purely textual: the disk is not consulted, so
  // the folder need not exist yet.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
  return out;
}

/// Going back to the folder in use after a move brings the data back first:
/// setting the folder back alone would leave it holding nothing. The items
/// brought back, or the answer that refuses the return.
std::variant<std::vector<std::string>, Response> bring_moved_data_back(const LocalAppState& state) {
  // A completed move ends with market-data writes refused until restart, so the way back asks for
  // its guard through a call of its own instead of acquire_market_data_write().
  auto acquired = acquire_market_data_write_to_return(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));
  const auto moved_to = market_data_moved_to(state, guard);
  // Nothing was moved, so there is nothing to fetch; the empty list counts as success.
  if (!moved_to) return std::vector<std::string>{};
  // The forward move with its ends swapped: from the folder the data went to, into the folder in
  // use, which is also the setting to be saved. The final false is keep_old, so the items are not
  // kept at the other end.
  data_dir_config::CommittedMove done = data_dir_config::move_market_data_committed(
      *state.db, state.app_state_dir, *moved_to, state.market_root_dir,
      state.market_root_dir.string(), false);
  data_dir_config::DataDirMoveResult& result = done.result;
  // Returns before writes are allowed again, so they stay refused after a failed return. The
  // message names the folder the data are still in.
  if (!result.failures.empty()) {
    MoveRefusal refusal;
    refusal.details = failure_texts(result.failures);
    // A path may hold bytes that are not valid UTF-8, which a JSON text cannot carry.
    refusal.error = std::string(kReturnFailedHead) + text::to_valid_utf8(moved_to->string()) +
                    std::string(kReturnFailedTail);
    return error_answer(Error(ErrorKind::Internal, refusal.error), json::to_value(refusal));
  }
  // Comes after the failure check and while the guard is still held, so no other writer starts
  // before the data are back.
  allow_market_data_writes_again(state, guard);
  app_logging::logger(kLogTarget)
      ->info("Market data moved back: {} -> {} ({} items)", moved_to->string(),
             state.market_root_dir.string(), result.moved_items.size());
  return std::move(result.moved_items);
}

// Handles a request for the folder already in use. Any pending move is undone first, then the
// setting is brought into line. With /data/a in use and /data/b saved, /data/a is written back and
// reverted is true; with /data/a saved and no restart pending, nothing is written.
Response change_to_same_folder(const LocalAppState& state, const std::string& requested) {
  const fs::path& current = state.market_root_dir;
  std::vector<std::string> brought_back;
  bool data_came_back = false;
  if (state.restart_required->load()) {
    auto back = bring_moved_data_back(state);
    // A refused or failed return ends the request here, with the saved setting not yet touched by
    // this function.
    if (auto* refused = std::get_if<Response>(&back)) return std::move(*refused);
    brought_back = std::move(std::get<std::vector<std::string>>(back));
    data_came_back = true;
  }
  bool reverted = false;
  bool written = false;
  std::optional<std::string> saved;
  {
    // Taken after bring_moved_data_back() has returned, because the move in there is handed the
    // same database to work with.
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    saved = saved_market_dir((*db)->conn());
    // A move whose setting could not be saved has nothing to put back in
    // the settings, but its data came back all the same.
    reverted = saved_dir_differs(saved, current) || data_came_back;
    // Written when nothing was saved, so that the folder becomes an explicit choice, or when a
    // change is being undone. Otherwise the stored text is left alone.
    if (!saved || reverted) {
      auto done = local_db::set_setting((*db)->conn(), data_dir_config::kMarketDataDirKey,
                                        current.string());
      if (!done) return setting_not_saved(done.error());
      written = true;
    }
  }
  if (written) {
    app_logging::logger(kLogTarget)
        ->info("Market data dir setting saved on noop: {} (reverted={})", current.string(),
               reverted);
  }
  std::string_view message = "保存先は既に同じ場所に設定されています。";
  // The undo message goes first: an undo with no saved setting would match both cases, and the
  // return of the data is the greater news.
  if (reverted) {
    message = "前に選んだ保存先への変更を取り消し、今の保存先に戻しました。";
  } else if (!saved) {
    message = "保存先を今の場所で保存しました。";
  }
  SameFolderAnswer answer;
  answer.message = std::string(message);
  answer.moved_files = std::move(brought_back);
  // The folder as the request spelled it after checking; old_path is the program's own spelling of
  // the same folder.
  answer.new_path = requested;
  answer.old_path = current.string();
  answer.reverted = reverted;
  return json_response(200, json::to_text(answer));
}

}  // namespace

// Reads the files again, builds all the new state in local variables and publishes it near the
// end, so requests served meanwhile keep seeing the old data. Files that fail to load do not stop
// the reload; a database lock that cannot be had does, before the bars, metadata or availability
// are replaced.
Response data_reload_handler(const LocalAppState& state) {
  const auto log = app_logging::logger(kLogTarget);
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  const fs::path bin_path = state.instrument_dir / data_dir_config::kMinuteBarFile;
  const fs::path sessions_path = state.instrument_dir / kSessionsFile;

  Bars1mCache bars;
  if (auto loaded = data_loader::load_bars_1m(bin_path)) {
    bars = std::move(*loaded);
  } else {
    log->warn("data reload: 1m load failed (using empty): {}", loaded.error());
    // The reload goes on with no bars, so after a failed load the bars held in memory are replaced
    // by an empty series, not kept.
    bars = Bars1mCache::from_bars({});
  }

  SessionList sessions;
  if (auto loaded = data_loader::load_sessions(sessions_path)) {
    sessions = std::move(*loaded);
  } else {
    log->warn("data reload: sessions load failed (using empty): {}", loaded.error());
  }

  // The timeframes the program cached so far are the ones it will be asked
  // for again; the files on disk may be stale after a hand-placed bar file.
  std::vector<uint32_t> timeframes;
  {
    // Just the minute counts are copied under the lock. The aggregation is the slow part and runs
    // after the lock is released.
    std::shared_lock lock(state.tf_cache->lock);
    if (state.tf_cache->value) {
      for (const auto& [minutes, series] : *state.tf_cache->value) timeframes.push_back(minutes);
    }
  }
  TfMap tf_cache;
  // Without bars the new cache has no entries at all, instead of one empty series per timeframe.
  if (!bars.empty()) {
    for (const uint32_t minutes : timeframes) {
      // Built from the bars just read, so the cached series and the 1-minute series agree. If 5
      // and 15 were cached before, both are rebuilt here.
      tf_cache.emplace(minutes, aggregator::aggregate_cache(bars, minutes));
    }
  }

  // Stays at its defaults when the load fails; its data_version is then what the reconciliation
  // below receives.
  data_loader::DataMeta meta;
  if (auto loaded = data_loader::load_or_create_meta(state.instrument_dir)) {
    meta = std::move(*loaded);
  } else {
    log->warn("data reload: meta load failed, using default: {}", loaded.error());
  }

  // Used when the manifest can be neither read nor created.
  std::string instrument_id(data_loader::kSupportedInstrument);
  if (auto manifest = data_loader::load_or_create_manifest(state.market_root_dir)) {
    instrument_id = std::move(manifest->instrument_id);
  }

  // Starts from what the folder holds; the setup hints from the database and the number of bars
  // loaded are added in later steps.
  data_loader::DataAvailability availability =
      data_loader::check_data_availability(state.instrument_dir, instrument_id);
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    // Reads through the locked connection, and the block ends the lock so that the next block can
    // take it again.
    const SetupSummary summary = compute_setup_summary((*db)->conn(), availability);
    availability = availability.with_setup(summary.hint, summary.is_first_launch);
  }

  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    // Compares the database's record of bar sources with the new bars, so it has to run while bars
    // still holds them, before the swap moves them out.
    auto outcome =
        data_loader::reconcile_official_bar_sources((*db)->conn(), bars, meta.data_version);
    // Held over all the branches, so the outcome and the stored warning change together. An error
    // leaves the earlier warning standing, a conflict with user data replaces it, and the other
    // outcomes clear it.
    std::lock_guard warning(state.integrity_warning->lock);
    if (!outcome) {
      log->warn("data reload: bar_sources reconcile failed: {}", outcome.error());
    } else if (const auto* rebuilt =
                   std::get_if<data_loader::ReconcileOutcome::Rebuilt>(&outcome->value)) {
      log->info("data reload: bar_sources auto-reconciled ({} bars, official/{})",
                rebuilt->bar_count, rebuilt->batch_id);
      state.integrity_warning->value = std::nullopt;
    } else if (const auto* conflict =
                   std::get_if<data_loader::ReconcileOutcome::UserDataConflict>(&outcome->value)) {
      log->warn("data reload: bar_sources stale with user data; auto-repair skipped");
      state.integrity_warning->value = conflict->message;
    } else {
      state.integrity_warning->value = std::nullopt;
    }
  }

  {
    std::lock_guard lock(state.meta->lock);
    state.meta->value = meta;
  }

  // Both counts are taken before the swap, since the lists are moved from there and their sizes
  // can no longer be relied on.
  const size_t bar_count = bars.size();
  const size_t session_count = sessions.size();
  // Passes the number of bars actually loaded: a file that is present but could not be read counts
  // as 0 here.
  availability = data_loader::with_minute_bars(std::move(availability), bar_count);
  swap_market_data(state, std::move(bars), std::move(sessions), std::move(tf_cache));

  // Read before the availability is moved into its shared object below; the log and the answer
  // both need it.
  const bool ready = availability.ready;
  {
    std::unique_lock lock(state.availability->lock);
    // Puts a new constant object in place instead of editing the old one, so a reader that copied
    // the pointer earlier keeps a consistent view.
    state.availability->value =
        std::make_shared<const data_loader::DataAvailability>(std::move(availability));
  }
  log->info("data reload: bars_1m={}, sessions={}, tf_cache={}, ready={}", bar_count, session_count,
            timeframes.size(), ready);

  ReloadAnswer answer;
  answer.bars_1m_count = bar_count;
  answer.instrument_data_dir = state.instrument_dir.string();
  answer.message = std::string(ready ? kReadyMessage : kNotReadyMessage);
  answer.ready = ready;
  answer.sessions_count = session_count;
  answer.tf_cache_count = timeframes.size();
  return json_response(200, json::to_text(answer));
}

Response get_data_periods(const LocalAppState& state) {
  std::shared_ptr<const Bars1mCache> cache;
  {
    std::shared_lock lock(state.bars_1m->lock);
    // Copying the pointer is enough: a reload may swap in new bars while this handler goes on with
    // the old ones, which live until the last pointer to them is gone.
    cache = state.bars_1m->value;
  }
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<int64_t> first_ts;
  if (cache && !cache->empty()) {
    // Takes the first and last bar by position, so the period is right only if the bars are stored
    // in time order.
    first = jst_minute_text(cache->bars.front());
    last = jst_minute_text(cache->bars.back());
    first_ts = civil_time::to_unix_seconds(cache->bars.front().datetime);
  }
  // The first bar's time and text are the input; the start that is shown comes from the result, as
  // it may differ while the warm-up block is hidden.
  const VisiblePeriodStart start = visible_period_start(state, first_ts, std::move(first));

  PeriodsAnswer answer;
  answer.end = std::move(last);
  answer.start = start.start;
  // Counts the whole cache, including bars before the start that is shown.
  answer.total_bars = cache ? cache->size() : 0;
  if (start.warmup_range) {
    answer.warmup_start = start.warmup_range->first;
    answer.warmup_end = start.warmup_range->second;
  }
  return json_response(200, json::to_text(answer));
}

Response data_dir_info_handler(const LocalAppState& state) {
  const fs::path& current = state.market_root_dir;
  std::optional<std::string> saved;
  data_dir_config::InfoMigrationFields fields;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    saved = saved_market_dir((*db)->conn());
    // Needs the open connection, so it shares the lock with the setting; the file checks below run
    // without holding the database.
    fields = data_dir_config::compute_info_migration_fields(
        (*db)->conn(), current, updater::kCurrentExeVersion, std::chrono::system_clock::now());
  }
  std::error_code ec;
  // The order matters: *saved is read only once saved_dir_differs() has held, so that call must be
  // false when nothing is saved. The saved folder must exist too: if it lies on a drive that is
  // not connected, no restart is reported as pending.
  const bool restart_pending =
      saved_dir_differs(saved, current) && fs::is_directory(fs::path(*saved), ec);
  // Falls back to the folder in use when no default can be worked out.
  const fs::path default_dir =
      data_dir_config::localappdata_market_data_dir(nullptr).value_or(current);
  const fs::path instrument_bin = state.instrument_dir / data_dir_config::kMinuteBarFile;
  const bool instrument_has_bin = fs::exists(instrument_bin, ec);
  // A minute-bar file directly in the market root counts as data too, but the reported size is
  // that of the instrument folder's file alone.
  const bool has_data =
      instrument_has_bin || fs::exists(current / data_dir_config::kMinuteBarFile, ec);
  DirInfoAnswer answer;
  if (instrument_has_bin) {
    const uintmax_t size = fs::file_size(instrument_bin, ec);
    // On an error file_size() returns the largest possible number, so the size is given only when
    // ec is clear. The file may vanish between the two calls.
    if (!ec) answer.active_bin_size_bytes = static_cast<uint64_t>(size);
  }
  answer.configured = saved.has_value();
  answer.current = current.string();
  answer.default_dir = default_dir.string();
  answer.exists = fs::exists(current, ec);
  answer.has_data = has_data;
  answer.instrument_data_dir = state.instrument_dir.string();
  answer.instrument_id = state.instrument_id;
  answer.is_legacy_documents_default = fields.is_legacy_documents_default;
  answer.is_onedrive_path = fields.is_onedrive_path;
  if (fields.legacy_path) answer.legacy_path = fields.legacy_path->string();
  answer.migration_marker_state = std::move(fields.migration_marker_state);
  answer.migration_recommended = fields.migration_recommended;
  if (restart_pending) answer.pending_path = *saved;
  answer.recommended_path = fields.recommended_path.string();
  answer.restart_pending = restart_pending;
  return json_response(200, json::to_text(answer));
}

// Checks the path, then takes the write guard if data are to move, then creates the folder, and
// only then moves data or saves the setting. A request refused at an early step therefore leaves
// the later ones undone.
Response data_dir_change_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Value* new_path = body->find("new_path");
  const std::string* new_text = new_path ? new_path->as_string() : nullptr;
  // A missing member, one that is not text and one of nothing but white space all end as an empty
  // text and get the same refusal.
  const std::string requested(new_text ? zu225_vavivavu::platform::text::trim_white_space(*new_text)
                                       : std::string_view());
  if (requested.empty()) return error_answer(ErrorKind::InvalidInput, kNoNewPath);
  auto checked = checked_new_path(requested);
  if (!checked) return error_answer(ErrorKind::InvalidInput, checked.error());
  const std::string& requested_path = *checked;
  const bool move_data = flag_member(*body, "move_data");
  const bool keep_old = flag_member(*body, "keep_old");

  const fs::path& current = state.market_root_dir;
  // Compared with the folder in use, not with the saved setting, which is what lets a second
  // request take back a change that still awaits its restart.
  if (!saved_dir_differs(requested_path, current)) {
    return change_to_same_folder(state, requested_path);
  }

  const auto log = app_logging::logger(kLogTarget);
  // An import copied half-written, or one writing into the old folder after
  // the move, would be lost: the move or copy runs as a market-data writer.
  std::optional<std::variant<MarketDataWriteGuard, ErrorResponse>> acquired;
  // The optional outlives this block, so the guard is held until the handler returns. Without a
  // move no market file is touched and no guard is taken.
  if (move_data) {
    acquired.emplace(acquire_market_data_write(state));
    if (const auto* refused = std::get_if<ErrorResponse>(&*acquired)) {
      return json_response(*refused);
    }
  }

  std::error_code ec;
  // A folder that already exists is no error. This comes after the guard, so a refused writer
  // leaves no empty folder behind.
  fs::create_directories(fs::path(requested_path), ec);
  if (ec) {
    const FolderNotMadeRefusal refusal{"新しい保存先を作成できません: " + ec.message(),
                                       requested_path};
    return error_answer(Error(ErrorKind::InvalidInput, refusal.error), json::to_value(refusal));
  }

  std::vector<std::string> moved;
  std::vector<std::string> leftover;
  if (move_data) {
    // The copy, the setting and the removal of the old data as one write: a
    // crash part way starts on the old folder as it was, or on the new one
    // with everything in it.
    if (auto db = lock_db(*state.db); !db) return std::move(db.error());
    // The lock tried just above ended with its if statement: it shows that the database can be had
    // before a file is touched, and the move is then given the database itself.
    data_dir_config::CommittedMove done = data_dir_config::move_market_data_committed(
        *state.db, state.app_state_dir, current, fs::path(requested_path), requested_path,
        keep_old);
    const data_dir_config::DataDirMoveResult& result = done.result;
    // The data now go where the setting points at the next start.
    if (done.committed && !keep_old) {
      // Stands before the failure check, so it also applies when a committed move lists failures.
      // From here on, a write to the old folder would miss the data the next start reads.
      refuse_market_data_writes_until_restart(state, std::get<MarketDataWriteGuard>(*acquired),
                                              fs::path(requested_path));
    }
    // One failed item is enough for an error answer listing every failure. For a copy the failure
    // is also recorded in the database.
    if (!result.failures.empty()) {
      if (keep_old) {
        if (auto db = lock_db(*state.db)) {
          // The answer reports the failure whether or not the record could be kept.
          (void)data_dir_config::write_migration_failed((*db)->conn(), joined(result.failures));
        }
      }
      const MoveRefusal refusal{failure_texts(result.failures),
                                std::string(keep_old ? kCopyFailed : kMoveFailed)};
      return error_answer(Error(ErrorKind::Internal, refusal.error), json::to_value(refusal));
    }
    moved = result.moved_items;
    // Old files that would not go away are listed for the user, but the change itself has
    // succeeded.
    for (const fs::path& p : result.not_removed) leftover.push_back(p.string());
  } else {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    // Saves the new folder alone; the data stay where they are.
    auto done =
        local_db::set_setting((*db)->conn(), data_dir_config::kMarketDataDirKey, requested_path);
    if (!done) return setting_not_saved(done.error());
  }
  if (keep_old) {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    // The new folder is already saved at this point, so a marker that cannot be written is logged
    // and the request still succeeds.
    if (auto done = data_dir_config::write_migration_completed((*db)->conn(), current); !done) {
      log->warn("migration completed marker write failed: {}", done.error());
    }
  }
  log->info("Market data dir changed: {} -> {} (moved {} files, move_data={}, keep_old={})",
            current.string(), requested_path, moved.size(), move_data, keep_old);

  ChangedAnswer answer;
  answer.kept_old = keep_old;
  answer.leftover = std::move(leftover);
  answer.moved_files = std::move(moved);
  answer.new_path = requested_path;
  answer.old_path = current.string();
  return json_response(200, json::to_text(answer));
}

// The body must be readable JSON even though the reason inside it is optional.
Response data_dir_migration_dismiss_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  const json::Value* given = body->find("reason");
  const std::string* given_text = given ? given->as_string() : nullptr;
  // A missing reason or one that is not text becomes "manual"; an empty text is kept as sent.
  const std::string reason = given_text ? *given_text : std::string("manual");
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    // The program's version is what gets stored with the dismissal. The reason goes to the log and
    // back in the answer, not into this call.
    auto done =
        data_dir_config::write_migration_dismissed((*db)->conn(), updater::kCurrentExeVersion);
    if (!done)
      return error_answer(ErrorKind::Internal, "dismiss の保存に失敗しました: " + done.error());
  }
  app_logging::logger(kLogTarget)->info("market data migration dismissed (reason={})", reason);
  DismissAnswer answer;
  answer.reason = reason;
  return json_response(200, json::to_text(answer));
}

// Each lambda holds its own copy of state, so the caller's object need not outlive the router.
// What the handlers reach through its pointers, such as the bars, availability and database, is
// still shared between the routes.
void add_data_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/data/reload", Group::A,
             [state](Request&) -> Reply { return data_reload_handler(state); });
  router.add(Method::Get, "/api/market-data/periods", Group::A,
             [state](Request&) -> Reply { return get_data_periods(state); });
  router.add(Method::Get, "/api/data-dir/info", Group::A,
             [state](Request&) -> Reply { return data_dir_info_handler(state); });
  router.add(Method::Post, "/api/data-dir/change", Group::A,
             [state](Request& req) -> Reply { return data_dir_change_handler(state, req); });
  router.add(
      Method::Post, "/api/data-dir/migration-dismiss", Group::A,
      [state](Request& req) -> Reply { return data_dir_migration_dismiss_handler(state, req); });
}

}  // namespace kovalin::server
