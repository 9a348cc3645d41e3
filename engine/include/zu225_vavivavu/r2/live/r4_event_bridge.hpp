#pragma once
// The tick position engine's dry run writes no events of its own; its closed
// trades and rejected signals are turned here into the same replay events a
// minute-driven run gives, so both engines answer with one event vocabulary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::live::r4_event_bridge {

using RejectedSignal = std::pair<r4_live_driver::R4EntrySig, std::optional<std::string>>;

/// The signal source a dry run's family name stands for; names without a
/// dedicated source (the HL band, timed entries, anything unknown) are the
/// HL-band breakout.
types::SignalSource signal_kind_of(std::string_view family_name);

/// Price in thousandths, halves away from zero, saturated; NaN gives 0.
int64_t price_thousandths(double price);

/// "r4-{run}-{family}-{index, at least four digits}-{entry time}".
std::string trade_id(std::string_view run_id, std::string_view family_name, uint64_t index,
                     int64_t entry_datetime_i14);

/// Four events per trade (candidate, opening, exit decision, closing) and one
/// per rejection, as generic JSON objects, stably ordered by event time.
std::vector<platform::json::Value> r4_dry_run_to_r2_events(
    const models::strategy_json::StrategySpec& strategy, std::string_view family_name,
    std::string_view run_id, std::span<const r4_live_driver::R4EntrySig> accepted,
    std::span<const RejectedSignal> rejected, std::span<const r4_position_engine::R4Trade> trades);

}  // namespace zu225_vavivavu::r2::live::r4_event_bridge
