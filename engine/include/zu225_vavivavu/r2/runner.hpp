#pragma once
// The minute-close replay runner of one strategy: it owns the strategy's
// runtime state with the open position, numbers every event it produces,
// wraps each in an envelope and hands it to its event sink.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"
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

/// One closed minute as a driver hands it to the runner.
struct MinuteCloseInput {
  /// The trigger price of an opposite signal for this bar, when the driver
  /// knows one.
  std::optional<double> reverse_level{};
  /// This minute's signals, in detection order.
  std::vector<types::ObservedSignal> observed_signals{};
  /// The minute's 1-second bars (may be empty); kept in the recent ring.
  std::vector<engine::bars_1s::Bar1s> minute_seconds{};
  models::market_data::OhlcBar closed_bar{};
  /// The current parent's minutes from its first up to this one.
  std::span<const models::market_data::OhlcBar> parent_minutes{};
  /// Where a pending next-open entry fills, and the fills' fallback price.
  double next_open_price = 0.0;
  /// The current parent bar.
  int64_t bar_index = 0;
  /// The minute close, YYYYMMDDhhmmss; the time of the step's events.
  int64_t minute_datetime_i14 = 0;
  /// The run's 1-second bars by minute key; may be null.
  const checks::entry_derive::SecondsByMinute* seconds_lookup = nullptr;
  /// Judge exits on the parent bar's prices rather than the minute's.
  bool parent_exits = false;
  types::R2BarKind bar_kind = types::R2BarKind::Regular;
};

/// The entry execution of the strategy: Intrabar, Close, NextOpen or
/// CurrentOpen.
models::backtest::EntryFill entry_execution_code(models::strategy_json::ExecutionKind kind);
/// "intrabar", "close", "next_open" or "current_open".
std::string_view entry_execution_text(models::backtest::EntryFill fill);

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

  /// The runner's units for the resolutions; its recent ring is left out.
  types::UnitStateSnapshot snapshot_unit_state() const;

  /// One closed minute: reports the signals, resolves and reports the
  /// exits, resolves, reports and applies the entries, reports the
  /// position's change, then judges a position entered in this parent on
  /// its entry minute and the parent's later minutes. Events emitted before
  /// a failure stay emitted; the ring and the last close are then left.
  std::expected<void, R2RuntimeError> handle_minute_close(MinuteCloseInput input);

  /// A signal an entry filter refused before the step: its observation and
  /// its rejection.
  void emit_filter_rejection(const types::ObservedSignal& signal,
                             types::EntryDropReason drop_reason, int64_t event_time_i14,
                             std::optional<std::string> detail);
  /// One exit_decision per exit, with the trade and side of the position
  /// open now (empty texts without one).
  void emit_exit_decision_events(const std::vector<types::R2ExitEvent>& exits, bool parent_exits,
                                 types::R2BarKind bar_kind);
  /// "closed" and "exited" for a trade that went, "opened" and "entered"
  /// for one that came; nothing while the trade id stays.
  void emit_position_state_change_events(const PositionSnapshotForEmit& before,
                                         const PositionSnapshotForEmit& after,
                                         int64_t event_time_i14);
  void emit_unit_state_change_one(const std::string& trade_id, uint64_t unit_index,
                                  const std::string& transition, const std::string& status_after,
                                  std::optional<std::string> correlation_id,
                                  int64_t event_time_i14);

  /// A session opens: its session_event, then every open unit exits at
  /// `price` on the open with `kind` as the reason.
  std::expected<void, R2RuntimeError> flush_session_open(double price, int64_t bar_index,
                                                         int64_t open_datetime_i14,
                                                         const std::string& kind);
  /// A day (or night) session ends: "day_end" ("night_end"), then every
  /// open unit exits at `price` with "session_end_day" ("session_end_night").
  std::expected<void, R2RuntimeError> flush_session_end(double price, int64_t bar_index,
                                                        int64_t end_datetime_i14, bool day);
  /// The data ran out: "data_end", then every open unit exits at the last
  /// bar's close (0 when it does not convert) with "data_end".
  std::expected<void, R2RuntimeError> flush_data_end(const models::market_data::OhlcBar& last_bar,
                                                     int64_t bar_index, int64_t data_end_i14);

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
  models::backtest::EntryFill entry_execution() const { return entry_execution_; }
  platform::civil_time::Date start_date() const { return start_date_; }
  const runtime::event::StateTransition& transition() const { return transition_; }
  const types::RecentSecondsRing& recent_seconds() const { return recent_seconds_; }
  event_sink::R2EventSink& sink() { return *sink_; }

 private:
  R2Runner() = default;

  std::optional<std::string> signal_correlation_id(std::optional<uint64_t> index) const;
  std::optional<std::string> trade_correlation_id(const std::optional<std::string>& trade) const;
  void emit_signal_observed_one(const types::ObservedSignal& signal, int64_t event_time_i14);
  void emit_entry_rejected_one(const types::ObservedSignal& signal,
                               types::EntryDropReason drop_reason, int64_t event_time_i14,
                               std::optional<std::string> detail);
  /// The checker states and exit parameters of the units, in list order.
  void unit_checkers(std::vector<types::ExitCheckerSnapshot>& checkers,
                     std::vector<runtime::position::TradeExitParamsSnapshot>& params) const;
  /// Judges one bar after an entry in this parent and applies what exits,
  /// with its events; the stored pending entry passes through.
  std::expected<void, R2RuntimeError> post_entry_exits(const models::market_data::OhlcBar& bar,
                                                       const MinuteCloseInput& input,
                                                       types::R2BarKind bar_kind,
                                                       std::optional<size_t> entry_second,
                                                       int64_t datetime_i14);
  /// Closes every open unit at one price with one reason.
  std::expected<void, R2RuntimeError> close_open_units(double price, int64_t bar_index,
                                                       int64_t datetime_i14,
                                                       const std::string& reason,
                                                       bool exit_on_open);

  runtime::state::RuntimeState state_;
  runtime::event::StateTransition transition_;
  /// (minute key YYYYMMDDhhmm, that minute's seconds), oldest first, at
  /// most ring_limit_ entries.
  types::RecentSecondsRing recent_seconds_;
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
  models::backtest::EntryFill entry_execution_ = models::backtest::EntryFill::Intrabar;
  platform::civil_time::Date start_date_{};
};

/// The HL-band length a runner's state is made with: `entry.params`'
/// "hl_band_length" when it is a whole number from 1 to 4,294,967,295,
/// else 0.
uint32_t hl_band_length_of(const models::strategy_json::StrategySpec& spec);

}  // namespace zu225_vavivavu::r2::runner
