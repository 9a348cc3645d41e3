#pragma once
// The strategy document: one versioned JSON record that describes a whole
// intraday strategy (header, instrument, entry, exit, filters, split, session
// model, runtime hints).
//
// Documents arrive as the `strategy` member of the replay run body and as the
// built-in documents of the parity audit; the program reads, checks and
// converts them but never writes one out, so the writers the record layer
// provides are not part of the contract.
//
// Reading follows the record layer throughout: unknown keys are skipped at
// every depth, a repeated key is refused, required members are checked in
// declaration order, and every record also reads as an array of its values in
// declaration order. Members that may be left off at the end of that array are
// declared `defaulted` (an optional member so declared still reads null as
// none). The reader checks presence and type only; what the values must look
// like is the validation's business.
//
// Reading a document:
//   - from its own text: `read_strategy_spec(text)` (errors carry line and
//     column, and the member path from the document root);
//   - inside a request body: declare the body's member as
//     `json::optional("strategy", &Body::strategy)` with a
//     std::optional<StrategySpec>; a failing member is then reported with its
//     path from the body's root (strategy.instrument.lot_size);
//   - a single section: `json::from_text<Entry>(text)` and so on.
// An enumeration given as anything but a text or a one-member object is a
// syntax error (the request body is answered 400), every other misfit a data
// error (422).
//
// Every record is a plain value: copying a StrategySpec copies every text,
// list and free-form JSON tree and shares nothing with the original.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::backtest {
struct BacktestRequest;
}

namespace zu225_vavivavu::models::strategy_json {

// The conversions to and from the backtest request: calling them needs
// strategy_json/convert.hpp, which builds on this header.
struct ConversionError;
struct ConversionMeta;

// ---------------------------------------------------------------------------
// Entry section

/// The entry signal. The request code (the backtest request's `entry_signal`)
/// does not follow declaration order: `TimedEntry` is 7.
enum class SignalKind : uint8_t {
  HlbandBreakout,
  SignalBarBreak,
  IrBreakout,
  IndicatorSignal,
  HlbandCloseBreak,
  CandleBreak,
  HlbandPullback,
  IrPullback,
  SignalBarPullback,
  TimedEntry,
  PbTrendTurn,
};

/// How an entry is filled; request codes 1, 2, 3 and 5.
enum class ExecutionKind : uint8_t { Intrabar, Close, NextOpen, CurrentOpen };

enum class TradeDirection : uint8_t { Both, Long, Short };

struct PullbackParams {
  uint8_t confirm_bars = 0;
  double offset = 0.0;

  bool operator==(const PullbackParams&) const = default;
};

/// The opening-range window, "HH:MM" texts (the form is checked by validation).
struct IrParams {
  std::string start;
  std::string end;

  bool operator==(const IrParams&) const = default;
};

struct CandleBreakParams {
  uint8_t mode = 0;
  bool include_doji = false;
  bool reverse = false;
  std::optional<uint64_t> valid_bars;
  /// Passed on to the detector unchanged; any text reads.
  std::optional<std::string> anchor_update;

  bool operator==(const CandleBreakParams&) const = default;
};

struct Entry {
  SignalKind signal = SignalKind::HlbandBreakout;
  /// Held as read (null included): its members are read by signal kind later,
  /// and a value that is not an object is reported by validation.
  platform::json::Value params;
  ExecutionKind execution = ExecutionKind::Intrabar;
  std::optional<uint32_t> expiry_bars;
  TradeDirection trade_direction = TradeDirection::Both;
  bool use_reverse_signal = false;
  bool exit_on_entry_bar = false;
  std::optional<PullbackParams> pullback;
  std::optional<IrParams> ir;
  std::optional<CandleBreakParams> candle_break;

