/*
 * Runs the front end's update as one blocking sequence: undo an interrupted swap, read the
 * installed version, fetch the feed, and then, when the feed offers a newer compatible front end,
 * download, verify, extract and swap it in. Failures travel up as UpdateError to
 * check_and_apply(), which logs them and turns them into a plain status. The folders frontend_tmp
 * and frontend_backup beside the live folder are the only state kept between runs, and what they
 * hold tells the next run how far the last one got. The live folder is touched only by renames,
 * after the new one has been extracted and checked.
 */
#include "updater/frontend_check.hpp"

#include <utility>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"
#include "platform/https_client.hpp"
#include "platform/zip.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::updater {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
using platform::file_ops::FileOps;

namespace {

constexpr std::string_view kLogTarget = "kovalin::updater";
constexpr std::string_view kPrefixMark = "/frontend/";

std::shared_ptr<spdlog::logger> log() { return app_logging::logger(kLogTarget); }

// Leaves Io's own message empty, so the text shown to the user is the system's description of the
// code.
std::unexpected<UpdateError> io_error(std::error_code ec) {
  return std::unexpected(UpdateError(Io{ec}));
}

// Looks at the name itself without following a symbolic link, so a dangling link still counts as
// present and gets cleared or renamed like a folder. A path whose status cannot be read counts as
// absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

/// The archive's prefix: the name of the first member that holds
/// "/frontend/", up to and including it; empty when a member "index.html"
/// comes first or no member names either.
std::string find_prefix(std::string_view zip) {
  // Works on a reader of its own, so the search does not move the position of the one that
  // extracts. An archive that fails to open gives no prefix here; extract_zip_to() reports that
  // error itself.
  auto reader = platform::zip::Reader::open(zip);
  if (!reader) return {};
  for (;;) {
    auto entry = reader->next();
    // A member whose header cannot be read ends the search: nothing after
    // it can be reached.
    if (!entry || !*entry) return {};
    const std::string& name = (*entry)->name;
    // For "app/frontend/index.html" the mark is found at 3, and 3 + 10 characters give the prefix
    // "app/frontend/". A name that begins with "frontend/" has no slash before it and does not
    // match, so the search goes on.
    if (const size_t at = name.find(kPrefixMark); at != std::string::npos) {
      return name.substr(0, at + kPrefixMark.size());
    }
    if (name == "index.html") return {};
  }
}

/// The feed's program fields, as the version test of step 10 gives them.
void set_program_fields(UpdateStatus& status, const LatestInfo& info) {
  // The program's version, address and notes are filled in only when the feed's program is newer.
  // An empty address or note stays absent instead of becoming an empty string.
  status.exe_update_available = is_newer(info.exe_version, kCurrentExeVersion);
  if (status.exe_update_available) {
    status.exe_latest_version = info.exe_version;
    if (!info.exe_url.empty()) status.exe_download_url = info.exe_url;
    if (!info.exe_release_notes.empty()) status.exe_release_notes = info.exe_release_notes;
  }
}

/// A swap cut short between its two renames leaves the old front end as
/// frontend_backup and no frontend: put it back before anything reads the
/// version.
void restore_interrupted_swap(const fs::path& frontend_dir, FileOps& file_ops) {
  const fs::path parent = frontend_dir.parent_path();
  // A bare relative name such as "frontend" has an empty parent, so there is no sibling folder to
  // look for. extract_and_replace() refuses the same path with an error.
  if (parent.empty()) return;
  const fs::path backup = parent / "frontend_backup";
  if (present(frontend_dir) || !present(backup)) return;
  log()->warn("frontend/ が無く frontend_backup/ が残存。frontend/ に戻します");
  if (const std::error_code ec = file_ops.rename(backup, frontend_dir)) {
    log()->warn("frontend_backup/ → frontend/ リネーム失敗: {}", ec.message());
    return;
  }
  (void)platform::file_ops::sync_folder(parent);
}

}  // namespace

std::string current_exe_version_str() { return std::string(kCurrentExeVersion); }

// Each failure on the way, from an unreadable file or broken JSON to a version that is not a
// string, ends in the same "unknown", so callers need no error path.
std::string read_local_version(const fs::path& frontend_dir) {
  auto text = data_loader::text_files::read_utf8(frontend_dir / "version.json");
  if (!text) return "unknown";
  auto value = json::parse(*text);
  if (!value) return "unknown";
  const json::Value* version = value->find("version");
  const std::string* s = version ? version->as_string() : nullptr;
  return s ? *s : std::string("unknown");
}

