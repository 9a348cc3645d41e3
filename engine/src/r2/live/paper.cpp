/*
 * Simulates a broker in memory: an intent with a new key is filled at once, in full, at its own
 * price and time. Entries and exits share one set of seen keys but keep separate record lists,
 * which grow until the matching take call empties them.
 */
#include "zu225_vavivavu/r2/live/paper.hpp"

#include <utility>

namespace zu225_vavivavu::r2::live::paper {

namespace {

broker::outcome::Filled filled(const std::string& key, const std::string& client_order_id,
                               double price, int64_t time, uint32_t quantity) {
  return {key, runtime::event::OrderFilled{client_order_id, price, time, quantity}};
}

}  // namespace

std::expected<SubmitOutcome, EmitError> PaperBroker::submit_intent(
    const broker::LiveOrderIntent& intent) {
  // insert reports false for a key already present, so a repeat is skipped before a second record
  // is stored. Taking the records does not forget the keys.
  if (!seen_keys_.insert(intent.idempotency_key).second) return broker::outcome::Skipped{};
  filled_records_.push_back(FilledOrderRecord::from_intent(intent));
  return filled(intent.idempotency_key, intent.client_order_id, intent.price,
                intent.order_datetime_i14, intent.quantity);
}

std::vector<FilledOrderRecord> PaperBroker::take_filled_records() {
  return std::exchange(filled_records_, {});
}

std::expected<SubmitOutcome, EmitError> PaperBroker::submit_exit_intent(
    const broker::LiveExitOrderIntent& intent) {
  if (!seen_keys_.insert(intent.idempotency_key).second) return broker::outcome::Skipped{};
  filled_exit_records_.push_back(FilledExitOrderRecord::from_intent(intent));
  return filled(intent.idempotency_key, intent.client_order_id, intent.price,
                intent.exit_datetime_i14, intent.quantity);
}

std::vector<FilledExitOrderRecord> PaperBroker::take_filled_exit_records() {
  return std::exchange(filled_exit_records_, {});
}

}  // namespace zu225_vavivavu::r2::live::paper
