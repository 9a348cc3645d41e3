/*
 * Answers the data-update routes: checking for a newer version, showing or dropping a staged pack,
 * telling the last apply's outcome, and applying or repairing. Two roads lead through it, chosen
 * by use_local_feed(). The local feed applies pending packages at once, to staged files that a
 * single write then puts in place under the market data guard. The remote feed downloads a pack
 * and stages it for the next start, under the data-update flag. Both compare against
 * current_official_data_version, and both change nothing until the request carries a confirmation.
 */
#include "server/data_update_api.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_dir_config.hpp"
#include "data_loader.hpp"
#include "data_update.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/imported_files.hpp"
#include "local_state/db.hpp"
#include "server/data_guards.hpp"
#include "server/status.hpp"
#include "store/series_write.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::server {

namespace {

// The answers, members in ascending key order: the order the page has
// always read them in.

/// A pending package as the page shows it: the digests stay in the folder.
struct PackageFileAnswer {
  std::string name;
  uint64_t size = 0;
};

// One pending package of the local feed. The from and to texts are passed on as the manifest gives
// them.
struct PackageAnswer {
  std::vector<PackageFileAnswer> files;
  std::string from;
  std::string to;
  std::string version;
};

struct LocalCheckAnswer {
  std::string current_version;
  std::string latest_version;
  // The mode tells the page which road answered: "local_feed" here, "remote" in the other check
  // answer. The two carry different members, so the value must match the type that is written.
  std::string mode = "local_feed";
  uint64_t pending_count = 0;
  std::vector<PackageAnswer> pending_packages;
  bool update_available = false;
};

/// Members the feed leaves out are empty texts or null.
struct RemoteCheckAnswer {
  std::string current_version;
  std::optional<std::string> data_release_notes;
  std::string data_sha256;
  std::optional<uint64_t> data_size_bytes;
  std::string data_url;
  std::string latest_version;
  std::string mode = "remote";
  bool update_available = false;
};

/// Only what the page shows of a staged pack; where it lies and its digest
/// stay here.
struct PendingShown {
  std::string data_version;
  std::optional<std::string> error_message;
  std::string status;
};

// Wraps the staged pack in an object, so that having none staged is still a normal answer with an
// empty optional and not an error.
struct PendingAnswer {
  std::optional<PendingShown> pending;
};

/// The result as a value: its members sorted, as the page has read them.
struct LastApplyAnswer {
  // Null when no result is held in the state.
  json::Value last_apply_result;
};

struct StatusAnswer {
  std::string status;
};

struct FeedUpToDateAnswer {
  std::string current_version;
  std::string latest_version;
  std::string status = "up_to_date";
};

// Returned instead of starting a download when the request was not confirmed. An apply and a
// repair share it and differ only in the message.
struct FeedConfirmationAnswer {
  std::string current_version;
  std::optional<std::string> data_release_notes;
  std::optional<uint64_t> data_size_bytes;
  std::string data_url;
  std::string latest_version;
  std::string message;
  std::string status = "needs_confirmation";
  uint64_t total_user_bars = 0;
};

struct StagedAnswer {
  std::string current_version;
  uint64_t downloaded_size_bytes = 0;
  std::string message;
  std::string pending_version;
  /// Written only for a repair.
  bool repair = false;
  // Stays true on this road: staging changes none of the data in use, which waits for the next
  // start.
  bool restart_required = true;
  std::string status = "staged";
};

struct LocalUpToDateAnswer {
  std::string current_version;
  std::string message = "データは最新です";
  std::string status = "up_to_date";
};

// The local road's question before it writes. It counts only the user bars inside the pending
// files' ranges, while the remote road gives the count of all user bars, as the pack's contents
// are not yet known there.
struct LocalConfirmationAnswer {
  uint64_t pending_count = 0;
  std::string status = "needs_confirmation";
  uint64_t user_bars_affected = 0;
};

// Both bar counts are sums over the applied packages, while total_bars is the length of the whole
// series after the last one.
struct AppliedAnswer {
  uint64_t applied_count = 0;
  std::string applied_version;
  uint64_t bars_imported = 0;
  uint64_t bars_updated = 0;
  std::string status = "success";
  uint64_t total_bars = 0;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// These specializations tell the JSON writer the members of each answer and their order. They must
// stand in the json namespace and come before the first to_text call that needs them, which is why
// the server namespace is closed above and opened again below. A member added to an answer struct
// is not written until it is listed here as well, at its place in the key order.
template <>
struct Record<kovalin::server::PackageFileAnswer> {
  using T = kovalin::server::PackageFileAnswer;
  static constexpr std::string_view name = "PackageFileAnswer";
  static constexpr auto fields =
      json::fields(required("name", &T::name), required("size", &T::size));
};

template <>
struct Record<kovalin::server::PackageAnswer> {
  using T = kovalin::server::PackageAnswer;
  static constexpr std::string_view name = "PackageAnswer";
  static constexpr auto fields =
      json::fields(required("files", &T::files), required("from", &T::from), required("to", &T::to),
                   required("version", &T::version));
};

template <>
struct Record<kovalin::server::LocalCheckAnswer> {
  using T = kovalin::server::LocalCheckAnswer;
  static constexpr std::string_view name = "LocalCheckAnswer";
  static constexpr auto fields =
      json::fields(required("current_version", &T::current_version),
                   required("latest_version", &T::latest_version), required("mode", &T::mode),
                   required("pending_count", &T::pending_count),
                   required("pending_packages", &T::pending_packages),
                   required("update_available", &T::update_available));
};

template <>
struct Record<kovalin::server::RemoteCheckAnswer> {
  using T = kovalin::server::RemoteCheckAnswer;
  static constexpr std::string_view name = "RemoteCheckAnswer";
  static constexpr auto fields = json::fields(
      required("current_version", &T::current_version),
      optional("data_release_notes", &T::data_release_notes),
      required("data_sha256", &T::data_sha256), optional("data_size_bytes", &T::data_size_bytes),
      required("data_url", &T::data_url), required("latest_version", &T::latest_version),
      required("mode", &T::mode), required("update_available", &T::update_available));
};

template <>
struct Record<kovalin::server::PendingShown> {
  using T = kovalin::server::PendingShown;
  static constexpr std::string_view name = "PendingShown";
  static constexpr auto fields =
      json::fields(required("data_version", &T::data_version),
                   optional("error_message", &T::error_message), required("status", &T::status));
};

template <>
struct Record<kovalin::server::PendingAnswer> {
  using T = kovalin::server::PendingAnswer;
  static constexpr std::string_view name = "PendingAnswer";
  static constexpr auto fields = json::fields(optional("pending", &T::pending));
};

template <>
struct Record<kovalin::server::LastApplyAnswer> {
  using T = kovalin::server::LastApplyAnswer;
  static constexpr std::string_view name = "LastApplyAnswer";
  static constexpr auto fields = json::fields(required("last_apply_result", &T::last_apply_result));
};

template <>
struct Record<kovalin::server::StatusAnswer> {
  using T = kovalin::server::StatusAnswer;
  static constexpr std::string_view name = "StatusAnswer";
  static constexpr auto fields = json::fields(required("status", &T::status));
};

template <>
struct Record<kovalin::server::FeedUpToDateAnswer> {
  using T = kovalin::server::FeedUpToDateAnswer;
  static constexpr std::string_view name = "FeedUpToDateAnswer";
  static constexpr auto fields =
      json::fields(required("current_version", &T::current_version),
                   required("latest_version", &T::latest_version), required("status", &T::status));
};

template <>
struct Record<kovalin::server::FeedConfirmationAnswer> {
  using T = kovalin::server::FeedConfirmationAnswer;
  static constexpr std::string_view name = "FeedConfirmationAnswer";
  static constexpr auto fields = json::fields(
      required("current_version", &T::current_version),
      optional("data_release_notes", &T::data_release_notes),
      optional("data_size_bytes", &T::data_size_bytes), required("data_url", &T::data_url),
      required("latest_version", &T::latest_version), required("message", &T::message),
      required("status", &T::status), required("total_user_bars", &T::total_user_bars));
};

template <>
struct Record<kovalin::server::StagedAnswer> {
  using T = kovalin::server::StagedAnswer;
  static constexpr std::string_view name = "StagedAnswer";
  static constexpr auto fields = json::fields(
      required("current_version", &T::current_version),
      required("downloaded_size_bytes", &T::downloaded_size_bytes),
      required("message", &T::message), required("pending_version", &T::pending_version),
      required("repair", &T::repair).omit_if_false(),
      required("restart_required", &T::restart_required), required("status", &T::status));
};

template <>
struct Record<kovalin::server::LocalUpToDateAnswer> {
  using T = kovalin::server::LocalUpToDateAnswer;
  static constexpr std::string_view name = "LocalUpToDateAnswer";
  static constexpr auto fields =
      json::fields(required("current_version", &T::current_version),
                   required("message", &T::message), required("status", &T::status));
};

template <>
struct Record<kovalin::server::LocalConfirmationAnswer> {
  using T = kovalin::server::LocalConfirmationAnswer;
  static constexpr std::string_view name = "LocalConfirmationAnswer";
  static constexpr auto fields =
      json::fields(required("pending_count", &T::pending_count), required("status", &T::status),
                   required("user_bars_affected", &T::user_bars_affected));
};

template <>
struct Record<kovalin::server::AppliedAnswer> {
  using T = kovalin::server::AppliedAnswer;
  static constexpr std::string_view name = "AppliedAnswer";
  static constexpr auto fields = json::fields(
      required("applied_count", &T::applied_count),
      required("applied_version", &T::applied_version),
      required("bars_imported", &T::bars_imported), required("bars_updated", &T::bars_updated),
      required("status", &T::status), required("total_bars", &T::total_bars));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

namespace fs = std::filesystem;
namespace text = zu225_vavivavu::platform::text;
namespace aggregator = zu225_vavivavu::engine::aggregator;
namespace civil_time = zu225_vavivavu::platform::civil_time;

constexpr std::string_view kLogTarget = "kovalin::server";
// Stands for an installed version nobody could tell. It is compared as plain text before is_newer
// is asked, and makes a complete feed count as an update whatever its version.
constexpr std::string_view kUnknown = "unknown";
// Start of the batch id of an applied pack; the rest of the id is the data version. For example
// "provider_update_2024-05" tells 2024-05.
constexpr std::string_view kBatchPrefix = "provider_update_";

/// The value, or nothing when reading it failed: the version is then told
/// by the other signs.
std::optional<std::string> or_nothing(local_db::Result<std::optional<std::string>> read) {
  // A failed read and a read that found nothing end up the same here, and the error text is
  // dropped. Use it only where a fallback exists.
  if (!read) return std::nullopt;
  return std::move(*read);
}

/// The version the newest official batch tells: the data version in the
/// id of an applied pack, else the month its end time falls in.
std::optional<std::string> batch_candidate(const local_state::LocalAppState& state) {
  std::optional<std::string> pack_id;
  std::optional<std::string> newest_end;
  {
    // Both reads happen under one lock, so they see the same state of the database. The block ends
    // the lock before the texts are looked at; the caller takes the metadata lock next, and the
    // two are not held together. With a failed lock both stay empty and no candidate is told.
    local_state::DbLock db(*state.db);
    if (!db.failed()) {
      pack_id = or_nothing(local_db::newest_pack_batch_id(db.conn()));
      newest_end = or_nothing(local_db::newest_official_batch_end(db.conn()));
    }
  }
  // The size test keeps an id that is only the prefix from giving an empty version; such an id
  // falls through to the end time. The rest of the id is not checked for its form, so the caller
  // must do that before comparing it as a month.
  if (pack_id && pack_id->starts_with(kBatchPrefix) && pack_id->size() > kBatchPrefix.size()) {
    return pack_id->substr(kBatchPrefix.size());
  }
  // Takes the month from the front of the time text: "2024-05-31 15:10" gives "2024-05". A text
  // that is too short or does not begin with a month tells nothing.
  if (newest_end && newest_end->size() >= 7 &&
      is_yyyy_mm(std::string_view(*newest_end).substr(0, 7))) {
    return newest_end->substr(0, 7);
  }
  return std::nullopt;
}

std::string text_or_empty(const std::optional<std::string>& t) {
  return t ? *t : std::string();
}

// Copies only name and size of each file, which keeps the manifest's digests out of the answer.
PackageAnswer package_answer(const data_update::PackageInfo& p) {
  PackageAnswer out{.files = {}, .from = p.from, .to = p.to, .version = p.version};
  for (const data_update::PackageFile& f : p.files) out.files.push_back({f.name, f.size});
  return out;
}

// Reads the manifest afresh on each call and leaves the choice of pending packages to
// check_updates, the same call the apply makes, so both judge by the same rule.
Response update_check_local(const local_state::LocalAppState& state) {
  auto manifest = data_update::load_manifest_local(resolve_feed_dir(state.instrument_dir));
  if (!manifest) return error_answer(ErrorKind::Internal, manifest.error());
  const data_update::UpdateCheckResult check =
      data_update::check_updates(*manifest, current_official_data_version(state));
  LocalCheckAnswer answer;
  answer.current_version = check.current_version;
  answer.latest_version = check.latest_version;
  answer.pending_count = check.packages.size();
  for (const data_update::PackageInfo& p : check.packages) {
    answer.pending_packages.push_back(package_answer(p));
  }
  answer.update_available = check.update_available;
  return json_response(200, json::to_text(answer));
}

}  // namespace

// Checks the shape only: four digits, a hyphen, two digits. "2024-05" passes; "2024-5" and
// "2024/05" do not. The month's range is not looked at, so "2024-19" passes too. The fixed width
// is what lets two such texts be compared as plain strings.
bool is_yyyy_mm(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return t.size() == 7 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]) && t[4] == '-' &&
         digit(t[5]) && digit(t[6]);
}

