/*
 * Looks up environment variables and, for three Windows names, falls back to the freedesktop
 * folders. The variable's own value comes first, then the XDG variable, then a path under HOME.
 * The fallbacks pass through usable(), which drops empty values, while variable() itself lets them
 * through.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <string>

#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::platform::environment {

namespace text = zu225_vavivavu::platform::text;

namespace {

/// The raw value, nothing when unset.
std::optional<std::string> raw(std::string_view name) {
  // Copied into a string because getenv needs a terminating zero, which a view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

/// Set, not empty and valid UTF-8: what the freedesktop rules accept.
std::optional<std::string> usable(std::string_view name) {
  auto v = raw(name);
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> under_home(std::string_view rest) {
  auto h = home();
  if (!h) return std::nullopt;
  std::string out = *h;
  // back() is valid because home() never returns an empty text. "/home/u" gets a slash added, "/"
  // does not.
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace

std::optional<std::string> home() {
  return usable("HOME");
}

std::optional<std::string> config_home() {
  if (auto v = usable("XDG_CONFIG_HOME")) return v;
  return under_home(".config");
}

std::optional<std::string> data_home() {
  if (auto v = usable("XDG_DATA_HOME")) return v;
  return under_home(".local/share");
}

std::optional<std::string> variable(std::string_view name) {
  if (auto v = raw(name)) {
    if (!text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  }
  if (name == "APPDATA") return config_home();
  if (name == "LOCALAPPDATA") return data_home();
  if (name == "USERPROFILE") return home();
  return std::nullopt;
}

}  // namespace kovalin::platform::environment
