/*
 * Decides whether a request may be read as JSON and turns each refusal into an HTTP status with a
 * message. check_envelope tests the content type first and the body size second, so a request that
 * fails both gets 415 rather than 413. rejection_of serves the later stage, once the body has been
 * parsed: a syntax error becomes 400 and an error of another class becomes 422.
 */
#include "zu225_vavivavu/platform/json_body.hpp"

namespace zu225_vavivavu::platform::json_body {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `s` is folded, so `lower_text` must already be lower case or its capitals could never
// match.
bool equals_lower(std::string_view s, std::string_view lower_text) {
  if (s.size() != lower_text.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_text[i]) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find returns npos and substr keeps the whole text; `Application/JSON ;
  // charset=utf-8` is cut to `Application/JSON`.
  std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  const size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media.substr(0, slash);
  const std::string_view subtype = media.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : type) {
    if (!is_token_char(c)) return false;
  }
  for (char c : subtype) {
    if (!is_token_char(c)) return false;
  }
  if (equals_lower(type, "application") && equals_lower(subtype, "json")) return true;
  // A structured-syntax suffix needs a name in front of it.
  constexpr std::string_view suffix = "+json";
  // The type is not compared here, so `application/problem+json` and `model/gltf+json` both pass.
  return subtype.size() > suffix.size() &&
         equals_lower(subtype.substr(subtype.size() - suffix.size()), suffix);
}

std::optional<Rejection> check_envelope(std::string_view content_type, size_t body_size) {
  if (!is_json_content_type(content_type)) {
    return Rejection{415, "Expected request with `Content-Type: application/json`"};
  }
  // A body of exactly kBodyLimit bytes still passes.
  if (body_size > kBodyLimit) {
    return Rejection{413, "Failed to buffer the request body: length limit exceeded"};
  }
  return std::nullopt;
}

Rejection rejection_of(const json::Error& error) {
  if (error.error_class == json::ErrorClass::Syntax) {
    return Rejection{400, "Failed to parse the request body as JSON: " + error.text()};
  }
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  // The path is put in front only when there is one, which avoids a stray ": " in the message.
  if (!error.path.empty()) {
    text += error.path;
    text += ": ";
  }
  text += error.text();
  return Rejection{422, std::move(text)};
}

}  // namespace zu225_vavivavu::platform::json_body
