#pragma once
// The small records a backtest request nests: candle filters and filter groups
// (filter cards), the split of a position into units with their exit rules,
// the US-holiday filter settings and the entry-time range.
//
// Reading keeps every value as given: texts are not checked against their
// vocabulary and counts are not checked against their bounds here. The request
// validation and the US-holiday entry filter refuse what they cannot use, with
// their own messages, so that a request can always be read, shown and written
// back before it is judged.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::backtest {

/// A condition on the shape of the bar `bars_ago` bars before the signal bar
/// (0 is the signal bar itself), compared with the bar before it. Every flag
/// that is set must hold; a filter with no flag set passes. With
/// `direction_aware` a sell entry reads the flags mirrored (higher and lower
/// swap, bullish and bearish swap, doji stays); `reverse` inverts the outcome.
struct CandleFilterDef {
  uint64_t bars_ago = 1;
  bool higher_high = false;
  bool lower_high = false;
  bool higher_low = false;
  bool lower_low = false;
  bool bullish = false;
  bool bearish = false;
  bool doji = false;
  bool direction_aware = false;
  bool reverse = false;

  friend bool operator==(const CandleFilterDef&, const CandleFilterDef&) = default;
};

/// One filter card: indicator conditions and candle filters, named by their
/// 0-based positions in the request's `indicator_filters.conditions` and
/// `candle_filters` lists, joined by `logic`. The evaluation treats exactly
/// "or" as OR and every other text as AND.
struct FilterGroupDef {
  std::string logic{};
  std::vector<uint64_t> indicators{};
  std::vector<uint64_t> candles{};

  friend bool operator==(const FilterGroupDef&, const FilterGroupDef&) = default;
};

/// The exit settings of one unit of a split position. Each member carries the
/// value of the request's exit key of the same name for this unit; an unset
/// member either inherits the request's value or switches that exit off for
/// the unit, as the request's `multi_unit_unset_is_off` says.
struct UnitExitRule {
  std::optional<double> target_profit{};
  std::optional<double> stop_loss{};
  std::optional<double> signal_bar_stop_offset{};
  std::optional<double> trailing_start{};
  std::optional<double> trailing_offset{};
  std::optional<uint64_t> time_expire_bars{};
  std::optional<std::string> time_of_day_exit{};
  std::optional<bool> session_exit_day{};
  std::optional<bool> session_exit_night{};
  std::optional<bool> session_exit_conditional{};
  std::optional<std::string> session_exit_judge_timing{};
  std::optional<std::string> session_exit_condition_type{};
  std::optional<double> session_exit_condition_value1{};
  std::optional<double> session_exit_condition_value2{};
  std::optional<std::string> session_exit_execution{};
  std::optional<uint64_t> exit_hl_band_length{};
  std::optional<bool> use_reverse_signal{};

  friend bool operator==(const UnitExitRule&, const UnitExitRule&) = default;
};

/// A position split into `num_units` units. The first unit always follows the
/// request's own exits; `unit_rules[k]` belongs to unit k + 1, and a unit
/// without a rule follows the request too. `shared_stop_loss`, when present,
/// is every unit's stop loss, over a rule's and the request's own.
struct MultiUnitConfig {
  uint64_t num_units = 0;
  std::vector<UnitExitRule> unit_rules{};
  std::optional<double> shared_stop_loss{};

  friend bool operator==(const MultiUnitConfig&, const MultiUnitConfig&) = default;
};

/// The US-holiday entry filter as a request carries it: `mode` "exclude" or
/// "only" and the chosen parts "day_before", "night", "day_after". Both are
/// read as plain texts; the filter itself refuses what it cannot use.
struct UsHolidayFilterReq {
  std::string mode{};
  std::vector<std::string> parts{};

  friend bool operator==(const UsHolidayFilterReq&, const UsHolidayFilterReq&) = default;
};

/// A time-of-day range of the entry-time filter, both ends "HH:MM" Japan time
/// and inside the range; a `to` before `from` runs on past midnight. Not the
/// trading rules' range, whose keys are `start` and `end`.
struct TimeRange {
  std::string from{};
  std::string to{};

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

/// The candle filters a run applies: the whole `candle_filters` list whenever
/// it is present (an empty list applies none), otherwise the single
/// `candle_filter` when present, otherwise none.
std::vector<CandleFilterDef> applied_candle_filters(
    const std::optional<CandleFilterDef>& candle_filter,
    const std::optional<std::vector<CandleFilterDef>>& candle_filters);

/// Why a strategy document's candle item could not be read: the document path
/// of the item and the message, for the document-to-request conversion to
/// report as a structural mismatch.
struct CandleItemError {
  std::string field{};
  std::string message{};

