#pragma once
// The reader of JSON request bodies: checks the content type and the length,
// then reads the body in one pass straight into its record, so that a body
// that cannot be read is answered before any handler runs.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json_body {

/// The largest body that is read (2 MiB).
inline constexpr size_t kBodyLimit = 2'097'152;

/// The answer to a body that cannot be read: an HTTP status and a plain text.
struct Rejection {
  int status = 0;
  std::string text;

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

/// True when `content_type` (a Content-Type header value, parameters allowed)
/// names application/json or a media type whose subtype ends in "+json".
/// Case-insensitive; an empty or malformed value is not JSON.
bool is_json_content_type(std::string_view content_type);

/// The checks that come before reading: 415 without a JSON content type, then
/// 413 for a body longer than kBodyLimit. Nothing when both pass.
std::optional<Rejection> check_envelope(std::string_view content_type, size_t body_size);

/// 400 for a syntax error, 422 (with the field path when there is one) for a
/// body that is JSON but does not fit its record.
Rejection rejection_of(const json::Error& error);

/// Reads a T from a request body, checking in this order: content type,
/// length, syntax, fit. Only the first failure is answered.
template <class T>
std::expected<T, Rejection> read_body(std::string_view content_type, std::string_view body) {
  if (auto r = check_envelope(content_type, body.size())) return std::unexpected(std::move(*r));
  auto read = json::from_text<T>(body);
  if (!read) return std::unexpected(rejection_of(read.error()));
  return std::move(*read);
}

/// For endpoints whose body is optional: a body that cannot be read for any
/// reason counts as absent.
template <class T>
std::optional<T> read_optional_body(std::string_view content_type, std::string_view body) {
  auto read = read_body<T>(content_type, body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace zu225_vavivavu::platform::json_body
