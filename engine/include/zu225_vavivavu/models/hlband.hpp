#pragma once
// The HL band: the highest high and the lowest low of the last N bars.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zu225_vavivavu/models/indicators.hpp"

namespace zu225_vavivavu::models::hlband {

using indicators::IndicatorSeries;

/// Both series are index-aligned with the bars.
struct HlBandValues {
  /// Highest high of the `length` bars ending at bar i, bar i included.
  IndicatorSeries upper;
  /// Lowest low of the same bars.
  IndicatorSeries lower;
};

/// Both series have the highs' length and are absent for i < length - 1, at
/// bars beyond the shorter column, and everywhere for a length of 0 or above
/// the bar count. A break test of bar i compares it with the band at i - 1.
/// The columns are finite prices. Time per bar does not depend on `length`;
/// allocates the result and two scratch blocks of `length` + 1 doubles.
HlBandValues calc_hlband(std::span<const double> highs, std::span<const double> lows,
                         uint64_t length);

/// The band as the run reads it: plain columns, NaN where `calc_hlband` has
/// no value. A present value is never NaN (a window of NaN bars gives -inf
/// above and +inf below), so NaN means absent and nothing else.
struct HlBandColumns {
  std::vector<double> upper;
  std::vector<double> lower;
};

/// The values of `calc_hlband`, bit for bit, in columns.
HlBandColumns calc_hlband_columns(std::span<const double> highs, std::span<const double> lows,
                                  uint64_t length);

/// The record form of `band`, for readers that take it.
HlBandValues hlband_values_of(const HlBandColumns& band);

/// The extremes of a block of `len` bars from each of its bars to the
/// block's end: `suffix_high[k]` and `suffix_low[k]` for k < len. The band's
/// windows reach back into the block before theirs by these.
inline void block_suffix_extremes(const double* highs, const double* lows, size_t len,
                                  double* suffix_high, double* suffix_low) {
  double running_high = -std::numeric_limits<double>::infinity();
  double running_low = std::numeric_limits<double>::infinity();
  for (size_t k = len; k-- > 0;) {
    running_high = std::max(running_high, highs[k]);
    running_low = std::min(running_low, lows[k]);
    suffix_high[k] = running_high;
    suffix_low[k] = running_low;
  }
}

/// Hands the band of every bar to `out` in bar order, the values of
/// `calc_hlband`: `out.absent(k)` for the next k bars without a value,
/// `out.put(upper, lower)` for the values of the next upper.size() bars (two
/// spans of one length, valid during the call only; at most `length` values
/// a call). The two forms above share this one pass.
///
/// Block maxima (van Herk / Gil-Werman): cut the bars into blocks of `length`.
/// A window ending at bar i of block k starts at j in block k - 1 (or is block
/// k itself), so its maximum is max(suffix maximum of block k - 1 from j,
/// prefix maximum of block k up to i). Max and min are exact, so the values
/// equal those of rescanning every window, at three comparisons a bar whatever
/// the length, and without a data-dependent branch. A block's values are
/// worked out whole before they are handed on, so that the loops that make
/// them hold nothing but the extremes. Allocates four scratch blocks of
/// `length` + 1 doubles.
template <class Out>
void for_each_band(std::span<const double> highs, std::span<const double> lows, uint64_t length,
                   Out& out) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const size_t bars = highs.size();
  const size_t n = std::min(bars, lows.size());
  if (length == 0 || length > n) {
    out.absent(bars);
    return;
  }
  const size_t len = static_cast<size_t>(length);
  out.absent(len - 1);

  // suffix[k]: extreme of block element k to the block's end; element `len`
  // stands for a window that starts exactly at the next block.
  std::vector<double> suffix_high(len + 1, -inf);
  std::vector<double> suffix_low(len + 1, inf);
  std::vector<double> upper(len);
  std::vector<double> lower(len);
  double high = -inf;
  double low = inf;
  for (size_t i = 0; i + 1 < len; ++i) {
    high = std::max(high, highs[i]);
    low = std::min(low, lows[i]);
  }
  upper[0] = std::max(high, highs[len - 1]);
  lower[0] = std::min(low, lows[len - 1]);
  out.put(std::span<const double>(upper).first(1), std::span<const double>(lower).first(1));
  for (size_t block = len; block < n; block += len) {
    const size_t previous = block - len;
    block_suffix_extremes(highs.data() + previous, lows.data() + previous, len,
                          suffix_high.data(), suffix_low.data());
    // Window of bar i starts at i + 1 - len = previous + (i - block + 1).
    const size_t count = std::min(block + len, n) - block;
    double prefix_high = -inf;
    double prefix_low = inf;
    for (size_t k = 0; k < count; ++k) {
      prefix_high = std::max(prefix_high, highs[block + k]);
      prefix_low = std::min(prefix_low, lows[block + k]);
      upper[k] = std::max(suffix_high[k + 1], prefix_high);
      lower[k] = std::min(suffix_low[k + 1], prefix_low);
    }
    out.put(std::span<const double>(upper).first(count),
            std::span<const double>(lower).first(count));
  }
  out.absent(bars - n);
}

}  // namespace zu225_vavivavu::models::hlband
