/*
 * Builds fill records from order intents and puts emit errors into words. A record takes price and
 * time straight from its intent, so the fill equals the order as asked; apply_bridge then turns
 * records into events and position changes.
 */
#include "zu225_vavivavu/r2/live/broker.hpp"

namespace zu225_vavivavu::r2::live::broker {

// Whatever is not Rejected is read as Internal, and std::get throws if the variant holds something
// else, so a new alternative needs its own branch here.
std::string display_text(const EmitError& e) {
  if (const auto* r = std::get_if<emit_error::Rejected>(&e)) {
    return "order rejected by broker: " + r->text;
  }
  return "internal emit error: " + std::get<emit_error::Internal>(e).text;
}

FilledOrderRecord FilledOrderRecord::from_intent(const LiveOrderIntent& i) {
  FilledOrderRecord r;
  r.source_signal_index = i.source_signal_index;
  r.client_order_id = i.client_order_id;
  r.idempotency_key = i.idempotency_key;
  r.signal_id = i.signal_id;
  r.strategy_id = i.strategy_id;
  r.signal_kind = i.signal_kind;
  r.price = i.price;
  r.fill_datetime_i14 = i.order_datetime_i14;
  r.unit_index = i.unit_index;
  r.entry_bar_index = i.entry_bar_index;
  r.quantity = i.quantity;
  r.strategy_revision = i.strategy_revision;
  r.direction = i.direction;
  r.fill_enabled = i.fill_enabled;
  r.entry_family = i.entry_family;
  return r;
}

FilledExitOrderRecord FilledExitOrderRecord::from_intent(const LiveExitOrderIntent& i) {
  FilledExitOrderRecord r;
  r.client_order_id = i.client_order_id;
  r.idempotency_key = i.idempotency_key;
  r.correlation_id = i.correlation_id;
  r.strategy_id = i.strategy_id;
  r.position_trade_id = i.position_trade_id;
  r.exit_reason = i.exit_reason;
  r.price = i.price;
  r.exit_datetime_i14 = i.exit_datetime_i14;
  r.unit_index = i.unit_index;
  r.quantity = i.quantity;
  r.strategy_revision = i.strategy_revision;
  r.direction = i.direction;
  // Both flags are first values: R2LiveEngine::apply_filled_exits overwrites them from the last
  // exit hit when unit, time and reason match.
  r.exit_on_open = false;
  r.target_reached = i.exit_reason == "target";
  return r;
}

}  // namespace zu225_vavivavu::r2::live::broker
