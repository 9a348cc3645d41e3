#pragma once
// The update check of the front end and the program, made once at start-up,
// and the downloads of data from the update feed, each checked by its
// SHA-256 digest before anything uses it.
//
// The feed and the downloads log nothing and write no file; callers report
// the errors. The archive extraction writes only below the folder it is
// given.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::updater {

inline constexpr std::string_view kCurrentExeVersion = "2.1.0";

/// What the start-up check found; never changed afterwards.
struct UpdateStatus {
  bool frontend_updated = false;
  std::string frontend_version;
  std::string current_exe_version = std::string(kCurrentExeVersion);
  bool exe_update_available = false;
  std::optional<std::string> exe_latest_version;
  std::optional<std::string> exe_download_url;
  std::optional<std::string> exe_release_notes;
  bool compat_update_required = false;
};

/// The kinds of a data-pack error and what each carries.
struct Network {
  std::string message;
  friend bool operator==(const Network&, const Network&) = default;
};
struct Sha256Mismatch {
  std::string expected;
  std::string actual;
  friend bool operator==(const Sha256Mismatch&, const Sha256Mismatch&) = default;
};
struct Io {
  std::error_code error;
  /// Shown instead of the system's description when not empty.
  std::string message = {};
  friend bool operator==(const Io&, const Io&) = default;
};
struct Zip {
  std::string message;
  friend bool operator==(const Zip&, const Zip&) = default;
};
/// `entry` is the offending archive entry name.
struct PathTraversal {
  std::string entry;
  friend bool operator==(const PathTraversal&, const PathTraversal&) = default;
};
struct Other {
  std::string message;
  friend bool operator==(const Other&, const Other&) = default;
};

/// The error of everything that downloads or handles data packs.
using DataPackError = std::variant<Network, Sha256Mismatch, Io, Zip, PathTraversal, Other>;
/// The error of the feed, the front-end archive and its extraction.
using UpdateError = std::variant<Network, Sha256Mismatch, Io, Zip, PathTraversal>;

/// The same kind with what it carries.
DataPackError to_data_pack_error(UpdateError error);

/// The text shown to the user, e.g. "ネットワークエラー: …".
std::string message_of(const DataPackError& error);
std::string message_of(const UpdateError& error);
/// The kind's name followed by what it carries, as in
/// `Network("ZIP ダウンロード失敗: HTTP 404 Not Found")` or
/// `Sha256Mismatch { expected: "…", actual: "…" }`; for logs.
std::string debug_of(const DataPackError& error);
std::string debug_of(const UpdateError& error);

/// The update feed's record.
struct LatestInfo {
  std::string frontend_version;
  std::string frontend_url;
  std::string frontend_sha256;
  std::string exe_version;
  uint32_t min_compat_version = 0;
  std::string exe_url;
  std::string exe_release_notes;
  std::optional<std::string> data_version;
  std::optional<std::string> data_url;
  std::optional<std::string> data_sha256;
  std::optional<std::string> data_release_notes;
  std::optional<uint64_t> data_size_bytes;
  std::optional<std::string> warmup_url;
  std::optional<std::string> warmup_sha256;

  friend bool operator==(const LatestInfo&, const LatestInfo&) = default;
};

/// Time limit of the feed request, body included.
inline constexpr std::chrono::seconds kFeedTimeout{3};
/// The largest feed body read.
inline constexpr size_t kFeedBodyLimit = 1024 * 1024;

/// Whom the feed's and the front end's host must prove to be. The peer's
/// certificate and name are always verified; `ca_file` replaces the
/// system's trusted certificates (a test's own certificate).
struct Trust {
  std::optional<std::filesystem::path> ca_file;
};

/// `UPDATE_URL` as set (even empty), else the built-in feed address.
std::string get_update_url();

/// The feed at `url` (one GET, no retry, within kFeedTimeout), whatever the
/// answer's status. Only an https:// address is asked; any other, a failed
/// exchange or a body that is not a feed record is `Network`.
std::expected<LatestInfo, UpdateError> fetch_latest_info(std::string_view url,
                                                         const Trust& trust = {});

/// fetch_latest_info() of get_update_url(), for the data endpoints.
std::expected<LatestInfo, DataPackError> fetch_latest_info_pub(const Trust& trust = {});

/// The path below an extraction folder that an archive member's relative
/// name stands for, its components split at "/" and "\\" ("." and empty
/// ones dropped); nothing when the name is rooted, begins with a drive or
/// share, or has a ".." component.
std::optional<std::filesystem::path> safe_relative_path(std::string_view relative);

