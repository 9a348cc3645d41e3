#pragma once
// Whole-file reads and writes of the small text files of the market-data
// folder. Errors are Japanese texts naming the file and the system's reason.

#include <filesystem>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader::text_files {

template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// True when asking for the metadata of `path` succeeds, whatever is there
/// (a file, a folder). Any error counts as nothing there.
bool is_present(const std::filesystem::path& path);

/// The whole file; fails when it cannot be read or is not valid UTF-8.
Result<std::string> read_utf8(const std::filesystem::path& path);

/// Creates or truncates `path` and writes `text`: in place, so a failure
/// part-way may leave the file cut short.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view text);

/// Writes `text` to `temp_path` (created or truncated), flushes it to the
/// disk, renames it over `path` and flushes the folder. Until the rename
/// `path` keeps its old content; a failed write may leave `temp_path` behind.
Result<void> replace_durably(const std::filesystem::path& path,
                             const std::filesystem::path& temp_path, std::string_view text);
/// The same through the temporary file `path` + ".tmp".
Result<void> replace_beside(const std::filesystem::path& path, std::string_view text);

}  // namespace kovalin::data_loader::text_files
