#pragma once
// The 1-minute cache built a block of bars at a time, as a reader decodes
// them: every column is allocated once for the whole series and a block's
// columns are derived while its bars are still in the processor's caches,
// instead of a second pass over a list of millions of bars.

#include <cstddef>
#include <memory>
#include <span>

#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::models::bars_1m_builder {

using market_data::Bars1mCache;
using market_data::OhlcBar;

/// Gives what Bars1mCache::from_bars() gives for the same bars in the same
/// order.
class Builder {
 public:
  /// Room for `capacity` bars, the columns of large ones advised onto huge
  /// pages; appending more grows the columns as a copy would.
  explicit Builder(size_t capacity);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  /// Appends `bars` and derives their columns.
  void append(std::span<const OhlcBar> bars);
  size_t size() const;
  /// The cache of every bar appended; the builder holds none afterwards.
  Bars1mCache finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zu225_vavivavu::models::bars_1m_builder
