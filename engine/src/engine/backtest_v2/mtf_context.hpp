#pragma once
// The higher-timeframe context's own helpers. Internal to the engine.

#include <cstdint>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// The PB period of a "pb_trend" condition: its `period1` when that is a
/// non-negative whole number, else 3.
uint64_t pb_trend_period(const IndicatorCondition& condition);

}  // namespace zu225_vavivavu::engine::backtest_v2
