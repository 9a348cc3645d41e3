// The sections of a strategy document that are built from several request
// keys: the filters, the session exit and the split. Request texts are parsed
// back into the document's enumerations, and counts the document holds in 32
// bits must be positive and fit.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert_detail.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

using condition_words::IndicatorKind;
using condition_words::is_indicator;

namespace json = platform::json;
using backtest::BacktestRequest;
using convert_detail::indexed_path;

// Checks a count only if there is one: an absent count is a success that stays absent. 1 and
// 4294967295 pass, while 0 and 4294967296 are refused with the count as given in the error.
Converted<std::optional<uint32_t>> ensure_positive_or_error(std::optional<uint64_t> count,
                                                            std::string_view path) {
  // The empty optional is spelled out with its type to make this a successful result that holds no
  // count.
  if (!count) return std::optional<uint32_t>{};
  // Keeping only the low 32 bits of a larger count would turn it into another
  // count (4294967296 into 0), so such a count is refused like 0.
  if (*count == 0 || *count > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        ConversionError::unsupported_value(std::string(path), std::to_string(*count)));
  }
  // The range check above makes this narrowing lossless.
  return static_cast<uint32_t>(*count);
}

namespace {

// Common start of the error paths of the conditions. With index 2, indexed_path makes it
// filters.indicator_filters.conditions[2].condition.
constexpr std::string_view kConditionsPath = "filters.indicator_filters.conditions";

// Converts one condition of the request. The text is parsed first because the indicator check
// needs the parsed kind, and the first refusal ends the conversion.
Converted<IndicatorCondition> build_indicator_condition(
    const trading_rules::IndicatorCondition& condition, size_t index) {
  const std::string condition_path = indexed_path(kConditionsPath, index, ".condition");
  auto kind = parse_indicator_condition_kind(condition.condition, condition_path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (convert_detail::is_line2_line3_value_condition(*kind) && !is_indicator(condition.indicator, IndicatorKind::Stc)) {
    return std::unexpected(ConversionError::unsupported_value(condition_path, condition.condition));
  }
  auto cross_lookback = ensure_positive_or_error(
      condition.cross_lookback, indexed_path(kConditionsPath, index, ".cross_lookback"));
  if (!cross_lookback) return std::unexpected(std::move(cross_lookback.error()));

  // From here nothing can be refused. Only condition and cross_lookback take their converted form;
  // the other fields are carried over as the request gives them.
  IndicatorCondition out;
  out.indicator = condition.indicator;
  out.params = condition.params;
  out.condition = *kind;
  out.threshold = condition.threshold;
  out.threshold2 = condition.threshold2;
  out.sell_condition = condition.sell_condition;
  out.direction_aware = condition.direction_aware;
  out.cross_lookback = *cross_lookback;
  out.timeframe = condition.timeframe;
  out.cross_from = condition.cross_from;
  out.cross_within = condition.cross_within;
  return out;
}

// An optional request text parsed into an optional document enumeration.
template <class E, class Parse>
Converted<std::optional<E>> parse_optional(const std::optional<std::string>& text,
                                           std::string_view path, Parse parse) {
  // An absent text is not an error and parse is not called. The caller gets an empty optional and
  // decides whether a default applies; a text that is present must parse.
  if (!text) return std::optional<E>{};
  auto value = parse(*text, path);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<E>(*value);
}

// Converts the exit rule of one unit. Settings the request leaves out stay absent in the document,
// whereas build_session_exit fills in defaults for the same kind of keys.
Converted<UnitExitRule> build_unit_exit_rule(const backtest::UnitExitRule& rule, size_t index) {
  constexpr std::string_view kRules = "split.unit_rules";
  // The index is zero-based, so a bad text in the second rule is reported at
  // split.unit_rules[1].session_exit_judge_timing.
  auto judge_timing = parse_optional<JudgeTiming>(
      rule.session_exit_judge_timing, indexed_path(kRules, index, ".session_exit_judge_timing"),
      parse_judge_timing);
  if (!judge_timing) return std::unexpected(std::move(judge_timing.error()));
  auto condition_type = parse_optional<ConditionType>(
      rule.session_exit_condition_type, indexed_path(kRules, index, ".session_exit_condition_type"),
      parse_condition_type);
  if (!condition_type) return std::unexpected(std::move(condition_type.error()));
  auto execution = parse_optional<SessionExitExecution>(
      rule.session_exit_execution, indexed_path(kRules, index, ".session_exit_execution"),
      parse_session_exit_execution);
  if (!execution) return std::unexpected(std::move(execution.error()));
  // Zero is refused and does not mean "no limit"; a rule without this count has to leave it
  // absent.
  auto time_expire_bars = ensure_positive_or_error(
      rule.time_expire_bars, indexed_path(kRules, index, ".time_expire_bars"));
  if (!time_expire_bars) return std::unexpected(std::move(time_expire_bars.error()));
  auto exit_hl_band_length = ensure_positive_or_error(
      rule.exit_hl_band_length, indexed_path(kRules, index, ".exit_hl_band_length"));
  if (!exit_hl_band_length) return std::unexpected(std::move(exit_hl_band_length.error()));

  // All five converted values have been tested by now, which is what makes the dereferences below
  // valid.
  UnitExitRule out;
  out.target_profit = rule.target_profit;
  out.stop_loss = rule.stop_loss;
  out.signal_bar_stop_offset = rule.signal_bar_stop_offset;
  out.trailing_start = rule.trailing_start;
  out.trailing_offset = rule.trailing_offset;
  out.time_expire_bars = *time_expire_bars;
  out.time_of_day_exit = rule.time_of_day_exit;
  out.session_exit_day = rule.session_exit_day;
  out.session_exit_night = rule.session_exit_night;
  out.session_exit_conditional = rule.session_exit_conditional;
  out.session_exit_judge_timing = *judge_timing;
  out.session_exit_condition_type = *condition_type;
  out.session_exit_condition_value1 = rule.session_exit_condition_value1;
  out.session_exit_condition_value2 = rule.session_exit_condition_value2;
  out.session_exit_execution = *execution;
  out.exit_hl_band_length = *exit_hl_band_length;
  out.use_reverse_signal = rule.use_reverse_signal;
  return out;
}

// Tests whether a key is present, not what it holds, so an empty list of ranges counts as a filter
// key. A new filter key must be added here too, or a request that carries it alone would get no
// filters section.
bool has_filter_key(const BacktestRequest& r) {
  return r.entry_time_filter_mode || r.entry_time_filters || r.holiday_filter_mode ||
         r.entry_weekday_filter || r.indicator_filters || r.candle_filters || r.candle_filter ||
         r.candle_filter_logic || r.filter_groups || r.us_holiday_filter;
}

// The refusal names the place in the document, filters.entry_time.mode, and not the request key
// the text came from.
Converted<EntryTimeMode> parse_entry_time_mode(const std::string& mode) {
  if (auto value = json::enum_from_text<EntryTimeMode>(mode)) return *value;
  return std::unexpected(ConversionError::unsupported_value("filters.entry_time.mode", mode));
}

}  // namespace

// Gives an empty optional when the request has no filter key, so the document has no section
// instead of an empty one. The parts are checked in turn and the first refusal is returned, so a
// request with several bad values reports one of them.
Converted<std::optional<Filters>> build_filters(const BacktestRequest& request) {
  if (!has_filter_key(request)) return std::optional<Filters>{};
  Filters out;

  const auto& mode = request.entry_time_filter_mode;
  const auto& ranges = request.entry_time_filters;
  // The mode and the ranges are accepted only as a pair, since the document keeps both in one
  // entry_time section. Either one alone is a structural mismatch; with neither, the section stays
  // absent.
  if (ranges && !mode) {
    return std::unexpected(ConversionError::structural_mismatch(
        "filters.entry_time",
        "entry_time_filters が指定されていますが entry_time_filter_mode がありません"));
  }
  if (mode && !ranges) {
    return std::unexpected(ConversionError::structural_mismatch(
        "filters.entry_time", "entry_time_filter_mode=" + convert_detail::quoted_literal(*mode) +
                                  " が指定されていますが entry_time_filters がありません"));
  }
  if (mode && ranges) {
    auto entry_mode = parse_entry_time_mode(*mode);
    if (!entry_mode) return std::unexpected(std::move(entry_mode.error()));
    // The section is created inside out and filled through this reference. It exists even when the
    // list of ranges is empty.
    auto& entry_time = out.entry_time.emplace();
    entry_time.mode = *entry_mode;
    entry_time.ranges.reserve(ranges->size());
    for (const auto& range : *ranges) entry_time.ranges.push_back(TimeRange{range.from, range.to});
  }

  if (request.holiday_filter_mode) {
    auto holiday = json::enum_from_text<HolidayMode>(*request.holiday_filter_mode);
    if (!holiday) {
      return std::unexpected(
          ConversionError::unsupported_value("filters.holiday.mode", *request.holiday_filter_mode));
    }
    out.holiday = HolidayFilter{*holiday};
  }

  if (request.us_holiday_filter) {
    // Built only to see that the calendar can apply it.
    auto checked = market_calendar::UsHolidayEntryFilter::create(request.us_holiday_filter->mode,
                                                                 request.us_holiday_filter->parts);
    if (!checked) {
      return std::unexpected(
          ConversionError::structural_mismatch("filters.us_holiday", std::move(checked.error())));
    }
  }

  if (request.indicator_filters) {
    auto logic =
        parse_filter_logic(request.indicator_filters->logic, "filters.indicator_filters.logic");
    if (!logic) return std::unexpected(std::move(logic.error()));
    // Conditions keep their request order, so the index in an error path is the same position in
    // the request and in the document.
    auto& section = out.indicator_filters.emplace();
    section.logic = *logic;
    const auto& conditions = request.indicator_filters->conditions;
    section.conditions.reserve(conditions.size());
    for (size_t i = 0; i < conditions.size(); ++i) {
      auto condition = build_indicator_condition(conditions[i], i);
      if (!condition) return std::unexpected(std::move(condition.error()));
      section.conditions.push_back(std::move(*condition));
    }
  }

  // Writing a candle filter as a JSON value cannot fail (it holds only counts
  // and flags), so the items need no refusal of their own.
  std::vector<json::Value> items;
  if (request.candle_filters) {
    // The extra place is for the single candle_filter, which joins the same list.
    items.reserve(request.candle_filters->size() + 1);
    for (const auto& filter : *request.candle_filters) items.push_back(json::to_value(filter));
  }
  // The single filter goes after the listed ones: two listed filters and a single one give three
  // items, with the single one last.
  if (request.candle_filter) items.push_back(json::to_value(*request.candle_filter));
  // A logic text without filters still makes a section, with no items, while an empty filter list
  // without logic makes none. Filters given without a logic text are joined with And.
  if (request.candle_filter_logic || !items.empty()) {
    FilterLogic logic = FilterLogic::And;
    if (request.candle_filter_logic) {
      auto parsed =
          parse_filter_logic(*request.candle_filter_logic, "filters.candle_filters.logic");
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      logic = *parsed;
    }
    out.candle_filters = CandleFilters{logic, std::move(items)};
  }

  out.weekday = request.entry_weekday_filter;
  out.groups = request.filter_groups;

  // The parts are stored in the form canonical_us_parts returns, not as requested.
  // UsHolidayEntryFilter::create has accepted them above, or this point would not be reached.
  if (request.us_holiday_filter) {
    out.us_holiday = backtest::UsHolidayFilterReq{
        request.us_holiday_filter->mode,
        market_calendar::canonical_us_parts(request.us_holiday_filter->parts)};
  }
  return std::optional<Filters>(std::move(out));
}

// Builds a complete section even if the request sets none of its keys. Only the three texts can be
// refused; the flags and numbers fall back to false and 0.0.
Converted<SessionExit> build_session_exit(const BacktestRequest& request) {
  SessionExit out;
  auto judge_timing = parse_optional<JudgeTiming>(
      request.session_exit_judge_timing, "exit.session_exit.judge_timing", parse_judge_timing);
  if (!judge_timing) return std::unexpected(std::move(judge_timing.error()));
  // The value is an optional inside a Converted: the test above rules out a refusal, and value_or
  // then supplies the default for an absent text.
  out.judge_timing = judge_timing->value_or(JudgeTiming::SessionEnd);
  auto condition_type =
      parse_optional<ConditionType>(request.session_exit_condition_type,
                                    "exit.session_exit.condition_type", parse_condition_type);
  if (!condition_type) return std::unexpected(std::move(condition_type.error()));
  out.condition_type = condition_type->value_or(ConditionType::Above);
  auto execution = parse_optional<SessionExitExecution>(
      request.session_exit_execution, "exit.session_exit.execution", parse_session_exit_execution);
  if (!execution) return std::unexpected(std::move(execution.error()));
  out.execution = execution->value_or(SessionExitExecution::SessionEnd);
  out.day = request.session_exit_day.value_or(false);
  out.night = request.session_exit_night.value_or(false);
  out.conditional = request.session_exit_conditional.value_or(false);
  out.condition_value1 = request.session_exit_condition_value1.value_or(0.0);
  out.condition_value2 = request.session_exit_condition_value2.value_or(0.0);
  return out;
}

// Accepts one to four units and one rule fewer than units: three units need two rules, and a
// single unit needs an empty list.
Converted<Split> build_split(const backtest::MultiUnitConfig& multi_unit) {
  const uint64_t units = multi_unit.num_units;
  if (units == 0 || units > 4) {
    return std::unexpected(ConversionError::structural_mismatch(
        "split.num_units", "num_units は 1..=4 である必要があります: " + std::to_string(units)));
  }
  // Zero units were refused above, so units - 1 cannot wrap around to a huge number.
  if (multi_unit.unit_rules.size() != units - 1) {
    return std::unexpected(ConversionError::structural_mismatch(
        "split.unit_rules",
        "unit_rules の長さは num_units - 1 = " + std::to_string(units - 1) +
            " である必要があります: " + std::to_string(multi_unit.unit_rules.size())));
  }
  Split out;
  // The value is at most 4 here, so it fits in eight bits.
  out.num_units = static_cast<uint8_t>(units);
  out.shared_stop_loss = multi_unit.shared_stop_loss;
  out.unit_rules.reserve(multi_unit.unit_rules.size());
  for (size_t i = 0; i < multi_unit.unit_rules.size(); ++i) {
    auto rule = build_unit_exit_rule(multi_unit.unit_rules[i], i);
    // One bad rule refuses the whole split; the rules converted so far are dropped with out.
    if (!rule) return std::unexpected(std::move(rule.error()));
    out.unit_rules.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace zu225_vavivavu::models::strategy_json
