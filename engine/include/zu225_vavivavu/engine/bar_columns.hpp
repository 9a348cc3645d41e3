#pragma once
// The price columns of a run's bars as one record, so that a stage that reads
// them takes one argument rather than four spans in an order every caller must
// get right.

#include <cstddef>
#include <span>

namespace zu225_vavivavu::engine::bar_columns {

/// Index-aligned views of each bar's high, low, open and close, one entry per
/// bar. Views only: the caller owns the data and keeps it alive and unchanged
/// while the record is used.
struct PriceColumns {
  std::span<const double> highs{};
  std::span<const double> lows{};
  std::span<const double> opens{};
  std::span<const double> closes{};

  size_t size() const { return closes.size(); }
  bool empty() const { return closes.empty(); }
  /// The same columns from bar `first` on, `count` bars.
  PriceColumns subspan(size_t first, size_t count) const {
    return {highs.subspan(first, count), lows.subspan(first, count),
            opens.subspan(first, count), closes.subspan(first, count)};
  }
};

}  // namespace zu225_vavivavu::engine::bar_columns
