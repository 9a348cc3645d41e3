#pragma once
// What a filled record does to the live engine: an entry opens its position,
// an exit closes a unit, and each becomes the fill event of the replay's
// stream. A record is applied once per idempotency key; one that cannot be
// applied is dropped, with only the reason returned.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/r2/live/broker.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::live::apply_bridge {

using broker::FilledExitOrderRecord;
using broker::FilledOrderRecord;
using replay::jsonl_events::EntryFilledEvent;
using replay::jsonl_events::ExitFilledEvent;
using runtime::position::ActivePosition;
using types::ObservedSignal;

enum class SkipReason : uint8_t {
  KeyAlreadyApplied = 0,
  NotFillEnabled = 1,
  PositionOpen = 2,
  NoPosition = 3,
  NoOpenUnit = 4,
};

using KeySet = std::unordered_set<std::string>;

/// "r2-live-trade-{fill time}-{unit}".
std::string build_live_trade_id(int64_t fill_datetime_i14, uint64_t unit_index);

/// At least ten digits, leading zeros.
std::string format_event_id(uint64_t sequence);

ActivePosition build_active_position_from_record(const FilledOrderRecord& record,
                                                 const ObservedSignal& context,
                                                 const models::strategy_json::StrategySpec& spec,
                                                 std::string live_trade_id);

EntryFilledEvent build_entry_filled_event_from_record(const FilledOrderRecord& record,
                                                      const std::string& live_trade_id,
                                                      const std::string& run_id,
                                                      std::string event_id,
                                                      std::optional<uint64_t> current_parent_index);

/// From the position as it was before the exit.
ExitFilledEvent build_exit_filled_event_from_record(const FilledExitOrderRecord& record,
                                                    const ActivePosition& position,
                                                    const std::string& run_id,
                                                    std::string event_id,
                                                    std::optional<uint64_t> current_parent_index);

/// What a fill event is stamped with: the run, its own id and the parent
/// the run was at (none before the first).
struct FillStamp {
  std::string run_id{};
  std::string event_id{};
  std::optional<uint64_t> current_parent_index{};
};

/// Opens the position in `slot` and records the key. A record met while a
/// position is open is lost: the broker will not fill its key again.
std::expected<EntryFilledEvent, SkipReason> apply_single_filled_record(
    const FilledOrderRecord& record, const ObservedSignal& context,
    const models::strategy_json::StrategySpec& spec, FillStamp stamp, KeySet& applied_keys,
    std::optional<ActivePosition>& slot);

/// Closes the record's unit; the position goes once no unit is open.
std::expected<ExitFilledEvent, SkipReason> apply_single_filled_exit_record(
    const FilledExitOrderRecord& record, FillStamp stamp, KeySet& applied_keys,
    std::optional<ActivePosition>& slot);

}  // namespace zu225_vavivavu::r2::live::apply_bridge
