#pragma once
// The exit parameters of an open position and of each unit of a split one,
// taken from the strategy document, and back to the batch checker's form.

#include <cstdint>

#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::replay::snapshot_bridge {

using engine::signal::hlband_detector::TradeExitParams;
using models::strategy_json::StrategySpec;
using runtime::position::TradeExitParamsSnapshot;

/// The position-wide parameters of the document's exit section; a switched
/// off exit is absent whatever value it carries.
TradeExitParamsSnapshot trade_exit_params_snapshot_from_strategy(const StrategySpec& spec);

/// Unit `unit_index` (0 = first) of a split position: the position-wide
/// parameters, the split's shared stop loss for every unit when set, and for
/// units 1 to the number of rules the values their rule sets (a rule's stop
/// loss only without a shared one).
TradeExitParamsSnapshot trade_exit_params_snapshot_for_unit(const StrategySpec& spec,
                                                            uint64_t unit_index);

/// The batch checker's parameters, value for value, without unit rules.
TradeExitParams trade_exit_params_from_snapshot(const TradeExitParamsSnapshot& snapshot);

}  // namespace zu225_vavivavu::replay::snapshot_bridge
