/*
 * Turns a backtest request into the flat run plan that the later stages read, and derives the exit
 * records of the trade builders from that plan. plan_of() settles defaults, parses times and dates
 * into numbers, and puts lists behind shared pointers; compile_run_plan() does the same after
 * validating the request. exit_rules_of() and trade_exit_params() then read only the plan, the
 * first giving parsed values and the second the words and texts. The text helpers near the top
 * turn parsed session exit values back into words for that second record.
 */
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"

#include <cstdio>
#include <string>

#include "zu225_vavivavu/engine/signal/timed_entry_detector.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
#include "zu225_vavivavu/models/bar_label.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace {

namespace mb = models::backtest;
// Minutes in a day: plan_of() compares the request's timeframe with it to switch the day filters
// off for daily bars.
constexpr uint32_t kDailyTimeframe = 1440;
using models::bar_label::datetime_to_i64;
using models::bar_label::time_text_to_hhmm;

// Absent text stays absent instead of becoming midnight, so a caller can add its own default with
// value_or().
std::optional<Hhmm> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return time_text_to_hhmm(*text);
}

// The builders bound a date by its first minute, "00:00", and by "99:99",
// past every minute of the day.
std::optional<int64_t> day_bound(const std::optional<std::string>& date, std::string_view time) {
  if (!date) return std::nullopt;
  return datetime_to_i64(*date + " " + std::string(time));
}

// Absent members become false, an empty word or 0.0 before the rule is read, so a request without
// session exits still yields a complete rule.
SessionExitPlan session_exit_of(const BacktestRequest& r) {
  return mb::session_exit_rule_of(
      {r.session_exit_day.value_or(false), r.session_exit_night.value_or(false),
       r.session_exit_conditional.value_or(false), r.session_exit_judge_timing.value_or(""),
       r.session_exit_condition_type.value_or(""), r.session_exit_condition_value1.value_or(0.0),
       r.session_exit_condition_value2.value_or(0.0), r.session_exit_execution.value_or("")});
}

std::optional<signal::hlband_detector::EntryTimeFilter> entry_time_filter_of(
    const BacktestRequest& r) {
  // The mode and the filter list are needed together; with either one absent there is no time
  // filter.
  if (!r.entry_time_filter_mode || !r.entry_time_filters) return std::nullopt;
  return signal::hlband_detector::EntryTimeFilter::from_request(*r.entry_time_filter_mode,
                                                                *r.entry_time_filters);
}

// True as soon as one unit's own rule exits at the end of the day or the night session. The
// run-wide session exit flags are not looked at here.
bool unit_exits_at_session_ends_of(const BacktestRequest& r) {
  const auto on = [](const std::optional<bool>& day, const std::optional<bool>& night) {
    return day.value_or(false) || night.value_or(false);
  };
  if (!r.multi_unit) return false;
  for (const auto& rule : r.multi_unit->unit_rules) {
    if (on(rule.session_exit_day, rule.session_exit_night)) return true;
  }
  return false;
}

// The words of the session exit's enumerations, which the exit record
// carries: each reads back as the same value.
std::string judge_timing_text(mb::JudgeTiming timing) {
  return timing == mb::JudgeTiming::OneBarBefore ? "1bar_before" : "";
}

std::string condition_type_text(std::optional<mb::ConditionType> type) {
  if (!type) return "";
  switch (*type) {
    case mb::ConditionType::Above:
      return "above";
    case mb::ConditionType::Below:
      return "below";
    case mb::ConditionType::Range:
      return "range";
  }
  // Reached only by a value outside the enumerators handled above; it reads as no condition.
  return "";
}

std::string session_exit_execution_text(mb::SessionExitExecution execution) {
  return execution == mb::SessionExitExecution::NextSessionOpen ? "next_session_open" : "";
}

// Copies the list once into a shared constant object, so the plan does not point into the request.
// An absent list gives an empty handle, which stays distinct from a handle to a present list
// without elements.
template <class T>
SharedList<T> shared_list_of(const std::optional<T>& list) {
  if (!list) return {};
  return {std::make_shared<const T>(*list)};
}

}  // namespace

void set_indicator_filters(RunPlan& plan, models::trading_rules::IndicatorFilterDef filters) {
  namespace ic = models::indicator_condition;
  // The conditions must be compiled before the next statement moves `filters` away; in the other
  // order they would be read from a moved-from object.
  plan.compiled_conditions = {std::make_shared<const std::vector<ic::CompiledCondition>>(
      ic::compile_all(filters.conditions, ic::Defaults::Backtest))};
  plan.indicator_filters = {
      std::make_shared<const models::trading_rules::IndicatorFilterDef>(std::move(filters))};
}

std::span<const models::indicator_condition::CompiledCondition> compiled_conditions(
    const RunPlan& plan) {
  // Without compiled conditions the span is empty. Otherwise it views the vector held by the plan
  // and is valid only while that vector is kept alive.
  if (!plan.compiled_conditions) return {};
  return *plan.compiled_conditions;
}

