#pragma once
// The earlier replay runner: replays a stretch of 1-second bars through the
// earlier runtime engine, collects every command and decision log and, given
// a path, writes the decision log as JSON lines: one "runner_started" line,
// one line per fill, one "runner_finished" line with the totals. Any error
// ends the run at once; what was written stays, without a finish line.
//
// Its error, ReplayError, is declared in replay_error.hpp and named here too.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/replay/prebuilt.hpp"
#include "zu225_vavivavu/replay/replay_error.hpp"
#include "zu225_vavivavu/replay/runtime_engine.hpp"
#include "zu225_vavivavu/runtime/event.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::replay::runner {

using replay_error::Bars1sOutOfRange;
using replay_error::ConversionFailed;
using replay_error::display_text;
using replay_error::JsonlIoError;
using replay_error::JsonlSchemaError;
using replay_error::ReplayError;
using replay_error::RuntimeFailure;
using replay_error::UnexpectedCommand;

}  // namespace zu225_vavivavu::replay::runner

namespace zu225_vavivavu::replay::jsonl_writer {
class JsonlWriter;
}  // namespace zu225_vavivavu::replay::jsonl_writer

namespace zu225_vavivavu::replay::jsonl_events {
struct RunnerFinishedReport;
}  // namespace zu225_vavivavu::replay::jsonl_events

namespace zu225_vavivavu::replay::runner {

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using models::strategy_json::StrategySpec;

/// The band length a fresh state is given: `entry.params.hl_band_length`
/// when it is a whole number from 1 to 2^32 - 1, else 0 (the engine reads
/// the document again at its first parent close).
uint32_t initial_hl_band_length(const StrategySpec& spec);

class ReplayRunner {
 public:
  /// A runner without a decision-log file.
  static ReplayRunner make(StrategySpec spec, Bars1sSource source, prebuilt::V2PrebuiltData data);
  /// Creates or empties the file at `path` first; its failure is the
  /// runner's.
  static std::expected<ReplayRunner, ReplayError> make_with_decision_log_path(
      StrategySpec spec, Bars1sSource source, prebuilt::V2PrebuiltData data,
      const std::string& path);
  /// The document converted to a request, the precomputed data of its bars
  /// and the seconds in memory; refused with SpecConversion before any file
  /// is created.
  static std::expected<ReplayRunner, ReplayError> from_strategy_1m_1s_with_decision_log_path(
      const StrategySpec& spec, std::span<const OhlcBar> bars_1m,
      std::optional<std::span<const SessionBoundaryRow>> session_rows, std::vector<Bar1s> bars_1s,
      const std::string& path);

  ReplayRunner(ReplayRunner&&) noexcept;
  ReplayRunner& operator=(ReplayRunner&&) noexcept;
  ~ReplayRunner();

  /// Replays every second, flushes the engine, resets it and gives the
  /// totals. Run once.
  std::expected<jsonl_events::RunnerFinishedReport, ReplayError> run();
  /// Keeps one transition's commands and logs, writing the fills.
  std::expected<void, ReplayError> absorb_transition(runtime::event::StateTransition transition);

  const runtime::state::RuntimeState& state() const { return state_; }
  const std::vector<runtime::order::RuntimeCommand>& commands() const { return commands_; }
  const std::vector<runtime::event::DecisionLog>& decision_logs() const { return decision_logs_; }

 private:
  ReplayRunner(runtime::state::RuntimeState state, Bars1sSource source);

  runtime::state::RuntimeState state_;
  Bars1sSource source_;
  runtime_engine::RuntimeEngine engine_;
  std::vector<runtime::order::RuntimeCommand> commands_;
  std::vector<runtime::event::DecisionLog> decision_logs_;
  std::unique_ptr<jsonl_writer::JsonlWriter> writer_;
};

}  // namespace zu225_vavivavu::replay::runner
