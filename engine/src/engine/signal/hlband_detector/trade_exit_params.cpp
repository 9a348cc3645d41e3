/*
 * Works out the exit parameters that apply to a single unit of a multi-unit trade, and the stop
 * price that follows from a parameter set. for_unit() layers three sources: the stop shared by all
 * units, the unit's own rule and the base values of the object it is called on.
 * compute_stop_price_with_reason() reads the stop fields of whichever set it is called on, so a
 * set returned by for_unit() yields that unit's stop.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"

#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

// The test is on presence, so a rule that holds zero still wins over the base. With no rule and a
// base of 50, inherit gives 50 and no inherit gives nullopt.
template <class T>
std::optional<T> pick(const std::optional<T>& rule, const std::optional<T>& base, bool inherit) {
  if (rule) return rule;
  return inherit ? base : std::nullopt;
}

// Makes the same choice for fields that are plain values in the result: without a rule or
// inheritance the field becomes T{}, which is false for a bool.
template <class T>
T pick_value(const std::optional<T>& rule, const T& base, bool inherit) {
  if (rule) return *rule;
  return inherit ? base : T{};
}

}  // namespace

bool TradeExitParams::is_multi_unit() const {
  return multi_unit && multi_unit->num_units >= 2;
}

std::optional<StopPriceWithReason> TradeExitParams::compute_stop_price_with_reason(
    bool is_long, double entry_price, double signal_bar_high, double signal_bar_low) const {
  const std::optional<ExitStop> stop = stop_price_of(
      is_long, entry_price, stop_loss, signal_bar_stop_offset, signal_bar_high, signal_bar_low);
  if (!stop) return std::nullopt;
  return StopPriceWithReason{stop->price, models::backtest::text_of(stop->reason)};
}

// g++ 12 at -O2 reports the copied optional MultiUnitConfig as maybe
// uninitialized where every path initialises it (the sanitizer build turns the
// same report off globally).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TradeExitParams TradeExitParams::for_unit(uint64_t unit_index, bool multi_unit_unset_is_off) const {
  const std::optional<double> shared =
      multi_unit ? multi_unit->shared_stop_loss : std::optional<double>{};
  // Unit 1 reads unit_rules[0], so with two rules units 1 and 2 have their own, while 0 and 3 take
  // the base set. Zero must be caught here because unit_index is unsigned and the subtraction
  // below would wrap.
  if (unit_index == 0 || !multi_unit || unit_index > multi_unit->unit_rules.size()) {
    TradeExitParams out = *this;
    if (shared) out.stop_loss = shared;
    // The copy describes one unit, so is_multi_unit() has to be false on it.
    out.multi_unit.reset();
    return out;
  }
  const auto& rule = multi_unit->unit_rules[unit_index - 1];
  const bool inherit = !multi_unit_unset_is_off;
  // Starts from defaults and not from a copy of *this, so a field without an assignment below
  // loses its base value even when inherit is true. A new exit parameter needs its own line here.
  TradeExitParams out;
  out.mintick = mintick;
  // A shared stop beats the unit's own rule, and it applies even when inheritance is off.
  out.stop_loss = shared ? shared : pick(rule.stop_loss, stop_loss, inherit);
  out.target_profit = pick(rule.target_profit, target_profit, inherit);
  out.signal_bar_stop_offset = pick(rule.signal_bar_stop_offset, signal_bar_stop_offset, inherit);
  out.trailing_start = pick(rule.trailing_start, trailing_start, inherit);
  out.trailing_offset = pick(rule.trailing_offset, trailing_offset, inherit);
  out.time_expire_bars = pick(rule.time_expire_bars, time_expire_bars, inherit);
  out.time_of_day_exit = pick(rule.time_of_day_exit, time_of_day_exit, inherit);
  out.session_exit_day = pick_value(rule.session_exit_day, session_exit_day, inherit);
  out.session_exit_night = pick_value(rule.session_exit_night, session_exit_night, inherit);
  out.session_exit_conditional =
      pick_value(rule.session_exit_conditional, session_exit_conditional, inherit);
  out.session_exit_judge_timing =
      pick_value(rule.session_exit_judge_timing, session_exit_judge_timing, inherit);
  out.session_exit_condition_type =
      pick_value(rule.session_exit_condition_type, session_exit_condition_type, inherit);
  out.session_exit_condition_value1 =
      pick_value(rule.session_exit_condition_value1, session_exit_condition_value1, inherit);
  out.session_exit_condition_value2 =
      pick_value(rule.session_exit_condition_value2, session_exit_condition_value2, inherit);
  out.session_exit_execution =
      pick_value(rule.session_exit_execution, session_exit_execution, inherit);
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Inside the initialisers the parameters hide the members of the same name, so std::move takes the
// parameter.
ResolvedTradeExit::ResolvedTradeExit(double exit_price, bool target_reached,
                                     std::string_view exit_reason, uint64_t exit_bar_index,
                                     std::optional<std::string> exit_datetime, bool exit_on_open,
                                     std::string_view exit_fill_kind)
    : exit_reason(exit_reason),
      exit_fill_kind(exit_fill_kind),
      exit_datetime(std::move(exit_datetime)),
      exit_price(exit_price),
      exit_bar_index(exit_bar_index),
      target_reached(target_reached),
      exit_on_open(exit_on_open) {}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