std::string hhmm_text(Hhmm time) {
  char text[8];
  // The time is packed as hours times 100 plus minutes: 930 gives 930 / 100 = 9 and 930 % 100 =
  // 30, written "09:30".
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(time / 100 % 100),
                static_cast<int>(time % 100));
  return text;
}

PbTurnTarget pb_turn_target_of(const std::optional<std::string>& target) {
  // An absent optional compares unequal to both words, so absent and unknown targets alike end as
  // Normal.
  if (target == "with_effective") return PbTurnTarget::WithEffective;
  if (target == "effective_only") return PbTurnTarget::EffectiveOnly;
  return PbTurnTarget::Normal;
}

EntryMode entry_mode(const BacktestRequest& request) {
  // Without an entry signal the fill comes from `entry_method`, and the expiry is fixed at 5
  // whatever `entry_expiry` holds.
  if (!request.entry_signal) {
    return {mb::EntryKind::HlbandBreakout, mb::entry_fill_of(request.entry_method), 5};
  }
  EntryMode mode;
  mode.kind = mb::entry_kind_of(*request.entry_signal);
  mode.expiry = request.entry_expiry.value_or(5);
  const std::optional<mb::EntryFill> fill = request.entry_execution.transform(mb::entry_fill_of);
  if (mode.kind == mb::EntryKind::IndicatorSignal) {
    // The indicator is judged on the bar's close, so it cannot fill inside it.
    const mb::EntryFill given = fill.value_or(mb::EntryFill::Close);
    mode.fill = given == mb::EntryFill::Intrabar ? mb::EntryFill::Close : given;
  } else {
    // The default differs by kind: other entries fill inside the bar when no execution is given,
    // while the indicator entry falls back to the close.
    mode.fill = fill.value_or(mb::EntryFill::Intrabar);
  }
  return mode;
}

std::optional<int64_t> first_minute_of(const std::optional<std::string>& date) {
  return day_bound(date, "00:00");
}

std::optional<int64_t> last_minute_of(const std::optional<std::string>& date) {
  return day_bound(date, "99:99");
}

// Does not validate: a caller that needs bad requests rejected goes through compile_run_plan().
RunPlan plan_of(const BacktestRequest& r) {
  RunPlan p;
  const EntryMode mode = entry_mode(r);
  p.kind = mode.kind;
  p.fill = mode.fill;
  p.expiry = mode.expiry;
  p.side = r.trade_direction ? mb::trade_side_of(*r.trade_direction) : TradeSide::Both;
  p.hl_band_length = r.hl_band_length;
  p.mintick = r.mintick;
  p.timeframe_minutes = r.timeframe_minutes;
  p.start_date = r.start_date;
  p.end_date = r.end_date;
  p.first_minute = first_minute_of(r.start_date);
  p.last_minute = last_minute_of(r.end_date);

  // A target of zero or less is not copied, which leaves the plan's member at its initial value.
  if (r.target_profit > 0) p.target_profit = r.target_profit;
  p.stop_loss = r.stop_loss;
  p.signal_bar_stop_offset = r.signal_bar_stop_offset;
  p.trailing_start = r.trailing_start;
  p.trailing_offset = r.trailing_offset;
  p.time_expire_bars = r.time_expire_bars;
  p.time_of_day_exit = time_of(r.time_of_day_exit);
  // The text is kept beside the parsed time because trade_exit_params() passes on the text and
  // exit_rules_of() the number.
  p.time_of_day_exit_text = r.time_of_day_exit;
  p.session_exit = session_exit_of(r);
  p.exit_hl_band_length = r.exit_hl_band_length;
  p.exit_on_entry_bar = r.effective_exit_on_entry_bar();
  p.use_reverse_signal = r.effective_use_reverse_signal();
  if (r.reverse_signal_mode == "technical_filtered") {
    p.reverse_signal_mode = ReverseSignalMode::TechnicalFiltered;
  }
  // One unit means an unsplit position; the run resolves unit exits only from two units up.
  p.units = r.multi_unit ? r.multi_unit->num_units : 1;
  p.multi_unit = shared_list_of(r.multi_unit);

  // The defaults are packed times, 09:00 and 09:30, not counts of minutes.
  p.ir_start = time_of(r.ir_start).value_or(900);
  p.ir_end = time_of(r.ir_end).value_or(930);
  p.pb_enabled = r.pb_enabled.value_or(false);
  p.pb_length = r.pb_length.value_or(7);
  p.pb_turn_target = pb_turn_target_of(r.pb_trend_turn_target);
  p.pb_turn_from_effective = r.pb_trend_turn_from_effective.value_or(false);
  p.pb_turn_from_trendless = r.pb_trend_turn_from_trendless.value_or(false);
  p.pb_turn_reverse = r.pb_trend_turn_reverse.value_or(false);
  p.pullback_confirm_bars = r.pullback_confirm_bars.value_or(3);
  p.pullback_offset = r.pullback_offset.value_or(0.0);
  p.candle_break_mode = r.candle_break_mode.value_or(1);
  p.candle_break_valid_bars = r.candle_break_valid_bars.value_or(1);
  p.candle_break_include_doji = r.candle_break_include_doji.value_or(false);
  p.candle_break_reverse = r.candle_break_reverse.value_or(false);
  p.candle_break_preserves_structure = r.candle_break_anchor_update == "preserve_structure";
  if (r.timed_entry_time) {
    // A time that cannot be read leaves `timed_entry_time` as initialised, just like an absent
    // one.
    if (const auto time = signal::timed_entry_detector::read_entry_time(*r.timed_entry_time)) {
      p.timed_entry_time = static_cast<Hhmm>(*time);
    }
  }
  // Long is the default: an absent direction also differs from "short".
  p.timed_entry_long = r.timed_entry_direction != "short";

  p.intrabar_precision = r.intrabar_precision.value_or(true);
  p.include_chart = r.include_chart.value_or(false);
  p.debug = r.debug.value_or(false);
  p.debug_trade_index = r.debug_trade_index;
  p.candle_filters_or = r.candle_filter_logic == "or";

  if (r.indicator_filters) set_indicator_filters(p, *r.indicator_filters);
  p.filter_groups = shared_list_of(r.filter_groups);
  // Either the single filter or the list is enough to set the member; both are handed over to be
  // merged into one applied list.
  if (r.candle_filters || r.candle_filter) {
    p.candle_filters = {std::make_shared<const std::vector<mb::CandleFilterDef>>(
        mb::applied_candle_filters(r.candle_filter, r.candle_filters))};
  }
  p.holiday_filter_mode = r.holiday_filter_mode;
  p.us_holiday_filter = shared_list_of(r.us_holiday_filter);
  p.entry_weekday_filter = shared_list_of(r.entry_weekday_filter);

  p.entry_time_filter = entry_time_filter_of(r);
  p.day_filters_apply = r.timeframe_minutes != kDailyTimeframe;
  p.unit_exits_at_session_ends = unit_exits_at_session_ends_of(r);
  // Reads two members set above, so it must follow them. With the mode absent it is 1, and the
  // reverse flag alone does not turn this exit on.
  p.candle_break_reverse_exit = p.candle_break_mode == 2 && p.candle_break_reverse;
  p.multi_unit_unset_is_off = r.multi_unit_unset_is_off;
  return p;
}

