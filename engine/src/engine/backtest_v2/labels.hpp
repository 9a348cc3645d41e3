#pragma once
// The texts that name a run's conditions in its debug texts and funnel.
// Internal to the engine.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/engine/backtest_v2.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

/// One line naming an indicator condition, numbered by its 0-based `index`
/// in its list: "①SMA(5, 25) 価格 > 短期線", from the tenth on "10.".
std::string indicator_condition_label(size_t index, const IndicatorCondition& condition);

/// The PB-trend phrase of a condition key ("上昇トレンド" for "above_value"),
/// matched exactly; none for a key without one.
std::optional<std::string_view> pb_trend_condition_label(std::string_view condition);

/// One line naming a candle condition: "ローソク足(2本前) 高値切り上げ・陽線 [反転]".
std::string candle_filter_label(const CandleFilterDef& filter);

}  // namespace zu225_vavivavu::engine::backtest_v2
