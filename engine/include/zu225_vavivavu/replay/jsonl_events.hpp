#pragma once
// The filled entry and exit records of a replay, and the start and finish
// records of a replay runner's JSON-lines output.
//
// The fill records They are written with every
// key present, in declaration order, absent members as null; they are read
// from an object by key (unknown keys skipped, a repeated key refused, the
// first missing required key reported) or from an array by position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <chrono>
#include <expected>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/replay/replay_error.hpp"
#include "zu225_vavivavu/runtime/event.hpp"

namespace zu225_vavivavu::replay::jsonl_events {

/// An entry filled ("entry_filled").
struct EntryFilledEvent {
  std::string event_type;
  std::string trade_id;
  int64_t datetime_i = 0;
  std::string strategy_id;
  uint32_t strategy_revision = 0;
  std::string direction;
  double entry_price = 0.0;
  std::string entry_signal_type;
  std::string entry_execution_method;
  bool entry_on_open = false;
  std::string entry_fill_kind;
  uint64_t entry_bar_index = 0;
  uint64_t num_units = 0;
  std::optional<uint64_t> source_signal_index{};
  std::optional<int64_t> entry_datetime_i14_1s{};
  std::optional<uint64_t> entry_fill_parent_index{};
  std::optional<std::string> event_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> correlation_id{};
  std::optional<uint32_t> schema_version{};
  std::optional<std::string> mode{};
  std::optional<int64_t> market_time_i14{};

  /// The fill a journal entry of stage "entry_filled" records: its extra
  /// object with `event_type` and `datetime_i` set from the entry.
  static std::expected<EntryFilledEvent, replay_error::ReplayError> from_decision_log(
      const runtime::event::DecisionLog& log);

  friend bool operator==(const EntryFilledEvent&, const EntryFilledEvent&) = default;
};

/// A unit's exit filled ("exit_filled").
struct ExitFilledEvent {
  std::string event_type;
  std::string trade_id;
  int64_t datetime_i = 0;
  std::string strategy_id;
  uint32_t strategy_revision = 0;
  uint64_t unit_index = 0;
  std::string direction;
  double exit_price = 0.0;
  std::string exit_reason;
  double profit = 0.0;
  double mfe = 0.0;
  double mae = 0.0;
  int64_t bars_held = 0;
  int64_t entry_datetime_i = 0;
  double entry_price = 0.0;
  double range = 0.0;
  bool target_reached = false;
  bool from_1s = false;
  /// 0 when the key is missing; null is refused.
  uint64_t exit_bar_index = 0;
  std::optional<bool> exit_on_open{};
  std::optional<std::string> exit_fill_kind{};
  std::optional<std::string> event_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> correlation_id{};
  std::optional<uint32_t> schema_version{};
  std::optional<std::string> mode{};
  std::optional<int64_t> market_time_i14{};

  /// As EntryFilledEvent::from_decision_log, for stage "exit_filled".
  static std::expected<ExitFilledEvent, replay_error::ReplayError> from_decision_log(
      const runtime::event::DecisionLog& log);

  friend bool operator==(const ExitFilledEvent&, const ExitFilledEvent&) = default;
};

/// A runner's start ("runner_started"), written only.
struct RunnerStartedEvent {
  std::string event_type = "runner_started";
  /// Wall-clock time of the start, Japan time YYYYMMDDhhmmss.
  int64_t datetime_i = 0;
  std::string strategy_id;
  uint32_t strategy_revision = 0;
  std::string engine_version;
  std::optional<std::string> event_id{};
  std::optional<std::string> run_id{};
  std::optional<uint32_t> schema_version{};
  std::optional<std::string> mode{};
  /// The schema versions of the event kinds, free JSON.
  std::optional<platform::json::Value> event_schema_versions{};
};

/// The counts of a finished run.
struct RunnerFinishedReport {
  uint64_t total_seconds_processed = 0;
  uint64_t total_minutes_confirmed = 0;
  uint64_t total_parent_bars_confirmed = 0;
  uint64_t total_entries = 0;
  uint64_t total_exits = 0;
  uint64_t total_commands = 0;
  uint64_t total_decision_logs = 0;
};

/// A runner's end ("runner_finished"), written only.
struct RunnerFinishedEvent {
  std::string event_type = "runner_finished";
  int64_t datetime_i = 0;
  RunnerFinishedReport report{};
  std::optional<std::string> event_id{};
  std::optional<std::string> run_id{};
  std::optional<uint32_t> schema_version{};
  std::optional<std::string> mode{};
};

/// The current wall-clock time in Japan time as YYYYMMDDhhmmss.
int64_t wall_clock_datetime_i14_jst();
/// The same for the time `now` (a clock the caller injects).
int64_t wall_clock_datetime_i14_jst(std::chrono::system_clock::time_point now);

}  // namespace zu225_vavivavu::replay::jsonl_events

