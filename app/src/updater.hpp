#pragma once
// The update check of the front end and the program, made once at start-up,
// and the downloads of data from the update feed, each checked by its
// SHA-256 digest before anything uses it.
//
// Nothing here logs or writes a file; callers report the errors.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zu225_vavivavu/platform/json.hpp"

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

/// The text shown to the user, e.g. "ネットワークエラー: …".
std::string message_of(const DataPackError& error);
/// The kind's name followed by what it carries, as in
/// `Network("ZIP ダウンロード失敗: HTTP 404 Not Found")` or
/// `Sha256Mismatch { expected: "…", actual: "…" }`; for logs.
std::string debug_of(const DataPackError& error);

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

}  // namespace zu225_vavivavu::platform::json
