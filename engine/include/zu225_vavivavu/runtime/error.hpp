#pragma once
// The error of a runtime's event processing. Its texts are the runtime's own
// and are shown to whoever reads the replay's log or answer.

#include <cstdint>
#include <string>
#include <variant>

namespace zu225_vavivavu::runtime::error {

struct EventTimeRegressed {
  int64_t event_time = 0;
  int64_t last_processed_event_ts = 0;
  friend bool operator==(const EventTimeRegressed&, const EventTimeRegressed&) = default;
};
struct UnexpectedCommandInPhase3 {
  std::string detail;
  friend bool operator==(const UnexpectedCommandInPhase3&, const UnexpectedCommandInPhase3&) =
      default;
};
struct UnexpectedEventInPhase3 {
  std::string detail;
  friend bool operator==(const UnexpectedEventInPhase3&, const UnexpectedEventInPhase3&) = default;
};
struct NoActivePosition {
  std::string operation;
  friend bool operator==(const NoActivePosition&, const NoActivePosition&) = default;
};
struct SnapshotRestoreFailed {
  std::string detail;
  friend bool operator==(const SnapshotRestoreFailed&, const SnapshotRestoreFailed&) = default;
};
struct PendingOrderInvariantViolated {
  std::string detail;
  friend bool operator==(const PendingOrderInvariantViolated&,
                         const PendingOrderInvariantViolated&) = default;
};
struct BarBuildFailed {
  std::string at;
  std::string reason;
  friend bool operator==(const BarBuildFailed&, const BarBuildFailed&) = default;
};
struct ConfigInvalid {
  /// The setting's path.
  std::string at;
  std::string reason;
  friend bool operator==(const ConfigInvalid&, const ConfigInvalid&) = default;
};
struct UnsupportedRuntimePath {
  std::string feature;
  /// Where the missing path is tracked.
  std::string issue;
  friend bool operator==(const UnsupportedRuntimePath&, const UnsupportedRuntimePath&) = default;
};

using RuntimeError =
    std::variant<EventTimeRegressed, UnexpectedCommandInPhase3, UnexpectedEventInPhase3,
                 NoActivePosition, SnapshotRestoreFailed, PendingOrderInvariantViolated,
                 BarBuildFailed, ConfigInvalid, UnsupportedRuntimePath>;

/// The error's display text.
std::string display_text(const RuntimeError& error);
/// The variant's name and fields: `BarBuildFailed { at: "x", reason: "y" }`.
std::string debug_text(const RuntimeError& error);

}  // namespace zu225_vavivavu::runtime::error
