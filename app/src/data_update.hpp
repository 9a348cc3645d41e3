#pragma once
// Data packs: the staged pack and its pending record, the pack applied once
// at start-up and its outcome, the marker of a repair whose backups wait for
// the start to validate the new data, and the merge of incoming 1-minute
// bars into the stored ones under the precedence of their sources.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "local_db.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_update {

using zu225_vavivavu::models::market_data::OhlcBar;
using updater::DataPackError;

/// Bars before this UTC second may be replaced by "official" data only when
/// they are themselves "official".
inline constexpr int64_t kWarmupBoundary = 1'703'835'000;

/// Whether a stored bar of `stored_source` at `ts` may be replaced by data
/// of `importing_source`.
bool source_may_replace(std::string_view stored_source, std::string_view importing_source,
                        int64_t ts);

/// The staging folder in the app-state folder, holding kStagedArchive only.
inline constexpr std::string_view kStagingFolder = "pending-data-update";
inline constexpr std::string_view kStagedArchive = "data-pack.zip";
/// Beside the staging folder, not inside it.
inline constexpr std::string_view kPendingRecord = "pending-data-update.json";
inline constexpr std::string_view kRepairMarker = "repair-finalize.json";

inline constexpr std::string_view kStatusDownloaded = "downloaded";
inline constexpr std::string_view kStatusApplying = "applying";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kAwaitingValidation = "awaiting_startup_validation";

/// A data pack staged for the next start.
struct PendingUpdate {
  std::string data_version;
  std::string data_url;
  /// After a staging, the archive's digest as 64 lower-case hex digits.
  std::string data_sha256;
  std::string zip_path;
  uint64_t downloaded_size_bytes = 0;
  std::string created_at;
  /// kStatusDownloaded, kStatusApplying or kStatusError.
  std::string status;
  /// The failure of the last apply.
  std::optional<std::string> error_message;
  /// Staged by a repair rather than an update.
  bool repair = false;

  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

/// Checks `archive` against `expected_sha256` (exactly, upper case never
/// matches) before anything on disk is touched, then replaces the staging
/// folder with one holding the archive and writes the record, status
/// "downloaded".
std::expected<PendingUpdate, DataPackError> stage_data_pack(
    const std::filesystem::path& app_state_dir, std::string_view archive,
    std::string_view data_version, std::string_view data_url, std::string_view expected_sha256,
    bool repair);

/// Writes the record in place, in one write.
std::expected<void, DataPackError> write_pending_manifest(
    const std::filesystem::path& app_state_dir, const PendingUpdate& record);

/// The record; nothing when it is absent, unreadable or not a valid record.
std::optional<PendingUpdate> load_pending_update(const std::filesystem::path& app_state_dir);

/// Deletes the record, then the staging folder; either may be absent.
std::expected<void, DataPackError> clear_pending(const std::filesystem::path& app_state_dir);

/// Left by a repair's apply: its two backups wait until the start that
/// follows has validated the new data.
struct RepairFinalizeMarker {
  bool repair = true;
  std::string data_version;
  std::string market_data_backup;
  std::string local_db_backup;
  /// "%Y%m%d-%H%M%S", UTC.
  std::string backup_timestamp;
  std::string state = std::string(kAwaitingValidation);
  std::string created_at;

