/*
 * Applies filled order records to the single live position and produces the matching filled
 * events. An entry record opens the position in the caller's slot; an exit record closes one unit
 * and empties the slot once no unit is open. The slot and the set of applied idempotency keys
 * belong to the caller and are changed together, after all checks have passed. A refused record
 * returns a SkipReason and changes neither.
 */
#include "zu225_vavivavu/r2/live/apply_bridge.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/live/candidate.hpp"

namespace zu225_vavivavu::r2::live::apply_bridge {

using runtime::position::TradeExitParamsSnapshot;
using runtime::position::UnitExit;
using runtime::position::UnitState;
using types::R2Direction;

namespace {

std::string direction_text(R2Direction d) {
  return std::string(types::direction_event_text(d));
}

// Drops the seconds by going to the minute and back, so a fill at 09:01:37 is filed under
// 09:01:00.
int64_t minute_of(int64_t datetime_i14) {
  return platform::packed_time::i14_of_minute(platform::packed_time::minute_of_i14(datetime_i14));
}

int64_t clamped_difference(uint64_t current, int64_t entry) {
  // The 128-bit type holds any difference of the two operands, which mix unsigned and signed.
  // Current 120 and entry 100 give 20; a result beyond the 64-bit range is held at its limit
  // instead of wrapping.
  const __int128 d = static_cast<__int128>(current) - static_cast<__int128>(entry);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Built from the fill time and unit index alone, so the same fill gets the same id each time it is
// processed.
std::string build_live_trade_id(int64_t fill_datetime_i14, uint64_t unit_index) {
  return "r2-live-trade-" + std::to_string(fill_datetime_i14) + "-" + std::to_string(unit_index);
}

std::string format_event_id(uint64_t sequence) {
  std::string digits = std::to_string(sequence);
  // Pads to ten digits, 42 becoming 0000000042, so that text order equals number order up to that
  // width. Longer numbers are kept whole.
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  return digits;
}

ActivePosition build_active_position_from_record(const FilledOrderRecord& record,
                                                 const ObservedSignal& context,
                                                 const models::strategy_json::StrategySpec& spec,
                                                 std::string live_trade_id) {
  const bool is_long = record.direction == R2Direction::Long;
  // Parameters are resolved twice: here for the unit that was filled, and below with no unit index
  // for the position as a whole.
  TradeExitParamsSnapshot unit_params =
      TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, record.unit_index);
  UnitState unit;
  // Must come before unit_params is moved into the unit. The checker starts from the actual fill
  // price and the high and low of the signal bar.
  unit.checker = runtime::position::init_checker_snapshot_for_entry(
      is_long, record.price, unit_params,
      std::pair{context.signal.bar_high, context.signal.bar_low}, record.fill_datetime_i14);
  unit.params = std::move(unit_params);
  unit.unit_index = record.unit_index;

  ActivePosition p;
  // Keeps the full fill time, whereas entry_datetime_i14 below holds only its minute.
  p.entry_datetime_i14_1s = record.fill_datetime_i14;
  p.params = TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, std::nullopt);
  p.trade_id = std::move(live_trade_id);
  p.strategy_id = record.strategy_id;
  p.units.push_back(std::move(unit));
  // Joins the strategy id and revision: id "abc" at revision 3 gives "abc@rev3".
  p.strategy_tag = spec.strategy_id + "@rev" + std::to_string(spec.revision);
  p.engine_version = spec.engine_version;
  p.signal = context.signal;
  p.entry_price = record.price;
  p.entry_datetime_i14 = minute_of(record.fill_datetime_i14);
  p.entry_bar_index = record.entry_bar_index;
  p.direction = record.direction;
  p.use_reverse_signal = spec.entry.use_reverse_signal;
  return p;
}

EntryFilledEvent build_entry_filled_event_from_record(const FilledOrderRecord& record,
                                                      const std::string& live_trade_id,
                                                      const std::string& run_id,
                                                      std::string event_id,
                                                      std::optional<uint64_t> current_parent_index) {
  EntryFilledEvent e;
  e.event_type = "entry_filled";
  e.trade_id = live_trade_id;
  e.datetime_i = minute_of(record.fill_datetime_i14);
  e.strategy_id = record.strategy_id;
  e.strategy_revision = record.strategy_revision;
  e.direction = direction_text(record.direction);
  e.entry_price = record.price;
  e.entry_signal_type = std::string(candidate::entry_family_text(record.entry_family));
  // Live entries are recorded as fills inside a bar, hence the fixed method and the false open
  // flag.
  e.entry_execution_method = "intrabar";
  e.entry_on_open = false;
  e.entry_fill_kind = record.signal_kind;
  // A bar index before the first parent cannot occur; a negative one reads as 0.
  e.entry_bar_index = static_cast<uint64_t>(std::max<int64_t>(record.entry_bar_index, 0));
  e.num_units = 1;
  e.source_signal_index = record.source_signal_index;
  e.entry_datetime_i14_1s = record.fill_datetime_i14;
  e.entry_fill_parent_index = current_parent_index;
  e.event_id = std::move(event_id);
  e.run_id = run_id;
  // The exit event forms its id from the same pieces, so entry and exit of one trade correlate if
  // both are given the same run id and trade id.
  e.correlation_id = run_id + "-trade-" + live_trade_id;
  e.schema_version = 1;
  e.mode = "paper";
  return e;
}

ExitFilledEvent build_exit_filled_event_from_record(const FilledExitOrderRecord& record,
                                                    const ActivePosition& position,
                                                    const std::string& run_id,
                                                    std::string event_id,
                                                    std::optional<uint64_t> current_parent_index) {
  ExitFilledEvent e;
  e.event_type = "exit_filled";
  e.trade_id = record.position_trade_id;
  e.datetime_i = minute_of(record.exit_datetime_i14);
  e.strategy_id = record.strategy_id;
  e.strategy_revision = record.strategy_revision;
  e.unit_index = record.unit_index;
  e.direction = direction_text(record.direction);
  e.exit_price = record.price;
  e.exit_reason = record.exit_reason;
  // Price difference per unit, without size or costs. Entry 38000 and exit 38100 give 100 for a
  // long and -100 for a short.
  e.profit = record.direction == R2Direction::Long ? record.price - position.entry_price
                                                   : position.entry_price - record.price;
  // Counted in parent bars: entered at 100 and closed at 104 is 4. Without a current index it is
  // 0, which matches exit_bar_index falling back to the entry bar.
  e.bars_held =
      current_parent_index ? clamped_difference(*current_parent_index, position.entry_bar_index) : 0;
  e.entry_datetime_i = position.entry_datetime_i14;
  e.entry_price = position.entry_price;
  e.target_reached = record.target_reached;
  e.from_1s = true;
  e.exit_bar_index = current_parent_index
                         ? *current_parent_index
                         : static_cast<uint64_t>(std::max<int64_t>(position.entry_bar_index, 0));
  e.exit_on_open = record.exit_on_open;
  e.event_id = std::move(event_id);
  e.run_id = run_id;
  e.correlation_id = run_id + "-trade-" + record.position_trade_id;
  e.schema_version = 1;
  e.mode = "paper";
  return e;
}

std::expected<EntryFilledEvent, SkipReason> apply_single_filled_record(
    const FilledOrderRecord& record, const ObservedSignal& context,
    const models::strategy_json::StrategySpec& spec, FillStamp stamp, KeySet& applied_keys,
    std::optional<ActivePosition>& slot) {
  // Tested first, so a record delivered twice is reported as already applied even though its own
  // position now fills the slot.
  if (applied_keys.contains(record.idempotency_key)) {
    return std::unexpected(SkipReason::KeyAlreadyApplied);
  }
  if (!record.fill_enabled) return std::unexpected(SkipReason::NotFillEnabled);
  // One position at a time: a second entry is refused, not added as another unit.
  if (slot) return std::unexpected(SkipReason::PositionOpen);
  std::string trade_id = build_live_trade_id(record.fill_datetime_i14, record.unit_index);
  // The event must be built before trade_id is moved into the position on the next step.
  EntryFilledEvent event = build_entry_filled_event_from_record(
      record, trade_id, stamp.run_id, std::move(stamp.event_id), stamp.current_parent_index);
  slot = build_active_position_from_record(record, context, spec, std::move(trade_id));
  // Refusals above leave the key out, so a record turned away because a position was open can be
  // offered again later.
  applied_keys.insert(record.idempotency_key);
  return event;
}

std::expected<ExitFilledEvent, SkipReason> apply_single_filled_exit_record(
    const FilledExitOrderRecord& record, FillStamp stamp, KeySet& applied_keys,
    std::optional<ActivePosition>& slot) {
  if (applied_keys.contains(record.idempotency_key)) {
    return std::unexpected(SkipReason::KeyAlreadyApplied);
  }
  if (!slot) return std::unexpected(SkipReason::NoPosition);
  // The unit must match by index and still be open, so a second exit for a closed unit under a new
  // key ends as NoOpenUnit.
  auto unit = std::ranges::find_if(slot->units, [&](const UnitState& u) {
    return u.unit_index == record.unit_index && u.is_open();
  });
  if (unit == slot->units.end()) return std::unexpected(SkipReason::NoOpenUnit);
  // Built while the position still exists, because profit, entry price and bars held are read from
  // it and the slot may be emptied below.
  ExitFilledEvent event = build_exit_filled_event_from_record(
      record, *slot, stamp.run_id, std::move(stamp.event_id), stamp.current_parent_index);
  // Recording the exit has to precede the test below, which looks for units that are still open.
  unit->exit = UnitExit{record.exit_reason, record.price, record.exit_datetime_i14};
  if (std::ranges::none_of(slot->units, [](const UnitState& u) { return u.is_open(); })) {
    slot.reset();
  }
  // Reached only after the exit was applied, so the key marks a finished change; a repeat is then
  // refused even if the slot holds a new position.
  applied_keys.insert(record.idempotency_key);
  return event;
}

}  // namespace zu225_vavivavu::r2::live::apply_bridge
