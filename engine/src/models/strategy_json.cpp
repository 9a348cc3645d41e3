#include "zu225_vavivavu/models/strategy_json.hpp"

#include <array>

namespace zu225_vavivavu::models::strategy_json {

namespace {

struct SignalRow {
  SignalKind kind;
  uint8_t code;
  std::string_view display_name;
};

// Indexed by the kind's declaration position.
constexpr std::array<SignalRow, 11> kSignalRows = {{
    {SignalKind::HlbandBreakout, 1, "HlbandBreakout"},
    {SignalKind::SignalBarBreak, 2, "SignalBarBreak"},
    {SignalKind::IrBreakout, 3, "IrBreakout"},
    {SignalKind::IndicatorSignal, 4, "IndicatorSignal"},
    {SignalKind::HlbandCloseBreak, 5, "HlbandCloseBreak"},
    {SignalKind::CandleBreak, 6, "CandleBreak"},
    {SignalKind::HlbandPullback, 11, "HlbandPullback"},
    {SignalKind::IrPullback, 13, "IrPullback"},
    {SignalKind::SignalBarPullback, 15, "SignalBarPullback"},
    {SignalKind::TimedEntry, 7, "TimedEntry"},
    {SignalKind::PbTrendTurn, 16, "PbTrendTurn"},
}};

struct ExecutionRow {
  ExecutionKind kind;
  uint8_t code;
};

constexpr std::array<ExecutionRow, 4> kExecutionRows = {{
    {ExecutionKind::Intrabar, 1},
    {ExecutionKind::Close, 2},
    {ExecutionKind::NextOpen, 3},
    {ExecutionKind::CurrentOpen, 5},
}};

const SignalRow& signal_row(SignalKind kind) {
  for (const auto& row : kSignalRows) {
    if (row.kind == kind) return row;
  }
  return kSignalRows[0];  // unreachable for a declared kind
}

}  // namespace

uint8_t signal_kind_code(SignalKind kind) {
  return signal_row(kind).code;
}

std::optional<SignalKind> signal_kind_from_code(uint8_t code) {
  for (const auto& row : kSignalRows) {
    if (row.code == code) return row.kind;
  }
  return std::nullopt;
}

std::string_view signal_kind_display_name(SignalKind kind) {
  return signal_row(kind).display_name;
}

uint8_t execution_kind_code(ExecutionKind kind) {
  for (const auto& row : kExecutionRows) {
    if (row.kind == kind) return row.code;
  }
  return kExecutionRows[0].code;  // unreachable for a declared kind
}

std::optional<ExecutionKind> execution_kind_from_code(uint8_t code) {
  for (const auto& row : kExecutionRows) {
    if (row.code == code) return row.kind;
  }
  return std::nullopt;
}

std::string_view indicator_condition_text(IndicatorConditionKind kind) {
  return platform::json::enum_text(kind);
}

platform::json::Expected<StrategySpec> read_strategy_spec(std::string_view text) {
  return platform::json::from_text<StrategySpec>(text);
}

}  // namespace zu225_vavivavu::models::strategy_json

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::strategy_json::PullbackParams>;
template struct Compiled<models::strategy_json::IrParams>;
template struct Compiled<models::strategy_json::CandleBreakParams>;
template struct Compiled<models::strategy_json::Entry>;
template struct Compiled<models::strategy_json::ToggledValue>;
template struct Compiled<models::strategy_json::ToggledOffset>;
template struct Compiled<models::strategy_json::TrailingExit>;
template struct Compiled<models::strategy_json::SessionExit>;
template struct Compiled<models::strategy_json::Exit>;
template struct Compiled<models::strategy_json::UnitExitRule>;
template struct Compiled<models::strategy_json::Split>;
template struct Compiled<models::strategy_json::TimeRange>;
template struct Compiled<models::strategy_json::EntryTimeFilter>;
template struct Compiled<models::strategy_json::HolidayFilter>;
template struct Compiled<models::strategy_json::IndicatorCondition>;
template struct Compiled<models::strategy_json::IndicatorFilters>;
template struct Compiled<models::strategy_json::CandleFilters>;
template struct Compiled<models::strategy_json::Filters>;
template struct Compiled<models::strategy_json::Instrument>;
template struct Compiled<models::strategy_json::Session>;
template struct Compiled<models::strategy_json::RuntimeHints>;
template struct Compiled<models::strategy_json::StrategySpec>;

}  // namespace zu225_vavivavu::platform::json
