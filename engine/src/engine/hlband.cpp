#include "zu225_vavivavu/engine/hlband.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace zu225_vavivavu::engine::hlband {

namespace {

// Block maxima (van Herk / Gil-Werman): cut the bars into blocks of `length`.
// A window ending at bar i of block k starts at j in block k - 1 (or is block
// k itself), so its maximum is max(suffix maximum of block k - 1 from j,
// prefix maximum of block k up to i). Max and min are exact, so the values
// equal those of rescanning every window, at three comparisons a bar whatever
// the length, and without a data-dependent branch.
template <typename Better>
void block_extreme(std::span<const double> values, size_t length, double identity, Better better,
                   IndicatorSeries& out) {
  const size_t n = values.size();
  // suffix[k] = extreme of block element k to the block's end; suffix[length]
  // stands for a window that starts exactly at the next block.
  std::vector<double> suffix(length + 1, identity);
  for (size_t block = 0; block < n; block += length) {
    const size_t end = std::min(block + length, n);
    double prefix = identity;
    if (block == 0) {
      for (size_t i = 0; i < end; ++i) prefix = better(prefix, values[i]);
      if (end == length) out[length - 1] = prefix;
    } else {
      // Window of bar i starts at i + 1 - length = (block - length) + (i - block + 1).
      for (size_t i = block; i < end; ++i) {
        prefix = better(prefix, values[i]);
        out[i] = better(suffix[i - block + 1], prefix);
      }
    }
    if (end - block < length) break;  // a partial block ends the bars
    double running = identity;
    for (size_t k = length; k-- > 0;) {
      running = better(running, values[block + k]);
      suffix[k] = running;
    }
  }
}

}  // namespace

HlBandValues calc_hlband(std::span<const double> highs, std::span<const double> lows,
                         uint64_t length) {
  HlBandValues band;
  band.upper.assign(highs.size(), std::nullopt);
  band.lower.assign(highs.size(), std::nullopt);
  const size_t n = std::min(highs.size(), lows.size());
  if (length == 0 || length > n) return band;
  const size_t len = static_cast<size_t>(length);
  constexpr double inf = std::numeric_limits<double>::infinity();
  block_extreme(
      highs.first(n), len, -inf, [](double a, double b) { return std::max(a, b); }, band.upper);
  block_extreme(
      lows.first(n), len, inf, [](double a, double b) { return std::min(a, b); }, band.lower);
  return band;
}

}  // namespace zu225_vavivavu::engine::hlband
