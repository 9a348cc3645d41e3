#pragma once
// The folder and file operations of the update steps behind one interface,
// so that tests can make a chosen rename or delete fail.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fd.hpp"

namespace kovalin::platform::file_ops {

class FileOps {
 public:
  virtual ~FileOps() = default;
  /// std::filesystem::rename; the error, or none.
  virtual std::error_code rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
  /// std::filesystem::remove_all: a folder with all it holds, or a file.
  /// Nothing there is no error.
  virtual std::error_code remove_all(const std::filesystem::path& path);
  /// std::filesystem::remove of a single file or empty folder.
  virtual std::error_code remove(const std::filesystem::path& path);
};

/// The operations of the real file system.
FileOps& real();

/// Creates or truncates `target` (never through a symbolic link) and writes
/// `content` in place, flushed to the disk before it returns.
std::error_code write_file(const std::filesystem::path& target, std::string_view content);

/// A file written front to back in pieces, for content too large to hold
/// whole. Created or truncated, never through a symbolic link.
class PieceWriter {
 public:
  static std::expected<PieceWriter, std::error_code> create(const std::filesystem::path& target);
  /// Appends all of `piece`.
  std::error_code append(std::string_view piece);
  /// Flushes the file to the disk and closes it; call once, after the last
  /// piece. Without it the file is closed unflushed.
  std::error_code finish();

 private:
  explicit PieceWriter(int fd) : fd_(fd) {}
  fd::Fd fd_;
};

/// Flushes the folder entry of `folder` to the disk, so that renames and new
/// files in it survive a power loss.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace kovalin::platform::file_ops
