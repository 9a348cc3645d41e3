#pragma once
// A file for one reader in the system temporary folder, in a folder of its
// own that only this user can enter. Other users' links and files placed in
// the shared folder beforehand cannot redirect or replace it, and two
// requests never write the same file.

#include <filesystem>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::platform::private_temp {

using zu225_vavivavu::platform::result::Result;

class PrivateTempFile {
 public:
  /// Creates a new folder (mode 0700) in the system temporary folder and in
  /// it the file `name` (one path component, not "." or "..") holding
  /// `content`, created new and never through a link. The error is the
  /// system's text; nothing is left behind then.
  static Result<PrivateTempFile> create(std::string_view name, std::string_view content);

  /// Removes the file with its folder; a failure is ignored.
  ~PrivateTempFile();
  PrivateTempFile(PrivateTempFile&& other) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  PrivateTempFile(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace kovalin::platform::private_temp