// Works out the installed version from two signs, the newest official batch in the database and
// the stored metadata. It takes the database lock and then the metadata lock, each given back
// before the next step, so a caller must not already hold either of them.
std::string current_official_data_version(const local_state::LocalAppState& state) {
  const std::optional<std::string> batch = batch_candidate(state);
  std::string stored;
  {
    std::lock_guard lock(state.meta->lock);
    stored = state.meta->value.data_version;
  }
  std::optional<std::string> meta;
  // Only a stored version in month form counts as a sign. Any other text, such as "unknown", is
  // kept aside and returned as it was stored when there is no batch either.
  if (const std::string_view trimmed = text::trim_white_space(stored); is_yyyy_mm(trimmed)) {
    meta = std::string(trimmed);
  }
  // With both signs in month form the later one wins, and text order is time order here: batch
  // "2024-05" and metadata "2024-04" give "2024-05". A batch version of another form cannot be
  // ordered this way, so the next line lets it win over the metadata.
  if (batch && meta && is_yyyy_mm(*batch)) return std::max(*batch, *meta);
  if (batch) return *batch;
  if (meta) return *meta;
  return stored;
}

// Fetches the feed and so blocks on the network; update_check_handler runs it through run_blocking
// for that reason. A feed that cannot be read ends the check before any local state is looked at.
Response update_check_handler_remote(const local_state::LocalAppState& state,
                                     const updater::Trust& trust) {
  auto info = updater::fetch_latest_info_pub(trust);
  if (!info)
    return error_answer(ErrorKind::Unavailable,
                        "latest.json 取得失敗: " + updater::message_of(info.error()));
  // A side effect of the check: the warm-up data is asked for whenever the feed could be read,
  // whether or not a newer version turns up below.
  warmup_join::spawn_fetch_if_needed(state, info->warmup_url, info->warmup_sha256);
  const std::string current = current_official_data_version(state);
  const auto given = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  // An update is offered only when version, address and digest are all there and not empty, since
  // stage_from_feed refuses to download without any one of them. The dereference of data_version
  // is sound because its test comes first.
  const bool available = given(info->data_version) && given(info->data_url) &&
                         given(info->data_sha256) &&
                         (current == kUnknown || updater::is_newer(*info->data_version, current));
  RemoteCheckAnswer answer;
  answer.current_version = current;
  answer.data_release_notes = info->data_release_notes;
  answer.data_sha256 = text_or_empty(info->data_sha256);
  answer.data_size_bytes = info->data_size_bytes;
  answer.data_url = text_or_empty(info->data_url);
  answer.latest_version = text_or_empty(info->data_version);
  answer.update_available = available;
  return json_response(200, json::to_text(answer));
}

