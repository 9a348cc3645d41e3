/*
 * Stages a data archive under the app's state folder with a JSON record of it, and merges bar
 * packages of a feed folder into the 1-minute bar file. Staging and clearing order their steps
 * around that record: the archive is written before it, and it is removed before the archive.
 * Applying a package backs up the history, checks the package's digest, replaces the stored bars
 * in the package's time range and returns that range, from which record_package_sources() then
 * renews the database rows. The merge functions at the end work in memory only and settle a time
 * held by both series through source_may_replace(). Failures are returned as values: a
 * DataPackError when staging, a text when applying.
 */
#include "data_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_loader/bar_files.hpp"
#include "data_loader/sessions.hpp"
#include "data_loader/text_files.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/store.hpp"
#include "platform/file_ops.hpp"
#include "platform/memory.hpp"
#include "platform/regular_file.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::data_update {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

constexpr std::string_view kLogTarget = "kovalin::data_update";

// Goes into log lines and JSON records, which need valid UTF-8 whatever bytes the file system
// allows in a name.
std::string path_text(const fs::path& p) {
  return zu225_vavivavu::platform::text::to_valid_utf8(p.string());
}

/// Something is there (a file, a folder, a dangling link) and can be
/// examined.
bool examinable(const fs::path& p) {
  // symlink_status() does not follow links, which is why a dangling link still counts as present
  // and gets removed with the other leftovers.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Wraps a system error so that a failed file step and a failed digest check reach the caller as
// one error type.
std::unexpected<DataPackError> io_error(std::error_code ec) {
  return std::unexpected(DataPackError(updater::Io{ec}));
}

// An absent file, one that cannot be read and one that does not parse all give nullopt: the caller
// cannot tell them apart and goes on as if there were no record.
template <class T>
std::optional<T> load_record(const fs::path& path) {
  if (!examinable(path)) return std::nullopt;
  auto text = data_loader::text_files::read_utf8(path);
  if (!text) return std::nullopt;
  auto record = json::from_text<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The key under which bars are matched across series and with the database rows: two bars are the
// same bar when their Unix seconds are equal.
int64_t key_of(const OhlcBar& bar) {
  return zu225_vavivavu::platform::civil_time::to_unix_seconds(bar.datetime);
}

}  // namespace

// Decides whether an imported bar may take the place of a stored one at time `ts`. Official bars
// yield only to official ones. User bars yield to user bars at any time, but to official ones only
// from kWarmupBoundary on: at kWarmupBoundary - 1 the user's bar stays, at kWarmupBoundary it is
// replaced.
bool source_may_replace(std::string_view stored_source, std::string_view importing_source,
                        int64_t ts) {
  if (stored_source == local_db::kSourceOfficial) {
    return importing_source == local_db::kSourceOfficial;
  }
  if (stored_source == local_db::kSourceUser) {
    if (importing_source == local_db::kSourceUser) return true;
    return importing_source == local_db::kSourceOfficial && ts >= kWarmupBoundary;
  }
  // A stored source that is neither official nor user is never replaced.
  return false;
}

// Puts a downloaded archive in the staging folder and records it as pending. An error at any step
// ends the work there, and the record is returned only once it is also on disk.
std::expected<PendingUpdate, DataPackError> stage_data_pack(const fs::path& app_state_dir,
                                                            std::string_view archive,
                                                            std::string_view data_version,
                                                            std::string_view data_url,
                                                            std::string_view expected_sha256,
                                                            bool repair) {
  // Checked on the bytes in memory before the disk is touched, so a bad download leaves an earlier
  // staging folder as it was.
  if (auto checked = updater::verify_sha256(archive, expected_sha256); !checked) {
    return std::unexpected(DataPackError(std::move(checked.error())));
  }
  const fs::path staging = app_state_dir / kStagingFolder;
  // Starts from an empty folder, so that nothing of an earlier staging is left beside the new
  // archive.
  if (examinable(staging)) {
    if (const std::error_code ec = platform::file_ops::real().remove_all(staging)) {
      return io_error(ec);
    }
  }
  {
    std::error_code ec;
    // The return value is also false when the folder already exists, so only the error code tells
    // a failure. Missing parents, the state folder included, are created too.
    fs::create_directories(staging, ec);
    if (ec) return io_error(ec);
  }
  const fs::path zip_path = staging / kStagedArchive;
  if (const std::error_code ec = platform::file_ops::write_file(zip_path, archive)) {
    return io_error(ec);
  }
  auto log = app_logging::logger(kLogTarget);
  log->info("stage_data_pack: ZIP written: {} ({} bytes)", path_text(zip_path), archive.size());

  PendingUpdate record;
  record.data_version = std::string(data_version);
  record.data_url = std::string(data_url);
  record.data_sha256 = std::string(expected_sha256);
  record.zip_path = path_text(zip_path);
  record.downloaded_size_bytes = archive.size();
  record.created_at = local_db::now_iso();
  record.status = std::string(kStatusDownloaded);
  record.repair = repair;
  // Comes after the archive is written: a failed archive write returns earlier, so this record
  // never names a file that was not written.
  if (auto written = write_pending_manifest(app_state_dir, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  log->info("stage_data_pack: pending manifest written: {}",
            path_text(app_state_dir / kPendingRecord));
  return record;
}

std::expected<void, DataPackError> write_pending_manifest(const fs::path& app_state_dir,
                                                          const PendingUpdate& record) {
  const std::string text = json::to_pretty_text(record);
  if (const std::error_code ec =
          platform::file_ops::write_file(app_state_dir / kPendingRecord, text)) {
    return io_error(ec);
  }
  return {};
}

// A damaged record reads as no pending update, not as an error.
std::optional<PendingUpdate> load_pending_update(const fs::path& app_state_dir) {
  return load_record<PendingUpdate>(app_state_dir / kPendingRecord);
}

// Removes the record before the archive: if the second step fails, no record is left that points
// to a half-deleted folder. What is already gone is skipped, so calling it again after success or
// a partial failure is fine.
std::expected<void, DataPackError> clear_pending(const fs::path& app_state_dir) {
  const fs::path record = app_state_dir / kPendingRecord;
  if (examinable(record)) {
    if (const std::error_code ec = platform::file_ops::real().remove(record)) return io_error(ec);
  }
  const fs::path staging = app_state_dir / kStagingFolder;
  if (examinable(staging)) {
    if (const std::error_code ec = platform::file_ops::real().remove_all(staging)) {
      return io_error(ec);
    }
  }
  return {};
}

std::expected<void, DataPackError> write_repair_marker(const fs::path& app_state_dir,
                                                       const RepairFinalizeMarker& marker) {
  const std::string text = json::to_pretty_text(marker);
  if (const std::error_code ec =
          platform::file_ops::write_file(app_state_dir / kRepairMarker, text)) {
    return io_error(ec);
  }
  return {};
}

std::optional<RepairFinalizeMarker> load_repair_marker(const fs::path& app_state_dir) {
  return load_record<RepairFinalizeMarker>(app_state_dir / kRepairMarker);
}

// Names a sibling of the market-data folder: "/data/market" with the timestamp "T1" gives
// "/data/market.bak-T1". Gives nullopt when the path has no parent part ("market") or no last part
// ("/data/market/"), as no sibling name can be built from those. Nothing is created here.
std::optional<fs::path> market_backup_path(const fs::path& market_data_dir,
                                           std::string_view timestamp) {
  const fs::path parent = market_data_dir.parent_path();
  const fs::path leaf = market_data_dir.filename();
  if (parent.empty() || leaf.empty()) return std::nullopt;
  return parent / (path_text(leaf) + ".bak-" + std::string(timestamp));
}

std::string local_db_backup_name(std::string_view timestamp) {
  return "local.db.bak-" + std::string(timestamp);
}

// Unlike the loaders of the app's own records, this tells the failures apart: missing, unreadable,
// not UTF-8 and not parseable each return their own text.
Result<UpdateManifest> load_manifest_local(const fs::path& feed_dir) {
  const fs::path path = feed_dir / "manifest.json";
  if (!examinable(path)) return fail("manifest.json が見つかりません");
  std::string text;
  {
    auto read = platform::regular_file::read_all(path);
    if (!read) return fail("manifest読み込みエラー: " + platform::regular_file::text_of(read.error()));
    text = std::move(*read);
  }
  if (!zu225_vavivavu::platform::text::is_valid_utf8(text)) {
    return fail("manifest読み込みエラー: stream did not contain valid UTF-8");
  }
  auto manifest = json::from_text<UpdateManifest>(text);
  if (!manifest) return fail("manifestパースエラー: " + manifest.error().text());
  return std::move(*manifest);
}

// Picks the packages newer than `local_version`, in manifest order. A local version of "unknown",
// the default of a fresh data_meta.json, takes all of them.
UpdateCheckResult check_updates(const UpdateManifest& manifest, std::string_view local_version) {
  UpdateCheckResult out;
  out.current_version = std::string(local_version);
  out.latest_version = manifest.latest_version;
  const bool all = local_version == "unknown";
  for (const PackageInfo& p : manifest.packages) {
    if (all || updater::is_newer(p.version, local_version)) out.packages.push_back(p);
  }
  // Follows from the packages found, not from latest_version: a manifest that announces a newer
  // version but lists no newer package reports no update.
  out.update_available = !out.packages.empty();
  return out;
}

// Accepts a name only if joining it to a folder stays in that folder: "bars.bin" passes,
// "sub/bars.bin" does not. The set of refused characters is given with its length, 4, because it
// ends in a NUL, which would otherwise just end the literal and go unchecked.
bool is_plain_file_name(std::string_view name) {
  // "\" and ":" lead elsewhere on Windows (a folder, a drive); ".."
  // anywhere is refused rather than reasoned about.
  return !name.empty() && name != "." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

namespace {

// Returns the raw bytes without any check of their content; decoding and digest checks are left to
// the callers.
Result<std::string> read_whole(const fs::path& path) {
  // A package name may lead to a FIFO or a device: refused, never waited on.
  auto file = platform::regular_file::open_for_reading(path);
  if (!file) return fail(platform::regular_file::text_of(file.error()));
  // One buffer of the file's size, filled in one read: a 1-minute file is
  // tens of megabytes, and a growing buffer copies it several times over.
  // One byte more lets the read that finds the end do so without growing.
  struct stat st {};
  size_t size = 0;
  // A failed fstat() is no error here: size stays 0, the buffer starts at one byte and doubles in
  // the loop until the file fits.
  if (::fstat(file->get(), &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size);
  std::string out;
  out.reserve(size + 1);
  // Must come before the resize, which writes zeros over the buffer and so makes the system back
  // it with pages; advice given afterwards would come too late for them.
  platform::memory::advise_huge_pages(out.data(), out.capacity());
  out.resize(size + 1);
  size_t got = 0;
  for (;;) {
    // The file grew since its size was read: the rest as it comes.
    if (got == out.size()) out.resize(out.size() * 2);
    // One read may return fewer bytes than asked, so `got` counts what has arrived and only a
    // result of 0 means the end. For a 10-byte file the buffer holds 11: the first read can bring
    // all 10, the next asks for 1 and gets 0.
    const ssize_t n = ::read(file->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      return fail(std::error_code(errno, std::generic_category()).message());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero filler behind the last byte read.
  out.resize(got);
  return out;
}

/// The history copied to "de225d_1m.bin.bak" before anything changes; its
/// bytes, which are what the apply then reads: one read of the file, and the
/// bars are those the backup holds.
Result<std::string> back_up_history(const fs::path& history_file, const fs::path& data_dir) {
  // Always in `data_dir`, even when the history file itself lies in another folder.
  const fs::path backup = data_dir / "de225d_1m.bin.bak";
  auto bytes = read_whole(history_file);
  if (!bytes) return fail("バックアップ作成エラー: " + bytes.error());
  // Written through a temporary file, so the previous backup stays whole until the new one is
  // complete.
  if (auto copied = data_loader::text_files::replace_durably(
          backup, data_dir / "de225d_1m.bin.bak.tmp", *bytes);
      !copied) {
    return fail("バックアップ作成エラー: " + copied.error());
  }
  app_logging::logger(kLogTarget)->info("Backup created: {}", path_text(backup));
  return std::move(*bytes);
}

/// The package's bars, its file found in the feed folder and its digest
/// checked. The manifest names the file; only a file of the feed folder
/// itself is read, never one a path in the name leads to.
Result<std::vector<OhlcBar>> read_package(const fs::path& feed_dir, const PackageInfo& package) {
  if (package.files.empty()) return fail("パッケージにファイルがありません");
  // Only the first file listed is read; further entries of the package have no effect.
  const PackageFile& entry = package.files.front();
  if (!is_plain_file_name(entry.name)) {
    return fail("パッケージファイル名が不正です: " + entry.name);
  }
  const fs::path file = feed_dir / entry.name;
  if (!examinable(file)) return fail("パッケージファイルが見つかりません: " + entry.name);
  auto bytes = read_whole(file);
  if (!bytes) return fail("パッケージ読み込みエラー: " + bytes.error());
  const std::string actual = platform::sha256::hex_digest(*bytes);
  // Compared as text, so the manifest must spell the digest exactly as hex_digest() does. The
  // message shows at most the first 16 characters of each.
  if (actual != entry.sha256) {
    return fail(fmt::format("SHA256不一致: expected={}, actual={}",
                            std::string_view(entry.sha256).substr(0, 16),
                            std::string_view(actual).substr(0, 16)));
  }
  // The bytes just checked are the package: decoded as they are, not read again.
  auto incoming = data_loader::decode_bars(*bytes);
  if (!incoming) return fail("パッケージ読み込みエラー: " + incoming.error());
  // An empty package must stop here: the code that follows takes the first and last bar of the
  // list, which an empty one does not have.
  if (incoming->empty()) return fail("パッケージにバーがありません: " + entry.name);
  app_logging::logger(kLogTarget)->info("Package {} loaded: {} bars", entry.name, incoming->size());
  return std::move(*incoming);
}

/// What a write of the merged series left.
struct MergedWrite {
  /// Stored bars the package's range replaced.
  uint64_t replaced = 0;
  // Bars in the new file: the stored ones kept plus the whole package.
  size_t total = 0;
};

bool by_time(const OhlcBar& a, const OhlcBar& b) {
  return a.datetime < b.datetime;
}

/// Both in time order, the usual case: the package takes the place of the
/// stored bars within its range, which is what sorting the kept bars and the
/// package together gives. The stored bars go from the history's bytes
/// straight into the new file's, never held as a list. Nothing is written,
/// and nothing returned, when the stored bars turn out not to be in order.
Result<std::optional<MergedWrite>> write_in_order(std::optional<data_loader::BarReader>& reader,
                                                  std::span<const OhlcBar> incoming,
                                                  const PackageTargets& targets) {
  // Without a history there are no stored bars, the loop below does not run and the package alone
  // becomes the file.
  const size_t stored = reader ? reader->size() : 0;
  // The first and last bar bound the package's range only because the caller has checked that the
  // package is in time order.
  const int64_t first = key_of(incoming.front());
  const int64_t last = key_of(incoming.back());
  data_loader::BarFileBuilder out(stored + incoming.size());
  data_loader::SessionBuilder session_rows;
  // The bar file and the session rows are fed by this one function, so both describe the same bars
  // in the same order.
  const auto put = [&](const OhlcBar& bar) {
    out.put(bar);
    session_rows.add(bar);
  };
  MergedWrite done;
  bool placed = false;
  std::optional<zu225_vavivavu::platform::civil_time::DateTime> previous;
  // With stored times 1, 2, 3, 4, 5 and a package of 2 and 4, the range is 2 to 4: bar 1 is put,
  // 2, 3 and 4 are counted as replaced, and at 5 the package goes in first. The result is 1, 2, 4,
  // 5, with replaced 3 and total 4.
  for (size_t i = 0; i < stored; ++i) {
    const OhlcBar bar = reader->next();
    // Gives up before anything is saved, which lets the caller start over with write_sorted().
    // Equal neighbouring times pass.
    if (previous && bar.datetime < *previous) return std::nullopt;
    previous = bar.datetime;
    const int64_t k = key_of(bar);
    if (k < first) {
      put(bar);
    } else if (k <= last) {
      // Dropped even if the package has no bar at this time: within its range the package is the
      // whole truth.
      ++done.replaced;
    } else {
      // The first stored bar past the range is the place for the package; the flag keeps it from
      // being put again at each later bar.
      if (!placed) {
        for (const OhlcBar& b : incoming) put(b);
        placed = true;
      }
      put(bar);
    }
  }
  // Reached when no stored bar lies past the range, such as a package that extends the history at
  // its end.
  if (!placed) {
    for (const OhlcBar& b : incoming) put(b);
  }
  if (auto saved = out.save(targets.bars); !saved) {
    return fail("バイナリ保存エラー: " + saved.error());
  }
  // Saved after the bars, so a failed bar save leaves the old session file untouched as well.
  if (auto saved = data_loader::save_sessions(targets.sessions, session_rows.finish()); !saved) {
    return fail("セッション保存エラー: " + saved.error());
  }
  done.total = out.size();
  return done;
}

/// Any order: the stored bars outside the package's range and the package,
/// sorted together in memory.
Result<MergedWrite> write_sorted(const std::optional<std::string>& history,
                                 std::span<const OhlcBar> incoming, const PackageTargets& targets) {
  const int64_t first = key_of(incoming.front());
  const int64_t last = key_of(incoming.back());
  MergedWrite done;
  std::vector<OhlcBar> merged;
  // Decodes from the history's bytes again, since write_in_order() may already have moved the
  // reader part of the way through them.
  if (history) {
    auto earlier = data_loader::decode_bars(*history);
    if (!earlier) {
      return fail("既存の 1m バイナリを読み込めないため適用を中止しました: " + earlier.error());
    }
    merged.reserve(earlier->size() + incoming.size());
    for (OhlcBar& bar : *earlier) {
      const int64_t k = key_of(bar);
      if (k >= first && k <= last) {
        ++done.replaced;
      } else {
        merged.push_back(std::move(bar));
      }
    }
  }
  merged.insert(merged.end(), incoming.begin(), incoming.end());
  // A stable sort leaves bars of equal time in the order they were appended, the kept ones ahead
  // of the package's.
  std::stable_sort(merged.begin(), merged.end(), by_time);
  if (auto saved = data_loader::save_bars_binary(targets.bars, merged); !saved) {
    return fail("バイナリ保存エラー: " + saved.error());
  }
  if (auto saved = data_loader::save_sessions(targets.sessions,
                                              data_loader::compute_session_boundaries(merged));
      !saved) {
    return fail("セッション保存エラー: " + saved.error());
  }
  done.total = merged.size();
  return done;
}

}  // namespace

// Updates the bar file in place: history and target are the same path. That works because the old
// bytes are read into memory in full before the new file is saved.
Result<PackageApplyResult> apply_package(const fs::path& feed_dir, const fs::path& data_dir,
                                         const PackageInfo& package) {
  const fs::path bin = data_dir / "de225d_1m.bin";
  return apply_package(feed_dir, data_dir, package,
                       PackageTargets{bin, bin, data_dir / "session_boundaries.json"});
}

// Lets the history be read from one file and the result be written to another. The backup comes
// before the package is read, so a missing or damaged package costs only a renewed backup and
// leaves the targets as they were.
Result<PackageApplyResult> apply_package(const fs::path& feed_dir, const fs::path& data_dir,
                                         const PackageInfo& package,
                                         const PackageTargets& targets) {
  auto log = app_logging::logger(kLogTarget);
  std::optional<std::string> history;
  if (examinable(targets.history)) {
    auto bytes = back_up_history(targets.history, data_dir);
    if (!bytes) return fail(std::move(bytes.error()));
    history = std::move(*bytes);
  }
  auto incoming = read_package(feed_dir, package);
  if (!incoming) return fail(std::move(incoming.error()));

  std::optional<data_loader::BarReader> reader;
  if (history) {
    // An unreadable history is not an empty one: writing the package alone
    // would drop it, and the next package's backup would overwrite the copy.
    auto opened = data_loader::BarReader::open(*history);
    if (!opened) {
      return fail("既存の 1m バイナリを読み込めないため適用を中止しました: " + opened.error());
    }
    reader.emplace(std::move(*opened));
  }
  const int64_t first = key_of(incoming->front());
  const int64_t last = key_of(incoming->back());
  std::optional<MergedWrite> written;
  if (first <= last && std::is_sorted(incoming->begin(), incoming->end(), by_time)) {
    auto in_order = write_in_order(reader, *incoming, targets);
    if (!in_order) return fail(std::move(in_order.error()));
    written = *in_order;
  }
  // Either the package or the history was out of time order. Nothing has been written yet in both
  // cases, so the slower merge starts from a clean state.
  if (!written) {
    auto sorted = write_sorted(history, *incoming, targets);
    if (!sorted) return fail(std::move(sorted.error()));
    written = *sorted;
  }
  // Cannot wrap below zero, as the total includes every bar of the package.
  const size_t kept = written->total - incoming->size();
  log->info(
      "Package applied: official_range={}..{}, inserted={}, replaced={}, kept_outside={}, "
      "total={}",
      first, last, incoming->size(), written->replaced, kept, written->total);
  PackageApplyResult out;
  out.official_range = {first, last};
  out.version = package.version;
  out.inserted = incoming->size();
  out.replaced = written->replaced;
  out.total = written->total;
  return out;
}

// Makes the database rows match the ranges that apply_package() returned. `series` should be the
// bars after the merge, oldest first, since the times registered come from it and not from the
// package. Packages are handled in the order given, so where ranges overlap the later one owns the
// rows. No transaction is opened here: a caller that needs all or nothing must hold one.
Result<void> record_package_sources(local_db::Connection& conn, std::span<const OhlcBar> series,
                                    std::span<const PackageApplyResult> applied) {
  // Taken once and cut to whole seconds, so that all batches of one call carry the same import
  // time.
  const auto imported_at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const zu225_vavivavu::platform::civil_time::DateTime now =
      zu225_vavivavu::platform::civil_time::from_unix_seconds(
          imported_at.time_since_epoch().count());
  for (const PackageApplyResult& package : applied) {
    const auto [from, to] = package.official_range;
    // Clears the range whatever source its rows had, because the package has replaced the bars
    // they described.
    if (auto r = local_db::delete_bar_sources_in_range(conn, from, to); !r) return r;
    std::vector<int64_t> times;
    for (const OhlcBar& bar : series) {
      if (const int64_t k = key_of(bar); k >= from && k <= to) times.push_back(k);
    }
    // The range holds no bars now, so its rows stay deleted and no empty batch is created.
    if (times.empty()) continue;
    const std::string id = "provider_update_" + package.version;
    auto existing = local_db::get_batch(conn, id);
    if (!existing) return fail(std::move(existing.error()));
    // Applying the same version again finds its batch and leaves that row as first written; only
    // the rows of the bars are renewed.
    if (!*existing) {
      local_db::DataBatch batch;
      batch.id = id;
      batch.source = std::string(local_db::kSourceOfficial);
      batch.label = "provider_update " + package.version;
      // First and last time of the batch, which holds only while `series` is in time order.
      batch.start_datetime = local_db::format_timestamp_jst_pub(times.front());
      batch.end_datetime = local_db::format_timestamp_jst_pub(times.back());
      batch.bar_count = static_cast<int64_t>(times.size());
      batch.imported_at =
          fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", now.date.year, now.date.month,
                      now.date.day, now.hour, now.minute, now.second);
      batch.notes = "data_version=" + package.version;
      if (auto r = local_db::insert_batch(conn, batch); !r) return r;
    }
    // Runs after the batch is known to exist, so no row names a batch that is not there.
    if (auto r = local_db::upsert_bar_sources(conn, times, local_db::kSourceOfficial, id); !r) {
      return r;
    }
  }
  return {};
}

namespace {

// Equal neighbours fail the test, because the one-pass merge expects a time at most once in each
// series. Lists of no or one bar pass.
bool strictly_ascending(std::span<const OhlcBar> bars) {
  for (size_t i = 1; i < bars.size(); ++i) {
    if (key_of(bars[i - 1]) >= key_of(bars[i])) return false;
  }
  return true;
}

// A stored bar without an entry in the map counts as official. User data therefore cannot
// overwrite a bar of unrecorded origin.
bool may_replace_at(const std::unordered_map<int64_t, std::string>& stored_sources, int64_t k,
                    std::string_view source) {
  const auto known = stored_sources.find(k);
  const std::string_view present =
      known == stored_sources.end() ? local_db::kSourceOfficial : std::string_view(known->second);
  return source_may_replace(present, source, k);
}

/// The merge of two series without repeated times, in one pass.
MergeWithSourceResult merge_ascending(
    std::span<const OhlcBar> stored, const std::unordered_map<int64_t, std::string>& stored_sources,
    std::span<const OhlcBar> incoming, std::string_view source) {
  MergeWithSourceResult out;
  out.bars.reserve(stored.size() + incoming.size());
  // Index of the first stored bar not yet put out. Stored 1, 3, 5, all official, with user bars 3
  // and 4: 1 is copied, 3 keeps the stored bar and is skipped, 4 is inserted, and 5 follows as the
  // tail. The bars are 1, 3, 4, 5.
  size_t i = 0;
  for (const OhlcBar& bar : incoming) {
    const int64_t k = key_of(bar);
    while (i < stored.size() && key_of(stored[i]) < k) out.bars.push_back(stored[i++]);
    if (i < stored.size() && key_of(stored[i]) == k) {
      if (may_replace_at(stored_sources, k, source)) {
        out.bars.push_back(bar);
        out.updated.push_back(k);
      } else {
        out.bars.push_back(stored[i]);
        out.skipped.push_back(k);
      }
      ++i;
    } else {
      out.bars.push_back(bar);
      out.inserted.push_back(k);
    }
  }
  // Whatever lies after the last incoming bar; with nothing incoming, this is the whole stored
  // series.
  out.bars.insert(out.bars.end(), stored.begin() + static_cast<std::ptrdiff_t>(i), stored.end());
  return out;
}

}  // namespace

// Returns the merged bars in time order, with the incoming times sorted into inserted, updated and
// skipped, each list in incoming order. The fast path and the map path apply the same rule, so for
// series without repeats the choice affects only the cost.
MergeWithSourceResult merge_bars_with_source(
    std::span<const OhlcBar> stored, const std::unordered_map<int64_t, std::string>& stored_sources,
    std::span<const OhlcBar> incoming, std::string_view source) {
  // Both series in time order without repeats, the usual case, need no map.
  if (strictly_ascending(stored) && strictly_ascending(incoming)) {
    return merge_ascending(stored, stored_sources, incoming, source);
  }
  // Keyed by time, so the result comes out ascending however the input was ordered. If a stored
  // time repeats, the later bar wins.
  std::map<int64_t, OhlcBar> by_time;
  for (const OhlcBar& bar : stored) by_time.insert_or_assign(key_of(bar), bar);

  MergeWithSourceResult out;
  for (const OhlcBar& bar : incoming) {
    const int64_t k = key_of(bar);
    // A time repeated within the incoming bars meets the one just inserted, which counts as
    // official unless the map of sources lists it. User bars 7 and 7 on an empty store thus give
    // one inserted and one skipped, while official ones give one inserted and one updated.
    auto [it, inserted] = by_time.try_emplace(k, bar);
    if (inserted) {
      out.inserted.push_back(k);
      continue;
    }
    const auto known = stored_sources.find(k);
    const std::string_view present =
        known == stored_sources.end() ? local_db::kSourceOfficial : std::string_view(known->second);
    if (source_may_replace(present, source, k)) {
      it->second = bar;
      out.updated.push_back(k);
    } else {
      out.skipped.push_back(k);
    }
  }
  out.bars.reserve(by_time.size());
  for (auto& [k, bar] : by_time) out.bars.push_back(std::move(bar));
  return out;
}

// Works out from the times alone which incoming bars would be new and which would meet a held one,
// without building the merged series. No sources are needed yet: decide_meetings() asks for them
// only at the times in `held`.
MergeMeetings meet_merge(std::span<const OhlcBar> stored, std::span<const OhlcBar> incoming) {
  MergeMeetings out;
  // Stored times may repeat here: only which times are held matters.
  const bool stored_in_order = std::is_sorted(
      stored.begin(), stored.end(),
      [](const OhlcBar& a, const OhlcBar& b) { return key_of(a) < key_of(b); });
  if (stored_in_order && strictly_ascending(incoming)) {
    // Each search starts where the last one ended, so that past the last
    // stored time it is over an empty range.
    auto from = stored.begin();
    for (const OhlcBar& bar : incoming) {
      const int64_t k = key_of(bar);
      // Finds the first stored bar not earlier than k. With stored 10, 20, 30 and incoming 20, 25,
      // 40, the search stops at 20 (held), at 30 (inserted) and at the end (inserted).
      from = std::lower_bound(from, stored.end(), k,
                              [](const OhlcBar& b, int64_t key) { return key_of(b) < key; });
      if (from != stored.end() && key_of(*from) == k) {
        out.held.push_back(k);
      } else {
        ++out.inserted;
      }
    }
    return out;
  }
  // Any other order: the times held so far, as the merge's map holds them,
  // a time inserted by this merge included.
  std::unordered_set<int64_t> held;
  held.reserve(stored.size() + incoming.size());
  for (const OhlcBar& bar : stored) held.insert(key_of(bar));
  for (const OhlcBar& bar : incoming) {
    const int64_t k = key_of(bar);
    // insert() reports whether the time was new, so test and recording are one step. Incoming 7
    // and 7 on an empty store gives inserted 1 and 7 once in `held`.
    if (held.insert(k).second) {
      ++out.inserted;
    } else {
      out.held.push_back(k);
    }
  }
  return out;
}

// Second half of the count begun by meet_merge(). It uses the same replacement rule as
// merge_bars_with_source(), so its numbers match what that merge would do with the same bars and
// sources.
MergeCounts decide_meetings(const MergeMeetings& meetings,
                            const std::unordered_map<int64_t, std::string>& stored_sources,
                            std::string_view source) {
  MergeCounts out;
  out.inserted = meetings.inserted;
  for (const int64_t k : meetings.held) {
    if (may_replace_at(stored_sources, k, source)) {
      ++out.updated;
    } else {
      out.skipped.push_back(k);
    }
  }
  return out;
}

// Drops the bars within the time span of `range` and keeps the rest in their order. `range` must
// be oldest first, as only its first and last bar are looked at. Both ends belong to the span: for
// 100 to 200, bars at 100 and 200 are inside, 99 is before and 201 after. A bar in a gap of
// `range` is inside too.
OutsideRangeResult filter_bars_outside_range(std::span<const OhlcBar> range,
                                             std::span<const OhlcBar> bars) {
  OutsideRangeResult out;
  // Without a range there is no before or after: every bar is returned and none is counted.
  if (range.empty()) {
    out.bars.assign(bars.begin(), bars.end());
    return out;
  }
  const int64_t first = key_of(range.front());
  const int64_t last = key_of(range.back());
  for (const OhlcBar& bar : bars) {
    const int64_t k = key_of(bar);
    if (k < first) {
      out.bars.push_back(bar);
      ++out.before;
    } else if (k > last) {
      out.bars.push_back(bar);
      ++out.after;
    } else {
      ++out.inside;
    }
  }
  return out;
}

}  // namespace kovalin::data_update

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation definitions may appear only once in the whole program, so these must not
// be repeated in another source file.
template struct Compiled<kovalin::data_update::PackageFile>;
template struct Compiled<kovalin::data_update::PackageInfo>;
template struct Compiled<kovalin::data_update::UpdateManifest>;
template struct Compiled<kovalin::data_update::LastApplyResult>;
template struct Compiled<kovalin::data_update::PendingUpdate>;
template struct Compiled<kovalin::data_update::RepairFinalizeMarker>;

}  // namespace zu225_vavivavu::platform::json
