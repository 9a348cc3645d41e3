#pragma once
// A paper broker that keeps a copy of everything it placed and filled, so
// that a run's orders can be inspected afterwards, repeated keys among them.

#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/r2/live/paper.hpp"

namespace zu225_vavivavu::r2::live::dry_run_emitter {

using broker::EmitError;
using broker::SubmitOutcome;

/// Each key met more than once, entries then exits, in the order of its
/// first repetition.
std::vector<std::string> repeated_keys(std::span<const broker::LiveOrderIntent> entries,
                                       std::span<const broker::LiveExitOrderIntent> exits);

class DryRunEmitter : public broker::OrderEmitter {
 public:
  /// The inner broker's answer; a fill is recorded with copies of the
  /// intent and of the record it made.
  std::expected<SubmitOutcome, EmitError> submit_intent(
      const broker::LiveOrderIntent& intent) override;
  std::expected<SubmitOutcome, EmitError> submit_exit_intent(
      const broker::LiveExitOrderIntent& intent) override;

  /// repeated_keys() of the placed intents. The inner broker skips a known
  /// key, entry or exit alike, so this stays empty unless that broker is
  /// at fault.
  std::vector<std::string> duplicate_idempotency_keys() const {
    return repeated_keys(placed_intents_, placed_exit_intents_);
  }

  const paper::PaperBroker& inner() const { return inner_; }
  const std::vector<broker::LiveOrderIntent>& placed_intents() const { return placed_intents_; }
  const std::vector<broker::LiveExitOrderIntent>& placed_exit_intents() const {
    return placed_exit_intents_;
  }
  const std::vector<broker::FilledOrderRecord>& dry_filled_records() const {
    return dry_filled_records_;
  }
  const std::vector<broker::FilledExitOrderRecord>& dry_filled_exit_records() const {
    return dry_filled_exit_records_;
  }

 private:
  paper::PaperBroker inner_;
  std::vector<broker::LiveOrderIntent> placed_intents_;
  std::vector<broker::LiveExitOrderIntent> placed_exit_intents_;
  std::vector<broker::FilledOrderRecord> dry_filled_records_;
  std::vector<broker::FilledExitOrderRecord> dry_filled_exit_records_;
};

}  // namespace zu225_vavivavu::r2::live::dry_run_emitter