namespace zu225_vavivavu::platform::json {

template <>
struct Record<replay::jsonl_events::EntryFilledEvent> {
  using T = replay::jsonl_events::EntryFilledEvent;
  static constexpr std::string_view name = "EntryFilledEvent";
  static constexpr auto fields = json::fields(
      required("event_type", &T::event_type), required("trade_id", &T::trade_id),
      required("datetime_i", &T::datetime_i), required("strategy_id", &T::strategy_id),
      required("strategy_revision", &T::strategy_revision), required("direction", &T::direction),
      required("entry_price", &T::entry_price),
      required("entry_signal_type", &T::entry_signal_type),
      required("entry_execution_method", &T::entry_execution_method),
      required("entry_on_open", &T::entry_on_open),
      required("entry_fill_kind", &T::entry_fill_kind),
      required("entry_bar_index", &T::entry_bar_index), required("num_units", &T::num_units),
      optional("source_signal_index", &T::source_signal_index),
      optional("entry_datetime_i14_1s", &T::entry_datetime_i14_1s),
      optional("entry_fill_parent_index", &T::entry_fill_parent_index),
      optional("event_id", &T::event_id), optional("run_id", &T::run_id),
      optional("correlation_id", &T::correlation_id),
      optional("schema_version", &T::schema_version), optional("mode", &T::mode),
      optional("market_time_i14", &T::market_time_i14));
};

template <>
struct Record<replay::jsonl_events::ExitFilledEvent> {
  using T = replay::jsonl_events::ExitFilledEvent;
  static constexpr std::string_view name = "ExitFilledEvent";
  static constexpr auto fields = json::fields(
      required("event_type", &T::event_type), required("trade_id", &T::trade_id),
      required("datetime_i", &T::datetime_i), required("strategy_id", &T::strategy_id),
      required("strategy_revision", &T::strategy_revision), required("unit_index", &T::unit_index),
      required("direction", &T::direction), required("exit_price", &T::exit_price),
      required("exit_reason", &T::exit_reason), required("profit", &T::profit),
      required("mfe", &T::mfe), required("mae", &T::mae), required("bars_held", &T::bars_held),
      required("entry_datetime_i", &T::entry_datetime_i),
      required("entry_price", &T::entry_price), required("range", &T::range),
      required("target_reached", &T::target_reached), required("from_1s", &T::from_1s),
      defaulted("exit_bar_index", &T::exit_bar_index),
      optional("exit_on_open", &T::exit_on_open),
      optional("exit_fill_kind", &T::exit_fill_kind), optional("event_id", &T::event_id),
      optional("run_id", &T::run_id), optional("correlation_id", &T::correlation_id),
      optional("schema_version", &T::schema_version), optional("mode", &T::mode),
      optional("market_time_i14", &T::market_time_i14));
};

template <>
struct Record<replay::jsonl_events::RunnerStartedEvent> {
  using T = replay::jsonl_events::RunnerStartedEvent;
  static constexpr std::string_view name = "RunnerStartedEvent";
  static constexpr auto fields = json::fields(
      required("event_type", &T::event_type), required("datetime_i", &T::datetime_i),
      required("strategy_id", &T::strategy_id),
      required("strategy_revision", &T::strategy_revision),
      required("engine_version", &T::engine_version), optional("event_id", &T::event_id),
      optional("run_id", &T::run_id), optional("schema_version", &T::schema_version),
      optional("mode", &T::mode), optional("event_schema_versions", &T::event_schema_versions));
};

template <>
struct Record<replay::jsonl_events::RunnerFinishedReport> {
  using T = replay::jsonl_events::RunnerFinishedReport;
  static constexpr std::string_view name = "RunnerFinishedReport";
  static constexpr auto fields = json::fields(
      required("total_seconds_processed", &T::total_seconds_processed),
      required("total_minutes_confirmed", &T::total_minutes_confirmed),
      required("total_parent_bars_confirmed", &T::total_parent_bars_confirmed),
      required("total_entries", &T::total_entries), required("total_exits", &T::total_exits),
      required("total_commands", &T::total_commands),
      required("total_decision_logs", &T::total_decision_logs));
};

template <>
struct Record<replay::jsonl_events::RunnerFinishedEvent> {
  using T = replay::jsonl_events::RunnerFinishedEvent;
  static constexpr std::string_view name = "RunnerFinishedEvent";
  static constexpr auto fields = json::fields(
      required("event_type", &T::event_type), required("datetime_i", &T::datetime_i),
      required("report", &T::report), optional("event_id", &T::event_id),
      optional("run_id", &T::run_id), optional("schema_version", &T::schema_version),
      optional("mode", &T::mode));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<replay::jsonl_events::EntryFilledEvent>;
extern template struct Compiled<replay::jsonl_events::ExitFilledEvent>;
extern template struct Compiled<replay::jsonl_events::RunnerStartedEvent>;
extern template struct Compiled<replay::jsonl_events::RunnerFinishedReport>;
extern template struct Compiled<replay::jsonl_events::RunnerFinishedEvent>;

}  // namespace zu225_vavivavu::platform::json