// The local check reads files and answers directly, while the remote one goes through
// run_blocking. The closure holds copies of state and trust, so it does not depend on the
// references passed in here.
Reply update_check_handler(const local_state::LocalAppState& state, const updater::Trust& trust) {
  if (use_local_feed()) return update_check_local(state);
  return run_blocking([state, trust] { return update_check_handler_remote(state, trust); });
}

Response update_pending_handler(const local_state::LocalAppState& state) {
  PendingAnswer answer;
  // The texts are moved out, as the loaded record is not used again. Only these three members are
  // passed on.
  if (auto pending = data_update::load_pending_update(state.app_state_dir)) {
    answer.pending = PendingShown{.data_version = std::move(pending->data_version),
                                  .error_message = std::move(pending->error_message),
                                  .status = std::move(pending->status)};
  }
  return json_response(200, json::to_text(answer));
}

// Copies the result under its lock and turns it into JSON after the lock is released, so writers
// wait only for the copy.
Response update_last_apply_result_handler(const local_state::LocalAppState& state) {
  std::optional<data_update::LastApplyResult> last;
  {
    std::lock_guard lock(state.last_apply_result->lock);
    last = state.last_apply_result->value;
  }
  const LastApplyAnswer answer{last ? json::to_value(*last) : json::Value(nullptr)};
  return json_response(200, json::to_text(answer));
}

