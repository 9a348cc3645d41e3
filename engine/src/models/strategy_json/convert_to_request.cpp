// A strategy document as the flat backtest request the replay engines run.
//
// Strict about the market the document is written for and about the few
// `entry.params` members the request needs; everything else is copied, and
// every request key the document cannot express gets a fixed value.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert_detail.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

namespace json = platform::json;
using backtest::BacktestRequest;

namespace {

// These three are compared exactly, case included, and have to equal the literals that
// from_backtest_request writes.
constexpr std::string_view kSymbol = "DE225D_MINI";
constexpr std::string_view kTimezone = "Asia/Tokyo";
constexpr std::string_view kCalendar = "tv_rules_de225d";

// Returns the bare unexpected value instead of a Converted, so functions with different result
// types can all return it directly.
std::unexpected<ConversionError> unsupported(std::string_view field, std::string value) {
  return std::unexpected(ConversionError::unsupported_value(std::string(field), std::move(value)));
}

// A bar count of `entry.params`: a plain positive integer that also fits a
// signed 64-bit count, as the engines take it.
Converted<uint64_t> positive_count(const json::Value& value, std::string_view field) {
  // Accepts 1 up to 9223372036854775807. Both 0 and 9223372036854775808 are refused here, although
  // each fits the unsigned type.
  if (const uint64_t* u = value.as_u64()) {
    if (*u == 0 || *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return unsupported(field, short_value_repr(value));
    }
    return *u;
  }
  // Negative integers are stored apart from unsigned ones, so they need a branch of their own; it
  // quotes the number in full. Whatever is neither kind of integer falls through to the short form
  // below.
  if (const int64_t* negative = value.as_negative_i64()) {
    return unsupported(field, std::to_string(*negative));
  }
  return unsupported(field, short_value_repr(value));
}

// A member of the wrong type is treated like a missing one and raises no error, unlike the counts
// read by positive_count. The text is copied, so the result does not depend on the document
// staying alive.
std::optional<std::string> text_member(const json::Value& params, std::string_view key) {
  const json::Value* member = params.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

// Wrong type and absence both give none here too. A member that is false gives a set optional
// holding false, so callers must not confuse the two.
std::optional<bool> flag_member(const json::Value& params, std::string_view key) {
  const json::Value* member = params.find(key);
  if (member == nullptr || !member->is_bool()) return std::nullopt;
  return *member->as_bool();
}

// Decides whether pb_length is looked at. For any other signal the member is ignored, even if its
// value is malformed.
bool reads_pb_length(SignalKind kind) {
  return kind == SignalKind::HlbandCloseBreak || kind == SignalKind::SignalBarPullback ||
         kind == SignalKind::PbTrendTurn;
}

// Only the condition kind changes form, from enum to its text; the rest is copied member by
// member. A member added to the condition type has to be added here as well, or it silently keeps
// its default in the request.
trading_rules::IndicatorCondition to_request_condition(const IndicatorCondition& condition) {
  trading_rules::IndicatorCondition out;
  out.indicator = condition.indicator;
  out.params = condition.params;
  out.condition = std::string(indicator_condition_text(condition.condition));
  out.threshold = condition.threshold;
  out.threshold2 = condition.threshold2;
  out.sell_condition = condition.sell_condition;
  out.direction_aware = condition.direction_aware;
  out.cross_lookback = condition.cross_lookback;
  out.timeframe = condition.timeframe;
  out.cross_from = condition.cross_from;
  out.cross_within = condition.cross_within;
  return out;
}

// Keeps unset as unset, so a unit rule that leaves a session-exit choice open does not turn into
// one with an explicit choice.
template <class E>
std::optional<std::string> optional_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(json::enum_text(*value));
}

// The three session-exit enums become text, and all other members, unset ones included, are copied
// as they are. No value is checked at this point.
backtest::UnitExitRule to_request_rule(const UnitExitRule& rule) {
  backtest::UnitExitRule out;
  out.target_profit = rule.target_profit;
  out.stop_loss = rule.stop_loss;
  out.signal_bar_stop_offset = rule.signal_bar_stop_offset;
  out.trailing_start = rule.trailing_start;
  out.trailing_offset = rule.trailing_offset;
  out.time_expire_bars = rule.time_expire_bars;
  out.time_of_day_exit = rule.time_of_day_exit;
  out.session_exit_day = rule.session_exit_day;
  out.session_exit_night = rule.session_exit_night;
  out.session_exit_conditional = rule.session_exit_conditional;
  out.session_exit_judge_timing = optional_text(rule.session_exit_judge_timing);
  out.session_exit_condition_type = optional_text(rule.session_exit_condition_type);
  out.session_exit_condition_value1 = rule.session_exit_condition_value1;
  out.session_exit_condition_value2 = rule.session_exit_condition_value2;
  out.session_exit_execution = optional_text(rule.session_exit_execution);
  out.exit_hl_band_length = rule.exit_hl_band_length;
  out.use_reverse_signal = rule.use_reverse_signal;
  return out;
}

}  // namespace