  bool operator==(const Entry&) const = default;
};

/// The backtest request's `entry_signal` code of a kind.
uint8_t signal_kind_code(SignalKind kind);
/// The kind of a request code; none for a code without a document form.
std::optional<SignalKind> signal_kind_from_code(uint8_t code);
/// The name other subsystems' messages give a kind ("IrBreakout"); never
/// accepted in a document.
std::string_view signal_kind_display_name(SignalKind kind);
/// The backtest request's `entry_execution` code of a fill kind.
uint8_t execution_kind_code(ExecutionKind kind);
/// The fill kind of a request code; none for a code without a document form.
std::optional<ExecutionKind> execution_kind_from_code(uint8_t code);

// ---------------------------------------------------------------------------
// Exit and split sections

// The request's session-exit vocabulary: one type each, whichever record
// carries it.
using models::backtest::ConditionType;
using models::backtest::JudgeTiming;
using models::backtest::SessionExitExecution;

/// A switched distance in yen: the value is kept even when the switch is off.
struct ToggledValue {
  bool enabled = false;
  double value = 0.0;

  bool operator==(const ToggledValue&) const = default;
};

struct ToggledOffset {
  bool enabled = false;
  double offset = 0.0;

  bool operator==(const ToggledOffset&) const = default;
};

struct TrailingExit {
  bool enabled = false;
  double start = 0.0;
  double offset = 0.0;

  bool operator==(const TrailingExit&) const = default;
};

/// Exits at the end of a session; all eight members are required even when no
/// session exit is switched on.
struct SessionExit {
  bool day = false;
  bool night = false;
  bool conditional = false;
  JudgeTiming judge_timing = JudgeTiming::SessionEnd;
  ConditionType condition_type = ConditionType::Above;
  double condition_value1 = 0.0;
  double condition_value2 = 0.0;
  SessionExitExecution execution = SessionExitExecution::SessionEnd;

  bool operator==(const SessionExit&) const = default;
};

struct Exit {
  ToggledValue target_profit;
  ToggledValue stop_loss;
  ToggledOffset signal_bar_stop;
  TrailingExit trailing;
  std::optional<uint32_t> time_expire_bars;
  std::optional<std::string> time_of_day_exit;
  SessionExit session_exit;
  std::optional<uint32_t> exit_hl_band_length;

  bool operator==(const Exit&) const = default;
};

/// The exit overrides of one unit after the first: a present value replaces
/// the unit's setting, an absent one keeps the first unit's. The last member
/// overrides the entry section's `use_reverse_signal`.
struct UnitExitRule {
  std::optional<double> target_profit;
  std::optional<double> stop_loss;
  std::optional<double> signal_bar_stop_offset;
  std::optional<double> trailing_start;
  std::optional<double> trailing_offset;
  std::optional<uint32_t> time_expire_bars;
  std::optional<std::string> time_of_day_exit;
  std::optional<bool> session_exit_day;
  std::optional<bool> session_exit_night;
  std::optional<bool> session_exit_conditional;
  std::optional<JudgeTiming> session_exit_judge_timing;
  std::optional<ConditionType> session_exit_condition_type;
  std::optional<double> session_exit_condition_value1;
  std::optional<double> session_exit_condition_value2;
  std::optional<SessionExitExecution> session_exit_execution;
  std::optional<uint32_t> exit_hl_band_length;
  std::optional<bool> use_reverse_signal;

  bool operator==(const UnitExitRule&) const = default;
};

struct Split {
  uint8_t num_units = 0;
  /// When present, every unit (the first included) uses it as its stop loss.
  std::optional<double> shared_stop_loss;
  /// The rules of units 2 to `num_units`, in order.
  std::vector<UnitExitRule> unit_rules;

  bool operator==(const Split&) const = default;
};

// ---------------------------------------------------------------------------
// Filters section

enum class EntryTimeMode : uint8_t { Exclude, Only };
enum class HolidayMode : uint8_t { Exclude, Only };
enum class FilterLogic : uint8_t { And, Or };

/// What an indicator condition judges; a document names only the kinds
/// marked `in_document` (its `sell_condition` is free text).
using condition_words::IndicatorConditionKind;

/// The JSON text of a condition kind ("above_value"), which is also the
/// trading-rules condition text of that kind.
std::string_view indicator_condition_text(IndicatorConditionKind kind);

/// One time-of-day window, both ends "HH:MM" and included; a window whose `to`
/// lies before its `from` runs over midnight.
struct TimeRange {
  std::string from;
  std::string to;

  bool operator==(const TimeRange&) const = default;
};

struct EntryTimeFilter {
  EntryTimeMode mode = EntryTimeMode::Exclude;
  std::vector<TimeRange> ranges;

