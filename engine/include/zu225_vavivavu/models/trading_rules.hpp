#pragma once
// The structured trading rules a backtest request carries: the entry rule and
// its signal groups, the indicator conditions and the indicator filter, the
// time, signal and reversal exits, and the stop-loss and profit-take rules.
//
// They are plain values read from and written to JSON by the shared record
// layer (json::from_text / from_value / to_text / to_value). Apart from the
// indicator filter, nothing in the engine acts on them: a request keeps them
// and its result writes them back.
//
// Optional members use `defaulted` fields: absent or null read as none, and in
// the array form they may be left off at the end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::trading_rules {

namespace json = platform::json;

// ---------------------------------------------------------------------------
// Entry rule and signal groups

/// A time-of-day range of an entry rule. Both texts are kept as given; their
/// form and order are not checked.
struct TimeRange {
  std::string start;
  std::string end;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

struct TimeFilter {
  std::vector<TimeRange> ranges;
  friend bool operator==(const TimeFilter&, const TimeFilter&) = default;
};

/// The entry rule. A default-built one is group "A", method 1, no time filter.
struct EntryConfig {
  /// Key of the group in the request's signal-group map.
  std::string signal_group = "A";
  /// Entry method code, with the codes of the request's `entry_method`.
  uint8_t method = 1;
  std::optional<TimeFilter> time_filter;
  friend bool operator==(const EntryConfig&, const EntryConfig&) = default;
};

/// How the conditions of a signal group combine: every one must hold.
enum class GroupLogic { And };

struct SignalConditionDef {
  std::string indicator;
  /// The indicator's parameters, kept as given (any JSON value).
  json::Value params;
  std::string condition;
  std::optional<double> threshold;
  friend bool operator==(const SignalConditionDef&, const SignalConditionDef&) = default;
};

struct SignalGroupDef {
  std::optional<std::string> name;
  std::vector<SignalConditionDef> conditions;
  GroupLogic logic = GroupLogic::And;
  friend bool operator==(const SignalGroupDef&, const SignalGroupDef&) = default;
};

// ---------------------------------------------------------------------------
// Indicator conditions and the indicator filter

/// One condition on one indicator. A sell entry judges `sell_condition` when
/// given, else the mirror of `condition` when `direction_aware`, else
/// `condition`; its level is `threshold2` when given, else `threshold`.
struct IndicatorCondition {
  std::string indicator;
  /// Parameters (period1, period2, ...); a lookup in anything but an object
  /// finds nothing, so the computations fall back to their defaults.
  json::Value params;
  std::string condition;
  std::optional<double> threshold;
  std::optional<double> threshold2;
  std::optional<std::string> sell_condition;
  bool direction_aware = false;
  /// Bars back a cross may lie and still count.
  std::optional<uint64_t> cross_lookback;
  /// Minutes per bar of the timeframe judged on; none is the run's own.
  std::optional<uint32_t> timeframe;
  /// Fewest and most bars since the lines last crossed.
  std::optional<uint32_t> cross_from;
  std::optional<uint32_t> cross_within;
  friend bool operator==(const IndicatorCondition&, const IndicatorCondition&) = default;
};

struct IndicatorFilterDef {
  /// Filter groups name conditions by their position here, from 0.
  std::vector<IndicatorCondition> conditions;
  /// Exactly "or" lets one passing condition suffice; any other text
  /// ("OR" included) requires every condition.
  std::string logic = "and";
  friend bool operator==(const IndicatorFilterDef&, const IndicatorFilterDef&) = default;
};

// ---------------------------------------------------------------------------
// Time, signal and reversal exits

struct TimeExpireExit {
  uint64_t bars = 0;
  /// Free text, not the fill-method enumeration of the stop rules.
  std::string fill_method;
  friend bool operator==(const TimeExpireExit&, const TimeExpireExit&) = default;
};

struct TimeOfDayExit {
  std::string time;
  friend bool operator==(const TimeOfDayExit&, const TimeOfDayExit&) = default;
};

struct ReverseSignalExit {
  /// Keys of the signal groups whose signal closes the position.
  std::vector<std::string> signal_groups;
  friend bool operator==(const ReverseSignalExit&, const ReverseSignalExit&) = default;
};

/// Stop and reverse: the position is closed and the opposite one opened.
struct DotenExit {
  std::vector<std::string> signal_groups;
  friend bool operator==(const DotenExit&, const DotenExit&) = default;
};

struct ExitConfig {
  std::optional<TimeExpireExit> time_expire;
  std::optional<TimeOfDayExit> time_of_day;
  std::optional<ReverseSignalExit> reverse_signal;
  std::optional<DotenExit> doten;
  friend bool operator==(const ExitConfig&, const ExitConfig&) = default;
};

// ---------------------------------------------------------------------------
// Stop-loss and profit-take rules

/// The profit-take and stop-loss enumerations accept the same texts but stay
/// apart so that one configuration's setting cannot be handed to the other.
enum class FillMethod { Intrabar, BarClose, NextBarOpen };
enum class StopFillMethod { Intrabar, BarClose, NextBarOpen };
enum class FillTiming { Intrabar, Close };
enum class StopFillTiming { Intrabar, Close };
/// Unit of rule values: yen (price points of the instrument) or percent.
enum class ValueUnit { Yen, Percent };

struct StopLossFixed {
  double value = 0;
  friend bool operator==(const StopLossFixed&, const StopLossFixed&) = default;
};
struct StopLossAfterBars {
  uint64_t bars = 0;
  double value = 0;
  friend bool operator==(const StopLossAfterBars&, const StopLossAfterBars&) = default;
};
struct StopLossSignalBar {
  double mintick_multiplier = 0;
  friend bool operator==(const StopLossSignalBar&, const StopLossSignalBar&) = default;
};

/// Tagged by `type`: "fixed", "after_bars" or "signal_bar".
struct StopLossCondition : std::variant<StopLossFixed, StopLossAfterBars, StopLossSignalBar> {
  using Fixed = StopLossFixed;
  using AfterBars = StopLossAfterBars;
  using SignalBar = StopLossSignalBar;
  using variant::variant;
};

struct ProfitTakeFixed {
  double value = 0;
  friend bool operator==(const ProfitTakeFixed&, const ProfitTakeFixed&) = default;
};
struct ProfitTakeAfterBars {
  uint64_t bars = 0;
  double value = 0;
  friend bool operator==(const ProfitTakeAfterBars&, const ProfitTakeAfterBars&) = default;
};
struct ProfitTakeTrailingReversal {
  double threshold = 0;
  double reversal = 0;
  friend bool operator==(const ProfitTakeTrailingReversal&,
                         const ProfitTakeTrailingReversal&) = default;
};
struct ProfitTakeTrailingRatio {
  double threshold = 0;
  double ratio = 0;
  friend bool operator==(const ProfitTakeTrailingRatio&, const ProfitTakeTrailingRatio&) = default;
};

/// Tagged by `type`: "fixed", "after_bars", "trailing_reversal" or "trailing_ratio".
struct ProfitTakeCondition : std::variant<ProfitTakeFixed, ProfitTakeAfterBars,
                                          ProfitTakeTrailingReversal, ProfitTakeTrailingRatio> {
  using Fixed = ProfitTakeFixed;
  using AfterBars = ProfitTakeAfterBars;
  using TrailingReversal = ProfitTakeTrailingReversal;
  using TrailingRatio = ProfitTakeTrailingRatio;
  using variant::variant;
};

struct StopLossConfig {
  StopFillTiming timing = StopFillTiming::Intrabar;
  StopFillMethod fill_method = StopFillMethod::Intrabar;
  /// Kept in the given order.
  std::vector<StopLossCondition> conditions;
  friend bool operator==(const StopLossConfig&, const StopLossConfig&) = default;
};

struct ProfitTakeConfig {
  FillTiming timing = FillTiming::Intrabar;
  FillMethod fill_method = FillMethod::Intrabar;
  std::vector<ProfitTakeCondition> conditions;
  friend bool operator==(const ProfitTakeConfig&, const ProfitTakeConfig&) = default;
};

}  // namespace zu225_vavivavu::models::trading_rules

