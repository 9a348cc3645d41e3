/*
 * Maps signal and execution kinds to numeric codes and back through two constant tables, reads a
 * strategy document from JSON text, and instantiates the JSON codecs of the document's records.
 * Both directions of a mapping scan the same table, so they agree as long as its codes are
 * distinct. A lookup by kind always yields a row, falling back to the first one, whereas a lookup
 * by code reports an unknown code as empty.
 */
#include "zu225_vavivavu/models/strategy_json.hpp"

#include <array>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

namespace {

using backtest::code_of;
using backtest::EntryFill;
using backtest::EntryKind;

// Ties a kind to its code and display name. The names view string literals, so a view handed out
// to a caller stays valid for the whole run.
struct SignalRow {
  SignalKind kind;
  uint8_t code;
  std::string_view display_name;
};

// Indexed by the kind's declaration position.
constexpr std::array<SignalRow, 11> kSignalRows = {{
    {SignalKind::HlbandBreakout, code_of(EntryKind::HlbandBreakout), "HlbandBreakout"},
    {SignalKind::SignalBarBreak, code_of(EntryKind::SignalBarBreak), "SignalBarBreak"},
    {SignalKind::IrBreakout, code_of(EntryKind::IrBreakout), "IrBreakout"},
    {SignalKind::IndicatorSignal, code_of(EntryKind::IndicatorSignal), "IndicatorSignal"},
    {SignalKind::HlbandCloseBreak, code_of(EntryKind::HlbandCloseBreak), "HlbandCloseBreak"},
    {SignalKind::CandleBreak, code_of(EntryKind::CandleBreak), "CandleBreak"},
    {SignalKind::HlbandPullback, code_of(EntryKind::HlbandPullback), "HlbandPullback"},
    {SignalKind::IrPullback, code_of(EntryKind::IrPullback), "IrPullback"},
    {SignalKind::SignalBarPullback, code_of(EntryKind::SignalBarPullback), "SignalBarPullback"},
    {SignalKind::TimedEntry, code_of(EntryKind::TimedEntry), "TimedEntry"},
    {SignalKind::PbTrendTurn, code_of(EntryKind::PbTrendTurn), "PbTrendTurn"},
}};

// The codes are taken from EntryFill through code_of, so the numbers are not repeated here and
// follow that enumeration.
struct ExecutionRow {
  ExecutionKind kind;
  uint8_t code;
};

constexpr std::array<ExecutionRow, 4> kExecutionRows = {{
    {ExecutionKind::Intrabar, code_of(EntryFill::Intrabar)},
    {ExecutionKind::Close, code_of(EntryFill::Close)},
    {ExecutionKind::NextOpen, code_of(EntryFill::NextOpen)},
    {ExecutionKind::CurrentOpen, code_of(EntryFill::CurrentOpen)},
}};

// Compares the kind field instead of indexing, so a reordered table still gives the right row. The
// reference points into a constant table and does not expire.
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

// An unlisted code gives nullopt rather than a default kind, which lets signal_kind_from_u8 turn
// it into a refusal.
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

// Unlike execution_kind_code there is no fallback row here: a code can be any byte, so the caller
// has to handle the empty result.
std::optional<ExecutionKind> execution_kind_from_code(uint8_t code) {
  for (const auto& row : kExecutionRows) {
    if (row.code == code) return row.kind;
  }
  return std::nullopt;
}

std::string_view indicator_condition_text(IndicatorConditionKind kind) {
  return condition_words::condition_text(kind);
}

// The Expected is passed on as it is, so callers must test it before using the document.
platform::json::Expected<StrategySpec> read_strategy_spec(std::string_view text) {
  return platform::json::from_text<StrategySpec>(text);
}

}  // namespace zu225_vavivavu::models::strategy_json

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// These explicit instantiations emit the codec members in this translation unit. Code elsewhere
// that relies on them stops linking if a record's line is removed.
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