Response update_cancel_pending_handler(const local_state::LocalAppState& state) {
  if (auto cleared = data_update::clear_pending(state.app_state_dir); !cleared) {
    return error_answer(ErrorKind::Internal,
                        "pending clear 失敗: " + updater::message_of(cleared.error()));
  }
  return json_response(200, json::to_text(StatusAnswer{"cleared"}));
}

// ---------------------------------------------------------------------------
// Applying and repairing

namespace {

constexpr std::string_view kSessionsFile = "session_boundaries.json";
// This name must match the copy apply_package leaves in the instrument folder. The code here never
// writes it; it removes it, and looks for it after a failed apply.
constexpr std::string_view kBackupFile = "de225d_1m.bin.bak";
constexpr std::string_view kProviderUpdate = "provider_update";

constexpr std::string_view kApplyConfirmMessage =
    "公式データの範囲と重なる取込データは、公式データに置き換わります。"
    "公式データより前・後の日付に取り込んだデータは、更新後も保持されます。"
    "実際の更新は次回 Kovalin 起動時に行われます。";
constexpr std::string_view kRepairConfirmMessage =
    "公式データを最新の配布データで入れ直します。取り込んだ追加データは保持されます。"
    "ダウンロードのあと、次回 Kovalin 起動時に修復が適用されます。";
constexpr std::string_view kBusyMessage = "他の配布データ更新が進行中です";

/// Holding it means holding the data-update flag; the flag is cleared when
/// it goes, on whichever way the request ends.
class DataUpdateFlag {
 public:
  // Takes the flag in one atomic step, so of two requests at the same moment only one gets it. The
  // other receives nothing and must answer as busy, not wait.
  static std::optional<DataUpdateFlag> take(const local_state::LocalAppState& state) {
    bool clear = false;
    if (!state.data_update_in_progress->compare_exchange_strong(clear, true)) return std::nullopt;
    return DataUpdateFlag(state.data_update_in_progress);
  }
  ~DataUpdateFlag() {
    // Empty after a move, so only the last holder clears the flag. Without this test the temporary
    // made in take would reach through an empty pointer when it is destroyed.
    if (flag_) flag_->store(false);
  }
  DataUpdateFlag(DataUpdateFlag&& other) noexcept : flag_(std::move(other.flag_)) {}
  DataUpdateFlag& operator=(DataUpdateFlag&&) = delete;
  DataUpdateFlag(const DataUpdateFlag&) = delete;
  DataUpdateFlag& operator=(const DataUpdateFlag&) = delete;

