#pragma once
// Computed indicator series and the condition words judged on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::indicators::filter {

using models::market_data::OhlcBar;
using models::trading_rules::IndicatorCondition;

/// The series of one indicator condition over the bars of its timeframe: one
/// element per bar, index-aligned with the bars; an element without a value
/// (warm-up, no data) is absent, never 0 or NaN.
struct ComputedIndicator {
  /// Line 1, always present.
  IndicatorSeries values;
  /// Absent when the indicator has no such line.
  std::optional<IndicatorSeries> line2;
  std::optional<IndicatorSeries> line3;
  /// The MACD histogram; drawn, never judged.
  std::optional<IndicatorSeries> hist;
  /// PB trend: the wave (+1 / -1), the last peak and the last bottom.
  std::optional<IndicatorSeries> line4;
  std::optional<IndicatorSeries> line5;
  std::optional<IndicatorSeries> line6;
  /// Signed run length of line 1 above (+) or below (-) line 2; present
  /// exactly when line 2 is.
  std::optional<std::vector<std::optional<int32_t>>> cross_count;
};

/// The series of every condition, in condition order, over n bars: `closes`,
/// `highs`, `lows` and `datetimes` (Japan-time labels "%Y-%m-%d %H:%M") are
/// columns of one bar list of length n, as are the volumes when given.
/// "vwap" without volumes and "ir" without `ir_bars` (the 1-minute bars
/// that form each date's opening range) are all absent. A parameter counts only as a
/// non-negative whole JSON number (the reset mode only as a text); the
/// defaults fill in the rest. Never fails: an unknown kind gives an all-absent
/// line 1.
std::vector<ComputedIndicator> compute_indicators(std::span<const IndicatorCondition> conditions,
                                                  std::span<const double> closes,
                                                  std::span<const double> highs,
                                                  std::span<const double> lows,
                                                  std::optional<std::span<const OhlcBar>> ir_bars,
                                                  std::span<const std::string> datetimes,
                                                  std::optional<std::span<const double>> volumes);
std::vector<ComputedIndicator> compute_indicators(
    std::span<const IndicatorCondition> conditions, std::span<const double> closes,
    std::span<const double> highs, std::span<const double> lows,
    std::optional<std::span<const OhlcBar>> ir_bars,
    std::span<const platform::civil_time::MinuteLabel> datetimes,
    std::optional<std::span<const double>> volumes);

/// Whether condition word `word` holds at bar `idx` against `prices` (what
/// the price words compare line 1 or 2 with). A word outside the vocabulary
/// holds; a missing value makes a comparison and a price or line cross hold
/// and a value cross fail. Requires idx < prices.size(). Allocates nothing.
bool evaluate_single(std::string_view word, const ComputedIndicator& computed, size_t idx,
                     std::span<const double> prices, std::optional<double> threshold,
                     std::optional<uint64_t> cross_lookback, std::optional<uint32_t> cross_from,
                     std::optional<uint32_t> cross_within);

/// Whether `test(k)` holds at k = idx, or with a look-back of m at any k from
/// max(idx - m, 0) to idx, oldest first.
template <class Test>
bool check_cross_with_lookback(size_t idx, std::optional<uint64_t> lookback, Test&& test) {
  if (!lookback) return test(idx);
  const size_t from = idx >= *lookback ? idx - static_cast<size_t>(*lookback) : 0;
  for (size_t k = from; k <= idx; ++k) {
    if (test(k)) return true;
  }
  return false;
}

/// The condition word of one side: the buy word; for a sell the sell word,
/// else the buy word's mirror when the condition is direction-aware, else
/// the buy word. Views `condition` or static text.
std::string_view condition_word(const IndicatorCondition& condition, bool is_buy);

/// The threshold of one side: a sell's `threshold2` when given, else
/// `threshold`.
std::optional<double> condition_threshold(const IndicatorCondition& condition, bool is_buy);

/// The prices the condition compares with: the closes, except for "ir",
/// whose "price_source" ("sell_price_source" for a sell with its own word)
/// picks "high" or "low", and otherwise the highs for a buy, the lows for a
/// sell.
std::span<const double> condition_prices(const IndicatorCondition& condition, bool is_buy,
                                         std::span<const double> closes,
                                         std::span<const double> highs,
                                         std::span<const double> lows);

/// The condition at bar idx for one side, with its word, threshold and
/// prices. Requires idx below the number of bars `computed` covers.
bool evaluate_condition_at(const IndicatorCondition& condition, const ComputedIndicator& computed,
                           size_t idx, bool is_buy, std::span<const double> closes,
                           std::span<const double> highs, std::span<const double> lows);

/// The comparison a sell entry judges when it borrows a buy condition: "above"
/// and "below", "cross_up" and "cross_down" and their line and value forms
/// swap. A word without a mirror ("between_value", unknown words) comes back
/// unchanged.
std::string invert_condition(std::string_view word);

/// invert_condition() as a view: of static text, or of `word` itself when it
/// has no mirror.
std::string_view mirror_word(std::string_view word);

}  // namespace zu225_vavivavu::engine::indicators::filter
