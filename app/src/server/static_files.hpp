#pragma once
// The web front end served from its folder on disk, read anew for every
// request. Only files whose real path lies inside the folder are served; any
// other path, however it is spelt, is a missing file.

#include <filesystem>

#include "server/http.hpp"

namespace kovalin::server {

/// The front-end folder: `frontend` beside the executable, else `./frontend`.
std::filesystem::path frontend_dir_beside(const std::filesystem::path& executable_dir);

/// Answers GET and HEAD from `root`: the file the path names (a folder's
/// `index.html` for a folder), else `index.html` with 404, else an empty 404.
/// Other methods get 405. Every answer carries `cache-control: no-store`.
Response serve_static(const std::filesystem::path& root, const Request& request);

/// A handler serving `root` as above.
Handler static_service(std::filesystem::path root);

}  // namespace kovalin::server
