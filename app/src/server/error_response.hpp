#pragma once
// What a request guard or a handler answers instead of its result: an HTTP
// status with a JSON body, written as it stands by the HTTP layer, and the
// error it answers (its kind and reason), which the router logs.

#include <cstdint>
#include <string_view>

#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::server {

using zu225_vavivavu::platform::result::Error;
using zu225_vavivavu::platform::result::ErrorKind;

/// The status an error answer of `kind` gets: the one place that pairs them.
constexpr uint16_t status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return 400;
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::TooMany:
      return 429;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::UpstreamFailed:
      return 502;
    case ErrorKind::TimedOut:
      return 504;
    case ErrorKind::Cancelled:
      return 503;
    case ErrorKind::Internal:
      return 500;
  }
  return 500;
}

struct ErrorResponse {
  uint16_t status = 500;
  zu225_vavivavu::platform::json::Value body;
  /// The kind the status came from, and the reason a refusal is logged with.
  Error error{ErrorKind::Internal, ""};
};

/// The object {"error": message}, the body of most refusals.
zu225_vavivavu::platform::json::Value error_body(std::string_view message);

/// `body` answered with the status of `error`'s kind.
inline ErrorResponse error_response(Error error, zu225_vavivavu::platform::json::Value body) {
  const uint16_t status = status_of(error.kind);
  return ErrorResponse{status, std::move(body), std::move(error)};
}

}  // namespace kovalin::server
