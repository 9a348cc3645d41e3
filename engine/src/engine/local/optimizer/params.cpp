#include "params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "zu225_vavivavu/engine/local/filter_param.hpp"

namespace zu225_vavivavu::engine::local::optimizer::params {

namespace {

namespace fp = filter_param;
using models::backtest::BacktestRequest;

struct Spec {
  std::string_view name;
  Field field;
  bool affects_signals;
};

constexpr Spec kSpecs[] = {
    {"stop_loss", Field::StopLoss, false},
    {"trailing_start", Field::TrailingStart, false},
    {"trailing_offset", Field::TrailingOffset, false},
    {"signal_bar_stop_offset", Field::SignalBarStopOffset, false},
    {"target_profit", Field::TargetProfit, false},
    {"time_expire_bars", Field::TimeExpireBars, false},
    {"exit_hl_band_length", Field::ExitHlBandLength, false},
    {"pb_length", Field::PbLength, true},
    {"hl_band_length", Field::HlBandLength, true},
    {"candle_break_valid_bars", Field::CandleBreakValidBars, true},
    {"session_exit_day", Field::SessionExitDay, false},
    {"session_exit_night", Field::SessionExitNight, false},
    {"use_reverse_signal", Field::UseReverseSignal, true},
    {"time_of_day_exit", Field::TimeOfDayExit, false},
};

const Spec* spec_of(std::string_view name) {
  const auto it = std::find_if(std::begin(kSpecs), std::end(kSpecs),
                               [&](const Spec& s) { return s.name == name; });
  return it == std::end(kSpecs) ? nullptr : it;
}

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

// A candidate's number, or none when the parameter is off.
void write_number(std::optional<double>& field, const CandidateValue& value) {
  if (value)
    field = *value;
  else
    field.reset();
}

void write_count(std::optional<uint64_t>& field, const CandidateValue& value) {
  if (value)
    field = to_count(*value);
  else
    field.reset();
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

}  // namespace

Field field_of(std::string_view name) {
  if (const Spec* spec = spec_of(name)) return spec->field;
  return fp::is_filter_param_key(name) ? Field::FilterPeriod : Field::Unknown;
}

bool affects_signals(std::string_view name) {
  if (const Spec* spec = spec_of(name)) return spec->affects_signals;
  return fp::is_filter_param_key(name);
}

void apply(BacktestRequest& out, Field field, std::string_view name, const CandidateValue& value) {
  // Off either clears the field, keeps the base value or, for the one
  // required number, writes 0.
  const auto number_or_clear = [&](std::optional<double>& f) { write_number(f, value); };
  const auto count_or_clear = [&](std::optional<uint64_t>& f) { write_count(f, value); };
  const auto switch_or_clear = [&](std::optional<bool>& f) {
    if (value)
      f = to_switch(*value);
    else
      f.reset();
  };

  switch (field) {
    case Field::StopLoss:
      return number_or_clear(out.stop_loss);
    case Field::TrailingStart:
      return number_or_clear(out.trailing_start);
    case Field::TrailingOffset:
      return number_or_clear(out.trailing_offset);
    case Field::SignalBarStopOffset:
      return number_or_clear(out.signal_bar_stop_offset);
    case Field::TargetProfit:
      out.target_profit = value.value_or(0.0);
      return;
    case Field::TimeExpireBars:
      return count_or_clear(out.time_expire_bars);
    case Field::ExitHlBandLength:
      return count_or_clear(out.exit_hl_band_length);
    case Field::PbLength:
      if (value) out.pb_length = to_count(*value);
      return;
    case Field::HlBandLength:
      if (value) out.hl_band_length = to_count(*value);
      return;
    case Field::CandleBreakValidBars:
      if (value) out.candle_break_valid_bars = std::clamp<uint64_t>(to_count(*value), 1, 5);
      return;
    case Field::SessionExitDay:
      return switch_or_clear(out.session_exit_day);
    case Field::SessionExitNight:
      return switch_or_clear(out.session_exit_night);
    case Field::UseReverseSignal:
      return switch_or_clear(out.use_reverse_signal);
    case Field::TimeOfDayExit:
      // Only switches the base's exit time on or off: there is no time to vary.
      if (!value || !to_switch(*value)) out.time_of_day_exit.reset();
      return;
    case Field::FilterPeriod:
      if (value) apply_filter_period(out, name, *value);
      return;
    case Field::Unknown:
      return;
  }
}

bool writes_plan(Field field) {
  // The plan holds what leaves the signals alone: the table says which keys
  // those are; a filter period changes them and an unknown key writes nothing.
  if (field == Field::Unknown) return true;
  const auto it = std::find_if(std::begin(kSpecs), std::end(kSpecs),
                               [&](const Spec& s) { return s.field == field; });
  return it != std::end(kSpecs) && !it->affects_signals;
}

void apply_to_plan(backtest_v2::RunPlan& out, Field field, const CandidateValue& value) {
  const auto number_or_clear = [&](std::optional<double>& f) { write_number(f, value); };
  const auto count_or_clear = [&](std::optional<uint64_t>& f) { write_count(f, value); };
  // A switch the request leaves unset is off in the plan.
  const auto switch_on = [&] { return value && to_switch(*value); };

  switch (field) {
    case Field::StopLoss:
      return number_or_clear(out.stop_loss);
    case Field::TrailingStart:
      return number_or_clear(out.trailing_start);
    case Field::TrailingOffset:
      return number_or_clear(out.trailing_offset);
    case Field::SignalBarStopOffset:
      return number_or_clear(out.signal_bar_stop_offset);
    case Field::TargetProfit: {
      // The plan holds a target only above 0, as it reads the request's.
      const double target = value.value_or(0.0);
      if (target > 0)
        out.target_profit = target;
      else
        out.target_profit.reset();
      return;
    }
    case Field::TimeExpireBars:
      return count_or_clear(out.time_expire_bars);
    case Field::ExitHlBandLength:
      return count_or_clear(out.exit_hl_band_length);
    case Field::SessionExitDay:
      out.session_exit.day = switch_on();
      return;
    case Field::SessionExitNight:
      out.session_exit.night = switch_on();
      return;
    case Field::TimeOfDayExit:
      if (!switch_on()) {
        out.time_of_day_exit.reset();
        out.time_of_day_exit_text.reset();
      }
      return;
    case Field::PbLength:
    case Field::HlBandLength:
    case Field::CandleBreakValidBars:
    case Field::UseReverseSignal:
    case Field::FilterPeriod:
    case Field::Unknown:
      return;
  }
}

std::vector<Field> fields_of(std::span<const ParamRange> ranges) {
  std::vector<Field> out;
  out.reserve(ranges.size());
  for (const ParamRange& range : ranges) out.push_back(field_of(range.name));
  return out;
}

BacktestRequest with_params(const BacktestRequest& base, std::span<const ParamPair> combination,
                            std::span<const Field> fields) {
  BacktestRequest out = base;
  for (size_t i = 0; i < combination.size(); ++i) {
    apply(out, fields[i], combination[i].name(), combination[i].value);
  }
  return out;
}

backtest_v2::RunPlan with_params(const backtest_v2::RunPlan& base,
                                 std::span<const ParamPair> combination,
                                 std::span<const Field> fields) {
  backtest_v2::RunPlan out = base;
  for (size_t i = 0; i < combination.size(); ++i) {
    apply_to_plan(out, fields[i], combination[i].value);
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::local::optimizer::params
