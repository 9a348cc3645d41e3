#pragma once
// The coverage records of PB trend-turn entries (entry kind 16). Internal
// to the engine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The detector's options: target 1 for `pb_trend_turn_target` exactly
/// "with_effective", 2 for exactly "effective_only", else 0 (full trends
/// only); the three flags false when absent.
PbTrendTurnParams pb_trend_turn_params_from(const BacktestRequest& request);

/// The PB trend turns of `parents`, on the 1-second bars of `source_1s` from
/// the first parent to one parent interval after the last (four hours for a
/// single parent). Without 1-minute bars, parents, a source or a second in
/// that span: no signals, every parent uncovered and skipped, no ranges.
/// `trace` (may be null) gets the detector's record per examined event.
PbTrendTurnResult detect_pb_trend_turn_for_v2_inner(std::span<const OhlcBar> parents,
                                                    std::optional<std::span<const OhlcBar>> bars_1m,
                                                    const Bars1sSource* source_1s,
                                                    uint64_t pb_length, double mintick,
                                                    PbTrendTurnParams options,
                                                    std::vector<PbTrendTurnTrace>* trace);

/// Whether a PB-trend condition word passes on one event for one side, the
/// price lifting the peak side to +1 above the event's last peak (buy) or
/// the bottom side to -1 below its last bottom (sell). `value` replaces the
/// word's default level; `prev_line4` is the wave direction the two cross
/// words compare with. A word outside the PB-trend vocabulary passes.
bool classify_pb_event_pass(std::string_view condition, std::optional<double> value,
                            const PbTrendEvent& event, double prev_line4, bool buy_side,
                            double price);

/// A sell-side condition word and its level.
struct SideCondition {
  std::string condition{};
  std::optional<double> value{};
  friend bool operator==(const SideCondition&, const SideCondition&) = default;
};

/// The sell side of a condition: its `sell_condition` with `threshold2`, else
/// `threshold`; for a direction-aware one the mirrored word with
/// `threshold2`, else `threshold` negated; none otherwise.
std::optional<SideCondition> resolve_sell_pb_condition(const IndicatorCondition& condition);

/// The detector's options of the plan: what pb_trend_turn_params_from()
/// reads of the request.
PbTrendTurnParams pb_trend_turn_params_of(const RunPlan& plan);

/// The coverage record of a detection over the run's `parents` (labels
/// `datetimes`, one per parent), counted from the first bar at or after
/// `trade_start`: at most the first 20 skipped ranges listed, all counted,
/// the percentage covered to two decimals.
models::backtest::PbTrendTurnCoverage pb_trend_turn_coverage(
    const PbTrendTurnResult& result, std::span<const OhlcBar> parents,
    std::span<const std::string> datetimes, std::optional<std::string_view> trade_start);

/// The coverage record of counted parent bars and skipped ranges: the first
/// 20 ranges listed, all counted, the percentage covered to two decimals.
models::backtest::PbTrendTurnCoverage pb_trend_turn_coverage_record(
    uint64_t covered, uint64_t skipped,
    std::span<const signal::pb_trend_turn_detector::SkippedRange> ranges);

}  // namespace zu225_vavivavu::engine::backtest_v2
