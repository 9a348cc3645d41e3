/*
 * Turns a trade's exit settings into a rule set and computes its stop price. exit_rules_of copies
 * the settings and converts the time and session parts; stop_of then feeds the two stop distances
 * held by those rules to stop_price_of, which picks one price and names its reason. No result is
 * stored, so each call works from the prices passed in.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"

#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

// The nearer stop wins, which is the higher price for a long and the lower one for a short. A long
// from 100 with stop_loss 5 has a fixed stop at 95; a signal bar low of 97 with offset 1 gives 96,
// so 96 comes back as SignalBarStop. Equal prices also go to SignalBarStop.
std::optional<ExitStop> stop_price_of(bool is_long, double entry_price,
                                      std::optional<double> stop_loss,
                                      std::optional<double> signal_bar_stop_offset,
                                      double signal_bar_high, double signal_bar_low) {
  std::optional<double> fixed;
  if (stop_loss) fixed = is_long ? entry_price - *stop_loss : entry_price + *stop_loss;
  std::optional<double> signal_bar;
  if (signal_bar_stop_offset) {
    signal_bar = is_long ? signal_bar_low - *signal_bar_stop_offset
                         : signal_bar_high + *signal_bar_stop_offset;
  }
  if (fixed && signal_bar) {
    // A NaN on either side fails both comparisons, so the fixed stop stands.
    const bool nearer = is_long ? *signal_bar >= *fixed : *signal_bar <= *fixed;
    if (nearer) return ExitStop{*signal_bar, ExitReason::SignalBarStop};
    return ExitStop{*fixed, ExitReason::StopLoss};
  }
  if (fixed) return ExitStop{*fixed, ExitReason::StopLoss};
  if (signal_bar) return ExitStop{*signal_bar, ExitReason::SignalBarStop};
  return std::nullopt;
}

std::optional<ExitStop> ExitRules::stop_of(bool is_long, double entry_price, double signal_bar_high,
                                           double signal_bar_low) const {
  return stop_price_of(is_long, entry_price, stop_loss, signal_bar_stop_offset, signal_bar_high,
                       signal_bar_low);
}

ExitRules exit_rules_of(const TradeExitParams& params) {
  ExitRules r;
  r.target_profit = params.target_profit;
  r.stop_loss = params.stop_loss;
  r.signal_bar_stop_offset = params.signal_bar_stop_offset;
  r.trailing_start = params.trailing_start;
  r.trailing_offset = params.trailing_offset;
  r.time_expire_bars = params.time_expire_bars;
  // Without a time text the field keeps the default it has in ExitRules.
  if (params.time_of_day_exit) {
    r.time_of_day_exit = intrabar::time_text_to_hhmm(*params.time_of_day_exit);
  }
  // These values are matched by position, so their order has to follow the parameter's
  // declaration.
  r.session_exit = models::backtest::session_exit_rule_of(
      {params.session_exit_day, params.session_exit_night, params.session_exit_conditional,
       params.session_exit_judge_timing, params.session_exit_condition_type,
       params.session_exit_condition_value1, params.session_exit_condition_value2,
       params.session_exit_execution});
  r.mintick = params.mintick;
  return r;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
