/*
 * Forwards intents to an inner emitter and returns its answer unchanged, while keeping copies of
 * the intents that were filled and of their records. The copies are separate lists, so they do not
 * depend on what later happens to the inner emitter's records. repeated_keys can then look for
 * idempotency keys used more than once.
 */
#include "zu225_vavivavu/r2/live/dry_run_emitter.hpp"

#include <algorithm>
#include <unordered_set>

namespace zu225_vavivavu::r2::live::dry_run_emitter {

std::expected<SubmitOutcome, EmitError> DryRunEmitter::submit_intent(
    const broker::LiveOrderIntent& intent) {
  auto answer = inner_.submit_intent(intent);
  if (answer && std::holds_alternative<broker::outcome::Filled>(*answer)) {
    placed_intents_.push_back(intent);
    // The record just added by the inner emitter is its last one, so this has to directly follow
    // the submission.
    if (!inner_.filled_records().empty()) {
      dry_filled_records_.push_back(inner_.filled_records().back());
    }
  }
  return answer;
}

std::expected<SubmitOutcome, EmitError> DryRunEmitter::submit_exit_intent(
    const broker::LiveExitOrderIntent& intent) {
  auto answer = inner_.submit_exit_intent(intent);
  if (answer && std::holds_alternative<broker::outcome::Filled>(*answer)) {
    placed_exit_intents_.push_back(intent);
    if (!inner_.filled_exit_records().empty()) {
      dry_filled_exit_records_.push_back(inner_.filled_exit_records().back());
    }
  }
  return answer;
}

// Entries and exits share one set, so a key used once in each counts as repeated. Keys a, b, a, a
// yield a single a, and the result follows the order of first repetition.
std::vector<std::string> repeated_keys(std::span<const broker::LiveOrderIntent> entries,
                                       std::span<const broker::LiveExitOrderIntent> exits) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  auto note = [&](const std::string& key) {
    if (!seen.insert(key).second && std::find(out.begin(), out.end(), key) == out.end()) {
      out.push_back(key);
    }
  };
  for (const auto& i : entries) note(i.idempotency_key);
  for (const auto& i : exits) note(i.idempotency_key);
  return out;
}

}  // namespace zu225_vavivavu::r2::live::dry_run_emitter
