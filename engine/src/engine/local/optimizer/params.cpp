/*
 * Turns the key and value pairs of a grid candidate into writes on a backtest request or on a
 * compiled plan. One constant table gives each fixed key a writer for either target, and both
 * lookups scan it. Filter-period keys have no row: their condition and slot are in the key's text,
 * which is parsed at each write. A caller resolves the range names once with fields_of() and hands
 * the result to with_params(), which copies the base and writes the pairs in order.
 */
#include "params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "zu225_vavivavu/engine/local/filter_param.hpp"

namespace zu225_vavivavu::engine::local::optimizer::params {

namespace {

namespace fp = filter_param;
using backtest_v2::RunPlan;
using models::backtest::BacktestRequest;
using models::trading_rules::IndicatorFilterDef;

// Truncated toward zero; below zero or no number gives 0, beyond 64 bits the
// largest count.
uint64_t to_count(double v) {
  // Written as a negation so that NaN, which fails every comparison, leaves here too; `v <= 0`
  // would let it through to the cast, where it is undefined behaviour.
  if (!(v > 0)) return 0;
  // 2^64 is exact as a double, while the largest uint64_t is not and would round up to it. From
  // here on the cast would be undefined.
  if (v >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Exactly 0.5 is off, and so is NaN.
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

// A present value of 0 or less stores a count of 0, which stays distinct from the cleared field of
// a parameter that is off.
void write_count(std::optional<uint64_t>& field, const CandidateValue& value) {
  if (value)
    field = to_count(*value);
  else
    field.reset();
}

void write_switch(std::optional<bool>& field, const CandidateValue& value) {
  if (value)
    field = to_switch(*value);
  else
    field.reset();
}

// A switch the request leaves unset is off in the plan.
bool switch_on(const CandidateValue& value) {
  return value && to_switch(*value);
}

// The plan holds a target only above 0, as it reads the request's; off
// writes the one required number 0.
void write_target(std::optional<double>& field, const CandidateValue& value) {
  // Off becomes 0 here, so off, 0, a negative target and NaN all end in the same cleared field.
  const double target = value.value_or(0.0);
  if (target > 0)
    field = target;
  else
    field.reset();
}

// Truncates before it clamps: 0.7 becomes 0 and is raised to 1, 3.9 gives 3, and 9 is cut to 5.
uint64_t valid_bars(double v) {
  return std::clamp<uint64_t>(to_count(v), 1, 5);
}

using RequestWriter = void (*)(BacktestRequest&, const CandidateValue&);
using PlanWriter = void (*)(RunPlan&, const CandidateValue&);

// One optimisable key: the field it names, whether it moves the entry
// signals, and how it writes the request and, as plan_of() would read that
// request, the compiled plan. Off clears a field, keeps the base value or,
// for the one required number, writes 0.
struct Spec {
  std::string_view name;
  Field field;
  // One range with this set sends the whole run down the full path. A key that moves signals but
  // says false would let candidates share one signal preparation that does not fit them.
  bool affects_signals;
  RequestWriter to_request;
  PlanWriter to_plan;
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. Names and fields must stay unique: both lookups stop at the first match.
constexpr Spec kSpecs[] = {
    {"stop_loss", Field::StopLoss, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_number(r.stop_loss, v); },
     [](RunPlan& p, const CandidateValue& v) { write_number(p.stop_loss, v); }},
    {"trailing_start", Field::TrailingStart, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_number(r.trailing_start, v); },
     [](RunPlan& p, const CandidateValue& v) { write_number(p.trailing_start, v); }},
    {"trailing_offset", Field::TrailingOffset, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_number(r.trailing_offset, v); },
     [](RunPlan& p, const CandidateValue& v) { write_number(p.trailing_offset, v); }},
    {"signal_bar_stop_offset", Field::SignalBarStopOffset, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_number(r.signal_bar_stop_offset, v); },
     [](RunPlan& p, const CandidateValue& v) { write_number(p.signal_bar_stop_offset, v); }},
    {"target_profit", Field::TargetProfit, false,
     [](BacktestRequest& r, const CandidateValue& v) { r.target_profit = v.value_or(0.0); },
     [](RunPlan& p, const CandidateValue& v) { write_target(p.target_profit, v); }},
    {"time_expire_bars", Field::TimeExpireBars, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_count(r.time_expire_bars, v); },
     [](RunPlan& p, const CandidateValue& v) { write_count(p.time_expire_bars, v); }},
    {"exit_hl_band_length", Field::ExitHlBandLength, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_count(r.exit_hl_band_length, v); },
     [](RunPlan& p, const CandidateValue& v) { write_count(p.exit_hl_band_length, v); }},
    {"pb_length", Field::PbLength, true,
     [](BacktestRequest& r, const CandidateValue& v) {
       // A value of 0 or less is still written, as 0; no lower bound is applied here, unlike for
       // candle_break_valid_bars.
       if (v) r.pb_length = to_count(*v);
     },
     [](RunPlan& p, const CandidateValue& v) {
       if (v) p.pb_length = to_count(*v);
     }},
    {"hl_band_length", Field::HlBandLength, true,
     [](BacktestRequest& r, const CandidateValue& v) {
       if (v) r.hl_band_length = to_count(*v);
     },
     [](RunPlan& p, const CandidateValue& v) {
       if (v) p.hl_band_length = to_count(*v);
     }},
    {"candle_break_valid_bars", Field::CandleBreakValidBars, true,
     [](BacktestRequest& r, const CandidateValue& v) {
       // Request and plan go through the same clamp, so a grid value of 9 means 5 on either path.
       if (v) r.candle_break_valid_bars = valid_bars(*v);
     },
     [](RunPlan& p, const CandidateValue& v) {
       if (v) p.candle_break_valid_bars = valid_bars(*v);
     }},
    {"session_exit_day", Field::SessionExitDay, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_switch(r.session_exit_day, v); },
     [](RunPlan& p, const CandidateValue& v) { p.session_exit.day = switch_on(v); }},
    {"session_exit_night", Field::SessionExitNight, false,
     [](BacktestRequest& r, const CandidateValue& v) { write_switch(r.session_exit_night, v); },
     [](RunPlan& p, const CandidateValue& v) { p.session_exit.night = switch_on(v); }},
    {"use_reverse_signal", Field::UseReverseSignal, true,
     [](BacktestRequest& r, const CandidateValue& v) { write_switch(r.use_reverse_signal, v); },
     // Unset, the entry kind decides.
     [](RunPlan& p, const CandidateValue& v) {
       // Reads the plan's kind at the moment of writing, so the entry pattern must already be in
       // the plan; candidate_plan() starts from the pattern's plan for this reason.
       p.use_reverse_signal =
           v ? to_switch(*v) : backtest_v2::reverses_on_opposite_signal_by_default(p.kind);
     }},
    // Only switches the base's exit time on or off: there is no time to vary.
    {"time_of_day_exit", Field::TimeOfDayExit, false,
     [](BacktestRequest& r, const CandidateValue& v) {
       if (!switch_on(v)) r.time_of_day_exit.reset();
     },
     [](RunPlan& p, const CandidateValue& v) {
       // On leaves the plan as it is: a base without an exit time stays without one.
       if (switch_on(v)) return;
       // The time and its text are cleared together, so that no text remains for an exit the plan
       // no longer has.
       p.time_of_day_exit.reset();
       p.time_of_day_exit_text.reset();
     }},
};

