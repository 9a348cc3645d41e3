#pragma once
// The HL band: the highest high and the lowest low of the last N bars.

#include <cstdint>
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

}  // namespace zu225_vavivavu::models::hlband
