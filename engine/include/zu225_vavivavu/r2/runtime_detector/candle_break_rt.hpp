#pragma once
// Breaks of the previous parent's high or low, judged at each confirmed
// parent. Mode 1 lets the previous candle's colour choose the side (a doji
// arms both when dojis count); mode 2 takes both sides. With reverse the
// break is faded.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::candle_break_rt {

struct CandleBreakRtState {
  std::optional<double> prev_open{};
  std::optional<double> prev_high{};
  std::optional<double> prev_low{};
  std::optional<double> prev_close{};
  double tick_size = 1.0;
  bool include_doji = false;
  bool reverse = false;
  /// 1 or 2; any other mode reports nothing.
  uint8_t mode = 1;

  /// The parent's signals against the previous parent, the long first;
  /// then the parent becomes the previous one.
  std::vector<types::RuntimeSignal> on_parent_close(uint64_t parent_index, double open,
                                                    double high, double low, double close);
};

}  // namespace zu225_vavivavu::r2::runtime_detector::candle_break_rt