/// The most bytes an extraction may write: each member decompressed, and all
/// members together.
struct ExtractLimits {
  uint64_t member = 0;
  uint64_t total = 0;
  friend bool operator==(const ExtractLimits&, const ExtractLimits&) = default;
};

/// Extracts the members of `zip` into the existing folder `dest`, each
/// checked by safe_relative_path() and streamed into its file (never through
/// a symbolic link), which is flushed to the disk; memory stays bounded
/// whatever a member's size. With a `prefix`, members whose name does not
/// begin with it are skipped and the rest lose it; a member whose remaining
/// name is empty is skipped. A member over `limits.member` bytes, or one
/// that takes the members past `limits.total`, fails with `Zip` and leaves
/// no file of its own behind.
std::expected<void, UpdateError> extract_members(std::string_view zip,
                                                 const std::filesystem::path& dest,
                                                 std::string_view prefix,
                                                 const ExtractLimits& limits);

/// A data pack's limits unless a setting says otherwise: real packs hold
/// about 70 MB of bar files.
inline constexpr ExtractLimits kDataExtractLimits = {1ULL << 30, 2ULL << 30};

/// Extracts a data pack into `dest` (created when missing): without the
/// folder "data/" when a member "data/manifest.json" shows the pack lies
/// below it, else with the members' names as they are.
std::expected<void, DataPackError> extract_data_zip_to(
    std::string_view zip, const std::filesystem::path& dest,
    const ExtractLimits& limits = kDataExtractLimits);

/// A string sorts after another in plain byte order: the first differing
/// byte decides, a longer string after its prefix. No numeric reading.
bool is_newer(std::string_view candidate, std::string_view current);

/// An HTTP status as shown in errors: "404 Not Found", or the number alone
/// for a code without a standard reason phrase.
std::string status_text(long status);

/// `text` in double quotes, with quotes, backslashes and control characters
/// escaped, so that a log line shows where it ends.
std::string debug_quoted(std::string_view text);

/// Time limit of a data download, body included.
inline constexpr std::chrono::seconds kDataDownloadTimeout{600};

/// Succeeds when the SHA-256 of `bytes`, as 64 lower-case hexadecimal digits,
/// equals `expected` byte for byte (an upper-case or trimmed-off digest never
/// matches); otherwise the mismatch with the given and the computed digest.
std::expected<void, Sha256Mismatch> verify_sha256(std::string_view bytes,
                                                  std::string_view expected);

/// The whole body of `url` (one GET, no retry, within kDataDownloadTimeout)
/// once it matches `expected_sha256`. A status outside 200 to 299 is the
/// `Network` error "ZIP ダウンロード失敗: HTTP <status> <reason>" and its
/// body is not read. Blocking: call it where a thread may wait that long.
std::expected<std::string, DataPackError> download_data_zip(std::string_view url,
                                                            std::string_view expected_sha256);

}  // namespace kovalin::updater

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::updater::UpdateStatus> {
  using T = kovalin::updater::UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields =
      json::fields(required("frontend_updated", &T::frontend_updated),
                   required("frontend_version", &T::frontend_version),
                   required("current_exe_version", &T::current_exe_version),
                   required("exe_update_available", &T::exe_update_available),
                   optional("exe_latest_version", &T::exe_latest_version),
                   optional("exe_download_url", &T::exe_download_url),
                   optional("exe_release_notes", &T::exe_release_notes),
                   required("compat_update_required", &T::compat_update_required));
};

template <>
struct Record<kovalin::updater::LatestInfo> {
  using T = kovalin::updater::LatestInfo;
  static constexpr std::string_view name = "LatestInfo";
  static constexpr auto fields =
      json::fields(required("frontend_version", &T::frontend_version),
                   required("frontend_url", &T::frontend_url),
                   required("frontend_sha256", &T::frontend_sha256),
                   required("exe_version", &T::exe_version),
                   required("min_compat_version", &T::min_compat_version),
                   required("exe_url", &T::exe_url),
                   defaulted("exe_release_notes", &T::exe_release_notes),
                   optional("data_version", &T::data_version),
                   optional("data_url", &T::data_url),
                   optional("data_sha256", &T::data_sha256),
                   optional("data_release_notes", &T::data_release_notes),
                   optional("data_size_bytes", &T::data_size_bytes),
                   optional("warmup_url", &T::warmup_url),
                   optional("warmup_sha256", &T::warmup_sha256));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::updater::UpdateStatus>;
extern template struct Compiled<kovalin::updater::LatestInfo>;

}  // namespace zu225_vavivavu::platform::json