  bool operator==(const EntryTimeFilter&) const = default;
};

/// Without a mode the filter has no effect, the same as no `holiday` member.
struct HolidayFilter {
  std::optional<HolidayMode> mode;

  bool operator==(const HolidayFilter&) const = default;
};

/// The document's own indicator condition: the keys of the trading-rules
/// condition, but `condition` is one of the fixed kinds and `cross_lookback`
/// is 32 bits wide.
struct IndicatorCondition {
  std::string indicator;
  /// Held as read (null included); validation refuses anything but an object.
  platform::json::Value params;
  IndicatorConditionKind condition = IndicatorConditionKind::Above;
  std::optional<double> threshold;
  std::optional<double> threshold2;
  std::optional<std::string> sell_condition;
  bool direction_aware = false;
  std::optional<uint32_t> cross_lookback;
  std::optional<uint32_t> timeframe;
  std::optional<uint32_t> cross_from;
  std::optional<uint32_t> cross_within;

  bool operator==(const IndicatorCondition&) const = default;
};

/// Unlike the request's indicator filter, `logic` has no default here.
struct IndicatorFilters {
  FilterLogic logic = FilterLogic::And;
  std::vector<IndicatorCondition> conditions;

  bool operator==(const IndicatorFilters&) const = default;
};

struct CandleFilters {
  FilterLogic logic = FilterLogic::And;
  /// Each meant to be a candle condition of the request's form; held as read
  /// so that validation and conversion can report a misfit item themselves.
  std::vector<platform::json::Value> items;

  bool operator==(const CandleFilters&) const = default;
};

struct Filters {
  std::optional<EntryTimeFilter> entry_time;
  std::optional<HolidayFilter> holiday;
  std::optional<IndicatorFilters> indicator_filters;
  std::optional<CandleFilters> candle_filters;
  /// Weekday numbers, 0 Monday to 6 Sunday, kept as written; an empty list
  /// allows no day, none allows every day.
  std::optional<std::vector<uint8_t>> weekday;
  /// Filter cards; their positions count into `indicator_filters.conditions`
  /// and `candle_filters.items`.
  std::optional<std::vector<backtest::FilterGroupDef>> groups;
  std::optional<backtest::UsHolidayFilterReq> us_holiday;

  bool operator==(const Filters&) const = default;
};

// ---------------------------------------------------------------------------
// Header, instrument, session, runtime hints

enum class SessionBoundariesSource : uint8_t { Embedded, External };
enum class CompatModeDefault : uint8_t { Validation, Live };

struct Instrument {
  std::string symbol;
  double tick_size = 0.0;
  uint32_t lot_size = 0;

  bool operator==(const Instrument&) const = default;
};

struct Session {
  std::string timezone;
  std::string calendar;
  SessionBoundariesSource session_boundaries_source = SessionBoundariesSource::Embedded;

  bool operator==(const Session&) const = default;
};

/// Read and type-checked, but nothing in the program acts on them.
struct RuntimeHints {
  std::optional<CompatModeDefault> compat_mode_default;
  std::optional<uint32_t> min_lookback_minutes;
  std::optional<uint32_t> min_lookback_parent_bars;

  bool operator==(const RuntimeHints&) const = default;
};

/// A value that reads but is not acceptable, named by its JSON path from the
/// document root ("filters.candle_filters.items[0].bars_ago").
struct ValidationError {
  std::string path;
  std::string message;

  bool operator==(const ValidationError&) const = default;
};

/// The form shown to the user: "[path] message".
std::string display_text(const ValidationError& error);

/// The whole document.
struct StrategySpec {
  std::string schema_version;
  std::string strategy_id;
  uint32_t revision = 0;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::optional<std::string> created_by;
  std::string engine_version;
  Instrument instrument;
  uint32_t timeframe_minutes = 0;
  bool intrabar_precision = false;
  Entry entry;
  Exit exit;
  std::optional<Filters> filters;
  std::optional<Split> split;
  Session session;
  std::optional<RuntimeHints> runtime_hints;

  /// Checks the values the reader leaves alone. Every rule runs and the
  /// errors come in the order the rules run; an empty list means it passes.
  std::vector<ValidationError> validate() const;

