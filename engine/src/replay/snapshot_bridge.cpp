/*
 * Passes a strategy spec to one snapshot factory, with or without a unit index, and turns a
 * finished snapshot into exit parameters.
 */
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"

namespace zu225_vavivavu::replay::snapshot_bridge {

namespace sj = models::strategy_json;

TradeExitParamsSnapshot trade_exit_params_snapshot_from_strategy(const StrategySpec& spec) {
  // An empty optional is not index 0: the factory can tell this call from one for unit 0.
  return TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, std::nullopt);
}

TradeExitParamsSnapshot trade_exit_params_snapshot_for_unit(const StrategySpec& spec,
                                                            uint64_t unit_index) {
  return TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, unit_index);
}

TradeExitParams trade_exit_params_from_snapshot(const TradeExitParamsSnapshot& snapshot) {
  return snapshot.to_trade_exit_params();
}

}  // namespace zu225_vavivavu::replay::snapshot_bridge
