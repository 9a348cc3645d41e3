/*
 * Opens user-named paths without blocking and accepts regular files alone, judged on the open
 * descriptor. read_all() builds on open_for_reading() and passes its OpenError on, which text_of()
 * turns into a message.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kovalin::platform::regular_file {

std::string text_of(const OpenError& error) {
  if (error.error == 0) return std::string(kNotRegular);
  return std::error_code(error.error, std::generic_category()).message();
}

std::expected<fd::Fd, OpenError> open_for_reading(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(OpenError{EINVAL});
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, O_NOCTTY
  // keeps a terminal from becoming the program's.
  fd::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The Fd already owns the descriptor, so the refusals below close it on return.
  if (file.get() < 0) return std::unexpected(OpenError{errno});
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(OpenError{errno});
  // A folder keeps the system's own word for it.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{0});
  // O_NONBLOCK was needed for the open alone; the other status flags are kept as they are.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenError{errno});
  }
  return file;
}

std::expected<std::string, OpenError> read_all(const std::filesystem::path& path) {
  auto opened = open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  std::string bytes;
  struct stat st {};
  // The size is just a hint for reserving: the file may grow or shrink meanwhile, so the loop
  // reads until end of file.
  if (::fstat(opened->get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(opened->get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(OpenError{errno});
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace kovalin::platform::regular_file