  /// The flat request the replay engines run, or the first member of the
  /// document that the request cannot carry.
  std::expected<backtest::BacktestRequest, ConversionError> to_backtest_request() const;
  /// A version 1 document from a request's flat keys and the given header.
  static std::expected<StrategySpec, ConversionError> from_backtest_request(
      const backtest::BacktestRequest& request, const ConversionMeta& meta);

  bool operator==(const StrategySpec&) const = default;
};

/// Reads a document from its own JSON text: exactly one value, only white
/// space after it. The error carries the member path, line and column.
platform::json::Expected<StrategySpec> read_strategy_spec(std::string_view text);

/// Refuses a document that carries a US-holiday filter, for a user of
/// documents that cannot apply one; `context` names that user ("再生").
platform::result::Result<void> reject_us_holiday_unsupported(const StrategySpec& spec,
                                                             std::string_view context);

}  // namespace zu225_vavivavu::models::strategy_json

// ---------------------------------------------------------------------------
// Record declarations

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::strategy_json::SignalKind> {
  using E = models::strategy_json::SignalKind;
  static constexpr std::string_view name = "SignalKind";
  static constexpr std::array values = {
      variant(E::HlbandBreakout, "hlband_breakout"),
      variant(E::SignalBarBreak, "signal_bar_break"),
      variant(E::IrBreakout, "ir_breakout"),
      variant(E::IndicatorSignal, "indicator_signal"),
      variant(E::HlbandCloseBreak, "hlband_close_break"),
      variant(E::CandleBreak, "candle_break"),
      variant(E::HlbandPullback, "hlband_pullback"),
      variant(E::IrPullback, "ir_pullback"),
      variant(E::SignalBarPullback, "signal_bar_pullback"),
      variant(E::TimedEntry, "timed_entry"),
      variant(E::PbTrendTurn, "pb_trend_turn"),
  };
};

template <>
struct Enum<models::strategy_json::ExecutionKind> {
  using E = models::strategy_json::ExecutionKind;
  static constexpr std::string_view name = "ExecutionKind";
  static constexpr std::array values = {
      variant(E::Intrabar, "intrabar"),
      variant(E::Close, "close"),
      variant(E::NextOpen, "next_open"),
      variant(E::CurrentOpen, "current_open"),
  };
};

template <>
struct Enum<models::strategy_json::TradeDirection> {
  using E = models::strategy_json::TradeDirection;
  static constexpr std::string_view name = "TradeDirection";
  static constexpr std::array values = {
      variant(E::Both, "both"),
      variant(E::Long, "long"),
      variant(E::Short, "short"),
  };
};

template <>
struct Record<models::strategy_json::PullbackParams> {
  using T = models::strategy_json::PullbackParams;
  static constexpr std::string_view name = "PullbackParams";
  static constexpr auto fields =
      json::fields(required("confirm_bars", &T::confirm_bars), required("offset", &T::offset));
};

template <>
struct Record<models::strategy_json::IrParams> {
  using T = models::strategy_json::IrParams;
  static constexpr std::string_view name = "IrParams";
  static constexpr auto fields =
      json::fields(required("start", &T::start), required("end", &T::end));
};

template <>
struct Record<models::strategy_json::CandleBreakParams> {
  using T = models::strategy_json::CandleBreakParams;
  static constexpr std::string_view name = "CandleBreakParams";
  static constexpr auto fields =
      json::fields(required("mode", &T::mode), required("include_doji", &T::include_doji),
                   required("reverse", &T::reverse), defaulted("valid_bars", &T::valid_bars),
                   defaulted("anchor_update", &T::anchor_update));
};

template <>
struct Record<models::strategy_json::Entry> {
  using T = models::strategy_json::Entry;
  static constexpr std::string_view name = "Entry";
  // `expiry_bars` may be left off although required members follow it; a
  // short array then names the position of the member actually missing.
  static constexpr bool length_names_position = true;
  static constexpr auto fields = json::fields(
      required("signal", &T::signal), required("params", &T::params),
      required("execution", &T::execution), defaulted("expiry_bars", &T::expiry_bars),
      required("trade_direction", &T::trade_direction),
      required("use_reverse_signal", &T::use_reverse_signal),
      required("exit_on_entry_bar", &T::exit_on_entry_bar), defaulted("pullback", &T::pullback),
      defaulted("ir", &T::ir), defaulted("candle_break", &T::candle_break));
};

