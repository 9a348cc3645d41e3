/*
 * Fetches an update record over the network, downloads the data archive it leads to, and unpacks
 * ZIP archives into a folder. The steps share no state and are chained by the caller: the record
 * comes from fetch_latest_info(), download_data_zip() returns bytes only once their digest
 * matches, and extract_data_zip_to() works out the folder prefix and leaves the unpacking to
 * extract_members(). The extraction functions do not check a digest themselves, so that has to
 * happen before they are called. Failures travel as UpdateError inside the lower steps and are
 * widened to DataPackError for the data-pack functions, and the message texts are defined once,
 * for the wider type.
 */
#include "updater.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "platform/environment.hpp"
#include "platform/file_ops.hpp"
#include "platform/https_client.hpp"
#include "platform/sha256.hpp"
#include "platform/zip.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::updater {

namespace json = zu225_vavivavu::platform::json;

namespace {

/// The standard reason phrase of an HTTP status; empty for a code that has
/// none.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // status_text() takes the empty phrase as the sign to print the number alone.
    default:
      return {};
  }
}

// Merges several lambdas into one visitor by inheriting their call operators. std::visit then
// refuses to compile if an alternative of the variant has no matching lambda, so a new error type
// cannot go without a text.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string debug_quoted(std::string_view text) {
  return zu225_vavivavu::platform::text::debug_quoted(text);
}

// Works because each UpdateError alternative can also be held by DataPackError; adding one to the
// narrower variant alone stops this from compiling. The payload is moved, not copied.
DataPackError to_data_pack_error(UpdateError error) {
  return std::visit([](auto&& e) { return DataPackError(std::move(e)); }, std::move(error));
}

// Wraps the alternative in a DataPackError, which selects the overload below and so does not
// recurse. The wording therefore lives in one place for both variants.
std::string message_of(const UpdateError& error) {
  return std::visit([](const auto& e) { return message_of(DataPackError(e)); }, error);
}

std::string debug_of(const UpdateError& error) {
  return std::visit([](const auto& e) { return debug_of(DataPackError(e)); }, error);
}

std::string message_of(const DataPackError& error) {
  return std::visit(
      Overloaded{
          [](const Network& e) { return fmt::format("ネットワークエラー: {}", e.message); },
          [](const Sha256Mismatch& e) {
            return fmt::format("SHA256不一致: expected={}, actual={}", e.expected, e.actual);
          },
          [](const Io& e) {
            // An Io error carries a ready text or just an error code; the text wins when there is
            // one. debug_of() follows the same rule.
            return fmt::format("IOエラー: {}", e.message.empty() ? e.error.message() : e.message);
          },
          [](const Zip& e) { return fmt::format("ZIP展開エラー: {}", e.message); },
          [](const PathTraversal& e) { return fmt::format("不正なZIPエントリパス: {}", e.entry); },
          [](const Other& e) { return e.message; },
      },
      error);
}

// Names the alternative and quotes its fields, for logs where the kind of failure matters;
// message_of() gives the user-facing text instead.
std::string debug_of(const DataPackError& error) {
  return std::visit(
      Overloaded{
          [](const Network& e) { return "Network(" + debug_quoted(e.message) + ")"; },
          [](const Sha256Mismatch& e) {
            return "Sha256Mismatch { expected: " + debug_quoted(e.expected) +
                   ", actual: " + debug_quoted(e.actual) + " }";
          },
          [](const Io& e) {
            return "Io(" + debug_quoted(e.message.empty() ? e.error.message() : e.message) + ")";
          },
          [](const Zip& e) { return "Zip(" + debug_quoted(e.message) + ")"; },
          [](const PathTraversal& e) { return "PathTraversal(" + debug_quoted(e.entry) + ")"; },
          [](const Other& e) { return "Other(" + debug_quoted(e.message) + ")"; },
      },
      error);
}

// Gives "404 Not Found" for 404, and plain "599" for a code without a phrase.
std::string status_text(long status) {
  const std::string_view reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// The environment variable replaces the whole URL, not just the host. fetch_latest_info() still
// sets https_only for the result.
std::string get_update_url() {
  if (auto value = platform::environment::variable("UPDATE_URL")) return *value;
  return std::string("https://") + KOVALIN_UPDATE_HOST + "/updates/latest.json";
}

std::expected<LatestInfo, UpdateError> fetch_latest_info(std::string_view url,
                                                         const Trust& trust) {
  platform::https_client::Request request;
  request.method = "GET";
  request.url = std::string(url);
  // The request takes milliseconds, so the timeout constant is converted whatever unit it is
  // declared in.
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout);
  request.body_limit = kFeedBodyLimit;
  // The feed names the front end that runs with the whole local API and the
  // digest it is checked by: it comes only from a verified https host.
  request.https_only = true;
  request.ca_file = trust.ca_file;
  auto answer = platform::https_client::send(request);
  if (!answer) return std::unexpected(UpdateError(Network{std::move(answer.error())}));
  // The status is not looked at: a valid record is used whatever it came with.
  auto info = json::from_text<LatestInfo>(answer->body);
  // Since the status is ignored, an HTML error page ends up here: it does not parse as a record
  // and is reported as a network error with a fixed text.
  if (!info) {
    return std::unexpected(
        UpdateError(Network{"latest.json パース失敗: 応答本文を更新情報として読めません"}));
  }
  // The move is spelled out because *info is not a local variable, so a plain return would copy
  // the record.
  return std::move(*info);
}