  friend bool operator==(const RepairFinalizeMarker&, const RepairFinalizeMarker&) = default;
};

/// Writes the marker in place, in one write.
std::expected<void, DataPackError> write_repair_marker(const std::filesystem::path& app_state_dir,
                                                       const RepairFinalizeMarker& marker);

/// The marker; nothing when it is absent, unreadable or not a valid record.
std::optional<RepairFinalizeMarker> load_repair_marker(const std::filesystem::path& app_state_dir);

/// The backup of `market_data_dir` for a time stamp: its sibling named after
/// it with ".bak-" and the stamp. Nothing when the folder has no parent or
/// no name.
std::optional<std::filesystem::path> market_backup_path(
    const std::filesystem::path& market_data_dir, std::string_view timestamp);
/// "local.db.bak-" and the stamp.
std::string local_db_backup_name(std::string_view timestamp);

/// The outcome of the data-pack application made at start-up; kept in
/// memory for the rest of the run.
struct LastApplyResult {
  /// "success"; "error" when applying the pack failed and the data were
  /// rolled back; "skipped" for a pack whose earlier apply had failed.
  std::string status = {};
  std::optional<std::string> attempted_version = {};
  std::optional<std::string> applied_at = {};
  std::optional<uint64_t> user_bars_carried = {};
  std::optional<uint64_t> user_bars_replaced_by_official = {};
  std::optional<uint64_t> user_bars_dropped_before_official = {};
  std::optional<std::string> new_official_min_jst = {};
  std::optional<std::string> new_official_max_jst = {};
  std::optional<uint64_t> total_bars_after = {};
  std::optional<std::string> error_message = {};

  friend bool operator==(const LastApplyResult&, const LastApplyResult&) = default;
};

/// What a successful apply of a data pack did.
struct ApplyDataPackResult {
  std::string applied_version;
  /// Japan time "%Y-%m-%d %H:%M" of the pack's first and last minute bar.
  std::string new_official_min_jst;
  std::string new_official_max_jst;
  /// Names only, in the market data's parent and the app-state folder.
  std::string market_bak;
  std::string local_db_bak;
  uint64_t official_bars = 0;
  /// User bars outside the pack's range, kept.
  uint64_t carried = 0;
  /// User bars inside it, given up for the pack's.
  uint64_t replaced = 0;
  uint64_t dropped_before = 0;
  uint64_t total = 0;

  friend bool operator==(const ApplyDataPackResult&, const ApplyDataPackResult&) = default;
};

/// One file of a local-feed package.
struct PackageFile {
  /// A plain file name in the feed folder.
  std::string name;
  std::string sha256;
  uint64_t size = 0;

  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

/// One package of a local feed: the bars of a data version.
struct PackageInfo {
  std::string version;
  std::string from;
  std::string to;
  /// Only the first is applied.
  std::vector<PackageFile> files;

  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

/// A local feed folder's manifest.json.
struct UpdateManifest {
  std::string channel;
  std::string latest_version;
  uint32_t data_format_version = 0;
  std::string min_app_version;
  /// In the order they are applied.
  std::vector<PackageInfo> packages;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;
  /// The packages newer than current_version, in manifest order.
  std::vector<PackageInfo> packages;
  bool update_available = false;

  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

struct PackageApplyResult {
  /// UTC seconds of the package's first and last bar, as in its file.
  std::pair<int64_t, int64_t> official_range;
  std::string version;
  /// The package's bars, all written.
  uint64_t inserted = 0;
  /// Earlier bars within official_range, dropped.
  uint64_t replaced = 0;
  /// Bars of the rewritten 1-minute file.
  uint64_t total = 0;

