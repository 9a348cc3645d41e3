#pragma once
// Replays a strategy over 1-minute bars one bar at a time with the
// minute-close runner, so that a replay can be stepped and sought bar by bar.
//
// Everything that stays fixed during a replay is gathered once into a
// read-only ReplayRuntimeData; a DriveState holds what moves. The range
// functions rebuild the state and replay from bar 0 on every call; an
// incremental driver keeps one DriveState, calls drive_one_bar() per bar and
// collects the new events with a SinkCursor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/r2/aggregator/parent_box.hpp"
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/r2/runner.hpp"
#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/mtf_filter_rt.hpp"
#include "zu225_vavivavu/r2/runtime_detector/state.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::replay_driver {

using checks::entry_derive::SecondsByMinute;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using runtime_detector::state::CandleBreakParams;
using runtime_detector::state::DetectorConfig;

// ---------------------------------------------------------------------------
// Errors

struct R2ReplayDriverError {
  enum class Kind : uint8_t { StrategyConversion, PrebuiltBuild, EmptyBars, InvalidRange, Runtime };
  Kind kind = Kind::EmptyBars;
  /// The debug form of the cause (conversion, bridge, runner) or the range
  /// text; empty for EmptyBars.
  std::string detail;

  friend bool operator==(const R2ReplayDriverError&, const R2ReplayDriverError&) = default;
};

/// "strategy spec conversion: {}", "prebuilt build: {}", "bars_1m is empty",
/// "invalid date range: {}" or "r2 runtime: {}".
std::string display_text(const R2ReplayDriverError& error);

/// `StructuralMismatch { field: "…", message: "…" }` and its siblings.
std::string debug_text(const models::strategy_json::ConversionError& error);

// ---------------------------------------------------------------------------
// Modes and signal sources

enum class ReplayModeKind : uint8_t { Prebuilt = 0, RuntimeDetected = 1 };

/// "prebuilt" or "runtime_detected".
std::string_view mode_text(ReplayModeKind mode);

/// Absent or "prebuilt": Prebuilt; "runtime_detected": RuntimeDetected;
/// anything else "invalid replay_mode='{}', expected 'prebuilt' or
/// 'runtime_detected'".
std::expected<ReplayModeKind, std::string> from_str_opt(std::optional<std::string_view> text);

/// Where entry signals come from: the batch pipeline's list, or the
/// configuration of a detector set fed with the bars.
struct SignalSourceMode {
  std::variant<std::vector<engine::signal::EntrySignal>, DetectorConfig> source;
};

// ---------------------------------------------------------------------------
// Parent lookup

struct ParentLookupTables {
  /// One per 1-minute bar: the parent box it belongs to.
  std::vector<uint64_t> parent_of_bar;
  /// One per parent: its first 1-minute bar, or the bar count when none.
  std::vector<uint64_t> first_bar_of_parent;
  std::vector<aggregator::parent_box::ParentBox> parents;

  /// The bar is the last one or the next bar belongs to another parent.
  bool is_parent_close_at(size_t bar_index, size_t bar_count) const;
  /// The parent's open, 0 past the last parent or when not representable.
  double parent_open_f64(size_t parent_index) const;
};

ParentLookupTables build_parent_lookup(std::span<const OhlcBar> bars_1m, uint32_t timeframe_minutes);

/// The bar's start instant as Japan time YYYYMMDDhhmmss.
int64_t ohlc_to_dt_i14(const OhlcBar& bar);

/// The index of the first bar at or after `market_time_i14` (the number of
/// bars before it), by bisection.
size_t find_bar_index_for_market_time(std::span<const OhlcBar> bars_1m, int64_t market_time_i14);

/// Every prebuilt signal observed at `parent_index`, in list order, numbered
/// by its position in the list; empty without an entry kind.
std::vector<types::ObservedSignal> collect_observed_signals_at_parent(
    std::span<const engine::signal::EntrySignal> prebuilt, uint64_t parent_index,
    int64_t datetime_i14, std::optional<models::backtest::EntryKind> entry_kind);

// ---------------------------------------------------------------------------
// Runtime data

/// The strategy's session-exit rule, kept only when it is on for a session.
struct SessionExitSettings {
  models::strategy_json::ConditionType condition_type =
      models::strategy_json::ConditionType::Above;
  bool day = false;
  bool night = false;
  bool conditional = false;
  models::strategy_json::JudgeTiming judge_timing = models::strategy_json::JudgeTiming::SessionEnd;
  /// Exit at the next session's open instead of at the session end.
  bool next_session_open = false;
  double value1 = 0.0;
  double value2 = 0.0;

  friend bool operator==(const SessionExitSettings&, const SessionExitSettings&) = default;
};

/// A session row's instant (UTC seconds) with its position in the rows,
/// ascending by instant, so that a bar finds its session rows without a scan.
struct SessionInstant {
  int64_t unix_seconds = 0;
  size_t row = 0;
};

