#pragma once
// The earlier event-driven replay engine: takes input events one at a time
// (in practice one second close per 1-second bar), builds minute and parent
// bars from them, and at each minute and parent close evaluates the open
// position's exits and HL-band breakout entries as the batch backtest would.
// The engine keeps only the buffers of bar building; everything else lives in
// the runtime state the caller passes to every operation. One thread.
//
// Every fill is recorded twice in the event's transition: as a LogEntry or
// LogExit command and as an "entry_filled" or "exit_filled" decision log
// whose extra object (written with sorted keys) carries the fill's values,
// from which the runner writes its JSON lines.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/replay/bar_builder.hpp"
#include "zu225_vavivavu/replay/entry_eval.hpp"
#include "zu225_vavivavu/replay/exit_eval.hpp"
#include "zu225_vavivavu/replay/parent_aggregator.hpp"
#include "zu225_vavivavu/runtime/error.hpp"
#include "zu225_vavivavu/runtime/event.hpp"

namespace zu225_vavivavu::replay::runtime_engine {

using entry_eval::EntryEvent;
using exit_eval::ExitEvent;
using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
using runtime::error::RuntimeError;
using runtime::event::Event;
using runtime::event::StateTransition;
using runtime::state::RuntimeState;

/// The Japan time (UTC + 9 h) of a bar as YYYYMMDDhhmm and YYYYMMDDhhmmss.
int64_t ohlc_bar_datetime_i12(const OhlcBar& bar);
int64_t ohlc_bar_datetime_i14(const OhlcBar& bar);

struct RuntimeEngine {
  /// The seconds of the minute in progress (with `intrabar_precision` only).
  std::vector<Bar1s> forming_1s_buf{};
  /// The seconds of the latest closed minutes by minute key, oldest first:
  /// at most the timeframe + 1 minutes (with `intrabar_precision` only).
  std::deque<std::pair<int64_t, std::vector<Bar1s>>> recent_closed_1m_1s{};
  /// Made at the first minute close.
  std::optional<parent_aggregator::PartialParentAggregator> parent_aggregator{};
  bar_builder::BarBuilder bar_builder{};
  /// Minute closes handled since the engine was made.
  uint64_t minutes_closed = 0;

  /// Empty buffers, no aggregator.
  static RuntimeEngine make();

  /// Handles one event; a timed event earlier than the last one processed
  /// is refused. On an error the time of the last event stays.
  std::expected<StateTransition, RuntimeError> on_event(RuntimeState& state, Event event);
  std::expected<StateTransition, RuntimeError> handle_minute_close(RuntimeState& state,
                                                                   const OhlcBar& minute);
  std::expected<StateTransition, RuntimeError> handle_parent_bar_close(RuntimeState& state,
                                                                       const OhlcBar& parent);
  /// Finishes the minute and parent in progress and closes the position at
  /// the end of the data.
  std::expected<StateTransition, RuntimeError> flush_replay_end(RuntimeState& state);
  /// Drops the aggregator, the second buffers and the HL-band state; the bar
  /// builder, the rings, the position and the event time stay.
  void reset_replay_derived_state(RuntimeState& state);
  void push_recent_closed_1m_bucket(const OhlcBar& minute, uint32_t timeframe_minutes,
                                    bool intrabar_precision);
};

/// "RuntimeEngine { parent_aggregator_initialized: .., forming_1s_buf_len: ..,
/// recent_closed_1m_1s_len: .. }".
std::string debug_text(const RuntimeEngine& engine);

/// Closes every open unit of the position at the close of the last parent
/// (or, with seconds, the last minute) as "data_end".
std::expected<StateTransition, RuntimeError> handle_data_end(RuntimeState& state);

/// Appends the entry's LogEntry and its "entry_filled" log.
void emit_entry_filled_log(models::strategy_json::ExecutionKind execution, uint32_t revision,
                           const EntryEvent& entry, StateTransition& transition);

/// Appends one LogExit and one "exit_filled" log per exit, in order. Exit
/// times of a minute (YYYYMMDDhhmm) are logged as its second 00.
void emit_exit_filled_logs(std::span<const ExitEvent> exits, uint32_t revision,
                           StateTransition& transition);

}  // namespace zu225_vavivavu::replay::runtime_engine
