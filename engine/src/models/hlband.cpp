#include "zu225_vavivavu/models/hlband.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace zu225_vavivavu::models::hlband {

// Block maxima (van Herk / Gil-Werman): cut the bars into blocks of `length`.
// A window ending at bar i of block k starts at j in block k - 1 (or is block
// k itself), so its maximum is max(suffix maximum of block k - 1 from j,
// prefix maximum of block k up to i). Max and min are exact, so the values
// equal those of rescanning every window, at three comparisons a bar whatever
// the length, and without a data-dependent branch. Writing the results is
// most of the time, so each element is written once, in bar order.
HlBandValues calc_hlband(std::span<const double> highs, std::span<const double> lows,
                         uint64_t length) {
  HlBandValues band;
  const size_t bars = highs.size();
  const size_t n = std::min(bars, lows.size());
  if (length == 0 || length > n) {
    band.upper.assign(bars, std::nullopt);
    band.lower.assign(bars, std::nullopt);
    return band;
  }
  const size_t len = static_cast<size_t>(length);
  band.upper.reserve(bars);
  band.lower.reserve(bars);
  band.upper.assign(len - 1, std::nullopt);
  band.lower.assign(len - 1, std::nullopt);

  constexpr double inf = std::numeric_limits<double>::infinity();
  // suffix[k]: extreme of block element k to the block's end; element `len`
  // stands for a window that starts exactly at the next block.
  std::vector<double> suffix_high(len + 1, -inf);
  std::vector<double> suffix_low(len + 1, inf);
  double high = -inf;
  double low = inf;
  for (size_t i = 0; i + 1 < len; ++i) {
    high = std::max(high, highs[i]);
    low = std::min(low, lows[i]);
  }
  band.upper.push_back(std::max(high, highs[len - 1]));
  band.lower.push_back(std::min(low, lows[len - 1]));
  for (size_t block = len; block < n; block += len) {
    // Suffix extremes of the block before this one.
    const size_t previous = block - len;
    double running_high = -inf;
    double running_low = inf;
    for (size_t k = len; k-- > 0;) {
      running_high = std::max(running_high, highs[previous + k]);
      running_low = std::min(running_low, lows[previous + k]);
      suffix_high[k] = running_high;
      suffix_low[k] = running_low;
    }
    // Window of bar i starts at i + 1 - len = previous + (i - block + 1).
    const size_t end = std::min(block + len, n);
    double prefix_high = -inf;
    double prefix_low = inf;
    for (size_t i = block; i < end; ++i) {
      prefix_high = std::max(prefix_high, highs[i]);
      prefix_low = std::min(prefix_low, lows[i]);
      band.upper.push_back(std::max(suffix_high[i - block + 1], prefix_high));
      band.lower.push_back(std::min(suffix_low[i - block + 1], prefix_low));
    }
  }
  band.upper.resize(bars);
  band.lower.resize(bars);
  return band;
}

}  // namespace zu225_vavivavu::models::hlband
