/*
 * Copies the parts of a run into the inputs the trade builders read, and adds the few settings
 * that come from the plan. Most fields pass straight through; only the first minute and the
 * opening range's end are set on a condition.
 */
#include "builder_inputs.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

signal::hlband_detector::TradeInputs trade_inputs_of(const RunPlan& plan,
                                                     const TradeInputParts& parts) {
  signal::hlband_detector::TradeInputs in;
  in.signals = parts.signals;
  in.timed_entries = parts.timed_entries;
  in.journal_entries = parts.journal_entries;
  in.highs = parts.prices.highs;
  in.lows = parts.prices.lows;
  in.opens = parts.prices.opens;
  in.closes = parts.prices.closes;
  in.datetimes = parts.datetimes;
  in.bar_minutes = parts.bar_minutes;
  in.bar_minutes_ascending = parts.bar_minutes_ascending;
  in.bar_minutes_give_labels = parts.bar_minutes_give_labels;
  in.intrabar = parts.intrabar;
  in.entry_signal = parts.entry_signal;
  in.entry_execution = parts.entry_execution;
  in.entry_expiry = parts.entry_expiry;
  in.sessions = parts.sessions;
  in.time_filter = parts.time_filter;
  in.holiday_filter = parts.holiday_filter;
  in.us_holiday_filter = parts.us_holiday_filter;
  in.weekday_filter = parts.weekday_filter;
  in.gate = parts.gate;
  in.entry_band = parts.entry_band;
  in.side = plan.side;
  // Without a pointer, first_minute keeps the default that TradeInputs gives it.
  if (parts.trade_start != nullptr) in.first_minute = first_minute_of(*parts.trade_start);
  in.last_minute = plan.last_minute;
  // Kinds that do not read the opening range keep the default ir_end, even if the plan carries
  // one.
  if (reads_opening_range(plan.kind)) in.ir_end = plan.ir_end;
  in.use_reverse_signal = parts.use_reverse_signal;
  in.candle_break_reverse = parts.candle_break_reverse;
  in.mintick = parts.mintick;
  in.bars_1s = parts.bars_1s;
  return in;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
