#pragma once
// The start-up check of the front end against the update feed: a newer
// compatible front end is downloaded, verified, extracted beside the live
// one and swapped in with a backup and a rollback.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_ops.hpp"
#include "updater.hpp"

namespace kovalin::updater {

/// The compatibility level of this program, against the feed's
/// `min_compat_version`.
inline constexpr uint32_t LOCAL_COMPAT_VERSION = 2;
/// Time limit of the front-end archive request, body included.
inline constexpr std::chrono::seconds kFrontendTimeout{30};
/// The largest front-end archive downloaded.
inline constexpr size_t kFrontendArchiveLimit = 256 * 1024 * 1024;
/// The most bytes a front-end archive may extract to, all members together.
inline constexpr uint64_t kFrontendExtractLimit = 1024ULL * 1024 * 1024;

struct CheckOptions {
  Trust trust;
  /// The real file system when none.
  platform::file_ops::FileOps* file_ops = nullptr;
};

/// Compares the front end in `frontend_dir` with the update feed and swaps
/// in a newer compatible one. Blocks until done; the caller runs it on a
/// thread of its own. A status in every case: a failure is logged and the
/// status then holds only the front end's version as it is afterwards.
UpdateStatus check_and_apply(const std::filesystem::path& frontend_dir);
UpdateStatus check_and_apply(const std::filesystem::path& frontend_dir,
                             const CheckOptions& options);

/// The check proper, with its failure.
std::expected<UpdateStatus, UpdateError> check_and_apply_inner(
    const std::filesystem::path& frontend_dir, const CheckOptions& options);

/// The `version` text of frontend_dir/version.json; "unknown" when there is
/// no such text.
std::string read_local_version(const std::filesystem::path& frontend_dir);

std::string current_exe_version_str();

/// The whole front-end archive at `url` (https only, within kFrontendTimeout
/// and kFrontendArchiveLimit).
std::expected<std::string, UpdateError> download_zip(std::string_view url,
                                                     const Trust& trust = {});

/// Extracts `zip` into frontend_tmp beside `frontend_dir`, checks that it
/// holds a front end, and swaps it in, keeping the old one as
/// frontend_backup until the swap is done and putting it back when the swap
/// fails.
std::expected<void, UpdateError> extract_and_replace(
    std::string_view zip, const std::filesystem::path& frontend_dir,
    platform::file_ops::FileOps& file_ops = platform::file_ops::real());

/// Extracts the front end's members of `zip` into `dest`, without the
/// archive's folder prefix ending in "/frontend/" when it has one. A member
/// that would land outside `dest` stops the extraction.
std::expected<void, UpdateError> extract_zip_to(std::string_view zip,
                                                const std::filesystem::path& dest);

}  // namespace kovalin::updater