// ---------------------------------------------------------------------------
// JSON declarations

namespace zu225_vavivavu::platform::json {

template <>
struct Record<models::trading_rules::TimeRange> {
  using T = models::trading_rules::TimeRange;
  static constexpr std::string_view name = "TimeRange";
  static constexpr auto fields =
      json::fields(required("start", &T::start), required("end", &T::end));
};

template <>
struct Record<models::trading_rules::TimeFilter> {
  using T = models::trading_rules::TimeFilter;
  static constexpr std::string_view name = "TimeFilter";
  static constexpr auto fields = json::fields(required("ranges", &T::ranges));
};

template <>
struct Record<models::trading_rules::EntryConfig> {
  using T = models::trading_rules::EntryConfig;
  static constexpr std::string_view name = "EntryConfig";
  static constexpr auto fields =
      json::fields(required("signal_group", &T::signal_group), required("method", &T::method),
                   defaulted("time_filter", &T::time_filter));
};

template <>
struct Enum<models::trading_rules::GroupLogic> {
  static constexpr std::string_view name = "GroupLogic";
  static constexpr std::array values = {variant(models::trading_rules::GroupLogic::And, "AND")};
};

template <>
struct Record<models::trading_rules::SignalConditionDef> {
  using T = models::trading_rules::SignalConditionDef;
  static constexpr std::string_view name = "SignalConditionDef";
  static constexpr auto fields =
      json::fields(required("indicator", &T::indicator), required("params", &T::params),
                   required("condition", &T::condition), defaulted("threshold", &T::threshold));
};

template <>
struct Record<models::trading_rules::SignalGroupDef> {
  using T = models::trading_rules::SignalGroupDef;
  static constexpr std::string_view name = "SignalGroupDef";
  static constexpr auto fields =
      json::fields(defaulted("name", &T::name), required("conditions", &T::conditions),
                   defaulted("logic", &T::logic));
};

template <>
struct Record<models::trading_rules::IndicatorCondition> {
  using T = models::trading_rules::IndicatorCondition;
  static constexpr std::string_view name = "IndicatorCondition";
  static constexpr auto fields = json::fields(
      required("indicator", &T::indicator), required("params", &T::params),
      required("condition", &T::condition), defaulted("threshold", &T::threshold),
      defaulted("threshold2", &T::threshold2), defaulted("sell_condition", &T::sell_condition),
      defaulted("direction_aware", &T::direction_aware),
      defaulted("cross_lookback", &T::cross_lookback), defaulted("timeframe", &T::timeframe),
      defaulted("cross_from", &T::cross_from), defaulted("cross_within", &T::cross_within));
};

template <>
struct Record<models::trading_rules::IndicatorFilterDef> {
  using T = models::trading_rules::IndicatorFilterDef;
  static constexpr std::string_view name = "IndicatorFilterDef";
  static constexpr auto fields =
      json::fields(required("conditions", &T::conditions), defaulted("logic", &T::logic));
};

template <>
struct Record<models::trading_rules::TimeExpireExit> {
  using T = models::trading_rules::TimeExpireExit;
  static constexpr std::string_view name = "TimeExpireExit";
  static constexpr auto fields =
      json::fields(required("bars", &T::bars), required("fill_method", &T::fill_method));
};

template <>
struct Record<models::trading_rules::TimeOfDayExit> {
  using T = models::trading_rules::TimeOfDayExit;
  static constexpr std::string_view name = "TimeOfDayExit";
  static constexpr auto fields = json::fields(required("time", &T::time));
};

template <>
struct Record<models::trading_rules::ReverseSignalExit> {
  using T = models::trading_rules::ReverseSignalExit;
  static constexpr std::string_view name = "ReverseSignalExit";
  static constexpr auto fields = json::fields(required("signal_groups", &T::signal_groups));
};

template <>
struct Record<models::trading_rules::DotenExit> {
  using T = models::trading_rules::DotenExit;
  static constexpr std::string_view name = "DotenExit";
  static constexpr auto fields = json::fields(required("signal_groups", &T::signal_groups));
};

template <>
struct Record<models::trading_rules::ExitConfig> {
  using T = models::trading_rules::ExitConfig;
  static constexpr std::string_view name = "ExitConfig";
  static constexpr auto fields = json::fields(
      defaulted("time_expire", &T::time_expire), defaulted("time_of_day", &T::time_of_day),
      defaulted("reverse_signal", &T::reverse_signal), defaulted("doten", &T::doten));
};

template <>
struct Enum<models::trading_rules::FillMethod> {
  using E = models::trading_rules::FillMethod;
  static constexpr std::string_view name = "FillMethod";
  static constexpr std::array values = {variant(E::Intrabar, "intrabar"),
                                        variant(E::BarClose, "bar_close"),
                                        variant(E::NextBarOpen, "next_bar_open")};
};

template <>
struct Enum<models::trading_rules::StopFillMethod> {
  using E = models::trading_rules::StopFillMethod;
  static constexpr std::string_view name = "StopFillMethod";
  static constexpr std::array values = {variant(E::Intrabar, "intrabar"),
                                        variant(E::BarClose, "bar_close"),
                                        variant(E::NextBarOpen, "next_bar_open")};
};

template <>
struct Enum<models::trading_rules::FillTiming> {
  using E = models::trading_rules::FillTiming;
  static constexpr std::string_view name = "FillTiming";
  static constexpr std::array values = {variant(E::Intrabar, "intrabar"),
                                        variant(E::Close, "close")};
};

template <>
struct Enum<models::trading_rules::StopFillTiming> {
  using E = models::trading_rules::StopFillTiming;
  static constexpr std::string_view name = "StopFillTiming";
  static constexpr std::array values = {variant(E::Intrabar, "intrabar"),
                                        variant(E::Close, "close")};
};

template <>
struct Enum<models::trading_rules::ValueUnit> {
  using E = models::trading_rules::ValueUnit;
  static constexpr std::string_view name = "ValueUnit";
  static constexpr std::array values = {variant(E::Yen, "yen"), variant(E::Percent, "percent")};
};

// The variants of a condition are named after their place in the choice
// ("struct variant StopLossCondition::Fixed ...").

template <>
struct Record<models::trading_rules::StopLossFixed> {
  using T = models::trading_rules::StopLossFixed;
  static constexpr std::string_view name = "Fixed";
  static constexpr auto fields = json::fields(required("value", &T::value));
};

template <>
struct Record<models::trading_rules::StopLossAfterBars> {
  using T = models::trading_rules::StopLossAfterBars;
  static constexpr std::string_view name = "AfterBars";
  static constexpr auto fields =
      json::fields(required("bars", &T::bars), required("value", &T::value));
};

template <>
struct Record<models::trading_rules::StopLossSignalBar> {
  using T = models::trading_rules::StopLossSignalBar;
  static constexpr std::string_view name = "SignalBar";
  static constexpr auto fields =
      json::fields(required("mintick_multiplier", &T::mintick_multiplier));
};

template <>
struct Tagged<models::trading_rules::StopLossCondition> {
  static constexpr std::string_view name = "StopLossCondition";
  static constexpr std::string_view tag_key = "type";
  static constexpr bool array_form = true;
  using variant_type = models::trading_rules::StopLossCondition::variant;
  static constexpr std::array<std::string_view, 3> tags = {"fixed", "after_bars", "signal_bar"};
};

template <>
struct Record<models::trading_rules::ProfitTakeFixed> {
  using T = models::trading_rules::ProfitTakeFixed;
  static constexpr std::string_view name = "Fixed";
  static constexpr auto fields = json::fields(required("value", &T::value));
};

template <>
struct Record<models::trading_rules::ProfitTakeAfterBars> {
  using T = models::trading_rules::ProfitTakeAfterBars;
  static constexpr std::string_view name = "AfterBars";
  static constexpr auto fields =
      json::fields(required("bars", &T::bars), required("value", &T::value));
};

template <>
struct Record<models::trading_rules::ProfitTakeTrailingReversal> {
  using T = models::trading_rules::ProfitTakeTrailingReversal;
  static constexpr std::string_view name = "TrailingReversal";
  static constexpr auto fields =
      json::fields(required("threshold", &T::threshold), required("reversal", &T::reversal));
};

template <>
struct Record<models::trading_rules::ProfitTakeTrailingRatio> {
  using T = models::trading_rules::ProfitTakeTrailingRatio;
  static constexpr std::string_view name = "TrailingRatio";
  static constexpr auto fields =
      json::fields(required("threshold", &T::threshold), required("ratio", &T::ratio));
};

template <>
struct Tagged<models::trading_rules::ProfitTakeCondition> {
  static constexpr std::string_view name = "ProfitTakeCondition";
  static constexpr std::string_view tag_key = "type";
  static constexpr bool array_form = true;
  using variant_type = models::trading_rules::ProfitTakeCondition::variant;
  static constexpr std::array<std::string_view, 4> tags = {"fixed", "after_bars",
                                                           "trailing_reversal", "trailing_ratio"};
};

template <>
struct Record<models::trading_rules::StopLossConfig> {
  using T = models::trading_rules::StopLossConfig;
  static constexpr std::string_view name = "StopLossConfig";
  static constexpr auto fields =
      json::fields(defaulted("timing", &T::timing), defaulted("fill_method", &T::fill_method),
                   required("conditions", &T::conditions));
};

template <>
struct Record<models::trading_rules::ProfitTakeConfig> {
  using T = models::trading_rules::ProfitTakeConfig;
  static constexpr std::string_view name = "ProfitTakeConfig";
  static constexpr auto fields =
      json::fields(defaulted("timing", &T::timing), defaulted("fill_method", &T::fill_method),
                   required("conditions", &T::conditions));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::trading_rules::TimeRange>;
extern template struct Compiled<models::trading_rules::TimeFilter>;
extern template struct Compiled<models::trading_rules::EntryConfig>;
extern template struct Compiled<models::trading_rules::SignalConditionDef>;
extern template struct Compiled<models::trading_rules::SignalGroupDef>;
extern template struct Compiled<models::trading_rules::IndicatorCondition>;
extern template struct Compiled<models::trading_rules::IndicatorFilterDef>;
extern template struct Compiled<models::trading_rules::TimeExpireExit>;
extern template struct Compiled<models::trading_rules::TimeOfDayExit>;
extern template struct Compiled<models::trading_rules::ReverseSignalExit>;
extern template struct Compiled<models::trading_rules::DotenExit>;
extern template struct Compiled<models::trading_rules::ExitConfig>;
extern template struct Compiled<models::trading_rules::StopLossFixed>;
extern template struct Compiled<models::trading_rules::StopLossAfterBars>;
extern template struct Compiled<models::trading_rules::StopLossSignalBar>;
extern template struct Compiled<models::trading_rules::StopLossCondition>;
extern template struct Compiled<models::trading_rules::ProfitTakeFixed>;
extern template struct Compiled<models::trading_rules::ProfitTakeAfterBars>;
extern template struct Compiled<models::trading_rules::ProfitTakeTrailingReversal>;
extern template struct Compiled<models::trading_rules::ProfitTakeTrailingRatio>;
extern template struct Compiled<models::trading_rules::ProfitTakeCondition>;
extern template struct Compiled<models::trading_rules::StopLossConfig>;
extern template struct Compiled<models::trading_rules::ProfitTakeConfig>;

}  // namespace zu225_vavivavu::platform::json

// ===========================================================================
// Look-back sizing: how much history a strategy needs before its first judged
// bar, in bars of the run's timeframe and in calendar days to load. Pure
// functions without state or allocation (engine/src/models/trading_rules_lookback.cpp).
//
// Counts are int64. Periods and lengths come from the user without an upper
// bound, so products and sums saturate at the ends of int64 instead of
// wrapping. An absent condition list is passed as an empty span: every
// function treats the two alike.

#include <span>

namespace zu225_vavivavu::models::trading_rules {

/// Floor of a PB trend's history.
inline constexpr int64_t kMinPbTrendLookbackBars = 600;
/// Ceiling of an entry's history unless a PB trend is involved.
inline constexpr int64_t kMaxEntryLookbackBars = 1000;
/// Floor of the chart's indicator history.
inline constexpr int64_t kMinChartLookbackBars = 200;
/// Ceiling of entry_lookback_days: the days from 0000-01-01 to 9999-12-31.
/// Moving any date of a four-digit year back by at most this much stays well
/// inside the range civil_time computes with, however large the periods.
inline constexpr int64_t kMaxLookbackDays = 3'652'424;

/// Bars of its own timeframe that a condition needs: 3 × the longest of the
/// `period1`, `period2` and `period` params; for "pb_trend" the larger of that
/// longest period and pb_trend_lookback_bars(`period1`). A period counts only
/// as a JSON integer (14.0, "14", null or a missing key count as 0; so does a
/// whole number beyond int64); a negative one counts as it is.
int64_t condition_lookback_bars(const IndicatorCondition& condition);

/// 60 × the length (a length below 2 counts as 1), at least 600.
int64_t pb_trend_lookback_bars(int64_t pb_length);

/// Bars of the run's timeframe the entry needs: the larger of the signal's own
/// need and the longest condition, capped at 1000 unless the signal is 16 or a
/// condition is a "pb_trend". Callers pass the HL-band breakout when the
/// request has none.
int64_t entry_lookback_bars(backtest::EntryKind entry_signal, uint64_t hl_band_length,
                            std::optional<uint64_t> pb_length,
                            std::span<const IndicatorCondition> conditions);

/// Calendar days of bars to load before the start: the entry's bars over the
/// bars per trading day (1200 trading minutes), plus a week; a condition on a
/// longer timeframe than the run's counts in its own timeframe's bars. At
/// most kMaxLookbackDays.
int64_t entry_lookback_days(uint32_t timeframe_minutes, backtest::EntryKind entry_signal,
                            uint64_t hl_band_length, std::optional<uint64_t> pb_length,
                            std::span<const IndicatorCondition> conditions);

/// Bars the chart's indicator lines need: the longest condition, at least 200.
int64_t chart_indicator_lookback_bars(std::span<const IndicatorCondition> conditions);

}  // namespace zu225_vavivavu::models::trading_rules