  friend bool operator==(const PackageApplyResult&, const PackageApplyResult&) = default;
};

/// A manifest's file name that, joined to the feed folder, names a file of
/// that folder itself: not empty, not ".", without "/", "\", ":" or "..".
bool is_plain_file_name(std::string_view name);

/// `feed_dir`/manifest.json, read strictly; a Japanese text on failure.
zu225_vavivavu::platform::result::Result<UpdateManifest> load_manifest_local(
    const std::filesystem::path& feed_dir);

/// The packages newer than `local_version` in byte order; every package
/// when it is "unknown".
UpdateCheckResult check_updates(const UpdateManifest& manifest, std::string_view local_version);

/// Writes `package`'s bars over the same time range of `data_dir`'s
/// de225d_1m.bin and rebuilds session_boundaries.json from the result, after
/// a copy of the 1-minute file to de225d_1m.bin.bak. Fails before anything
/// but the copy is written when the package file is not a plain name in
/// `feed_dir`, does not match its digest, holds no bar, or when the
/// existing 1-minute file cannot be read.
zu225_vavivavu::platform::result::Result<PackageApplyResult> apply_package(
    const std::filesystem::path& feed_dir, const std::filesystem::path& data_dir,
    const PackageInfo& package);

/// Which files an apply reads and writes: by default the 1-minute file and
/// the session file of the data folder, read and rewritten in place; a
/// caller applying through a market-data write points `bars` and `sessions`
/// at the staged files (and `history` at the staged 1-minute file once a
/// package was written there).
struct PackageTargets {
  std::filesystem::path history;
  std::filesystem::path bars;
  std::filesystem::path sessions;
};

/// apply_package() reading `targets.history` (the copy goes to the data
/// folder's de225d_1m.bin.bak) and writing `targets.bars` and
/// `targets.sessions`.
zu225_vavivavu::platform::result::Result<PackageApplyResult> apply_package(
    const std::filesystem::path& feed_dir, const std::filesystem::path& data_dir,
    const PackageInfo& package, const PackageTargets& targets);

/// The provenance of packages applied in order (`applied`) to give the
/// 1-minute series `series`: for each, the rows within its range deleted
/// with the batches left without rows, then every bar of `series` in that
/// range recorded as official data of the batch "provider_update_<version>".
/// Runs in the caller's transaction, so that the rows change with the bars.
zu225_vavivavu::platform::result::Result<void> record_package_sources(
    local_db::Connection& conn, std::span<const OhlcBar> series,
    std::span<const PackageApplyResult> applied);

/// A merge's bars and what became of each incoming bar's time (UTC seconds,
/// in the order the incoming bars came): every incoming time is in exactly
/// one of the three lists.
struct MergeWithSourceResult {
  /// One bar per time, ascending.
  std::vector<OhlcBar> bars;
  /// No bar was there yet.
  std::vector<int64_t> inserted;
  /// The incoming bar replaced the one there.
  std::vector<int64_t> updated;
  /// The bar there was kept.
  std::vector<int64_t> skipped;

  friend bool operator==(const MergeWithSourceResult&, const MergeWithSourceResult&) = default;
};

/// The bars of a list that lie outside the time span of another.
struct OutsideRangeResult {
  /// In their input order.
  std::vector<OhlcBar> bars;
  /// Dropped: at or between the span's first and last time.
  uint64_t inside = 0;
  uint64_t before = 0;
  uint64_t after = 0;