// Carries the time of day and the session exit in parsed form. A new exit option usually has to be
// added here and in trade_exit_params(), as the trade builders are given both records.
signal::hlband_detector::ExitRules exit_rules_of(const RunPlan& plan) {
  signal::hlband_detector::ExitRules r;
  r.target_profit = plan.target_profit;
  r.stop_loss = plan.stop_loss;
  r.signal_bar_stop_offset = plan.signal_bar_stop_offset;
  r.trailing_start = plan.trailing_start;
  r.trailing_offset = plan.trailing_offset;
  r.time_expire_bars = plan.time_expire_bars;
  r.time_of_day_exit = plan.time_of_day_exit;
  r.session_exit = plan.session_exit;
  r.mintick = plan.mintick;
  return r;
}

signal::hlband_detector::TradeExitParams trade_exit_params(const RunPlan& plan) {
  signal::hlband_detector::TradeExitParams p;
  p.target_profit = plan.target_profit;
  p.stop_loss = plan.stop_loss;
  p.signal_bar_stop_offset = plan.signal_bar_stop_offset;
  p.trailing_start = plan.trailing_start;
  p.trailing_offset = plan.trailing_offset;
  p.time_expire_bars = plan.time_expire_bars;
  p.time_of_day_exit = plan.time_of_day_exit_text;
  // The parsed rule is spread back into separate members, its enumerations as words; values
  // without a word of their own become an empty string.
  const SessionExitPlan& session = plan.session_exit;
  p.session_exit_day = session.day;
  p.session_exit_night = session.night;
  p.session_exit_conditional = session.conditional;
  p.session_exit_judge_timing = judge_timing_text(session.timing);
  p.session_exit_condition_type = condition_type_text(session.condition);
  p.session_exit_condition_value1 = session.value1;
  p.session_exit_condition_value2 = session.value2;
  p.session_exit_execution = session_exit_execution_text(session.execution);
  p.mintick = plan.mintick;
  if (plan.multi_unit) p.multi_unit = *plan.multi_unit;
  return p;
}

platform::result::Result<RunPlan> compile_run_plan(const BacktestRequest& request) {
  // Validation comes first, so a plan is returned only for a request that passed; otherwise the
  // validator's error is handed on and nothing is built.
  if (auto valid = mb::validate_backtest_params(request); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return plan_of(request);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