// Collects the filter keys in a record of their own, so that to_backtest_request can stop on an
// error before it copies any of them. Absent filters give a record with nothing set; the only step
// that can fail is reading the candle items.
Converted<FilterWriteback> build_filter_writeback(const std::optional<Filters>& filters) {
  FilterWriteback out;
  if (!filters) return out;
  if (filters->entry_time) {
    out.entry_time_filter_mode = std::string(json::enum_text(filters->entry_time->mode));
    // The list is created before the loop, so a block with no ranges becomes a present but empty
    // list, which is not the same as an unset one.
    auto& ranges = out.entry_time_filters.emplace();
    ranges.reserve(filters->entry_time->ranges.size());
    for (const auto& range : filters->entry_time->ranges) {
      ranges.push_back(backtest::TimeRange{range.from, range.to});
    }
  }
  if (filters->indicator_filters) {
    // As with the time ranges, an empty condition list still produces a set filter that carries
    // its logic.
    auto& def = out.indicator_filters.emplace();
    def.logic = std::string(json::enum_text(filters->indicator_filters->logic));
    def.conditions.reserve(filters->indicator_filters->conditions.size());
    for (const auto& condition : filters->indicator_filters->conditions) {
      def.conditions.push_back(to_request_condition(condition));
    }
  }
  if (filters->candle_filters) {
    out.candle_filter_logic = std::string(json::enum_text(filters->candle_filters->logic));
    // The document keeps candle items as raw JSON, so they are parsed only here. A reader failure
    // is passed on as a structural mismatch with the reader's own field and message.
    auto items = backtest::read_candle_filter_items(filters->candle_filters->items);
    if (!items) {
      return std::unexpected(ConversionError::structural_mismatch(
          std::move(items.error().field), std::move(items.error().message)));
    }
    out.candle_filters = std::move(*items);
  }
  out.entry_weekday_filter = filters->weekday;
  out.filter_groups = filters->groups;
  out.us_holiday_filter = filters->us_holiday;
  // A holiday block without a mode leaves the request key unset, just like a missing block.
  if (filters->holiday && filters->holiday->mode) {
    out.holiday_filter_mode = std::string(json::enum_text(*filters->holiday->mode));
  }
  return out;
}

// Checks the unit count before the list length, because the length check relies on the count being
// at least 1. Unlike check_split, which reports both problems, it stops at the first.
Converted<backtest::MultiUnitConfig> build_multi_unit_from_split(const Split& split) {
  const unsigned units = split.num_units;
  // For 0 units the subtraction below would wrap round to the largest unsigned value, so 0 has to
  // be refused first.
  if (units == 0 || units > 4) {
    return std::unexpected(ConversionError::structural_mismatch(
        "split.num_units", "num_units は 1..=4 である必要があります: " + std::to_string(units)));
  }
  // The list is one shorter than the number of units: 3 units need 2 rules, and 1 unit needs an
  // empty list.
  if (split.unit_rules.size() != units - 1) {
    return std::unexpected(ConversionError::structural_mismatch(
        "split.unit_rules",
        "unit_rules の長さは num_units - 1 = " + std::to_string(units - 1) +
            " である必要があります: " + std::to_string(split.unit_rules.size())));
  }
  backtest::MultiUnitConfig out;
  out.num_units = units;
  out.shared_stop_loss = split.shared_stop_loss;
  out.unit_rules.reserve(split.unit_rules.size());
  for (const auto& rule : split.unit_rules) out.unit_rules.push_back(to_request_rule(rule));
  return out;
}