std::expected<std::string, UpdateError> download_zip(std::string_view url, const Trust& trust) {
  platform::https_client::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFrontendTimeout);
  request.body_limit = kFrontendArchiveLimit;
  request.body_only_on_success = true;
  // The archive is code run with the whole local API: only from a verified
  // https host, as the feed that names its digest.
  request.https_only = true;
  request.ca_file = trust.ca_file;
  auto answer = platform::https_client::send(request);
  if (!answer) return std::unexpected(UpdateError(Network{std::move(answer.error())}));
  // Error answers arrive without their body, so the message is built from the status alone.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        UpdateError(Network{"ZIP ダウンロード失敗: HTTP " + status_text(answer->status)}));
  }
  return std::move(answer->body);
}

std::expected<void, UpdateError> extract_zip_to(std::string_view zip, const fs::path& dest) {
  // This reader is opened only to report a broken archive with its own text; find_prefix() and
  // extract_members() both start again from the bytes.
  auto reader = platform::zip::Reader::open(zip);
  if (!reader) return std::unexpected(UpdateError(Zip{"ZIPオープン失敗: " + reader.error()}));
  const std::string prefix = find_prefix(zip);
  if (!prefix.empty()) log()->info("ZIP プレフィックス検出: '{}'", prefix);

  // Both limits are the same, so a single member may use the whole allowance and the total is what
  // binds.
  return extract_members(zip, dest, prefix, {kFrontendExtractLimit, kFrontendExtractLimit});
}

std::expected<void, UpdateError> extract_and_replace(std::string_view zip,
                                                     const fs::path& frontend_dir,
                                                     FileOps& file_ops) {
  const fs::path parent = frontend_dir.parent_path();
  if (parent.empty()) {
    // Reported with the text of our own: there is no system error behind it.
    return std::unexpected(UpdateError(Io{std::make_error_code(std::errc::no_such_file_or_directory),
                                          "frontend_dir の親ディレクトリが見つかりません"}));
  }
  // Both folders are siblings of the live one, so the swap takes renames within one parent folder
  // and no copying.
  const fs::path tmp = parent / "frontend_tmp";
  const fs::path backup = parent / "frontend_backup";
  // Leftovers go first: files from an older extraction would mix with the new ones, and an old
  // backup would block the rename of the live folder onto its name.
  if (present(tmp)) {
    log()->warn("前回の frontend_tmp/ が残存。削除します");
    if (const std::error_code ec = file_ops.remove_all(tmp)) return io_error(ec);
  }
  if (present(backup)) {
    log()->warn("前回の frontend_backup/ が残存。削除します");
    if (const std::error_code ec = file_ops.remove_all(backup)) return io_error(ec);
  }
  {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) return io_error(ec);
  }
  // A failed extraction leaves frontend_tmp behind for the next call to delete; the live folder
  // has not been touched yet.
  if (auto extracted = extract_zip_to(zip, tmp); !extracted) return extracted;
  // Checked before the live folder moves, so an archive with another layout is turned down while
  // the old front end is still in place. Only the presence of the two names is tested, not their
  // contents.
  for (const char* required : {"index.html", "version.json"}) {
    if (!present(tmp / required)) {
      (void)file_ops.remove_all(tmp);
      return std::unexpected(UpdateError(
          Zip{fmt::format("展開後に必須ファイル '{}' が見つかりません", required)}));
    }
  }
  // From this rename until the next one succeeds there is no live folder. A stop in between is
  // what restore_interrupted_swap() repairs on the next start. On a first install there is nothing
  // to move and no backup arises.
  if (present(frontend_dir)) {
    if (const std::error_code ec = file_ops.rename(frontend_dir, backup)) {
      log()->error("frontend/ → frontend_backup/ リネーム失敗: {}", ec.message());
      (void)file_ops.remove_all(tmp);
      return io_error(ec);
    }
  }
  if (const std::error_code ec = file_ops.rename(tmp, frontend_dir); ec) {
    log()->error("frontend_tmp/ → frontend/ リネーム失敗: {}。ロールバック開始", ec.message());
    // A backup found here is the one just made, since older ones were removed above; without one
    // there was no old front end to put back. The caller gets the error of the failed swap even
    // when the rollback fails too.
    if (present(backup)) {
      if (const std::error_code back = file_ops.rename(backup, frontend_dir)) {
        log()->error("ロールバック失敗: {}", back.message());
      } else {
        log()->info("ロールバック成功");
      }
    }
    (void)platform::file_ops::sync_folder(parent);
    return io_error(ec);
  }
  (void)platform::file_ops::sync_folder(parent);
  // The new front end is already live, so a backup that cannot be deleted is only logged and the
  // call still succeeds. The next replacement removes it.
  if (present(backup)) {
    if (const std::error_code ec = file_ops.remove_all(backup)) {
      log()->warn("frontend_backup/ 削除失敗（無害）: {}", ec.message());
    }
  }
  return {};
}