struct ReplayRuntimeData {
  ReplayModeKind mode = ReplayModeKind::Prebuilt;
  std::shared_ptr<const SignalSourceMode> signal_source;
  models::strategy_json::StrategySpec strategy;
  /// "and" without indicator filters.
  std::string filter_logic = "and";
  std::optional<std::string> ir_start;
  std::optional<std::string> ir_end;
  std::optional<std::vector<models::trading_rules::IndicatorCondition>> filter_conditions;
  std::optional<SessionExitSettings> session_exit;
  std::shared_ptr<const std::vector<OhlcBar>> bars_1m;
  std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows;
  std::shared_ptr<const ParentLookupTables> parent_lookup;
  size_t bar_count = 0;
  std::shared_ptr<const SecondsByMinute> bars_1s;
  platform::civil_time::Date start_date{};
  uint32_t timeframe = 0;
  bool reverse_signals_on = false;
  std::optional<CandleBreakParams> candle_break;
  /// The request's `entry_signal` and `entry_execution`, by name.
  models::backtest::EntryKind entry_kind = models::backtest::EntryKind::HlbandBreakout;
  models::backtest::EntryFill entry_fill = models::backtest::EntryFill::Intrabar;
  /// The session rows by start and by end instant.
  std::vector<SessionInstant> session_starts;
  std::vector<SessionInstant> session_ends;
};

std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data_with_mode_and_1s(
    const models::backtest::BacktestRequest& request,
    std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const models::strategy_json::ConversionMeta& meta, ReplayModeKind mode,
    std::shared_ptr<const SecondsByMinute> bars_1s);
std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data_with_mode(
    const models::backtest::BacktestRequest& request,
    std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const models::strategy_json::ConversionMeta& meta, ReplayModeKind mode);
/// Mode Prebuilt, no 1-second bars.
std::expected<ReplayRuntimeData, R2ReplayDriverError> build_replay_runtime_data(
    const models::backtest::BacktestRequest& request,
    std::shared_ptr<const std::vector<OhlcBar>> bars_1m,
    std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows,
    const models::strategy_json::ConversionMeta& meta);

// ---------------------------------------------------------------------------
// Drive state

/// One observed signal as the reverse tracking remembers it.
struct SignalCore {
  types::RuntimeSignal signal{};
  uint64_t parent_index = 0;
};

struct ReverseSignalState {
  bool anchor_known = false;
  size_t anchor = 0;
  bool entry_known = false;
  uint64_t entry_bar_index = 0;
  std::vector<SignalCore> history;
  std::optional<types::R2Direction> direction;
};

/// A session exit waiting for the next session's open.
struct DeferredSessionExit {
  bool day = false;
  /// Japan time of the session end.
  int64_t datetime_i14 = 0;
};

struct NextOpenExitTracker {
  std::optional<DeferredSessionExit> deferred;
};

struct DriveState {
  runner::R2Runner runner;
  /// Present in mode RuntimeDetected.
  std::optional<runtime_detector::state::R3RuntimeState> detectors{};
  std::optional<runtime_detector::indicator_rt::RuntimeFilterState> indicator_filter{};
  std::optional<runtime_detector::mtf_filter_rt::MtfFilterRtState> mtf_filter{};
  std::optional<ReverseSignalState> reverse{};
  /// Present when the replay has session-exit settings.
  std::optional<NextOpenExitTracker> next_open{};
  /// Reused per parent close: the parent's minute closes.
  std::vector<double> closes_scratch{};
};

std::expected<DriveState, errors::R2RuntimeError> build_drive_state(const ReplayRuntimeData& data,
                                                                    std::string run_id);

/// Drives bar `bar_index`; bars go in order, each once.
std::expected<void, errors::R2RuntimeError> drive_one_bar(const ReplayRuntimeData& data,
                                                          DriveState& state, size_t bar_index);

// ---------------------------------------------------------------------------
// Event collection

/// The lengths of the shared sink's eight collected lists at one moment.
struct SinkCursor {
  size_t signal_observed = 0;
  size_t entry_candidate = 0;
  size_t entry_rejected = 0;
  size_t exit_decision = 0;
  size_t position_state_change = 0;
  size_t unit_state_change = 0;
  size_t session_event = 0;
  size_t warning = 0;

  static SinkCursor capture(const event_sink::SharedVecEventSink& sink);
  friend bool operator==(const SinkCursor&, const SinkCursor&) = default;
};

/// The events appended after `since` (fill events excepted) as JSON values,
/// sorted stably by their `event_id` text.
std::vector<platform::json::Value> collect_events_from_sink_since(
    const event_sink::SharedVecEventSink& sink, const SinkCursor& since);

/// The runner's open position as the session answers show it.
std::optional<types::ActivePositionView> active_position_view(const runner::R2Runner& runner);

// ---------------------------------------------------------------------------
// Range drives

struct DriveRangeOutcome {
  std::optional<int64_t> market_time_i14;
  std::optional<uint64_t> cursor;
  std::optional<types::ActivePositionView> position;
  uint64_t total_bars = 0;
  uint64_t event_count = 0;
  std::vector<platform::json::Value> events;
  uint64_t bars_advanced = 0;
  bool finished = false;
};

std::expected<DriveRangeOutcome, R2ReplayDriverError> drive_range(const ReplayRuntimeData& data,
                                                                  const std::string& run_id,
                                                                  size_t advance_from,
                                                                  size_t target_inclusive);
std::expected<DriveRangeOutcome, R2ReplayDriverError> step_one_bar(const ReplayRuntimeData& data,
                                                                   const std::string& run_id,
                                                                   size_t bar_index);
std::expected<DriveRangeOutcome, R2ReplayDriverError> step_n_bars(const ReplayRuntimeData& data,
                                                                  const std::string& run_id,
                                                                  size_t start, size_t n);
std::expected<DriveRangeOutcome, R2ReplayDriverError> seek_to_bar_inclusive(
    const ReplayRuntimeData& data, const std::string& run_id, size_t start, size_t target);
std::expected<DriveRangeOutcome, R2ReplayDriverError> run_session_to_end(
    const ReplayRuntimeData& data, const std::string& run_id, size_t start);

}  // namespace zu225_vavivavu::r2::replay_driver
