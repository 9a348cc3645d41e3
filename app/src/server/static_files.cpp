/*
 * Turns a request path into a file under the front-end folder and answers with its bytes and type.
 * relative_of() screens the decoded text, then resolve() follows links and checks where the real
 * path lies; a request's path must pass both before it is read. When that yields no readable file,
 * serve_static() tries the root's index.html with status 404. No state is kept between requests,
 * so a changed file shows on the next one.
 */
#include "server/static_files.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "server/router.hpp"

namespace kovalin::server {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

// Matching ignores ASCII case, so "LOGO.PNG" gives image/png; an unlisted or absent extension
// gives the octet-stream default. Only the last extension counts: "app.js.map" is looked up as
// ".map".
std::string_view content_type_of(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

/// The path relative to the root, or nothing when it may name anything
/// outside it: a bad escape, "..", ".", a backslash, a NUL, a colon (drive
/// forms) or an empty segment inside the path.
std::optional<std::string> relative_of(std::string_view encoded_path) {
  // Decoding comes before the checks so that they see ".." for "%2e%2e".
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string_view rest(*decoded);
  rest.remove_prefix(1);
  for (char c : rest) {
    if (c == '\\' || c == '\0' || c == ':') return std::nullopt;
  }
  // "/a/b.js" is checked as "a" and "b.js". "/" leaves an empty result and "/docs/" ends after
  // "docs"; both are allowed and mean a folder to resolve().
  size_t start = 0;
  while (start < rest.size()) {
    const size_t slash = rest.find('/', start);
    const size_t end = slash == std::string_view::npos ? rest.size() : slash;
    const std::string_view seg = rest.substr(start, end - start);
    if (seg == ".." || seg == ".") return std::nullopt;
    // "//" would make the rest an absolute path when joined.
    if (seg.empty() && slash != std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  return std::string(rest);
}

// Compares whole path components, not characters, so /srv/web2 is not inside /srv/web. Both paths
// must be canonical, or a ".." or a link in p would go unnoticed.
bool lies_inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// An empty file gives an empty string, not nullopt, so it is still served with 200.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

/// The canonical path of a regular file inside `root` that `rel` names.
std::optional<fs::path> resolve(const fs::path& canonical_root, const std::string& rel) {
  std::error_code ec;
  fs::path candidate = canonical_root / fs::path(rel);
  if (rel.empty() || rel.back() == '/' || fs::is_directory(candidate, ec)) {
    candidate /= "index.html";
  }
  // canonical() fails for a name that does not exist and resolves symbolic links, so lies_inside()
  // judges the file's real place: a link pointing out of the root is refused.
  fs::path real = fs::canonical(candidate, ec);
  if (ec || !lies_inside(canonical_root, real)) return std::nullopt;
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

Response file_response(uint16_t status, const fs::path& file, std::string data) {
  Response r;
  r.status = status;
  r.set_header("content-type", content_type_of(file));
  r.body = std::move(data);
  return r;
}

}  // namespace

fs::path frontend_dir_beside(const fs::path& executable_dir) {
  return executable_dir / "frontend";
}

Response serve_static(const fs::path& root, const Request& request) {
  Response r;
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  std::optional<fs::path> file;
  if (!ec) {
    if (auto rel = relative_of(request.path)) file = resolve(canonical_root, *rel);
  }
  const bool reads = request.method == Method::Get || request.method == Method::Head;
  if (file && !reads) {
    // A file is there, but only to be read.
    r.status = 405;
    r.set_header("allow", "GET,HEAD");
    r.set_header("cache-control", "no-store");
    return r;
  }
  std::optional<std::string> data;
  if (file) data = read_file(*file);
  if (data) {
    r = file_response(200, *file, std::move(*data));
  } else {
    // Whatever the method: a path that names neither a route nor a file gets
    // the front end, which shows its own page for it.
    std::optional<fs::path> index;
    // ec still holds the result for the root, as resolve() uses its own; without a root the answer
    // is an empty 404.
    if (!ec) index = resolve(canonical_root, "index.html");
    std::optional<std::string> index_data;
    if (index) index_data = read_file(*index);
    if (index_data) {
      r = file_response(404, *index, std::move(*index_data));
    } else {
      r.status = 404;
    }
  }
  r.set_header("cache-control", "no-store");
  return r;
}

Handler static_service(fs::path root) {
  return [root = std::move(root)](Request& request) -> Reply { return serve_static(root, request); };
}

}  // namespace kovalin::server
