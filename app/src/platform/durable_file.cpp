/*
 * Replaces a file by way of a temporary one, calling the system only through the passed Ops.
 * Control runs in one chain: replace() writes, flushes and closes, then hands over to
 * rename_into_place(), which ends in sync_folder_of(). The first failing step stops the chain and
 * comes back as a Failure with its step, path and errno.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kovalin::platform::durable_file {

namespace {

// Takes the errno as an argument, so a caller that still has to close a descriptor can save it
// first.
std::unexpected<Failure> fail(Step step, const std::filesystem::path& path, int err) {
  return std::unexpected(Failure{step, path, err});
}

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Create:
      return "create";
    case Step::Write:
      return "write";
    case Step::Flush:
      return "flush";
    case Step::Rename:
      return "rename";
    case Step::FlushFolder:
      return "flush folder";
  }
  // Reached only by a value outside the enumerators.
  return "replace";
}

/// The folder that holds `path`; "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare "a.txt" has an empty parent, and opening an empty path would fail.
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

std::string Failure::text() const {
  std::string out(step_name(step));
  out += " failed: ";
  out += path.string();
  out += " (";
  out += std::error_code(error, std::generic_category()).message();
  out += ")";
  return out;
}

const Ops& system_ops() {
  static const Ops ops{
      [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
      [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* from, const char* to) { return ::rename(from, to); },
  };
  return ops;
}

Result<void> sync_folder_of(const std::filesystem::path& path, const Ops& ops) {
  const std::filesystem::path dir = folder_of(path);
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(Step::FlushFolder, dir, errno);
  if (ops.fsync(fd) != 0) {
    // Saved before the close, which may overwrite errno.
    const int err = errno;
    ops.close(fd);
    return fail(Step::FlushFolder, dir, err);
  }
  ops.close(fd);
  return {};
}

Result<void> rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                               const Ops& ops) {
  // The failure names the target, not the source. Once the rename has succeeded, a failing folder
  // flush is still returned as an error although the new file is already in place.
  if (ops.rename(from.c_str(), to.c_str()) != 0) return fail(Step::Rename, to, errno);
  return sync_folder_of(to, ops);
}

Result<void> replace(const std::filesystem::path& path, const std::filesystem::path& temp_path,
                     std::string_view bytes, const Ops& ops) {
  const int fd = ops.open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Step::Create, temp_path, errno);
  for (size_t done = 0; done < bytes.size();) {
    // A write may take fewer bytes than asked: of 10 bytes with 6 taken, the next round starts at
    // offset 6 and asks for 4.
    const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno and would repeat without end, so it is reported as
      // EIO.
      const int err = n < 0 ? errno : EIO;
      ops.close(fd);
      return fail(Step::Write, temp_path, err);
    }
    done += static_cast<size_t>(n);
  }
  // The rename must not reach the disk before the bytes: a crash could then
  // leave the file empty.
  if (ops.fsync(fd) != 0) {
    const int err = errno;
    ops.close(fd);
    return fail(Step::Flush, temp_path, err);
  }
  // A close can deliver a late write error, so it counts as a failed write and the old file stays
  // in place.
  if (ops.close(fd) != 0) return fail(Step::Write, temp_path, errno);
  return rename_into_place(temp_path, path, ops);
}

}  // namespace kovalin::platform::durable_file