  friend bool operator==(const OutsideRangeResult&, const OutsideRangeResult&) = default;
};

/// Merges `incoming`, all of `source`, into `stored` (of which a later bar
/// wins over an earlier one at the same time). At a time already held the
/// incoming bar replaces the held one only when the held bar's source in
/// `stored_sources` ("official" when absent; bars inserted by this merge
/// count as such) may be replaced by `source`: "official" by "official",
/// "user" by "user", and by "official" from the warm-up boundary on.
MergeWithSourceResult merge_bars_with_source(
    std::span<const OhlcBar> stored, const std::unordered_map<int64_t, std::string>& stored_sources,
    std::span<const OhlcBar> incoming, std::string_view source);

/// The incoming bars merge_bars_with_source() would insert, and the times
/// of the others: those that meet a time already held (stored, or inserted
/// by the same merge), the only times whose provenance it consults.
struct MergeMeetings {
  uint64_t inserted = 0;
  /// In the incoming order.
  std::vector<int64_t> held;
};

/// What merge_bars_with_source() would do with each incoming bar, counted
/// without building the merged bars.
struct MergeCounts {
  uint64_t inserted = 0;
  uint64_t updated = 0;
  /// The merge's `skipped`, in the same order.
  std::vector<int64_t> skipped;

  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

/// Series in time order take a search per incoming bar and no memory
/// beyond the answer.
MergeMeetings meet_merge(std::span<const OhlcBar> stored, std::span<const OhlcBar> incoming);

/// Decides each held time met as merge_bars_with_source() does.
MergeCounts decide_meetings(const MergeMeetings& meetings,
                            const std::unordered_map<int64_t, std::string>& stored_sources,
                            std::string_view source);

/// The bars of `bars` before the first or after the last bar of `range`
/// (its first and last elements, `range` being in time order), with the
/// counts. With no range bars every bar is kept and the counts are 0.
OutsideRangeResult filter_bars_outside_range(std::span<const OhlcBar> range,
                                             std::span<const OhlcBar> bars);

}  // namespace kovalin::data_update

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::data_update::PackageFile> {
  using T = kovalin::data_update::PackageFile;
  static constexpr std::string_view name = "PackageFile";
  static constexpr auto fields = json::fields(required("name", &T::name),
                                              required("sha256", &T::sha256),
                                              required("size", &T::size));
};

template <>
struct Record<kovalin::data_update::PackageInfo> {
  using T = kovalin::data_update::PackageInfo;
  static constexpr std::string_view name = "PackageInfo";
  static constexpr auto fields =
      json::fields(required("version", &T::version), required("from", &T::from),
                   required("to", &T::to), required("files", &T::files));
};

template <>
struct Record<kovalin::data_update::UpdateManifest> {
  using T = kovalin::data_update::UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields =
      json::fields(required("channel", &T::channel), required("latest_version", &T::latest_version),
                   required("data_format_version", &T::data_format_version),
                   required("min_app_version", &T::min_app_version),
                   required("packages", &T::packages));
};

template <>
struct Record<kovalin::data_update::LastApplyResult> {
  using T = kovalin::data_update::LastApplyResult;
  static constexpr std::string_view name = "LastApplyResult";
  static constexpr auto fields = json::fields(
      required("status", &T::status), optional("attempted_version", &T::attempted_version),
      optional("applied_at", &T::applied_at), optional("user_bars_carried", &T::user_bars_carried),
      optional("user_bars_replaced_by_official", &T::user_bars_replaced_by_official),
      optional("user_bars_dropped_before_official", &T::user_bars_dropped_before_official),
      optional("new_official_min_jst", &T::new_official_min_jst),
      optional("new_official_max_jst", &T::new_official_max_jst),
      optional("total_bars_after", &T::total_bars_after),
      optional("error_message", &T::error_message));
};

template <>
struct Record<kovalin::data_update::PendingUpdate> {
  using T = kovalin::data_update::PendingUpdate;
  static constexpr std::string_view name = "PendingUpdate";
  static constexpr auto fields =
      json::fields(required("data_version", &T::data_version), required("data_url", &T::data_url),
                   required("data_sha256", &T::data_sha256), required("zip_path", &T::zip_path),
                   required("downloaded_size_bytes", &T::downloaded_size_bytes),
                   required("created_at", &T::created_at), required("status", &T::status),
                   optional("error_message", &T::error_message), defaulted("repair", &T::repair));
};

template <>
struct Record<kovalin::data_update::RepairFinalizeMarker> {
  using T = kovalin::data_update::RepairFinalizeMarker;
  static constexpr std::string_view name = "RepairFinalizeMarker";
  static constexpr auto fields = json::fields(
      required("repair", &T::repair), required("data_version", &T::data_version),
      required("market_data_backup", &T::market_data_backup),
      required("local_db_backup", &T::local_db_backup),
      required("backup_timestamp", &T::backup_timestamp), required("state", &T::state),
      required("created_at", &T::created_at));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::data_update::PackageFile>;
extern template struct Compiled<kovalin::data_update::PackageInfo>;
extern template struct Compiled<kovalin::data_update::UpdateManifest>;
extern template struct Compiled<kovalin::data_update::LastApplyResult>;
extern template struct Compiled<kovalin::data_update::PendingUpdate>;
extern template struct Compiled<kovalin::data_update::RepairFinalizeMarker>;

}  // namespace zu225_vavivavu::platform::json
