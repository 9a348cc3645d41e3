/*
 * Turns a ReplayError into one line of text by visiting its variant and choosing a prefix by the
 * type it holds.
 */
#include "zu225_vavivavu/replay/replay_error.hpp"

#include <type_traits>

namespace zu225_vavivavu::replay::replay_error {

std::string display_text(const ReplayError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, JsonlIoError>) {
          return "JSONL I/O error: " + e.message;
        } else if constexpr (std::is_same_v<E, JsonlSchemaError>) {
          return "JSONL schema error (stage=" + e.stage + "): " + e.message;
        } else if constexpr (std::is_same_v<E, RuntimeFailure>) {
          return "Runtime error: " + e.message;
        } else if constexpr (std::is_same_v<E, Bars1sOutOfRange>) {
          return "Bars1sSource out of range: idx=" + std::to_string(e.idx) +
                 " len=" + std::to_string(e.len);
        } else if constexpr (std::is_same_v<E, UnexpectedCommand>) {
          // The last branch takes whatever type is left. A new alternative with a `message` member
          // would compile and be shown as a conversion failure, so it needs a branch of its own
          // above.
          return "Unexpected RuntimeCommand in Phase 3 replay: " + e.message;
        } else {
          return "StrategySpec \u2192 BacktestRequest conversion failed: " + e.message;
        }
      },
      error);
}

}  // namespace zu225_vavivavu::replay::replay_error