// The same fetch from the configured URL, with the error widened for callers that deal in
// DataPackError.
std::expected<LatestInfo, DataPackError> fetch_latest_info_pub(const Trust& trust) {
  auto info = fetch_latest_info(get_update_url(), trust);
  if (!info) return std::unexpected(to_data_pack_error(std::move(info.error())));
  return std::move(*info);
}

// Turns an archive name into a relative path by looking at the text alone, without touching the
// disk. Both '/' and '\' separate parts on every platform, and empty parts and "." are dropped:
// "a//./b\c" becomes a/b/c. Nothing is returned for a name that starts with a separator or a
// drive, or that holds ".." or a NUL. An empty name gives an empty path.
std::optional<std::filesystem::path> safe_relative_path(std::string_view relative) {
  if (relative.empty()) return std::filesystem::path();
  if (relative.front() == '/' || relative.front() == '\\') return std::nullopt;
  std::filesystem::path out;
  size_t start = 0;
  bool first = true;
  // The bound includes the size so that a trailing separator yields one last empty part: for "a/"
  // the parts are "a" and "". After the last part start is size + 1, which ends the loop.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // "C:" or "C:name" would be a drive on the other platform.
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return std::nullopt;
    }
    first = false;
    // Refused even where the path would stay inside, as in "a/../b", so no resolving of parts is
    // needed.
    if (part == "..") return std::nullopt;
    // File functions that take C strings would stop at the NUL and open a different name from the
    // one checked.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

namespace {

/// Streams the member the reader is at into `target` under `limit` bytes;
/// the file goes again on any failure, so no part of a refused member stays.
std::expected<uint64_t, UpdateError> extract_member(platform::zip::Reader& reader,
                                                    const std::filesystem::path& target,
                                                    uint64_t limit,
                                                    const std::string& over_limit) {
  auto file = platform::file_ops::PieceWriter::create(target);
  if (!file) return std::unexpected(UpdateError(Io{file.error()}));
  // Each piece goes to disk as it is unpacked, so the member is never held whole in memory, and a
  // failing append() comes back as the Sink fault.
  auto given = reader.read_to(limit, [&](std::string_view piece) { return file->append(piece); });
  std::error_code finished;
  // finish() is called only after a complete read; a partial file goes straight to removal.
  if (given) finished = file->finish();
  if (given && !finished) return *given;
  std::error_code ignored;
  // The result of the removal is dropped on purpose: the caller should see the failure that led
  // here, not a later one.
  std::filesystem::remove(target, ignored);
  if (given) return std::unexpected(UpdateError(Io{finished}));
  // The fault decides the error type: a disk failure becomes Io with the writer's own code, while
  // an exceeded limit or unreadable data becomes Zip.
  switch (given.error().fault) {
    case platform::zip::ReadFault::TooLarge:
      return std::unexpected(UpdateError(Zip{over_limit}));
    case platform::zip::ReadFault::Sink:
      return std::unexpected(UpdateError(Io{given.error().sink_error}));
    case platform::zip::ReadFault::Unreadable:
      break;
  }
  return std::unexpected(UpdateError(Zip{"ZIPエントリ読取失敗: " + given.error().message}));
}

}  // namespace

// Unpacks the members whose names start with `prefix`, with the prefix taken off, and stops at the
// first failure. Members written before that stay in `dest`, so a caller that needs all or nothing
// has to unpack into a folder it can discard.
std::expected<void, UpdateError> extract_members(std::string_view zip,
                                                 const std::filesystem::path& dest,
                                                 std::string_view prefix,
                                                 const ExtractLimits& limits) {
  namespace fs = std::filesystem;
  auto reader = platform::zip::Reader::open(zip);
  if (!reader) return std::unexpected(UpdateError(Zip{"ZIPオープン失敗: " + reader.error()}));
  auto io_error = [](std::error_code ec) { return std::unexpected(UpdateError(Io{ec})); };
  // What remains of the total limit. It is charged with the bytes actually unpacked, not with
  // sizes the archive declares.
  uint64_t left = limits.total;
  std::set<fs::path> written_folders;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(UpdateError(Zip{"ZIPエントリ読取失敗: " + entry.error()}));
    // An empty entry marks the end of the archive, as opposed to the error handled above.
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    std::string_view relative = name;
    if (!prefix.empty()) {
      // With the prefix "data/", "data/x/y.csv" goes to x/y.csv and "readme.txt" is skipped
      // without an error.
      if (!relative.starts_with(prefix)) continue;
      relative.remove_prefix(prefix.size());
    }
    // The entry for the prefix folder itself, "data/", has nothing left after the cut.
    if (relative.empty()) continue;
    // The check is made on the name after the prefix is gone, because that is what gets joined to
    // dest: "data//x" would otherwise pass and leave "/x". The error still shows the full name.
    auto path = safe_relative_path(relative);
    if (!path) return std::unexpected(UpdateError(PathTraversal{name}));
    const fs::path target = dest / *path;
    std::error_code ec;
    if ((*entry)->is_folder) {
      fs::create_directories(target, ec);
      if (ec) return io_error(ec);
      continue;
    }
    // An archive need not list its folders, or may list them after their files, so the parent is
    // created for each file.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io_error(ec);
    // Whichever bound is nearer decides, and the text names it.
    const bool member_bound = limits.member <= left;
    const std::string over_limit =
        member_bound
            ? fmt::format("ZIP エントリ {} の展開後サイズが上限 {} バイトを超えています", name,
                          limits.member)
            : fmt::format("ZIP の展開後サイズの合計が上限 {} バイトを超えています", limits.total);
    auto given = extract_member(*reader, target, member_bound ? limits.member : left, over_limit);
    if (!given) return std::unexpected(std::move(given.error()));
    // Cannot wrap below zero, because the limit passed for this member was never more than left.
    left -= *given;
    written_folders.insert(target.parent_path());
  }
  // Done after the last file and once per folder: the set keeps a folder with a thousand files
  // down to a single sync. Only folders that directly received a file are in it.
  for (const fs::path& folder : written_folders) {
    if (const std::error_code s = platform::file_ops::sync_folder(folder)) return io_error(s);
  }
  return {};
}

