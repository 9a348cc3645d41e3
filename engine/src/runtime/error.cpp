/*
 * Renders a runtime error variant as text in two forms: a sentence for people and a structural
 * dump that shows the type name with quoted strings. Each function visits the variant with one
 * generic lambda that picks its branch at compile time from the alternative's type. The two branch
 * chains are separate, so a new error type has to be added to both.
 */
#include "zu225_vavivavu/runtime/error.hpp"

#include <type_traits>

#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::runtime::error {

std::string display_text(const RuntimeError& error) {
  // The lambda is instantiated once per alternative, and if constexpr drops the branches whose
  // fields that type lacks. Removing const and the reference from decltype(e) is essential, as
  // is_same_v would otherwise match none of the types.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        // With an event time of 5 and a last processed time of 9 this gives "event time 5
        // regressed before last_processed_event_ts 9".
        if constexpr (std::is_same_v<E, EventTimeRegressed>) {
          return "event time " + std::to_string(e.event_time) +
                 " regressed before last_processed_event_ts " +
                 std::to_string(e.last_processed_event_ts);
        } else if constexpr (std::is_same_v<E, UnexpectedCommandInPhase3>) {
          return "unexpected RuntimeCommand in Phase 3 (compat replay): " + e.detail;
        } else if constexpr (std::is_same_v<E, UnexpectedEventInPhase3>) {
          return "unexpected Event in Phase 3 (compat replay): " + e.detail;
        } else if constexpr (std::is_same_v<E, NoActivePosition>) {
          return "no active position during operation: " + e.operation;
        } else if constexpr (std::is_same_v<E, SnapshotRestoreFailed>) {
          return "snapshot restore failed: " + e.detail;
        } else if constexpr (std::is_same_v<E, PendingOrderInvariantViolated>) {
          return "pending order invariant violated: " + e.detail;
        } else if constexpr (std::is_same_v<E, BarBuildFailed>) {
          return "bar build failed at " + e.at + ": " + e.reason;
        } else if constexpr (std::is_same_v<E, ConfigInvalid>) {
          return "strategy config invalid at " + e.at + ": " + e.reason;
        } else {
          // Catches whatever type is not named above. An alternative added without a branch fails
          // to compile here unless it also has feature and issue members, in which case it would
          // silently get this wording.
          return "runtime path not implemented in this PR: " + e.feature + " (tracked in " +
                 e.issue + ")";
        }
      },
      error);
}

std::string debug_text(const RuntimeError& error) {
  using platform::text::debug_quoted;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, EventTimeRegressed>) {
          // Numbers are printed bare, while the string fields in the other branches go through
          // debug_quoted.
          return "EventTimeRegressed { event_time: " + std::to_string(e.event_time) +
                 ", last_processed_event_ts: " + std::to_string(e.last_processed_event_ts) + " }";
        } else if constexpr (std::is_same_v<E, UnexpectedCommandInPhase3>) {
          // Types shown through one string use parentheses and leave out the field name; those
          // with two fields use braces and name both.
          return "UnexpectedCommandInPhase3(" + debug_quoted(e.detail) + ")";
        } else if constexpr (std::is_same_v<E, UnexpectedEventInPhase3>) {
          return "UnexpectedEventInPhase3(" + debug_quoted(e.detail) + ")";
        } else if constexpr (std::is_same_v<E, NoActivePosition>) {
          return "NoActivePosition(" + debug_quoted(e.operation) + ")";
        } else if constexpr (std::is_same_v<E, SnapshotRestoreFailed>) {
          return "SnapshotRestoreFailed(" + debug_quoted(e.detail) + ")";
        } else if constexpr (std::is_same_v<E, PendingOrderInvariantViolated>) {
          return "PendingOrderInvariantViolated(" + debug_quoted(e.detail) + ")";
        } else if constexpr (std::is_same_v<E, BarBuildFailed>) {
          return "BarBuildFailed { at: " + debug_quoted(e.at) + ", reason: " +
                 debug_quoted(e.reason) + " }";
        } else if constexpr (std::is_same_v<E, ConfigInvalid>) {
          return "ConfigInvalid { at: " + debug_quoted(e.at) + ", reason: " +
                 debug_quoted(e.reason) + " }";
        } else {
          // The type name is a literal in this fallback, so any further type that reached it would
          // be labelled UnsupportedRuntimePath too.
          return "UnsupportedRuntimePath { feature: " + debug_quoted(e.feature) + ", issue: " +
                 debug_quoted(e.issue) + " }";
        }
      },
      error);
}

}  // namespace zu225_vavivavu::runtime::error
