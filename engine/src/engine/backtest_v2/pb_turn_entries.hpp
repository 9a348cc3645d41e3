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