const Spec* spec_of(std::string_view name) {
  const auto it = std::find_if(std::begin(kSpecs), std::end(kSpecs),
                               [&](const Spec& s) { return s.name == name; });
  return it == std::end(kSpecs) ? nullptr : it;
}

// Null for FilterPeriod and Unknown, the two fields without a row; the writers take null as
// nothing to write.
const Spec* spec_of(Field field) {
  const auto it = std::find_if(std::begin(kSpecs), std::end(kSpecs),
                               [&](const Spec& s) { return s.field == field; });
  return it == std::end(kSpecs) ? nullptr : it;
}

// The period of the condition and slot the key names, when the condition is
// one whose period may be optimised; any other key writes nothing.
void write_filter_period(IndicatorFilterDef& filters, std::string_view name, double value) {
  const auto key = fp::parse_filter_param_key(name);
  if (!key) return;
  auto& conditions = filters.conditions;
  // The index comes from the key's text and may exceed the list: with two conditions, index 2
  // stops here.
  if (key->condition >= conditions.size()) return;
  auto& condition = conditions[key->condition];
  if (!fp::is_optimizable_filter_indicator(condition.indicator)) return;
  fp::set_condition_period(condition, key->slot, value);
}

}  // namespace

// The table is asked first, then the form of the key. Whether the condition named by a filter key
// exists is only checked when its period is written.
Field field_of(std::string_view name) {
  if (const Spec* spec = spec_of(name)) return spec->field;
  return fp::is_filter_param_key(name) ? Field::FilterPeriod : Field::Unknown;
}

