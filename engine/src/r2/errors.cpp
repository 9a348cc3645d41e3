#include "zu225_vavivavu/r2/errors.hpp"

#include <cstdio>
#include <type_traits>

namespace zu225_vavivavu::r2::errors {

namespace {

// A text as a debug form quotes it: in double quotes, with the quotation
// mark, the backslash and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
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
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string display_text(const R2RuntimeError& error) {
  if (const auto* e = std::get_if<InternalInvariantViolated>(&error)) {
    return "r2 internal invariant violated: " + e->reason;
  }
  const auto& u = std::get<UnsupportedRuntimePath>(error);
  return "r2 runtime path not implemented in this PR: " + u.feature + " (tracked in " + u.issue +
         ")";
}

std::string debug_text(const R2RuntimeError& error) {
  if (const auto* e = std::get_if<InternalInvariantViolated>(&error)) {
    return "InternalInvariantViolated { reason: " + quoted(e->reason) + " }";
  }
  const auto& u = std::get<UnsupportedRuntimePath>(error);
  return "UnsupportedRuntimePath { feature: " + quoted(u.feature) + ", issue: " +
         quoted(u.issue) + " }";
}

}  // namespace zu225_vavivavu::r2::errors
