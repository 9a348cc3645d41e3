#pragma once
// Indicator-signal entries (entry kind 4) judged on columns alone.
// Internal to the engine.

#include <optional>
#include <span>
#include <string>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace detail {

/// detect_signal4() of the plan without the record of the series: the
/// signals and the columns they were judged on, `computed` left empty for
/// the reader that needs it to make.
std::optional<Signal4Detection> detect_signal4_on_columns(
    const RunPlan& plan, std::span<const double> closes, std::span<const double> highs,
    std::span<const double> lows, std::span<const std::string> datetimes,
    std::span<const double> volumes, std::optional<std::span<const OhlcBar>> ir_bars,
    const IntrabarData* intrabar, const MtfFilterCtx* mtf);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