bool affects_signals(std::string_view name) {
  if (const Spec* spec = spec_of(name)) return spec->affects_signals;
  // An unknown key gives false, so it does not force the full path.
  return fp::is_filter_param_key(name);
}

void apply(BacktestRequest& out, Field field, std::string_view name, const CandidateValue& value) {
  if (field == Field::FilterPeriod) {
    // Off keeps the base's period, and a request without filters has nothing to write into.
    if (value && out.indicator_filters) write_filter_period(*out.indicator_filters, name, *value);
    return;
  }
  if (const Spec* spec = spec_of(field)) spec->to_request(out, value);
}

bool writes_plan(Field field) {
  // A filter period changes the signals and an unknown key writes nothing.
  if (field == Field::Unknown) return true;
  const Spec* spec = spec_of(field);
  // A filter period has no row and gives false here, which is why Unknown has to be answered
  // before the lookup.
  return spec && !spec->affects_signals;
}

void apply_filter_period(IndicatorFilterDef& filters, std::string_view name,
                         const CandidateValue& value) {
  if (value && field_of(name) == Field::FilterPeriod) write_filter_period(filters, name, *value);
}

void apply_to_plan(RunPlan& out, Field field, const CandidateValue& value) {
  if (const Spec* spec = spec_of(field)) spec->to_plan(out, value);
}

void apply_to_plan(RunPlan& out, Field field, std::string_view name, const CandidateValue& value) {
  // The overload without a name cannot place a filter period, so only the other fields are passed
  // on to it.
  if (field != Field::FilterPeriod) return apply_to_plan(out, field, value);
  if (!value || !out.indicator_filters) return;
  // The plan's copies share their lists: the candidate gets a list of its own.
  IndicatorFilterDef filters = *out.indicator_filters;
  write_filter_period(filters, name, *value);
  backtest_v2::set_indicator_filters(out, std::move(filters));
}

// Result i belongs to range i. with_params() pairs by position, so the pairs of a combination must
// keep the order of the ranges.
std::vector<Field> fields_of(std::span<const ParamRange> ranges) {
  std::vector<Field> out;
  out.reserve(ranges.size());
  for (const ParamRange& range : ranges) out.push_back(field_of(range.name));
  return out;
}

BacktestRequest with_params(const BacktestRequest& base, std::span<const ParamPair> combination,
                            std::span<const Field> fields) {
  BacktestRequest out = base;
  // `fields` is indexed without a check, so it must be at least as long as `combination`.
  for (size_t i = 0; i < combination.size(); ++i) {
    apply(out, fields[i], combination[i].name(), combination[i].value);
  }
  return out;
}

backtest_v2::RunPlan with_params(const backtest_v2::RunPlan& base,
                                 std::span<const ParamPair> combination,
                                 std::span<const Field> fields) {
  // Each candidate gets its own copy, so writes to plain fields do not reach the base; the shared
  // filter list is replaced in apply_to_plan().
  backtest_v2::RunPlan out = base;
  for (size_t i = 0; i < combination.size(); ++i) {
    apply_to_plan(out, fields[i], combination[i].name(), combination[i].value);
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::local::optimizer::params