std::expected<void, DataPackError> extract_data_zip_to(std::string_view zip,
                                                       const std::filesystem::path& dest,
                                                       const ExtractLimits& limits) {
  auto log = app_logging::logger("kovalin::updater");
  std::string prefix;
  {
    // A first pass that only looks for the manifest and writes nothing. Its reader is used up by
    // the search, so extract_members() opens the archive again from the start, and an unreadable
    // entry is reported from there.
    auto reader = platform::zip::Reader::open(zip);
    if (!reader) return std::unexpected(DataPackError(Zip{"ZIPオープン失敗: " + reader.error()}));
    for (;;) {
      auto entry = reader->next();
      // Nothing after an unreadable header can be reached.
      if (!entry || !*entry) break;
      // Finding the manifest below "data/" means the archive wraps its content in that folder. The
      // prefix is then removed, and entries outside the folder are skipped.
      if ((*entry)->name.starts_with("data/manifest.json")) {
        prefix = "data/";
        break;
      }
    }
  }
  if (!prefix.empty()) {
    log->info("data ZIP プレフィックス検出: '{}'", prefix);
  } else {
    log->info("data ZIP プレフィックスなし（ルート直下に展開）");
  }
  std::error_code ec;
  // Created up front, so the folder exists even when the archive holds no members.
  std::filesystem::create_directories(dest, ec);
  if (ec) return std::unexpected(DataPackError(Io{ec}));
  if (auto done = extract_members(zip, dest, prefix, limits); !done) {
    return std::unexpected(to_data_pack_error(std::move(done.error())));
  }
  return {};
}

// A strict comparison of the texts, so an equal version is not newer. No numbers are parsed:
// "2024-05-02" beats "2024-05-01", but "10" sorts before "9", so versions must keep their fields
// at a fixed width.
bool is_newer(std::string_view candidate, std::string_view current) {
  // string_view compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-like), which is the order wanted.
  return candidate.compare(current) > 0;
}

// The digests are compared character by character, so `expected` must use the same letter case as
// hex_digest(). Both values go into the error for the message.
std::expected<void, Sha256Mismatch> verify_sha256(std::string_view bytes,
                                                  std::string_view expected) {
  std::string actual = platform::sha256::hex_digest(bytes);
  if (actual == expected) return {};
  return std::unexpected(Sha256Mismatch{std::string(expected), std::move(actual)});
}

std::expected<std::string, DataPackError> download_data_zip(std::string_view url,
                                                            std::string_view expected_sha256) {
  platform::https_client::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDataDownloadTimeout);
  // The body is the whole archive, held in memory until it is checked.
  request.body_limit = std::numeric_limits<size_t>::max();
  request.body_only_on_success = true;
  auto answer = platform::https_client::send(request);
  if (!answer) return std::unexpected(DataPackError(Network{std::move(answer.error())}));
  // Checked before the digest, so a missing archive is reported as "HTTP 404 Not Found" and not as
  // a digest mismatch.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        DataPackError(Network{"ZIP ダウンロード失敗: HTTP " + status_text(answer->status)}));
  }
  // The bytes leave this function only after the digest matched; on a mismatch the whole body is
  // dropped.
  if (auto checked = verify_sha256(answer->body, expected_sha256); !checked) {
    return std::unexpected(DataPackError(std::move(checked.error())));
  }
  return std::move(answer->body);
}

}  // namespace kovalin::updater

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Generates the members of Compiled for these two records in this translation unit. An explicit
// instantiation like this may appear only once in the program and must stand in a namespace
// enclosing the template, which is why the json namespace is reopened here.
template struct Compiled<kovalin::updater::UpdateStatus>;
template struct Compiled<kovalin::updater::LatestInfo>;

}  // namespace zu225_vavivavu::platform::json
