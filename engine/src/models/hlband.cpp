#include "zu225_vavivavu/models/hlband.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zu225_vavivavu::models::hlband {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Block maxima (van Herk / Gil-Werman): cut the bars into blocks of `length`.
// A window ending at bar i of block k starts at j in block k - 1 (or is block
// k itself), so its maximum is max(suffix maximum of block k - 1 from j,
// prefix maximum of block k up to i). Max and min are exact, so the values
// equal those of rescanning every window, at three comparisons a bar whatever
// the length, and without a data-dependent branch. Writing the results is
// most of the time, so each element is written once, in bar order, through
// `out`: `out.put(upper, lower)` for the next bar, `out.absent(k)` for k bars
// without a value. Both forms share this one kernel, so their values agree.
template <class Out>
void band_kernel(std::span<const double> highs, std::span<const double> lows, uint64_t length,
                 Out& out) {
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
  std::vector<double> suffix_high(len + 1, -kInf);
  std::vector<double> suffix_low(len + 1, kInf);
  double high = -kInf;
  double low = kInf;
  for (size_t i = 0; i + 1 < len; ++i) {
    high = std::max(high, highs[i]);
    low = std::min(low, lows[i]);
  }
  out.put(std::max(high, highs[len - 1]), std::min(low, lows[len - 1]));
  for (size_t block = len; block < n; block += len) {
    // Suffix extremes of the block before this one.
    const size_t previous = block - len;
    double running_high = -kInf;
    double running_low = kInf;
    for (size_t k = len; k-- > 0;) {
      running_high = std::max(running_high, highs[previous + k]);
      running_low = std::min(running_low, lows[previous + k]);
      suffix_high[k] = running_high;
      suffix_low[k] = running_low;
    }
    // Window of bar i starts at i + 1 - len = previous + (i - block + 1).
    const size_t end = std::min(block + len, n);
    double prefix_high = -kInf;
    double prefix_low = kInf;
    for (size_t i = block; i < end; ++i) {
      prefix_high = std::max(prefix_high, highs[i]);
      prefix_low = std::min(prefix_low, lows[i]);
      out.put(std::max(suffix_high[i - block + 1], prefix_high),
              std::min(suffix_low[i - block + 1], prefix_low));
    }
  }
  out.absent(bars - n);
}

struct ValuesOut {
  HlBandValues& band;
  void absent(size_t count) {
    band.upper.insert(band.upper.end(), count, std::nullopt);
    band.lower.insert(band.lower.end(), count, std::nullopt);
  }
  void put(double upper, double lower) {
    band.upper.emplace_back(upper);
    band.lower.emplace_back(lower);
  }
};

// Reserved once and appended to, so each element of the run's largest fresh
// memory is touched once (a sized vector would clear it first).
struct ColumnsOut {
  HlBandColumns& band;
  void absent(size_t count) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    band.upper.insert(band.upper.end(), count, nan);
    band.lower.insert(band.lower.end(), count, nan);
  }
  void put(double upper, double lower) {
    band.upper.push_back(upper);
    band.lower.push_back(lower);
  }
};

}  // namespace

HlBandValues calc_hlband(std::span<const double> highs, std::span<const double> lows,
                         uint64_t length) {
  HlBandValues band;
  band.upper.reserve(highs.size());
  band.lower.reserve(highs.size());
  ValuesOut out{band};
  band_kernel(highs, lows, length, out);
  return band;
}

HlBandColumns calc_hlband_columns(std::span<const double> highs, std::span<const double> lows,
                                  uint64_t length) {
  HlBandColumns band;
  band.upper.reserve(highs.size());
  band.lower.reserve(highs.size());
  ColumnsOut out{band};
  band_kernel(highs, lows, length, out);
  return band;
}

HlBandValues hlband_values_of(const HlBandColumns& band) {
  const auto values = [](const std::vector<double>& column) {
    IndicatorSeries out;
    out.reserve(column.size());
    for (const double v : column) {
      out.push_back(std::isnan(v) ? std::nullopt : std::optional<double>{v});
    }
    return out;
  };
  return {values(band.upper), values(band.lower)};
}

}  // namespace zu225_vavivavu::models::hlband