std::expected<UpdateStatus, UpdateError> check_and_apply_inner(const fs::path& frontend_dir,
                                                               const CheckOptions& options) {
  FileOps& file_ops = options.file_ops ? *options.file_ops : platform::file_ops::real();
  restore_interrupted_swap(frontend_dir, file_ops);
  const std::string local = read_local_version(frontend_dir);
  log()->info("ローカルフロントエンドバージョン: {}", local);

  auto info = fetch_latest_info(get_update_url(), options.trust);
  if (!info) return std::unexpected(std::move(info.error()));
  log()->info("latest.json: frontend={}, exe={}, min_compat={}", info->frontend_version,
              info->exe_version, info->min_compat_version);

  UpdateStatus status;
  status.current_exe_version = current_exe_version_str();
  // With the local level at 2, a feed asking for 3 takes this branch and one asking for 2 does
  // not. The program update is then reported as available without comparing versions, because the
  // front end cannot move on until the program does.
  if (info->min_compat_version > LOCAL_COMPAT_VERSION) {
    log()->warn("compat_version不足: local={}, required={}. フロントエンド更新スキップ",
                LOCAL_COMPAT_VERSION, info->min_compat_version);
    status.frontend_version = local;
    status.exe_update_available = true;
    status.exe_latest_version = info->exe_version;
    if (!info->exe_url.empty()) status.exe_download_url = info->exe_url;
    if (!info->exe_release_notes.empty()) status.exe_release_notes = info->exe_release_notes;
    status.compat_update_required = true;
    return status;
  }

  if (!is_newer(info->frontend_version, local)) {
    log()->info("フロントエンドは最新です");
    status.frontend_version = local;
  } else {
    log()->info("新しいフロントエンドを検出: {} → {}", local, info->frontend_version);
    auto zip = download_zip(info->frontend_url, options.trust);
    if (!zip) return std::unexpected(std::move(zip.error()));
    log()->info("ZIP ダウンロード完了: {} bytes", zip->size());
    // The digest must match before extraction, so no byte of an unverified archive reaches the
    // disk.
    if (auto checked = verify_sha256(*zip, info->frontend_sha256); !checked) {
      return std::unexpected(UpdateError(std::move(checked.error())));
    }
    log()->info("SHA256 検証 OK");
    if (auto replaced = extract_and_replace(*zip, frontend_dir, file_ops); !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
    log()->info("フロントエンド差し替え完了");
    status.frontend_updated = true;
    status.frontend_version = info->frontend_version;
  }
  // Reached both when the front end was current and when it was just replaced; the compatibility
  // branch has filled these fields itself and returned.
  set_program_fields(status, *info);
  return status;
}

UpdateStatus check_and_apply(const fs::path& frontend_dir, const CheckOptions& options) {
  auto checked = check_and_apply_inner(frontend_dir, options);
  if (checked) return std::move(*checked);
  log()->warn("フロントエンド自動更新スキップ: {}", message_of(checked.error()));
  UpdateStatus status;
  // Read again from the disk, since the failed check may have restored, moved or rolled back the
  // folder in the meantime. The program fields keep their defaults, so no program update is
  // announced.
  status.frontend_version = read_local_version(frontend_dir);
  status.current_exe_version = current_exe_version_str();
  return status;
}

UpdateStatus check_and_apply(const fs::path& frontend_dir) {
  return check_and_apply(frontend_dir, CheckOptions{});
}

}  // namespace kovalin::updater
