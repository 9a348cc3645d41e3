/*
 * Flattens a strategy's exit settings into one set of parameters for a single position, then turns
 * that set into the first state of an exit checker. The exit section is read first and a split
 * unit's rule is laid over it, so what the rule sets wins, except a stop while the split has a
 * shared one. At entry the set is converted to the checker's own parameter type, the checker
 * computes its stop from it, and the state reached is captured. These functions keep nothing
 * between calls.
 */
#include "zu225_vavivavu/runtime/position.hpp"

#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::runtime::position {

namespace sj = models::strategy_json;

namespace {

// Folds a switch and its value into one optional, so a disabled rule is empty while an enabled
// rule with value 0.0 stays set to 0.0.
std::optional<double> when_enabled(bool enabled, double value) {
  if (!enabled) return std::nullopt;
  return value;
}

std::string_view condition_type_text(sj::ConditionType type) {
  switch (type) {
    case sj::ConditionType::Above:
      return "above";
    case sj::ConditionType::Below:
      return "below";
    case sj::ConditionType::Range:
      return "range";
  }
  // Reached only by a value outside the three enumerators, which then reads as "above"; the switch
  // has no default label.
  return "above";
}

// Tests whether the optional is set, not what it holds, so a rule's explicit false still replaces
// true, while an empty one leaves the target alone.
template <class T, class U>
void override_with(T& target, const std::optional<U>& value) {
  if (value) target = *value;
}

// A unit of a split position: the shared stop for every unit, and for the
// second unit on its own rule over the exit section, as the backtest splits
// it (a value the rule leaves out keeps the exit section's).
void apply_unit_rule(TradeExitParamsSnapshot& s, const sj::Split& split, uint64_t unit_index) {
  // Applied before the index check, so the first unit and units past the last rule get the shared
  // stop too.
  if (split.shared_stop_loss) s.stop_loss = *split.shared_stop_loss;
  // Units count from 0 and the first has no rule, so rule n-1 belongs to unit n. With two rules,
  // unit 1 reads rule 0, unit 2 reads rule 1, and units 0 and 3 return here; the check also keeps
  // the subtraction below from wrapping at 0.
  if (unit_index < 1 || unit_index > split.unit_rules.size()) return;
  const sj::UnitExitRule& rule = split.unit_rules[unit_index - 1];
  if (rule.target_profit) s.target_profit = rule.target_profit;
  // A shared stop outranks the unit's own: with 120 shared and 80 in the rule, the unit keeps 120.
  if (rule.stop_loss && !split.shared_stop_loss) s.stop_loss = rule.stop_loss;
  if (rule.signal_bar_stop_offset) s.signal_bar_stop_offset = rule.signal_bar_stop_offset;
  // Start and offset are overridden separately, so a rule that sets only one is paired with the
  // exit section's value for the other.
  if (rule.trailing_start) s.trailing_start = rule.trailing_start;
  if (rule.trailing_offset) s.trailing_offset = rule.trailing_offset;
  if (rule.time_expire_bars) s.time_expire_bars = rule.time_expire_bars;
  if (rule.time_of_day_exit) s.time_of_day_exit = rule.time_of_day_exit;
  override_with(s.session_exit_day, rule.session_exit_day);
  override_with(s.session_exit_night, rule.session_exit_night);
  override_with(s.session_exit_conditional, rule.session_exit_conditional);
  if (rule.session_exit_judge_timing) {
    s.session_exit_judge_timing = *rule.session_exit_judge_timing == sj::JudgeTiming::OneBarBefore
                                      ? "1bar_before"
                                      : "session_end";
  }
  if (rule.session_exit_condition_type) {
    s.session_exit_condition_type = std::string(condition_type_text(*rule.session_exit_condition_type));
  }
  override_with(s.session_exit_condition_value1, rule.session_exit_condition_value1);
  override_with(s.session_exit_condition_value2, rule.session_exit_condition_value2);
  if (rule.session_exit_execution) {
    s.session_exit_execution =
        *rule.session_exit_execution == sj::SessionExitExecution::NextSessionOpen
            ? "next_session_open"
            : "session_end";
  }
  if (rule.exit_hl_band_length) s.exit_hl_band_length = rule.exit_hl_band_length;
  override_with(s.use_reverse_signal, rule.use_reverse_signal);
}

}  // namespace

