/*
 * Replays a list of one-second bars through the engine and reports the totals. The factories build
 * a runner from a strategy, bars and prebuilt data, with or without a decision log file. run feeds
 * each second to the engine, flushes it, resets it and passes every returned transition to
 * absorb_transition, which collects commands and logs and writes events to the file if there is
 * one. The first error ends the run.
 */
#include "zu225_vavivavu/replay/runner.hpp"

#include <type_traits>
#include <utility>

#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/strategy_json/entry_params.hpp"
#include "zu225_vavivavu/platform/text.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/replay/jsonl_writer.hpp"
#include "zu225_vavivavu/replay/v2_prebuilt_bridge.hpp"

namespace zu225_vavivavu::replay::runner {

namespace {

namespace sj = models::strategy_json;
namespace ev = runtime::event;
namespace je = jsonl_events;
using platform::text::debug_quoted;

// Writes the reason with its type name and quoted fields, for use inside the message of a
// ConversionFailed error. The last branch takes the remaining reason, which has a message as well
// as a field.
std::string conversion_debug(const sj::ConversionError& e) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, sj::ConversionError::UnsupportedNewFormat>) {
          return "UnsupportedNewFormat { field: " + debug_quoted(r.field) + " }";
        } else if constexpr (std::is_same_v<R, sj::ConversionError::UnsupportedValue>) {
          return "UnsupportedValue { field: " + debug_quoted(r.field) +
                 ", value: " + debug_quoted(r.value) + " }";
        } else if constexpr (std::is_same_v<R, sj::ConversionError::MissingValue>) {
          return "MissingValue { field: " + debug_quoted(r.field) + " }";
        } else {
          return "StructuralMismatch { field: " + debug_quoted(r.field) +
                 ", message: " + debug_quoted(r.message) + " }";
        }
      },
      e.reason);
}

}  // namespace

// Gives 0 when the entry has no usable length instead of failing; the engine checks the length
// itself when the first parent bar closes.
uint32_t initial_hl_band_length(const StrategySpec& spec) {
  return models::strategy_json::hl_band_length_param(spec.entry).value_or(0);
}

ReplayRunner::ReplayRunner(runtime::state::RuntimeState state, Bars1sSource source)
    : state_(std::move(state)),
      source_(std::move(source)),
      engine_(runtime_engine::RuntimeEngine::make()) {}

// Defaulted in this file, where the include of jsonl_writer.hpp makes JsonlWriter a complete type,
// as deleting it through a unique_ptr requires.
ReplayRunner::ReplayRunner(ReplayRunner&&) noexcept = default;
ReplayRunner& ReplayRunner::operator=(ReplayRunner&&) noexcept = default;
ReplayRunner::~ReplayRunner() = default;

ReplayRunner ReplayRunner::make(StrategySpec spec, Bars1sSource source,
                                prebuilt::V2PrebuiltData data) {
  // Must be read before the call below, which moves `spec` away; inside the argument list the
  // order of evaluation would not be certain.
  const uint32_t length = initial_hl_band_length(spec);
  return ReplayRunner(
      runtime::state::RuntimeState::make_with_prebuilt(std::move(spec), length, std::move(data)),
      std::move(source));
}

std::expected<ReplayRunner, ReplayError> ReplayRunner::make_with_decision_log_path(
    StrategySpec spec, Bars1sSource source, prebuilt::V2PrebuiltData data,
    const std::string& path) {
  // Creating the writer empties an existing file at `path`. It comes first, so a path that cannot
  // be opened fails before a runner is built.
  auto writer = jsonl_writer::JsonlWriter::create(path);
  if (!writer) return std::unexpected(writer.error());
  ReplayRunner runner = make(std::move(spec), std::move(source), std::move(data));
  runner.writer_ = std::make_unique<jsonl_writer::JsonlWriter>(std::move(*writer));
  return runner;
}

// Converts the strategy, builds the prebuilt data, checks the seconds and opens the file last. Bad
// input therefore returns an error before an existing log file is emptied.
std::expected<ReplayRunner, ReplayError> ReplayRunner::from_strategy_1m_1s_with_decision_log_path(
    const StrategySpec& spec, std::span<const OhlcBar> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows, std::vector<Bar1s> bars_1s,
    const std::string& path) {
  auto request = spec.to_backtest_request();
  if (!request) return std::unexpected(ConversionFailed{conversion_debug(request.error())});
  auto data = v2_prebuilt_bridge::from_backtest_request(*request, bars_1m, session_rows);
  if (!data) {
    return std::unexpected(ConversionFailed{"v2_prebuilt_bridge::from_backtest_request failed: " +
                                            v2_prebuilt_bridge::debug_text(data.error())});
  }
  auto source = Bars1sSource::from_bars(std::move(bars_1s));
  if (!source) return std::unexpected(RuntimeFailure{source.error()});
  return make_with_decision_log_path(spec, std::move(*source), std::move(*data), path);
}

