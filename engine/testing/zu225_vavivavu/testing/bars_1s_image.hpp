#pragma once
// 1-second sources made in memory from bars at hand, for fixtures that need
// a source with volumes (version 2) or without them (version 1).

#include <cstdint>
#include <span>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::testing::bars_1s_image {

using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;

/// A source of `seconds` (UTC times, in time order) in file version 1 or 2;
/// version 2 carries each bar's volume. Aborts on a version other than 1
/// or 2.
Bars1sSource source_of(std::span<const OhlcBar> seconds, uint32_t version);

}  // namespace zu225_vavivavu::testing::bars_1s_image
