#include "updater.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/https_client.hpp"
#include "platform/sha256.hpp"

namespace kovalin::updater {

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
    default:
      return {};
  }
}

/// `text` in double quotes, with quotes, backslashes and control characters
/// escaped, so that a log line shows where the carried text ends.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string message_of(const DataPackError& error) {
  return std::visit(
      Overloaded{
          [](const Network& e) { return fmt::format("ネットワークエラー: {}", e.message); },
          [](const Sha256Mismatch& e) {
            return fmt::format("SHA256不一致: expected={}, actual={}", e.expected, e.actual);
          },
          [](const Io& e) { return fmt::format("IOエラー: {}", e.error.message()); },
          [](const Zip& e) { return fmt::format("ZIP展開エラー: {}", e.message); },
          [](const PathTraversal& e) { return fmt::format("不正なZIPエントリパス: {}", e.entry); },
          [](const Other& e) { return e.message; },
      },
      error);
}

std::string debug_of(const DataPackError& error) {
  return std::visit(
      Overloaded{
          [](const Network& e) { return "Network(" + quoted(e.message) + ")"; },
          [](const Sha256Mismatch& e) {
            return "Sha256Mismatch { expected: " + quoted(e.expected) +
                   ", actual: " + quoted(e.actual) + " }";
          },
          [](const Io& e) { return "Io(" + quoted(e.error.message()) + ")"; },
          [](const Zip& e) { return "Zip(" + quoted(e.message) + ")"; },
          [](const PathTraversal& e) { return "PathTraversal(" + quoted(e.entry) + ")"; },
          [](const Other& e) { return "Other(" + quoted(e.message) + ")"; },
      },
      error);
}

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
  if (answer->status < 200 || answer->status > 299) {
    const std::string_view reason = reason_phrase(answer->status);
    const std::string status = reason.empty() ? fmt::format("{}", answer->status)
                                              : fmt::format("{} {}", answer->status, reason);
    return std::unexpected(
        DataPackError(Network{fmt::format("ZIP ダウンロード失敗: HTTP {}", status)}));
  }
  if (auto checked = verify_sha256(answer->body, expected_sha256); !checked) {
    return std::unexpected(DataPackError(std::move(checked.error())));
  }
  return std::move(answer->body);
}

}  // namespace kovalin::updater
