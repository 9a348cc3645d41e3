/*
 * Computes an upper and a lower band from highs and lows in one of two storage forms. Both run the
 * same for_each_band template, which appends through a small sink, so they differ in how a missing
 * element is stored: an empty optional or a NaN. A converter turns the NaN form into the optional
 * one.
 */
#include "zu225_vavivavu/models/hlband.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zu225_vavivavu::models::hlband {

namespace {

// Refers to the caller's band without owning it. Calls must come in row order, since both methods
// append at the end.
struct ValuesOut {
  HlBandValues& band;
  void absent(size_t count) {
    band.upper.insert(band.upper.end(), count, std::nullopt);
    band.lower.insert(band.lower.end(), count, std::nullopt);
  }
  void put(std::span<const double> upper, std::span<const double> lower) {
    band.upper.insert(band.upper.end(), upper.begin(), upper.end());
    band.lower.insert(band.lower.end(), lower.begin(), lower.end());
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
  void put(std::span<const double> upper, std::span<const double> lower) {
    band.upper.insert(band.upper.end(), upper.begin(), upper.end());
    band.lower.insert(band.lower.end(), lower.begin(), lower.end());
  }
};

}  // namespace

HlBandValues calc_hlband(std::span<const double> highs, std::span<const double> lows,
                         uint64_t length) {
  HlBandValues band;
  band.upper.reserve(highs.size());
  band.lower.reserve(highs.size());
  ValuesOut out{band};
  for_each_band(highs, lows, length, out);
  return band;
}

HlBandColumns calc_hlband_columns(std::span<const double> highs, std::span<const double> lows,
                                  uint64_t length) {
  HlBandColumns band;
  band.upper.reserve(highs.size());
  band.lower.reserve(highs.size());
  ColumnsOut out{band};
  for_each_band(highs, lows, length, out);
  return band;
}

HlBandValues hlband_values_of(const HlBandColumns& band) {
  const auto values = [](const std::vector<double>& column) {
    IndicatorSeries out;
    out.reserve(column.size());
    for (const double v : column) {
      // Reverses the NaN marking, so a NaN that was put as a band value would become empty as
      // well.
      out.push_back(std::isnan(v) ? std::nullopt : std::optional<double>{v});
    }
    return out;
  };
  return {values(band.upper), values(band.lower)};
}

}  // namespace zu225_vavivavu::models::hlband
