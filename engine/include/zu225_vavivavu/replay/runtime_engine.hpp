#pragma once
// The earlier event-driven replay engine.
//
// Every fill is recorded twice in the event's transition: as a LogEntry or
// LogExit command and as an "entry_filled" or "exit_filled" decision log
// whose extra object (written with sorted keys) carries the fill's values,
// from which the runner writes its JSON lines.

#include <cstdint>
#include <span>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/replay/entry_eval.hpp"
#include "zu225_vavivavu/replay/exit_eval.hpp"
#include "zu225_vavivavu/runtime/event.hpp"

namespace zu225_vavivavu::replay::runtime_engine {

using entry_eval::EntryEvent;
using exit_eval::ExitEvent;
using runtime::event::StateTransition;

/// Appends the entry's LogEntry and its "entry_filled" log.
void emit_entry_filled_log(models::strategy_json::ExecutionKind execution, uint32_t revision,
                           const EntryEvent& entry, StateTransition& transition);

/// Appends one LogExit and one "exit_filled" log per exit, in order. Exit
/// times of a minute (YYYYMMDDhhmm) are logged as its second 00.
void emit_exit_filled_logs(std::span<const ExitEvent> exits, uint32_t revision,
                           StateTransition& transition);

}  // namespace zu225_vavivavu::replay::runtime_engine
