#pragma once
// Conversions between the strategy document and the flat backtest request.
//
// The replay side runs documents, but its engines take backtest requests, so a
// document is turned into a request (`StrategySpec::to_backtest_request`); a
// saved preset holds a request, so a request is turned back into a document
// (`StrategySpec::from_backtest_request`). Both directions are pure functions
// of their inputs, stop at the first refusal with a `ConversionError`, and
// share nothing with their inputs in what they return. Neither direction
// repeats the document validation: they refuse only what they cannot carry
// over.
//
// The request carries the document's enumerations as their JSON texts, and its
// entry and fill kinds as codes; the lookups below turn those back and refuse
// anything else, letter case included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/backtest/sub_records.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::models::strategy_json {

/// Why a document could not become a request or a request a document. `field`
/// names a document member by its JSON path or a request key.
struct ConversionError {
  /// A structured-rule key of the request, which a version 1 document cannot
  /// hold.
  struct UnsupportedNewFormat {
    std::string field;
    bool operator==(const UnsupportedNewFormat&) const = default;
  };
  /// A value the conversion does not accept, as text.
  struct UnsupportedValue {
    std::string field;
    std::string value;
    bool operator==(const UnsupportedValue&) const = default;
  };
  /// A value the conversion needs is absent.
  struct MissingValue {
    std::string field;
    bool operator==(const MissingValue&) const = default;
  };
  /// Parts that do not fit together, or a sub-record that does not read.
  struct StructuralMismatch {
    std::string field;
    std::string message;
    bool operator==(const StructuralMismatch&) const = default;
  };

  std::variant<UnsupportedNewFormat, UnsupportedValue, MissingValue, StructuralMismatch> reason;

  static ConversionError unsupported_new_format(std::string field);
  static ConversionError unsupported_value(std::string field, std::string value);
  static ConversionError missing_value(std::string field);
  static ConversionError structural_mismatch(std::string field, std::string message);

  /// The field of whichever reason it is.
  const std::string& field() const;

  bool operator==(const ConversionError&) const = default;
};

/// The text shown to the user, e.g. "[entry_signal] 値 \"8\" は StrategySpec v1
/// では未対応です".
std::string display_text(const ConversionError& error);

template <class T>
using Converted = std::expected<T, ConversionError>;

/// The header values of a document built from a request; the request has none
/// of its own.
struct ConversionMeta {
  std::string strategy_id;
  std::string name;
  std::string created_at;
  std::string engine_version;
  std::optional<std::string> description;
  std::optional<std::string> created_by;
  uint32_t revision = 0;

  bool operator==(const ConversionMeta&) const = default;
};

/// The document's filters section in the request's terms: the nine request
/// keys it sets, each none unless the section sets it.
struct FilterWriteback {
  std::optional<std::string> entry_time_filter_mode;
  std::optional<std::vector<backtest::TimeRange>> entry_time_filters;
  std::optional<std::string> holiday_filter_mode;
  std::optional<backtest::UsHolidayFilterReq> us_holiday_filter;
  std::optional<std::vector<uint8_t>> entry_weekday_filter;
  std::optional<trading_rules::IndicatorFilterDef> indicator_filters;
  std::optional<std::vector<backtest::CandleFilterDef>> candle_filters;
  std::optional<std::string> candle_filter_logic;
  std::optional<std::vector<backtest::FilterGroupDef>> filter_groups;

  bool operator==(const FilterWriteback&) const = default;
};

/// A short text of a JSON value for a refusal: null, true, false, the number
/// as the writer prints it (20.0), a text in double quotes as it is, <array>,
/// <object>.
std::string short_value_repr(const platform::json::Value& value);

// Lookups from the request's codes and texts to the document's kinds.

/// Entry codes 1 to 7, 11, 13, 15 and 16; any other is refused under
/// "entry_signal".
Converted<SignalKind> signal_kind_from_u8(uint8_t code);
/// Fill codes 1, 2, 3 and 5; any other is refused under "entry_execution".
Converted<ExecutionKind> execution_kind_from_u8(uint8_t code);
/// Each takes the exact JSON text of a value and refuses any other text under
/// `path`.
Converted<FilterLogic> parse_filter_logic(std::string_view text, std::string_view path);
Converted<JudgeTiming> parse_judge_timing(std::string_view text, std::string_view path);
Converted<ConditionType> parse_condition_type(std::string_view text, std::string_view path);
Converted<SessionExitExecution> parse_session_exit_execution(std::string_view text,
                                                             std::string_view path);
Converted<IndicatorConditionKind> parse_indicator_condition_kind(std::string_view text,
                                                                 std::string_view path);

// Document to request.

/// The filters section in the request's terms; nothing is set without a
/// section. Refuses the first candle item that does not read as a candle
/// filter.
Converted<FilterWriteback> build_filter_writeback(const std::optional<Filters>& filters);
/// The split section as the request's multi-unit settings; refuses a unit
/// count outside 1 to 4 and a rule list that does not hold one rule per unit
/// after the first.
Converted<backtest::MultiUnitConfig> build_multi_unit_from_split(const Split& split);

// Request to document.

/// A count for a 32-bit document member under `path`: none stays none; 0 and
/// counts above 4294967295 are refused.
Converted<std::optional<uint32_t>> ensure_positive_or_error(std::optional<uint64_t> count,
                                                            std::string_view path);
/// The filters section; none when the request sets none of its ten filter
/// keys.
Converted<std::optional<Filters>> build_filters(const backtest::BacktestRequest& request);
/// The session exit from the request's eight session-exit keys.
Converted<SessionExit> build_session_exit(const backtest::BacktestRequest& request);
/// The split section from the request's multi-unit settings.
Converted<Split> build_split(const backtest::MultiUnitConfig& multi_unit);

}  // namespace zu225_vavivavu::models::strategy_json
