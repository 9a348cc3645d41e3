#pragma once
// The columns stage of a run: the bars at the strategy's timeframe and
// their columns, with or without labels. Internal to the engine.

#include <cstdint>
#include <span>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace detail {

/// make_run_columns(), except that with `label_texts` false columns given
/// as packed minutes alone keep no labels: `datetimes` stays empty and
/// `minutes` are the given ones.
RunColumns run_columns_of(std::span<const OhlcBar> bars, uint32_t timeframe_minutes,
                          bool bars_at_timeframe, const PrecomputedColumns* precomputed,
                          bool label_texts);

}  // namespace detail

}  // namespace zu225_vavivavu::engine::backtest_v2
