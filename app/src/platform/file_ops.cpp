/*
 * Wraps file system changes so that failures come back as error codes. Renames and deletes go
 * through the virtual FileOps, while the writers and sync_folder() call POSIX directly. New
 * content is made durable in two steps: the file is flushed by write_file() or finish(), its
 * folder entry by sync_folder().
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kovalin::platform::file_ops {

namespace fs = std::filesystem;

// The overload with an error code reports failure without throwing.
std::error_code FileOps::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code FileOps::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::error_code FileOps::remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec;
}

FileOps& real() {
  static FileOps ops;
  return ops;
}

// The first error is the one returned: after a failed write the flush is skipped, and a later
// close error does not replace it. The target is truncated at the start, so a failure can leave it
// partly written.
std::error_code write_file(const fs::path& target, std::string_view content) {
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!ec && ::fsync(fd) != 0) ec = {errno, std::generic_category()};
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

std::expected<PieceWriter, std::error_code> PieceWriter::create(const fs::path& target) {
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // From here the descriptor belongs to the writer, whose Fd closes it even when finish() is never
  // called.
  return PieceWriter(fd);
}

std::error_code PieceWriter::append(std::string_view piece) {
  // After an error part of the piece may already be in the file.
  if (const int e = fd::write_all(fd_.get(), piece); e != 0) return {e, std::generic_category()};
  return {};
}

std::error_code PieceWriter::finish() {
  std::error_code ec;
  if (::fsync(fd_.get()) != 0) ec = {errno, std::generic_category()};
  // Closes even after a failed flush. Fd then forgets the descriptor, so its destructor does not
  // close it a second time.
  if (fd_.close() != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

std::error_code sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::fsync(fd) != 0) ec = {errno, std::generic_category()};
  ::close(fd);
  return ec;
}

}  // namespace kovalin::platform::file_ops