// Checks the market, reads the params, converts filters and split, and only then copies the plain
// members. It does not call validate(), so it catches just what its own steps check; a malformed
// time of day, for instance, is copied through.
Converted<BacktestRequest> StrategySpec::to_backtest_request() const {
  // None of the five values checked from here on is copied into the request. A document for
  // another symbol, lot size, time zone, calendar or boundary source would otherwise run as if it
  // were written for this one.
  if (instrument.symbol != kSymbol) return unsupported("instrument.symbol", instrument.symbol);
  if (instrument.lot_size != 1) {
    return unsupported("instrument.lot_size", std::to_string(instrument.lot_size));
  }
  if (session.timezone != kTimezone) return unsupported("session.timezone", session.timezone);
  if (session.calendar != kCalendar) return unsupported("session.calendar", session.calendar);
  if (session.session_boundaries_source != SessionBoundariesSource::Embedded) {
    return unsupported("session.session_boundaries_source",
                       std::string(json::enum_text(session.session_boundaries_source)));
  }

  const json::Value& params = entry.params;
  // The params are free-form JSON, so their type has to be settled before members are looked up.
  // The error names the type found, such as "array", instead of printing the value.
  if (!params.is_object()) {
    return unsupported("entry.params", std::string(convert_detail::json_type_name(params)));
  }
  const json::Value* hl_band = params.find("hl_band_length");
  // A missing member and a bad value are different errors: the first names only the path, the
  // second also carries the value.
  if (hl_band == nullptr) {
    return std::unexpected(ConversionError::missing_value("entry.params.hl_band_length"));
  }
  auto hl_band_length = positive_count(*hl_band, "entry.params.hl_band_length");
  if (!hl_band_length) return std::unexpected(std::move(hl_band_length.error()));

  // Stays unset when the signal does not use it and also when the member is missing; only a value
  // that is present and malformed is an error.
  std::optional<uint64_t> pb_length;
  if (reads_pb_length(entry.signal)) {
    if (const json::Value* pb = params.find("pb_length")) {
      auto count = positive_count(*pb, "entry.params.pb_length");
      if (!count) return std::unexpected(std::move(count.error()));
      pb_length = *count;
    }
  }

  BacktestRequest request;
  // Read only for the signal they belong to, so leftovers of another signal in the params do not
  // reach the request.
  if (entry.signal == SignalKind::TimedEntry) {
    request.timed_entry_time = text_member(params, "timed_entry_time");
    request.timed_entry_direction = text_member(params, "timed_entry_direction");
  }
  if (entry.signal == SignalKind::PbTrendTurn) {
    request.pb_trend_turn_target = text_member(params, "pb_trend_turn_target");
    request.pb_trend_turn_from_effective = flag_member(params, "pb_trend_turn_from_effective");
    request.pb_trend_turn_from_trendless = flag_member(params, "pb_trend_turn_from_trendless");
    request.pb_trend_turn_reverse = flag_member(params, "pb_trend_turn_reverse");
  }

  // Held until the end of the function, where its members are moved into the request one by one.
  auto filter_keys = build_filter_writeback(filters);
  if (!filter_keys) return std::unexpected(std::move(filter_keys.error()));

  // When there is no split, multi_unit stays unset.
  if (split) {
    auto multi_unit = build_multi_unit_from_split(*split);
    if (!multi_unit) return std::unexpected(std::move(multi_unit.error()));
    request.multi_unit = std::move(*multi_unit);
  }
  request.multi_unit_unset_is_off = false;

  request.mintick = instrument.tick_size;
  request.timeframe_minutes = timeframe_minutes;
  request.intrabar_precision = intrabar_precision;

  // The request takes number codes where the document has enums. Since entry_signal is always set
  // here, entry_codes would take its explicit-signal branch on the way back and not look at
  // entry_method, which gets a fixed 1 below.
  request.entry_signal = signal_kind_code(entry.signal);
  request.entry_execution = execution_kind_code(entry.execution);
  request.entry_method = 1;
  request.trade_direction = std::string(json::enum_text(entry.trade_direction));
  // An unset expiry stays unset here; the default of 5 bars comes in only if the request is
  // converted to a document again.
  if (entry.expiry_bars) request.entry_expiry = *entry.expiry_bars;
  request.use_reverse_signal = entry.use_reverse_signal;
  request.exit_on_entry_bar = entry.exit_on_entry_bar;
  // Each optional block is copied whenever the document has it, whatever the signal is. The
  // restriction to certain signals is applied only in from_backtest_request.
  if (entry.pullback) {
    request.pullback_confirm_bars = entry.pullback->confirm_bars;
    request.pullback_offset = entry.pullback->offset;
  }
  if (entry.ir) {
    request.ir_start = entry.ir->start;
    request.ir_end = entry.ir->end;
  }
  if (entry.candle_break) {
    request.candle_break_mode = entry.candle_break->mode;
    request.candle_break_include_doji = entry.candle_break->include_doji;
    request.candle_break_reverse = entry.candle_break->reverse;
    request.candle_break_valid_bars = entry.candle_break->valid_bars;
    request.candle_break_anchor_update = entry.candle_break->anchor_update;
  }
  request.hl_band_length = *hl_band_length;
  request.pb_length = pb_length;

  // A switched-off exit is left unset (or 0 for the profit target, which has
  // no unset form) so that the run does not apply it.
  request.target_profit = exit.target_profit.enabled ? exit.target_profit.value : 0.0;
  // The value of a switched-off stop is lost in the request: a disabled stop of 120 leaves the key
  // unset, and converting back gives a disabled stop of 0.
  if (exit.stop_loss.enabled) request.stop_loss = exit.stop_loss.value;
  if (exit.signal_bar_stop.enabled) request.signal_bar_stop_offset = exit.signal_bar_stop.offset;
  // Both keys are set together or not at all, which matches from_backtest_request, where trailing
  // counts as enabled only if both are present.
  if (exit.trailing.enabled) {
    request.trailing_start = exit.trailing.start;
    request.trailing_offset = exit.trailing.offset;
  }
  if (exit.time_expire_bars) request.time_expire_bars = *exit.time_expire_bars;
  request.time_of_day_exit = exit.time_of_day_exit;
  if (exit.exit_hl_band_length) request.exit_hl_band_length = *exit.exit_hl_band_length;
  const SessionExit& session_exit = exit.session_exit;
  request.session_exit_day = session_exit.day;
  request.session_exit_night = session_exit.night;
  request.session_exit_conditional = session_exit.conditional;
  // The choices for the conditional exit are written even when conditional is off, so the request
  // carries explicit texts in either case.
  request.session_exit_judge_timing = std::string(json::enum_text(session_exit.judge_timing));
  request.session_exit_condition_type = std::string(json::enum_text(session_exit.condition_type));
  request.session_exit_condition_value1 = session_exit.condition_value1;
  request.session_exit_condition_value2 = session_exit.condition_value2;
  request.session_exit_execution = std::string(json::enum_text(session_exit.execution));

  // From here on the filter record is emptied member by member, so nothing after these moves may
  // read it. A key added to the record also needs its own line here to reach the request.
  request.entry_time_filter_mode = std::move(filter_keys->entry_time_filter_mode);
  request.entry_time_filters = std::move(filter_keys->entry_time_filters);
  request.holiday_filter_mode = std::move(filter_keys->holiday_filter_mode);
  request.us_holiday_filter = std::move(filter_keys->us_holiday_filter);
  request.entry_weekday_filter = std::move(filter_keys->entry_weekday_filter);
  request.indicator_filters = std::move(filter_keys->indicator_filters);
  request.candle_filters = std::move(filter_keys->candle_filters);
  request.candle_filter_logic = std::move(filter_keys->candle_filter_logic);
  request.filter_groups = std::move(filter_keys->filter_groups);
  // Every other key keeps the request's unset value: the result is always a
  // flat-form request without dates, debugging or journal entries.
  return request;
}

}  // namespace zu225_vavivavu::models::strategy_json