TradeExitParamsSnapshot TradeExitParamsSnapshot::from_strategy_spec_for_unit(
    const sj::StrategySpec& spec, std::optional<uint64_t> unit_index) {
  const sj::Exit& exit = spec.exit;
  const sj::SessionExit& session = exit.session_exit;
  TradeExitParamsSnapshot s;
  s.target_profit = when_enabled(exit.target_profit.enabled, exit.target_profit.value);
  s.stop_loss = when_enabled(exit.stop_loss.enabled, exit.stop_loss.value);
  s.signal_bar_stop_offset =
      when_enabled(exit.signal_bar_stop.enabled, exit.signal_bar_stop.offset);
  // One switch governs both trailing values, so the exit section yields either both or neither.
  s.trailing_start = when_enabled(exit.trailing.enabled, exit.trailing.start);
  s.trailing_offset = when_enabled(exit.trailing.enabled, exit.trailing.offset);
  s.session_exit_judge_timing =
      session.judge_timing == sj::JudgeTiming::OneBarBefore ? "1bar_before" : "session_end";
  s.session_exit_condition_type = std::string(condition_type_text(session.condition_type));
  s.session_exit_execution = session.execution == sj::SessionExitExecution::NextSessionOpen
                                 ? "next_session_open"
                                 : "session_end";
  s.time_of_day_exit = exit.time_of_day_exit;
  s.time_expire_bars = exit.time_expire_bars;
  s.exit_hl_band_length = exit.exit_hl_band_length;
  s.tick_size = spec.instrument.tick_size;
  s.session_exit_condition_value1 = session.condition_value1;
  s.session_exit_condition_value2 = session.condition_value2;
  s.session_exit_day = session.day;
  s.session_exit_night = session.night;
  s.session_exit_conditional = session.conditional;
  s.use_reverse_signal = spec.entry.use_reverse_signal;
  // Must come after all the fields above are filled, or the exit section would overwrite the
  // unit's values. Without a unit index, or for a strategy with no split, the exit section stands
  // as it is.
  if (unit_index && spec.split) apply_unit_rule(s, *spec.split, *unit_index);
  return s;
}

TradeExitParamsSnapshot TradeExitParamsSnapshot::minimal_for_test(double tick_size) {
  TradeExitParamsSnapshot s;
  s.tick_size = tick_size;
  s.use_reverse_signal = true;
  return s;
}

TradeExitParams TradeExitParamsSnapshot::to_trade_exit_params() const {
  TradeExitParams p;
  p.target_profit = target_profit;
  p.stop_loss = stop_loss;
  p.signal_bar_stop_offset = signal_bar_stop_offset;
  p.trailing_start = trailing_start;
  p.trailing_offset = trailing_offset;
  if (time_expire_bars) p.time_expire_bars = static_cast<uint64_t>(*time_expire_bars);
  p.time_of_day_exit = time_of_day_exit;
  p.session_exit_day = session_exit_day;
  p.session_exit_night = session_exit_night;
  p.session_exit_conditional = session_exit_conditional;
  p.session_exit_judge_timing = session_exit_judge_timing;
  p.session_exit_condition_type = session_exit_condition_type;
  p.session_exit_condition_value1 = session_exit_condition_value1;
  p.session_exit_condition_value2 = session_exit_condition_value2;
  p.session_exit_execution = session_exit_execution;
  p.mintick = tick_size;
  // A snapshot describes one position, with any unit rule already merged into the flat fields, so
  // no multi-unit rules are passed on.
  p.multi_unit = std::nullopt;
  return p;
}

ExitCheckerSnapshot init_checker_snapshot_for_entry(
    bool is_long, double entry_price, const TradeExitParamsSnapshot& params,
    std::optional<std::pair<double, double>> signal_bar, int64_t entry_datetime_i14) {
  const TradeExitParams exit_params = params.to_trade_exit_params();
  engine::exit_checker::ExitChecker checker;
  checker.init_params(exit_params);
  checker.set_computed_stop(is_long, entry_price, exit_params, signal_bar);
  // hhmm always fits 32 bits, negative times included (C++ keeps the sign).
  checker.last_1m_time_i =
      static_cast<int32_t>(platform::packed_time::hhmm_of_i14(entry_datetime_i14));
  // Captured last because the snapshot has to hold the parameters, the computed stop and the
  // entry's clock time set above; the checker itself is local and ends here.
  return checker.capture_snapshot();
}

}  // namespace zu225_vavivavu::runtime::position

namespace zu225_vavivavu::platform::json {

// The codecs of the records the header declares (json::Compiled).
template struct Compiled<runtime::position::TradeExitParamsSnapshot>;

}  // namespace zu225_vavivavu::platform::json