// Takes over the commands first, then writes the logs and keeps them in memory. An error part way
// leaves the commands before it in commands_, while decision_logs_ gains nothing from this
// transition.
std::expected<void, ReplayError> ReplayRunner::absorb_transition(ev::StateTransition t) {
  for (runtime::order::RuntimeCommand& c : t.commands) {
    // The engine replays fills by itself, so a request to place an order has no receiver here and
    // ends the run.
    if (std::holds_alternative<runtime::order::RequestEntry>(c)) {
      return std::unexpected(UnexpectedCommand{"RequestEntry"});
    }
    if (std::holds_alternative<runtime::order::RequestExit>(c)) {
      return std::unexpected(UnexpectedCommand{"RequestExit"});
    }
    commands_.push_back(std::move(c));
  }
  // Stages are checked only when there is a file: without a writer, a log of another stage is kept
  // like the rest.
  if (writer_) {
    for (const ev::DecisionLog& log : t.decision_logs) {
      std::expected<void, ReplayError> written;
      if (log.stage == "entry_filled") {
        auto e = je::EntryFilledEvent::from_decision_log(log);
        if (!e) return std::unexpected(e.error());
        written = writer_->write_event(*e);
      } else if (log.stage == "exit_filled") {
        auto e = je::ExitFilledEvent::from_decision_log(log);
        if (!e) return std::unexpected(e.error());
        written = writer_->write_event(*e);
      } else {
        return std::unexpected(JsonlSchemaError{
            log.stage, "unknown DecisionLog stage; only entry_filled / exit_filled are supported in "
                       "P3-6-B"});
      }
      if (!written) return written;
    }
  }
  // Moved only after the loop above, which still reads the logs to write them.
  for (ev::DecisionLog& log : t.decision_logs) decision_logs_.push_back(std::move(log));
  return {};
}

// Writes a started event, replays the seconds, closes what is unfinished and writes a finished
// event with the report. A run that fails returns earlier, so its file has no finished event.
std::expected<je::RunnerFinishedReport, ReplayError> ReplayRunner::run() {
  if (writer_) {
    je::RunnerStartedEvent started;
    started.datetime_i = je::wall_clock_datetime_i14_jst();
    started.strategy_id = state_.strategy.strategy_id;
    started.strategy_revision = state_.strategy.revision;
    started.engine_version = state_.strategy.engine_version;
    if (auto ok = writer_->write_event(started); !ok) return std::unexpected(ok.error());
  }
  // Minutes and parents are reported as differences from these starting values. Entries, exits,
  // commands and logs are counted over everything the runner has collected.
  const uint64_t minutes_before = engine_.minutes_closed;
  const uint64_t parents_before = state_.hl_band_state.parents_closed;
  auto runtime_failure = [](const runtime::error::RuntimeError& e) {
    return std::unexpected(RuntimeFailure{runtime::error::debug_text(e)});
  };
  for (uint64_t i = 0; i < source_.count; ++i) {
    const std::optional<Bar1s> bar = source_.bar_at(i);
    if (!bar) return std::unexpected(Bars1sOutOfRange{i, source_.count});
    auto t = engine_.on_event(state_, ev::SecondClose{*bar});
    if (!t) return runtime_failure(t.error());
    if (auto ok = absorb_transition(std::move(*t)); !ok) return std::unexpected(ok.error());
  }
  // The totals of parents are taken before the reset empties the band state.
  auto flushed = engine_.flush_replay_end(state_);
  if (!flushed) return runtime_failure(flushed.error());
  if (auto ok = absorb_transition(std::move(*flushed)); !ok) return std::unexpected(ok.error());
  const uint64_t parents_after = state_.hl_band_state.parents_closed;
  // Comes after the flush, because a reset drops the parent aggregator and the band state that the
  // flush works with. It leaves engine_.minutes_closed alone, so that total can still be read
  // below.
  auto reset = engine_.on_event(state_, ev::Reset{});
  if (!reset) return runtime_failure(reset.error());
  if (auto ok = absorb_transition(std::move(*reset)); !ok) return std::unexpected(ok.error());

  je::RunnerFinishedReport report;
  report.total_seconds_processed = source_.count;
  report.total_minutes_confirmed = engine_.minutes_closed - minutes_before;
  // The counts are unsigned: going from 3 to 1 would wrap to a huge number, so a lower count is
  // reported as 0.
  report.total_parent_bars_confirmed = parents_after > parents_before ? parents_after - parents_before : 0;
  for (const auto& c : commands_) {
    if (std::holds_alternative<runtime::order::LogEntry>(c)) ++report.total_entries;
    if (std::holds_alternative<runtime::order::LogExit>(c)) ++report.total_exits;
  }
  report.total_commands = commands_.size();
  report.total_decision_logs = decision_logs_.size();
  if (writer_) {
    je::RunnerFinishedEvent finished;
    finished.datetime_i = je::wall_clock_datetime_i14_jst();
    finished.report = report;
    if (auto ok = writer_->write_event(finished); !ok) return std::unexpected(ok.error());
    // Flushed here because the destructor would hide a failed write.
    if (auto ok = writer_->flush(); !ok) return std::unexpected(ok.error());
  }
  return report;
}

}  // namespace zu225_vavivavu::replay::runner
