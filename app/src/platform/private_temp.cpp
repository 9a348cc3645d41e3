/*
 * Writes content into a fresh folder under the system temporary folder and ties both to one owning
 * object. create() makes the folder, hands it to a PrivateTempFile and then writes the file; the
 * destructor removes the folder with its contents.
 */
#include "platform/private_temp.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"

namespace kovalin::platform::private_temp {

namespace fs = std::filesystem;
using zu225_vavivavu::platform::result::fail;

namespace {

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

Result<PrivateTempFile> PrivateTempFile::create(std::string_view name, std::string_view content) {
  if (!single_component(name)) return fail(system_text(EINVAL));
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Falls back to /tmp when the system names no usable temporary folder.
  if (ec) base = "/tmp";
  std::string pattern = (base / "kovalin-XXXXXX").string();
  std::vector<char> chars(pattern.begin(), pattern.end());
  chars.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name nobody else chose.
  if (::mkdtemp(chars.data()) == nullptr) return fail(system_text(errno));
  fs::path folder(chars.data());
  fs::path path = folder / std::string(name);
  // Owns the folder from here on, so the error returns below remove it through the destructor.
  PrivateTempFile file(std::move(folder), std::move(path));

  const int fd =
      ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_text(errno));
  int error = platform::fd::write_all(fd, content);
  // close can report a late write error; an earlier error from write_all is kept instead.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return fail(system_text(error));
  return file;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value; cleared, it tells the destructor that there is
  // nothing to remove.
  other.folder_.clear();
  other.path_.clear();
}

PrivateTempFile::~PrivateTempFile() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

}  // namespace kovalin::platform::private_temp