template <>
struct Enum<models::strategy_json::JudgeTiming> {
  using E = models::strategy_json::JudgeTiming;
  static constexpr std::string_view name = "JudgeTiming";
  static constexpr std::array values = {
      variant(E::SessionEnd, "session_end"),
      variant(E::OneBarBefore, "1bar_before"),
  };
};

template <>
struct Enum<models::strategy_json::ConditionType> {
  using E = models::strategy_json::ConditionType;
  static constexpr std::string_view name = "ConditionType";
  static constexpr std::array values = {
      variant(E::Above, "above"),
      variant(E::Below, "below"),
      variant(E::Range, "range"),
  };
};

template <>
struct Enum<models::strategy_json::SessionExitExecution> {
  using E = models::strategy_json::SessionExitExecution;
  static constexpr std::string_view name = "SessionExitExecution";
  static constexpr std::array values = {
      variant(E::SessionEnd, "session_end"),
      variant(E::NextSessionOpen, "next_session_open"),
  };
};

template <>
struct Record<models::strategy_json::ToggledValue> {
  using T = models::strategy_json::ToggledValue;
  static constexpr std::string_view name = "ToggledValue";
  static constexpr auto fields =
      json::fields(required("enabled", &T::enabled), required("value", &T::value));
};

template <>
struct Record<models::strategy_json::ToggledOffset> {
  using T = models::strategy_json::ToggledOffset;
  static constexpr std::string_view name = "ToggledOffset";
  static constexpr auto fields =
      json::fields(required("enabled", &T::enabled), required("offset", &T::offset));
};

template <>
struct Record<models::strategy_json::TrailingExit> {
  using T = models::strategy_json::TrailingExit;
  static constexpr std::string_view name = "TrailingExit";
  static constexpr auto fields =
      json::fields(required("enabled", &T::enabled), required("start", &T::start),
                   required("offset", &T::offset));
};

template <>
struct Record<models::strategy_json::SessionExit> {
  using T = models::strategy_json::SessionExit;
  static constexpr std::string_view name = "SessionExit";
  static constexpr auto fields = json::fields(
      required("day", &T::day), required("night", &T::night),
      required("conditional", &T::conditional), required("judge_timing", &T::judge_timing),
      required("condition_type", &T::condition_type),
      required("condition_value1", &T::condition_value1),
      required("condition_value2", &T::condition_value2), required("execution", &T::execution));
};

template <>
struct Record<models::strategy_json::Exit> {
  using T = models::strategy_json::Exit;
  static constexpr std::string_view name = "Exit";
  static constexpr auto fields = json::fields(
      required("target_profit", &T::target_profit), required("stop_loss", &T::stop_loss),
      required("signal_bar_stop", &T::signal_bar_stop), required("trailing", &T::trailing),
      optional("time_expire_bars", &T::time_expire_bars),
      optional("time_of_day_exit", &T::time_of_day_exit),
      required("session_exit", &T::session_exit),
      defaulted("exit_hl_band_length", &T::exit_hl_band_length));
};

template <>
struct Record<models::strategy_json::UnitExitRule> {
  using T = models::strategy_json::UnitExitRule;
  static constexpr std::string_view name = "UnitExitRule";
  static constexpr auto fields = json::fields(
      defaulted("target_profit", &T::target_profit), defaulted("stop_loss", &T::stop_loss),
      defaulted("signal_bar_stop_offset", &T::signal_bar_stop_offset),
      defaulted("trailing_start", &T::trailing_start),
      defaulted("trailing_offset", &T::trailing_offset),
      defaulted("time_expire_bars", &T::time_expire_bars),
      defaulted("time_of_day_exit", &T::time_of_day_exit),
      defaulted("session_exit_day", &T::session_exit_day),
      defaulted("session_exit_night", &T::session_exit_night),
      defaulted("session_exit_conditional", &T::session_exit_conditional),
      defaulted("session_exit_judge_timing", &T::session_exit_judge_timing),
      defaulted("session_exit_condition_type", &T::session_exit_condition_type),
      defaulted("session_exit_condition_value1", &T::session_exit_condition_value1),
      defaulted("session_exit_condition_value2", &T::session_exit_condition_value2),
      defaulted("session_exit_execution", &T::session_exit_execution),
      defaulted("exit_hl_band_length", &T::exit_hl_band_length),
      defaulted("use_reverse_signal", &T::use_reverse_signal));
};

