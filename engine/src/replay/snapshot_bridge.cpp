#include "zu225_vavivavu/replay/snapshot_bridge.hpp"

#include <string>

namespace zu225_vavivavu::replay::snapshot_bridge {

namespace sj = models::strategy_json;

namespace {

std::string judge_timing_text(sj::JudgeTiming t) {
  return t == sj::JudgeTiming::OneBarBefore ? "1bar_before" : "session_end";
}

std::string condition_type_text(sj::ConditionType t) {
  switch (t) {
    case sj::ConditionType::Below:
      return "below";
    case sj::ConditionType::Range:
      return "range";
    case sj::ConditionType::Above:
      break;
  }
  return "above";
}

std::string execution_text(sj::SessionExitExecution e) {
  return e == sj::SessionExitExecution::NextSessionOpen ? "next_session_open" : "session_end";
}

template <class T, class U>
void override_with(T& target, const std::optional<U>& value) {
  if (value) target = *value;
}

}  // namespace

TradeExitParamsSnapshot trade_exit_params_snapshot_from_strategy(const StrategySpec& spec) {
  return TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, std::nullopt);
}

TradeExitParamsSnapshot trade_exit_params_snapshot_for_unit(const StrategySpec& spec,
                                                            uint64_t unit_index) {
  TradeExitParamsSnapshot s = trade_exit_params_snapshot_from_strategy(spec);
  if (!spec.split) return s;
  const sj::Split& split = *spec.split;
  if (split.shared_stop_loss) s.stop_loss = *split.shared_stop_loss;
  if (unit_index < 1 || unit_index > split.unit_rules.size()) return s;
  const sj::UnitExitRule& rule = split.unit_rules[unit_index - 1];
  if (rule.target_profit) s.target_profit = rule.target_profit;
  if (rule.stop_loss && !split.shared_stop_loss) s.stop_loss = rule.stop_loss;
  if (rule.signal_bar_stop_offset) s.signal_bar_stop_offset = rule.signal_bar_stop_offset;
  if (rule.trailing_start) s.trailing_start = rule.trailing_start;
  if (rule.trailing_offset) s.trailing_offset = rule.trailing_offset;
  if (rule.time_expire_bars) s.time_expire_bars = rule.time_expire_bars;
  if (rule.time_of_day_exit) s.time_of_day_exit = rule.time_of_day_exit;
  override_with(s.session_exit_day, rule.session_exit_day);
  override_with(s.session_exit_night, rule.session_exit_night);
  override_with(s.session_exit_conditional, rule.session_exit_conditional);
  if (rule.session_exit_judge_timing) {
    s.session_exit_judge_timing = judge_timing_text(*rule.session_exit_judge_timing);
  }
  if (rule.session_exit_condition_type) {
    s.session_exit_condition_type = condition_type_text(*rule.session_exit_condition_type);
  }
  override_with(s.session_exit_condition_value1, rule.session_exit_condition_value1);
  override_with(s.session_exit_condition_value2, rule.session_exit_condition_value2);
  if (rule.session_exit_execution) {
    s.session_exit_execution = execution_text(*rule.session_exit_execution);
  }
  if (rule.exit_hl_band_length) s.exit_hl_band_length = rule.exit_hl_band_length;
  override_with(s.use_reverse_signal, rule.use_reverse_signal);
  return s;
}

TradeExitParams trade_exit_params_from_snapshot(const TradeExitParamsSnapshot& snapshot) {
  return snapshot.to_trade_exit_params();
}

}  // namespace zu225_vavivavu::replay::snapshot_bridge