  friend bool operator==(const CandleItemError&, const CandleItemError&) = default;
};

/// Reads a strategy document's candle items (`filters.candle_filters.items`,
/// JSON values as the document holds them) in order as candle filters; the
/// first item that does not read stops with its position and the reader's text.
std::expected<std::vector<CandleFilterDef>, CandleItemError> read_candle_filter_items(
    std::span<const platform::json::Value> items);

}  // namespace zu225_vavivavu::models::backtest

template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::models::backtest::CandleFilterDef> {
  using T = zu225_vavivavu::models::backtest::CandleFilterDef;
  static constexpr std::string_view name = "CandleFilterDef";
  static constexpr auto fields = json::fields(
      json::defaulted("bars_ago", &T::bars_ago), json::defaulted("higher_high", &T::higher_high),
      json::defaulted("lower_high", &T::lower_high), json::defaulted("higher_low", &T::higher_low),
      json::defaulted("lower_low", &T::lower_low), json::defaulted("bullish", &T::bullish),
      json::defaulted("bearish", &T::bearish), json::defaulted("doji", &T::doji),
      json::defaulted("direction_aware", &T::direction_aware),
      json::defaulted("reverse", &T::reverse));
};

template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::models::backtest::FilterGroupDef> {
  using T = zu225_vavivavu::models::backtest::FilterGroupDef;
  static constexpr std::string_view name = "FilterGroupDef";
  static constexpr auto fields = json::fields(json::required("logic", &T::logic),
                                              json::defaulted("indicators", &T::indicators),
                                              json::defaulted("candles", &T::candles));
};

// Every member of a unit rule is optional and may also be left off at the end
// of the array form, hence `defaulted` over std::optional members: absent and
// null both read as unset.
template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::models::backtest::UnitExitRule> {
  using T = zu225_vavivavu::models::backtest::UnitExitRule;
  static constexpr std::string_view name = "UnitExitRule";
  static constexpr auto fields = json::fields(
      json::defaulted("target_profit", &T::target_profit),
      json::defaulted("stop_loss", &T::stop_loss),
      json::defaulted("signal_bar_stop_offset", &T::signal_bar_stop_offset),
      json::defaulted("trailing_start", &T::trailing_start),
      json::defaulted("trailing_offset", &T::trailing_offset),
      json::defaulted("time_expire_bars", &T::time_expire_bars),
      json::defaulted("time_of_day_exit", &T::time_of_day_exit),
      json::defaulted("session_exit_day", &T::session_exit_day),
      json::defaulted("session_exit_night", &T::session_exit_night),
      json::defaulted("session_exit_conditional", &T::session_exit_conditional),
      json::defaulted("session_exit_judge_timing", &T::session_exit_judge_timing),
      json::defaulted("session_exit_condition_type", &T::session_exit_condition_type),
      json::defaulted("session_exit_condition_value1", &T::session_exit_condition_value1),
      json::defaulted("session_exit_condition_value2", &T::session_exit_condition_value2),
      json::defaulted("session_exit_execution", &T::session_exit_execution),
      json::defaulted("exit_hl_band_length", &T::exit_hl_band_length),
      json::defaulted("use_reverse_signal", &T::use_reverse_signal));
};

template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::models::backtest::MultiUnitConfig> {
  using T = zu225_vavivavu::models::backtest::MultiUnitConfig;
  static constexpr std::string_view name = "MultiUnitConfig";
  static constexpr auto fields = json::fields(
      json::required("num_units", &T::num_units), json::defaulted("unit_rules", &T::unit_rules),
      json::defaulted("shared_stop_loss", &T::shared_stop_loss));
};

template <>
struct zu225_vavivavu::platform::json::Record<
    zu225_vavivavu::models::backtest::UsHolidayFilterReq> {
  using T = zu225_vavivavu::models::backtest::UsHolidayFilterReq;
  static constexpr std::string_view name = "UsHolidayFilterReq";
  static constexpr auto fields =
      json::fields(json::required("mode", &T::mode), json::required("parts", &T::parts));
};

template <>
struct zu225_vavivavu::platform::json::Record<zu225_vavivavu::models::backtest::TimeRange> {
  using T = zu225_vavivavu::models::backtest::TimeRange;
  static constexpr std::string_view name = "TimeRange";
  static constexpr auto fields =
      json::fields(json::required("from", &T::from), json::required("to", &T::to));
};

namespace zu225_vavivavu::platform::json {

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::backtest::CandleFilterDef>;
extern template struct Compiled<models::backtest::FilterGroupDef>;
extern template struct Compiled<models::backtest::UnitExitRule>;
extern template struct Compiled<models::backtest::MultiUnitConfig>;
extern template struct Compiled<models::backtest::UsHolidayFilterReq>;
extern template struct Compiled<models::backtest::TimeRange>;

}  // namespace zu225_vavivavu::platform::json