template <>
struct Record<models::strategy_json::Split> {
  using T = models::strategy_json::Split;
  static constexpr std::string_view name = "Split";
  static constexpr auto fields = json::fields(required("num_units", &T::num_units),
                                              optional("shared_stop_loss", &T::shared_stop_loss),
                                              required("unit_rules", &T::unit_rules));
};

template <>
struct Enum<models::strategy_json::EntryTimeMode> {
  using E = models::strategy_json::EntryTimeMode;
  static constexpr std::string_view name = "EntryTimeMode";
  static constexpr std::array values = {variant(E::Exclude, "exclude"), variant(E::Only, "only")};
};

template <>
struct Enum<models::strategy_json::HolidayMode> {
  using E = models::strategy_json::HolidayMode;
  static constexpr std::string_view name = "HolidayMode";
  static constexpr std::array values = {variant(E::Exclude, "exclude"), variant(E::Only, "only")};
};

template <>
struct Enum<models::strategy_json::FilterLogic> {
  using E = models::strategy_json::FilterLogic;
  static constexpr std::string_view name = "FilterLogic";
  static constexpr std::array values = {variant(E::And, "and"), variant(E::Or, "or")};
};

template <>
struct Enum<models::strategy_json::IndicatorConditionKind> {
  using E = models::strategy_json::IndicatorConditionKind;
  static constexpr std::string_view name = "IndicatorConditionKind";
  // The words a document can name, from the one vocabulary.
  static constexpr auto values = [] {
    namespace cw = models::condition_words;
    constexpr size_t n = [] {
      size_t count = 0;
      for (const cw::ConditionWord& w : cw::kConditionWords) count += w.in_document ? 1 : 0;
      return count;
    }();
    std::array<EnumValue<E>, n> out{};
    size_t i = 0;
    for (const cw::ConditionWord& w : cw::kConditionWords) {
      if (w.in_document) out[i++] = variant(w.kind, w.text);
    }
    return out;
  }();
};

template <>
struct Record<models::strategy_json::TimeRange> {
  using T = models::strategy_json::TimeRange;
  static constexpr std::string_view name = "TimeRange";
  static constexpr auto fields = json::fields(required("from", &T::from), required("to", &T::to));
};

template <>
struct Record<models::strategy_json::EntryTimeFilter> {
  using T = models::strategy_json::EntryTimeFilter;
  static constexpr std::string_view name = "EntryTimeFilter";
  static constexpr auto fields =
      json::fields(required("mode", &T::mode), required("ranges", &T::ranges));
};

template <>
struct Record<models::strategy_json::HolidayFilter> {
  using T = models::strategy_json::HolidayFilter;
  static constexpr std::string_view name = "HolidayFilter";
  static constexpr auto fields = json::fields(defaulted("mode", &T::mode));
};

