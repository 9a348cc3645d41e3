#pragma once
// The error of the minute-close replay runner. A replay never ends the
// process: every broken assumption becomes one of these and is returned.

#include <string>
#include <variant>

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
