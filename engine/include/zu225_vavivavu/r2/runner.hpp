#pragma once
// The minute-close replay runner of one strategy: it owns the strategy's
// runtime state with the open position, numbers every event it produces,
// wraps each in an envelope and hands it to its event sink.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/r2/event_stream.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/event.hpp"
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::r2::runner {

using errors::R2RuntimeError;
using event_stream::EventEnvelopeMeta;
using types::R2Direction;

/// The open position reduced to what position events need.
struct PositionSnapshotForEmit {
  /// List positions of the units without an exit, in order.
  std::vector<uint64_t> open_unit_positions{};
  std::optional<std::string> trade_id{};
  /// "long" or "short".
  std::optional<std::string> direction_text{};
  /// Units in the list, open and exited.
  uint64_t unit_count = 0;
  bool present = false;

  friend bool operator==(const PositionSnapshotForEmit&, const PositionSnapshotForEmit&) = default;
};

/// The entry execution code of the strategy: 1 intrabar, 2 close,
/// 3 next open, 5 current open.
uint8_t entry_execution_code(models::strategy_json::ExecutionKind kind);
/// "intrabar", "close", "next_open" or "current_open".
std::string_view entry_execution_text(uint8_t code);

class R2Runner {
 public:
  /// A runner for any document: its sink discards everything until
  /// set_event_sink(), its run id is a fresh random one. `start_date` stays
  /// with the runner; nothing reads it yet.
  static std::expected<R2Runner, R2RuntimeError> from_strategy(
      models::strategy_json::StrategySpec spec, platform::civil_time::Date start_date);

  void set_run_id(std::string run_id) { run_id_ = std::move(run_id); }
  void set_event_sink(std::unique_ptr<event_sink::R2EventSink> sink);
  void set_replay_source(std::string source) { replay_source_ = std::move(source); }
  platform::result::Result<void> flush_event_sink() { return sink_->flush_events(); }

  /// The envelope of the next event; consumes one event number (the counter
  /// stops at its largest value, repeating the last id).
  EventEnvelopeMeta next_event_meta(int64_t event_time_i14,
                                    std::optional<std::string> correlation_id,
                                    std::optional<uint64_t> source_signal_index,
                                    std::optional<uint64_t> unit_index,
                                    std::optional<std::string> trade_id);

  PositionSnapshotForEmit snapshot_position_for_emit() const;

  // Read access for drivers and tests.
  const runtime::state::RuntimeState& state() const { return state_; }
  runtime::state::RuntimeState& state() { return state_; }
  const std::string& run_id() const { return run_id_; }
  const std::optional<std::string>& replay_source() const { return replay_source_; }
  std::optional<uint32_t> ir_end_hhmm() const { return ir_end_hhmm_; }
  bool has_ir() const { return has_ir_; }
  double tick_size() const { return tick_size_; }
  uint64_t units_per_position() const { return units_per_position_; }
  uint64_t event_counter() const { return event_counter_; }
  void set_event_counter(uint64_t n) { event_counter_ = n; }
  uint32_t timeframe_minutes() const { return timeframe_minutes_; }
  uint64_t ring_limit() const { return ring_limit_; }
  bool intrabar_precision() const { return intrabar_precision_; }
  std::optional<R2Direction> allowed_direction() const { return allowed_direction_; }
  uint8_t entry_execution() const { return entry_execution_; }
  platform::civil_time::Date start_date() const { return start_date_; }
  const runtime::event::StateTransition& transition() const { return transition_; }
  event_sink::R2EventSink& sink() { return *sink_; }

 private:
  R2Runner() = default;

  runtime::state::RuntimeState state_;
  runtime::event::StateTransition transition_;
  /// (minute key YYYYMMDDhhmm, that minute's seconds), oldest first, at
  /// most ring_limit_ entries.
  std::deque<std::pair<int64_t, std::vector<engine::bars_1s::Bar1s>>> recent_seconds_;
  std::string run_id_;
  std::optional<std::string> replay_source_;
  std::optional<uint32_t> ir_end_hhmm_;
  std::unique_ptr<event_sink::R2EventSink> sink_;
  uint64_t ring_limit_ = 1;
  double tick_size_ = 0.0;
  uint64_t units_per_position_ = 1;
  uint64_t event_counter_ = 0;
  uint32_t timeframe_minutes_ = 0;
  bool intrabar_precision_ = false;
  bool has_ir_ = false;
  std::optional<R2Direction> allowed_direction_;
  uint8_t entry_execution_ = 1;
  platform::civil_time::Date start_date_{};
};

/// The HL-band length a runner's state is made with: `entry.params`'
/// "hl_band_length" when it is a whole number from 1 to 4,294,967,295,
/// else 0.
uint32_t hl_band_length_of(const models::strategy_json::StrategySpec& spec);

}  // namespace zu225_vavivavu::r2::runner