 private:
  explicit DataUpdateFlag(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // Shared with the app state, so the flag still exists when the holder clears it, even if the
  // state it was taken from is gone.
  std::shared_ptr<std::atomic<bool>> flag_;
};

/// User bars from..to inclusive; 0 when the database cannot tell.
uint64_t user_bars_between(const local_state::LocalAppState& state, int64_t from, int64_t to) {
  local_state::DbLock db(*state.db);
  if (db.failed()) return 0;
  auto n = local_db::count_user_bars_in_range(db.conn(), from, to);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// A failed lock, a failed query and a negative count all give 0. The number is shown in the
// confirmation and decides nothing, so it need not stop the request.
uint64_t total_user_bars(const local_state::LocalAppState& state) {
  local_state::DbLock db(*state.db);
  if (db.failed()) return 0;
  auto n = local_db::count_user_bar_sources(db.conn());
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

/// How many of the user's bars the pending packages would replace, counted
/// per file; a file that is not there or holds no bar counts nothing.
uint64_t user_bars_affected(const local_state::LocalAppState& state, const fs::path& feed_dir,
                            const std::vector<data_update::PackageInfo>& packages) {
  // Counts by span, from each file's first bar to its last. A user bar lying in the spans of two
  // files is therefore counted twice: with spans 100 to 200 and 150 to 250, one at 160 adds 2. The
  // total is an estimate for the question to the user; no write depends on it.
  uint64_t total = 0;
  for (const data_update::PackageInfo& p : packages) {
    for (const data_update::PackageFile& f : p.files) {
      // A name that leads out of the feed folder is as good as missing.
      if (!data_update::is_plain_file_name(f.name)) continue;
      const fs::path file = feed_dir / f.name;
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      auto bars = data_loader::load_bars_tf(file);
      if (!bars || bars->empty()) continue;
      // First and last bar give the range, which relies on the file holding its bars in time
      // order. The database lock is taken inside the call, so it is not held while files are being
      // loaded.
      total += user_bars_between(state, civil_time::to_unix_seconds(bars->front().datetime),
                                 civil_time::to_unix_seconds(bars->back().datetime));
    }
  }
  return total;
}

/// Drops the provenance of the ranges the packages now hold and lets the
/// automatic import look at every watched file again. Logs and goes on.
/// Lets the automatic import look at every watched file again: the files
/// it took may now be covered by official bars.
void forget_imported_files(local_db::Connection& conn) {
  // Runs on the connection of the write's transaction. A failure is only logged and does not undo
  // the write; the price is that those files may not be looked at again.
  const auto log = app_logging::logger(kLogTarget);
  auto forgotten = local_db::delete_imported_files_data_dependent(conn);
  if (!forgotten) {
    log->warn("imported_files cleanup failed: {}", forgotten.error());
  } else if (*forgotten > 0) {
    log->info("auto-import: 記録 {} 件を作り直し対象に戻した", *forgotten);
  }
}

/// The shared steps of an apply and a repair on the update feed's road.
/// `repair` marks the staged record and chooses the texts; only an apply
/// stops at an installed version that is current.
Response stage_from_feed(const local_state::LocalAppState& state, bool confirmed,
                         const updater::Trust& trust, bool repair) {
  // The order of the steps matters: feed, completeness, version, confirmation, and only then the
  // flag and the download. A question or an up-to-date answer thus never takes the flag and is not
  // refused as busy.
  auto info = updater::fetch_latest_info_pub(trust);
  if (!info)
    return error_answer(ErrorKind::Unavailable,
                        "latest.json 取得失敗: " + updater::message_of(info.error()));
  const auto given = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  if (!given(info->data_version) || !given(info->data_url) || !given(info->data_sha256)) {
    return error_answer(ErrorKind::Unavailable,
                        "latest.json に data_version / data_url / data_sha256 が揃っていません");
  }
  // A reference into info, which must stay unmoved and alive until the pack is staged.
  const std::string& version = *info->data_version;
  const std::string current = current_official_data_version(state);
  // A repair skips this stop because putting the same version in again is its purpose. An unknown
  // installed version passes as well, as nothing shows that it is current.
  if (!repair && current != kUnknown && !updater::is_newer(version, current)) {
    const FeedUpToDateAnswer answer{.current_version = current, .latest_version = version};
    return json_response(200, json::to_text(answer));
  }
  if (!confirmed) {
    FeedConfirmationAnswer answer;
    answer.current_version = current;
    answer.data_release_notes = info->data_release_notes;
    answer.data_size_bytes = info->data_size_bytes;
    answer.data_url = *info->data_url;
    answer.latest_version = version;
    answer.message = std::string(repair ? kRepairConfirmMessage : kApplyConfirmMessage);
    answer.total_user_bars = total_user_bars(state);
    return json_response(200, json::to_text(answer));
  }
  // Held until this function returns, however it returns.
  const std::optional<DataUpdateFlag> flag = DataUpdateFlag::take(state);
  // Only one download and staging runs at a time. The flag object lives in the enclosing scope, so
  // each return below clears it, including those after a failed download or staging.
  if (!flag) return error_answer(ErrorKind::Unavailable, kBusyMessage);
  // Downloads with the digest the feed gave. Nothing has been staged yet, so a failure here needs
  // no cleanup by this function.
  auto archive = updater::download_data_zip(*info->data_url, *info->data_sha256);
  if (!archive) {
    return error_answer(ErrorKind::UpstreamFailed,
                        "data ZIP ダウンロード失敗: " + updater::message_of(archive.error()));
  }
  std::optional<data_update::PendingUpdate> staged;
  // Staging reports trouble by its result or by an exception; both become an ordinary error
  // answer. The record is kept outside the block because the answer below is built from it.
  try {
    auto done = data_update::stage_data_pack(state.app_state_dir, *archive, version,
                                             *info->data_url, *info->data_sha256, repair);
    if (!done)
      return error_answer(ErrorKind::Internal,
                          "stage_data_pack 失敗: " + updater::message_of(done.error()));
    staged = std::move(*done);
  } catch (const std::exception& e) {
    return error_answer(ErrorKind::Internal, std::string("stage タスクが panic: ") + e.what());
  }
  StagedAnswer answer;
  answer.current_version = current;
  answer.downloaded_size_bytes = staged->downloaded_size_bytes;
  answer.message = repair ? fmt::format(
                                "公式データの修復準備が完了しました。再起動すると、{} "
                                "の公式データを入れ直します。",
                                staged->data_version)
                          : fmt::format(
                                "データ更新の準備が完了しました。再起動すると、{} "
                                "のデータが適用されます。",
                                staged->data_version);
  answer.pending_version = staged->data_version;
  answer.repair = repair;
  return json_response(200, json::to_text(answer));
}

}  // namespace

// Counts as confirmed only when the body holds a "confirmed" member that is the boolean true. No
// body, no such member or a value that is not a boolean all mean no, so a doubtful request leads
// to the question and not to a write.
bool update_confirmed(const Request& request) {
  const std::optional<json::Value> body = read_optional_json<json::Value>(request);
  if (!body) return false;
  const json::Value* confirmed = body->find("confirmed");
  if (!confirmed) return false;
  const bool* value = confirmed->as_bool();
  return value != nullptr && *value;
}

// Applies all pending packages of the local feed in one go, or none. The stages are check,
// confirmation, guard, packages onto staged files, and last the write that places files, metadata
// and provenance together. The hook is called between steps when one is given; the route passes
// none.
Response update_apply_handler_local(const local_state::LocalAppState& state, bool confirmed,
                                    const store::market_write::StepHook& hook) {
  const auto log = app_logging::logger(kLogTarget);
  const fs::path feed_dir = resolve_feed_dir(state.instrument_dir);
  auto manifest = data_update::load_manifest_local(feed_dir);
  if (!manifest) return error_answer(ErrorKind::Internal, manifest.error());
  const std::string current = current_official_data_version(state);
  const data_update::UpdateCheckResult check = data_update::check_updates(*manifest, current);
  if (!check.update_available) {
    return json_response(200, json::to_text(LocalUpToDateAnswer{.current_version = current}));
  }
  if (!confirmed) {
    LocalConfirmationAnswer answer;
    answer.pending_count = check.packages.size();
    answer.user_bars_affected = user_bars_affected(state, feed_dir, check.packages);
    return json_response(200, json::to_text(answer));
  }

  // Asked for only after the confirmation, so a question does not get in the way of other writers.
  // A refusal is sent back as it came.
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  const fs::path bin = state.instrument_dir / data_dir_config::kMinuteBarFile;
  const fs::path backup = state.instrument_dir / kBackupFile;
  // Every package goes to the staged files, each reading what the one
  // before wrote: the files in use change only with the provenance, in the
  // write's commit, so a failure or a crash on the way leaves them as they
  // were.
  store::market_write::Write write(state.app_state_dir, "package_apply", hook);
  data_update::PackageTargets targets{bin, write.stage(bin),
                                      write.stage(state.instrument_dir / kSessionsFile)};
  // Starts at the installed version and takes each applied package's version in turn, so the last
  // package in the list decides what is stored. The order given by check_updates is therefore the
  // order that counts.
  std::string applied_version = current;
  uint64_t inserted = 0;
  uint64_t updated = 0;
  std::vector<data_update::PackageApplyResult> applied_packages;
  for (const data_update::PackageInfo& package : check.packages) {
    // Only a backup this package's apply made is this run's: an older one
    // (left by an earlier run) stays when there is nothing to back up.
    std::error_code ec;
    const bool had_history = fs::exists(targets.history, ec);
    // Clears an older copy first, so one found after a failure must come from this package's
    // apply. With no history file the older copy is left alone, and the failure branch leaves it
    // too.
    if (had_history) fs::remove(backup, ec);
    auto applied = data_update::apply_package(feed_dir, state.instrument_dir, package, targets);
    if (!applied) {
      // The files in use were never touched: dropping the write (on return)
      // is the restore, and the copy of a staged state is of no use.
      if (had_history && fs::exists(backup, ec)) {
        fs::remove(backup, ec);
        log->warn("Restored from backup after apply failure");
      }
      return error_answer(ErrorKind::Internal, fmt::format("パッケージ {} 適用エラー: {}",
                                                           package.version, applied.error()));
    }
    // The next package builds on the staged result. If it still read the file in use, its output
    // would lack the bars of the packages before it.
    targets.history = targets.bars;
    // Sums over the packages: +100 and ~5, then +20 and ~30, are answered as 120 imported and 35
    // updated.
    inserted += applied->inserted;
    updated += applied->replaced;
    applied_version = applied->version;
    log->info("Applied package {}: +{} bars, ~{} bars", applied->version, applied->inserted,
              applied->replaced);
    if (hook) hook(fmt::format("applied {}", applied->version));
    applied_packages.push_back(std::move(*applied));
  }

  // Reads the staged file, because the one in use still holds the series from before the packages.
  auto bars = data_loader::load_bars_tf(targets.bars);
  if (!bars) return error_answer(ErrorKind::Internal, "キャッシュ再読込エラー: " + bars.error());

  // Starts from a copy of the stored metadata taken under its lock, so members not set below keep
  // their values. The version and source are changed on the copy; the shared metadata is not
  // touched here.
  store::series_write::Replacement replacement;
  {
    std::lock_guard lock(state.meta->lock);
    replacement.meta = state.meta->value;
  }
  replacement.meta.data_version = applied_version;
  replacement.meta.last_update_source = std::string(kProviderUpdate);
  // The packages have already written the bars and sessions to their staged files.
  replacement.files_staged = true;
  replacement.log_target = std::string(kLogTarget);
  // The bars the packages' provenance is made of, kept apart: the series
  // itself moves into the write before the transaction runs.
  std::vector<OhlcBar> in_ranges;
  // Keeps the bars inside any applied package's official range, both ends included. Testing each
  // bar once against all ranges means a bar covered by two packages is still kept only once.
  for (const OhlcBar& bar : *bars) {
    const int64_t k = civil_time::to_unix_seconds(bar.datetime);
    if (std::any_of(applied_packages.begin(), applied_packages.end(),
                    [k](const data_update::PackageApplyResult& p) {
                      return k >= p.official_range.first && k <= p.official_range.second;
                    })) {
      in_ranges.push_back(bar);
    }
  }
  replacement.bars = std::move(*bars);
  // Holds in_ranges and applied_packages by reference, so it must run before this handler returns.
  // An error from recording the provenance is passed on to the write as its failure, while
  // forgetting the imported files can only log.
  replacement.change = [&](local_db::Connection& conn) -> std::expected<void, std::string> {
    if (auto done = data_update::record_package_sources(conn, in_ranges, applied_packages); !done) {
      return std::unexpected("bar_sources更新エラー: " + done.error());
    }
    forget_imported_files(conn);
    return {};
  };
  // Read before the replacement is moved into the write; afterwards the bars are no longer there
  // to count.
  const uint64_t total = replacement.bars.size();
  auto replaced = store::series_write::replace_series(state, write, std::move(replacement), hook);
  if (!replaced) {
    const store::series_write::Error& e = replaced.error();
    // Turns the failed step into the text the page shows. Each case returns, and a step added
    // later must do so too, since the code after the switch builds the success answer.
    switch (e.step) {
      case store::series_write::Step::Meta:
        return error_answer(ErrorKind::Internal, "メタ情報保存エラー: " + e.message);
      case store::series_write::Step::Database:
        return error_answer(ErrorKind::Internal, e.message);
      case store::series_write::Step::Bars:
      case store::series_write::Step::Sessions:
        return error_answer(ErrorKind::Internal, "バイナリ保存エラー: " + e.message);
      case store::series_write::Step::Place:
        return error_answer(ErrorKind::Internal,
                            std::string(store::series_write::kPlaceError) + e.message);
    }
  }

  // The write has succeeded by now, so a backup that cannot be removed does not turn the answer
  // into an error.
  std::error_code ignored;
  fs::remove(backup, ignored);
  AppliedAnswer answer;
  answer.applied_count = applied_packages.size();
  answer.applied_version = applied_version;
  answer.bars_imported = inserted;
  answer.bars_updated = updated;
  answer.total_bars = total;
  return json_response(200, json::to_text(answer));
}

Response update_apply_handler_remote(const local_state::LocalAppState& state, bool confirmed,
                                     const updater::Trust& trust) {
  return stage_from_feed(state, confirmed, trust, false);
}

// Reads the confirmation before choosing the road, so that the closure below carries a plain bool
// and does not depend on the request, which may be gone when it runs.
Reply update_apply_handler(const local_state::LocalAppState& state, const Request& request,
                           const updater::Trust& trust) {
  const bool confirmed = update_confirmed(request);
  if (use_local_feed()) return update_apply_handler_local(state, confirmed);
  // The work runs to its end even when the client goes away, and the flag
  // goes with it.
  return run_blocking(
      [state, confirmed, trust] { return update_apply_handler_remote(state, confirmed, trust); });
}

Reply update_repair_handler(const local_state::LocalAppState& state, const Request& request,
                            const updater::Trust& trust) {
  // Refused before the body is read: a repair fetches the distributed pack again, and only the
  // remote road does that.
  if (use_local_feed()) {
    return error_answer(ErrorKind::InvalidInput,
                        "開発用フィードでは公式データの修復・再取得は利用できません");
  }
  const bool confirmed = update_confirmed(request);
  return run_blocking(
      [state, confirmed, trust] { return stage_from_feed(state, confirmed, trust, true); });
}

// Each handler keeps its own copies of state and trust, since the routes are called long after
// this function has returned. The four routes that only look at or drop pending work take no body;
// apply and repair read the confirmation from theirs.
void add_data_update_routes(Router& router, const local_state::LocalAppState& state,
                            const updater::Trust& trust) {
  router.add(Method::Get, "/api/data/update/check", Group::B,
             [state, trust](Request&) -> Reply { return update_check_handler(state, trust); });
  router.add(Method::Get, "/api/data/update/pending", Group::B,
             [state](Request&) -> Reply { return update_pending_handler(state); });
  router.add(Method::Get, "/api/data/update/last-apply-result", Group::B,
             [state](Request&) -> Reply { return update_last_apply_result_handler(state); });
  router.add(Method::Post, "/api/data/update/cancel-pending", Group::B,
             [state](Request&) -> Reply { return update_cancel_pending_handler(state); });
  router.add(Method::Post, "/api/data/update/apply", Group::B,
             [state, trust](Request& request) -> Reply {
               return update_apply_handler(state, request, trust);
             });
  router.add(Method::Post, "/api/data/update/repair", Group::B,
             [state, trust](Request& request) -> Reply {
               return update_repair_handler(state, request, trust);
             });
}

}  // namespace kovalin::server
