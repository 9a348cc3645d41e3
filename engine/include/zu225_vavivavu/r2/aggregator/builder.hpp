#pragma once
// Turns 1-minute bars into parent boxes on the session grid, over the shared
// parent-bar builder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zu225_vavivavu/engine/parent_bar.hpp"
#include "zu225_vavivavu/r2/aggregator/parent_box.hpp"

namespace zu225_vavivavu::r2::aggregator::builder {

using parent_box::FormingBox;
using parent_box::OhlcBar;
using parent_box::ParentBox;

/// Bars are pushed in time order with increasing indexes into one list of
/// the caller's; confirmed_boxes() and current_forming_box() must be given
/// that same list (at least as long as what was pushed). One thread at a
/// time.
struct ParentBoxBuilder {
  engine::parent_bar::ParentBarBuilder bars;
  uint32_t timeframe_minutes = 0;

  /// No bars, no bar in progress, its own exchange calendar.
  explicit ParentBoxBuilder(uint32_t timeframe_minutes);

  void push_1m(const OhlcBar& bar, size_t index);
  /// Confirms the bar in progress, if any.
  void finalize();
  /// The confirmed bars as boxes with their session metadata; a list
  /// shorter than what was pushed gives only the boxes it holds whole.
  std::vector<ParentBox> confirmed_boxes(std::span<const OhlcBar> bars_1m) const;
  /// The bar in progress; none after finalize() until the next push.
  std::optional<FormingBox> current_forming_box(std::span<const OhlcBar> bars_1m) const;

  /// Every box of `bars_1m` at `timeframe_minutes`: one per bar at 0 or 1
  /// minute, none for an empty list or a day (1440 minutes) or more.
  static std::vector<ParentBox> build_all(std::span<const OhlcBar> bars_1m,
                                          uint32_t timeframe_minutes);
};

}  // namespace zu225_vavivavu::r2::aggregator::builder
