#pragma once
// A condition side compiled from a bare word, for tests that judge one word
// without building a whole condition.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/models/indicator_condition.hpp"

namespace zu225_vavivavu::testing::condition_sides {

/// The side a bare word judges: the buy side of a condition of that word
/// alone, with the settings given, under the backtest's defaults.
models::indicator_condition::ConditionSide word_side(
    std::string_view word, std::optional<double> threshold,
    std::optional<uint64_t> cross_lookback = std::nullopt,
    std::optional<uint32_t> cross_from = std::nullopt,
    std::optional<uint32_t> cross_within = std::nullopt);

}  // namespace zu225_vavivavu::testing::condition_sides
