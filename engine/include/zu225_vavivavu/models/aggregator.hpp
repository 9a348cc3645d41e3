#pragma once
// The one bulk conversion of 1-minute bars into bars of another timeframe:
// session-aligned parent bars, or one bar per trading day.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::models::aggregator {

using models::market_data::OhlcBar;

/// `bars` in time order, read only. Timeframe 0 or 1: a copy of the input.
/// 2 to 1439: the parent bars of a ParentBarBuilder, each stamped with its
/// slot start (UTC); bars at non-trading minutes are dropped. 1440 or more:
/// one bar per trading day, stamped with the day's start (the night open of
/// the previous business day, as UTC); every bar counts, session or not.
/// Volumes saturate at the limits of int32 instead of wrapping.
std::vector<OhlcBar> aggregate_bars(std::span<const OhlcBar> bars, uint32_t timeframe);

/// aggregate_bars() of bars [first, last) of `cache` (cut to its size), bar
/// for bar. For the slot timeframes 2 to 240 the parent bars are built from
/// the cache's double columns and slot codes, without reading the bars.
std::vector<OhlcBar> aggregate_cache(const models::market_data::Bars1mCache& cache,
                                     uint32_t timeframe, size_t first = 0,
                                     size_t last = static_cast<size_t>(-1));

}  // namespace zu225_vavivavu::models::aggregator
