#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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
  if (file.get() < 0) return std::unexpected(OpenError{errno});
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(OpenError{errno});
  // A folder keeps the system's own word for it.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenError{EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{0});
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenError{errno});
  }
  return file;
}

}  // namespace kovalin::platform::regular_file
