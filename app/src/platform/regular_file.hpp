#pragma once
// Opening a file the user named for reading, where the name may lead to a
// FIFO, a device or a folder: none of them may hold the reader waiting
// (a FIFO's open waits for a writer) or feed it without end (/dev/zero).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace kovalin::platform::regular_file {

/// The text for a path that names something other than a regular file.
inline constexpr std::string_view kNotRegular = "通常のファイルではありません";

/// Why open_for_reading() gave no descriptor.
struct OpenError {
  /// The errno of the failing call; 0 when the path names something other
  /// than a regular file.
  int error = 0;
};

/// kNotRegular, or the system's text of the errno.
std::string text_of(const OpenError& error);

/// Opens `path` for reading, following links, without waiting on what it
/// names. Anything but a regular file is refused once opened, by the kind of
/// the opened descriptor, so that the file checked is the file read; a
/// folder with EISDIR. A path holding a NUL is refused with EINVAL: the
/// system would open a shorter one. The descriptor returned blocks as usual.
std::expected<fd::Fd, OpenError> open_for_reading(const std::filesystem::path& path);

/// The whole of the regular file at `path`, opened as open_for_reading()
/// does; a read error gives its errno.
std::expected<std::string, OpenError> read_all(const std::filesystem::path& path);

}  // namespace kovalin::platform::regular_file
