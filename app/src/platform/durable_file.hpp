#pragma once
// The one way a whole file is replaced: the new bytes go to a temporary file
// beside it, which is flushed to the disk, renamed over the file, and then
// the folder is flushed too. Without the last step a power cut after the
// rename can bring back the old directory entry, and with it the old file or
// none at all.
//
// The system calls go through Ops, so a test can record their order.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kovalin::platform::durable_file {

/// The step that failed, so each caller can word it for its own readers.
enum class Step { Create, Write, Flush, Rename, FlushFolder };

struct Failure {
  Step step = Step::Create;
  /// The file or folder the step worked on.
  std::filesystem::path path;
  int error = 0;

  /// "{step} failed: {path} ({reason})".
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Failure>;

/// The system calls used, with the signatures (and errno) of POSIX.
struct Ops {
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
};

const Ops& system_ops();

/// Writes `bytes` to `temp_path` (created or truncated), flushes it, renames
/// it over `path` and flushes the folder of `path`. Until the rename `path`
/// keeps its old content; a failure before it may leave `temp_path` behind.
Result<void> replace(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                     std::string_view bytes, const Ops& ops = system_ops());

/// Renames `from` over `to` and flushes the folder of `to`; for a file that
/// was written and flushed by its own means.
Result<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Ops& ops = system_ops());

/// Flushes the folder entry list of `path`'s folder.
Result<void> sync_folder_of(const std::filesystem::path& path, const Ops& ops = system_ops());

}  // namespace kovalin::platform::durable_file
