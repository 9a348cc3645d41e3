#pragma once
// Data packs: the staged pack applied once at start-up and its outcome.

#include <optional>
#include <string>

namespace kovalin::data_update {

/// The outcome of the data-pack application made at start-up.
struct LastApplyResult {
  /// "error" when applying the pack failed and the data were rolled back.
  std::string status;
  std::optional<std::string> attempted_version;
  std::optional<std::string> error_message;
};

}  // namespace kovalin::data_update
