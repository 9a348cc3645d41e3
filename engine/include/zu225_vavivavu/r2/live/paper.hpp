#pragma once
// A broker on paper: every order fills at once at its own price, once per
// idempotency key. Keys stay known for the broker's life, also after their
// records were taken.

#include <string>
#include <unordered_set>
#include <vector>

#include "zu225_vavivavu/r2/live/broker.hpp"

namespace zu225_vavivavu::r2::live::paper {

using broker::EmitError;
using broker::FilledExitOrderRecord;
using broker::FilledOrderRecord;
using broker::SubmitOutcome;

class PaperBroker : public broker::OrderEmitter {
 public:
  /// Filled with an OrderFilled event for a new key, Skipped for a known one.
  std::expected<SubmitOutcome, EmitError> submit_intent(
      const broker::LiveOrderIntent& intent) override;
  std::vector<FilledOrderRecord> take_filled_records() override;
  /// As submit_intent; entry and exit keys share one set.
  std::expected<SubmitOutcome, EmitError> submit_exit_intent(
      const broker::LiveExitOrderIntent& intent) override;
  std::vector<FilledExitOrderRecord> take_filled_exit_records() override;

  const std::vector<FilledOrderRecord>& filled_records() const { return filled_records_; }
  const std::vector<FilledExitOrderRecord>& filled_exit_records() const {
    return filled_exit_records_;
  }
  const std::unordered_set<std::string>& seen_keys() const { return seen_keys_; }

 private:
  std::vector<FilledOrderRecord> filled_records_;
  std::vector<FilledExitOrderRecord> filled_exit_records_;
  std::unordered_set<std::string> seen_keys_;
};

}  // namespace zu225_vavivavu::r2::live::paper
