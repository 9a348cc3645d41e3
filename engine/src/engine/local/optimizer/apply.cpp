#include <algorithm>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

namespace {

namespace fp = filter_param;
using models::backtest::code_of;
using models::backtest::EntryKind;

// Truncated toward zero; below zero or no number gives 0, beyond 64 bits the
// largest count.
uint64_t to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

bool to_switch(double v) {
  return v > 0.5;
}

void apply_filter_period(BacktestRequest& out, std::string_view name, double value) {
  const auto key = fp::parse_filter_param_key(name);
  if (!key || !out.indicator_filters) return;
  auto& conditions = out.indicator_filters->conditions;
  if (key->condition >= conditions.size()) return;
  auto& condition = conditions[key->condition];
  if (!fp::is_optimizable_filter_indicator(condition.indicator)) return;
  fp::set_condition_period(condition, key->slot, value);
}

void apply_pair(BacktestRequest& out, std::string_view name, const CandidateValue& value) {
  // Off either clears the field, keeps the base value or, for the one
  // required number, writes 0.
  const auto number_or_clear = [&](std::optional<double>& field) {
    if (value)
      field = *value;
    else
      field.reset();
  };
  const auto count_or_clear = [&](std::optional<uint64_t>& field) {
    if (value)
      field = to_count(*value);
    else
      field.reset();
  };
  const auto switch_or_clear = [&](std::optional<bool>& field) {
    if (value)
      field = to_switch(*value);
    else
      field.reset();
  };

  if (name == "stop_loss") {
    number_or_clear(out.stop_loss);
  } else if (name == "trailing_start") {
    number_or_clear(out.trailing_start);
  } else if (name == "trailing_offset") {
    number_or_clear(out.trailing_offset);
  } else if (name == "signal_bar_stop_offset") {
    number_or_clear(out.signal_bar_stop_offset);
  } else if (name == "target_profit") {
    out.target_profit = value.value_or(0.0);
  } else if (name == "time_expire_bars") {
    count_or_clear(out.time_expire_bars);
  } else if (name == "exit_hl_band_length") {
    count_or_clear(out.exit_hl_band_length);
  } else if (name == "pb_length") {
    if (value) out.pb_length = to_count(*value);
  } else if (name == "hl_band_length") {
    if (value) out.hl_band_length = to_count(*value);
  } else if (name == "candle_break_valid_bars") {
    if (value) out.candle_break_valid_bars = std::clamp<uint64_t>(to_count(*value), 1, 5);
  } else if (name == "session_exit_day") {
    switch_or_clear(out.session_exit_day);
  } else if (name == "session_exit_night") {
    switch_or_clear(out.session_exit_night);
  } else if (name == "use_reverse_signal") {
    switch_or_clear(out.use_reverse_signal);
  } else if (name == "time_of_day_exit") {
    // Only switches the base's exit time on or off: there is no time to vary.
    if (!value || !to_switch(*value)) out.time_of_day_exit.reset();
  } else if (value) {
    apply_filter_period(out, name, *value);
  }
}

}  // namespace

BacktestRequest apply_params(const BacktestRequest& base, std::span<const ParamPair> combination) {
  BacktestRequest out = base;
  for (const auto& pair : combination) apply_pair(out, pair.name(), pair.value);
  return out;
}

void apply_pattern_case(BacktestRequest& candidate, const OptimizationRequest& request,
                        std::span<const std::vector<uint8_t>> weekday_sets,
                        std::span<const std::string> timed_times,
                        const std::optional<std::string>& aligned_start,
                        const PatternCase& pattern) {
  if (aligned_start) candidate.start_date = *aligned_start;

  if (pattern.time_filter_pattern && request.time_filter_patterns &&
      *pattern.time_filter_pattern < request.time_filter_patterns->size()) {
    const auto& p = (*request.time_filter_patterns)[*pattern.time_filter_pattern];
    if (p.filters.empty()) {
      candidate.entry_time_filter_mode.reset();
      candidate.entry_time_filters.reset();
    } else {
      candidate.entry_time_filter_mode = p.mode;
      candidate.entry_time_filters = p.filters;
    }
  }

  if (pattern.entry_pattern && request.entry_patterns &&
      *pattern.entry_pattern < request.entry_patterns->size()) {
    const auto& p = (*request.entry_patterns)[*pattern.entry_pattern];
    candidate.entry_signal = p.entry_signal;
    candidate.ir_start = p.ir_start;
    candidate.ir_end = p.ir_end;
    // The IR pullback runs with its fixed confirmation, whatever the base set.
    if (p.entry_signal == code_of(EntryKind::IrPullback)) {
      candidate.pullback_confirm_bars = 3;
      candidate.pullback_offset = 0.0;
    }
  }

  if (pattern.weekday_pattern && *pattern.weekday_pattern < weekday_sets.size()) {
    candidate.entry_weekday_filter = resolve_weekday_filter(weekday_sets[*pattern.weekday_pattern]);
  }

  if (pattern.timed_pattern && *pattern.timed_pattern < timed_times.size()) {
    candidate.timed_entry_time = timed_times[*pattern.timed_pattern];
  }
}

}  // namespace zu225_vavivavu::engine::local::optimizer