template <>
struct Record<models::strategy_json::IndicatorCondition> {
  using T = models::strategy_json::IndicatorCondition;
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
struct Record<models::strategy_json::IndicatorFilters> {
  using T = models::strategy_json::IndicatorFilters;
  static constexpr std::string_view name = "IndicatorFilters";
  static constexpr auto fields =
      json::fields(required("logic", &T::logic), required("conditions", &T::conditions));
};

template <>
struct Record<models::strategy_json::CandleFilters> {
  using T = models::strategy_json::CandleFilters;
  static constexpr std::string_view name = "CandleFilters";
  static constexpr auto fields =
      json::fields(required("logic", &T::logic), required("items", &T::items));
};

template <>
struct Record<models::strategy_json::Filters> {
  using T = models::strategy_json::Filters;
  static constexpr std::string_view name = "Filters";
  static constexpr auto fields = json::fields(
      defaulted("entry_time", &T::entry_time), defaulted("holiday", &T::holiday),
      defaulted("indicator_filters", &T::indicator_filters),
      defaulted("candle_filters", &T::candle_filters), defaulted("weekday", &T::weekday),
      defaulted("groups", &T::groups), defaulted("us_holiday", &T::us_holiday));
};

template <>
struct Enum<models::strategy_json::SessionBoundariesSource> {
  using E = models::strategy_json::SessionBoundariesSource;
  static constexpr std::string_view name = "SessionBoundariesSource";
  static constexpr std::array values = {variant(E::Embedded, "embedded"),
                                        variant(E::External, "external")};
};

template <>
struct Enum<models::strategy_json::CompatModeDefault> {
  using E = models::strategy_json::CompatModeDefault;
  static constexpr std::string_view name = "CompatModeDefault";
  static constexpr std::array values = {variant(E::Validation, "validation"),
                                        variant(E::Live, "live")};
};

template <>
struct Record<models::strategy_json::Instrument> {
  using T = models::strategy_json::Instrument;
  static constexpr std::string_view name = "Instrument";
  static constexpr auto fields =
      json::fields(required("symbol", &T::symbol), required("tick_size", &T::tick_size),
                   required("lot_size", &T::lot_size));
};

template <>
struct Record<models::strategy_json::Session> {
  using T = models::strategy_json::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields =
      json::fields(required("timezone", &T::timezone), required("calendar", &T::calendar),
                   required("session_boundaries_source", &T::session_boundaries_source));
};

template <>
struct Record<models::strategy_json::RuntimeHints> {
  using T = models::strategy_json::RuntimeHints;
  static constexpr std::string_view name = "RuntimeHints";
  static constexpr auto fields =
      json::fields(defaulted("compat_mode_default", &T::compat_mode_default),
                   defaulted("min_lookback_minutes", &T::min_lookback_minutes),
                   defaulted("min_lookback_parent_bars", &T::min_lookback_parent_bars));
};

template <>
struct Record<models::strategy_json::StrategySpec> {
  using T = models::strategy_json::StrategySpec;
  static constexpr std::string_view name = "StrategySpec";
  static constexpr auto fields = json::fields(
      required("schema_version", &T::schema_version), required("strategy_id", &T::strategy_id),
      required("revision", &T::revision), required("name", &T::name),
      optional("description", &T::description), required("created_at", &T::created_at),
      optional("created_by", &T::created_by), required("engine_version", &T::engine_version),
      required("instrument", &T::instrument), required("timeframe_minutes", &T::timeframe_minutes),
      required("intrabar_precision", &T::intrabar_precision), required("entry", &T::entry),
      required("exit", &T::exit), optional("filters", &T::filters), optional("split", &T::split),
      required("session", &T::session), defaulted("runtime_hints", &T::runtime_hints));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::strategy_json::PullbackParams>;
extern template struct Compiled<models::strategy_json::IrParams>;
extern template struct Compiled<models::strategy_json::CandleBreakParams>;
extern template struct Compiled<models::strategy_json::Entry>;
extern template struct Compiled<models::strategy_json::ToggledValue>;
extern template struct Compiled<models::strategy_json::ToggledOffset>;
extern template struct Compiled<models::strategy_json::TrailingExit>;
extern template struct Compiled<models::strategy_json::SessionExit>;
extern template struct Compiled<models::strategy_json::Exit>;
extern template struct Compiled<models::strategy_json::UnitExitRule>;
extern template struct Compiled<models::strategy_json::Split>;
extern template struct Compiled<models::strategy_json::TimeRange>;
extern template struct Compiled<models::strategy_json::EntryTimeFilter>;
extern template struct Compiled<models::strategy_json::HolidayFilter>;
extern template struct Compiled<models::strategy_json::IndicatorCondition>;
extern template struct Compiled<models::strategy_json::IndicatorFilters>;
extern template struct Compiled<models::strategy_json::CandleFilters>;
extern template struct Compiled<models::strategy_json::Filters>;
extern template struct Compiled<models::strategy_json::Instrument>;
extern template struct Compiled<models::strategy_json::Session>;
extern template struct Compiled<models::strategy_json::RuntimeHints>;
extern template struct Compiled<models::strategy_json::StrategySpec>;

}  // namespace zu225_vavivavu::platform::json
