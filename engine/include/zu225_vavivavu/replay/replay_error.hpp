#pragma once
// The error of the earlier replay engine and of its JSON-lines output. It has
// a header of its own so that the JSON-lines records and writer, which the
// current replay's event sinks use, need nothing else of that engine.

#include <cstdint>
#include <string>
#include <variant>

namespace zu225_vavivavu::replay::replay_error {

/// "JSONL I/O error: {message}".
struct JsonlIoError {
  std::string message;
  friend bool operator==(const JsonlIoError&, const JsonlIoError&) = default;
};
/// "JSONL schema error (stage={stage}): {message}".
struct JsonlSchemaError {
  std::string stage;
  std::string message;
  friend bool operator==(const JsonlSchemaError&, const JsonlSchemaError&) = default;
};
/// "Runtime error: {message}".
struct RuntimeFailure {
  std::string message;
  friend bool operator==(const RuntimeFailure&, const RuntimeFailure&) = default;
};
/// "Bars1sSource out of range: idx={idx} len={len}".
struct Bars1sOutOfRange {
  uint64_t idx = 0;
  uint64_t len = 0;
  friend bool operator==(const Bars1sOutOfRange&, const Bars1sOutOfRange&) = default;
};
/// "Unexpected RuntimeCommand in Phase 3 replay: {message}".
struct UnexpectedCommand {
  std::string message;
  friend bool operator==(const UnexpectedCommand&, const UnexpectedCommand&) = default;
};
/// "StrategySpec → BacktestRequest conversion failed: {message}".
struct ConversionFailed {
  std::string message;
  friend bool operator==(const ConversionFailed&, const ConversionFailed&) = default;
};

using ReplayError = std::variant<JsonlIoError, JsonlSchemaError, RuntimeFailure, Bars1sOutOfRange,
                                 UnexpectedCommand, ConversionFailed>;

std::string display_text(const ReplayError& error);

}  // namespace zu225_vavivavu::replay::replay_error
