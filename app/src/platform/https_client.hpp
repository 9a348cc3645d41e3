#pragma once
// One outgoing HTTP(S) request at a time, through libcurl. Blocking: call it
// from the blocking pool, never from a server thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::platform::https_client {

/// The default limit of an answer body.
inline constexpr size_t kAnswerLimit = 8 * 1024 * 1024;

struct Request {
  /// "GET" or "POST".
  std::string method = "GET";
  /// Absolute http:// or https:// address; nothing else is followed.
  std::string url;
  /// Sent with `content-type: application/json` when present.
  std::optional<std::string> json_body;
  /// For the whole request; nothing: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  /// Largest answer body read; a longer one is an error.
  size_t body_limit = kAnswerLimit;
  /// An answer with a status outside 200 to 299 comes back without its body,
  /// which is then not read at all.
  bool body_only_on_success = false;
  /// Only an https:// address is asked; any other is refused before a
  /// connection is made.
  bool https_only = false;
  /// The certificates trusted for the peer instead of the system's store.
  /// The peer's certificate and host name are always verified.
  std::optional<std::filesystem::path> ca_file;
};

struct Answer {
  long status = 0;
  std::string body;
};

/// True when `url` begins with the https scheme (in any letter case).
bool is_https(std::string_view url);

/// The answer, whatever its status; an error text when no answer came (no
/// connection, TLS failure, time-out, a body over the limit, a refused
/// scheme). Redirects are not followed.
zu225_vavivavu::platform::result::Result<Answer> send(const Request& request);

}  // namespace kovalin::platform::https_client
