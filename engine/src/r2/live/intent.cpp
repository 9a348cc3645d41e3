/*
 * Turns an entry or exit hit into an order intent, copying price, time and unit and deriving two
 * string keys. The idempotency key is built from the hit alone, so converting the same hit twice
 * gives the same key and a broker can drop the repeat. Quantity is not part of it.
 */
#include "zu225_vavivavu/r2/live/intent.hpp"

#include <utility>

namespace zu225_vavivavu::r2::live::intent {

LiveOrderIntent LiveOrderIntent::from_candidate_hit(const candidate::CandidateHit& hit,
                                                    std::string strategy_id,
                                                    uint32_t strategy_revision,
                                                    uint32_t quantity) {
  LiveOrderIntent i;
  i.source_signal_index = hit.source_signal_index;
  i.signal_id = hit.signal_id;
  i.strategy_id = std::move(strategy_id);
  // Signal "s1" hit at 20240105091500 for unit 0 gives "s1#20240105091500#unit0", and the client
  // order id puts "live-" in front.
  i.idempotency_key = hit.signal_id + "#" + std::to_string(hit.hit_datetime_i14) + "#unit" +
                      std::to_string(hit.unit_index);
  i.client_order_id = "live-" + i.idempotency_key;
  i.signal_kind = hit.signal_kind;
  i.price = hit.trigger_price;
  i.order_datetime_i14 = hit.hit_datetime_i14;
  i.unit_index = hit.unit_index;
  i.entry_bar_index = hit.entry_bar_index;
  i.quantity = quantity;
  i.strategy_revision = strategy_revision;
  i.side = hit.direction;
  i.direction = hit.direction;
  i.fill_enabled = hit.fill_enabled;
  i.entry_family = hit.entry_family;
  return i;
}

LiveExitOrderIntent LiveExitOrderIntent::from_exit_hit(const candidate::ExitHit& hit,
                                                       uint32_t quantity) {
  LiveExitOrderIntent i;
  i.correlation_id = hit.correlation_id;
  i.strategy_id = hit.strategy_id;
  i.position_trade_id = hit.position_trade_id;
  // The reason is part of the key, so two exits of one unit at the same second stay distinct when
  // their reasons differ.
  i.idempotency_key = "exit-" + hit.position_trade_id + "#" +
                      std::to_string(hit.exit_datetime_i14) + "#unit" +
                      std::to_string(hit.unit_index) + "#" + hit.exit_reason;
  i.client_order_id = "live-exit-" + i.idempotency_key;
  i.exit_reason = hit.exit_reason;
  i.price = hit.exit_price;
  i.exit_datetime_i14 = hit.exit_datetime_i14;
  i.unit_index = hit.unit_index;
  i.quantity = quantity;
  i.strategy_revision = hit.strategy_revision;
  // Closing a long means selling, so side is the reverse of the position while direction keeps the
  // position's own.
  i.side = hit.direction == R2Direction::Long ? R2Direction::Short : R2Direction::Long;
  i.direction = hit.direction;
  return i;
}

}  // namespace zu225_vavivavu::r2::live::intent
