#pragma once
// The error of the minute-close replay runner. A replay never ends the
// process: every broken assumption becomes one of these and is returned.

#include <string>
#include <string_view>
#include <variant>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::r2::errors {

struct UnsupportedRuntimePath {
  std::string feature;
  /// Where the missing path is tracked.
  std::string issue;
  friend bool operator==(const UnsupportedRuntimePath&, const UnsupportedRuntimePath&) = default;
};

struct InternalInvariantViolated {
  std::string reason;
  friend bool operator==(const InternalInvariantViolated&, const InternalInvariantViolated&) =
      default;
};

using R2RuntimeError = std::variant<UnsupportedRuntimePath, InternalInvariantViolated>;

/// "r2 internal invariant violated: {reason}" and
/// "r2 runtime path not implemented in this PR: {feature} (tracked in {issue})".
std::string display_text(const R2RuntimeError& error);

/// `InternalInvariantViolated { reason: "…" }`, texts quoted and escaped.
std::string debug_text(const R2RuntimeError& error);

/// An InternalInvariantViolated error.
inline R2RuntimeError invariant_violated(std::string reason) {
  return InternalInvariantViolated{std::move(reason)};
}

}  // namespace zu225_vavivavu::r2::errors

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::errors::UnsupportedRuntimePath> {
  using T = r2::errors::UnsupportedRuntimePath;
  static constexpr std::string_view name = "R2RuntimeError::UnsupportedRuntimePath";
  static constexpr auto fields =
      json::fields(required("feature", &T::feature), required("issue", &T::issue));
};

template <>
struct Record<r2::errors::InternalInvariantViolated> {
  using T = r2::errors::InternalInvariantViolated;
  static constexpr std::string_view name = "R2RuntimeError::InternalInvariantViolated";
  static constexpr auto fields = json::fields(required("reason", &T::reason));
};

/// The externally tagged form: {"InternalInvariantViolated":{"reason":"…"}}.
template <>
struct Codec<r2::errors::R2RuntimeError> {
  static constexpr std::string_view expecting = "enum R2RuntimeError";
  static bool read(Reader& r, r2::errors::R2RuntimeError& out);
  static void write(Writer& w, const r2::errors::R2RuntimeError& v);
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::errors::UnsupportedRuntimePath>;
extern template struct Compiled<r2::errors::InternalInvariantViolated>;

}  // namespace zu225_vavivavu::platform::json
