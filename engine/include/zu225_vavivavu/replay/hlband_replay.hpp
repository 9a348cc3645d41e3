#pragma once
// HL-band breakout signals of the earlier replay engine, found one confirmed
// parent bar at a time by the batch detector's rule: the bar is tested against
// the band of the N bars before it (never including itself), the directions
// alternate starting with a short, and the entry lies one tick beyond the
// broken band or at the open when the bar opened beyond it.

#include <cstdint>
#include <deque>
#include <optional>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/runtime/replay_values.hpp"

namespace zu225_vavivavu::replay::hlband_replay {

using models::market_data::OhlcBar;

/// The signal record the replay keeps: `bar_index` is the parent index the
/// caller passed, `aux_price` the band level (always 0 from this detector).
using HlBandReplaySignal = runtime::replay_values::RuntimeSignal;

struct HlBandReplayDetector {
  /// Band length N in parent bars, at least 1.
  uint64_t length = 0;
  double tick_size = 0.0;
  /// The last N highs and lows, oldest first.
  std::deque<double> highs{};
  std::deque<double> lows{};
  /// The band of the bars now in the window; none until it holds N bars.
  std::optional<double> upper{};
  std::optional<double> lower{};
  /// The band before the latest bar was added: what that bar was tested on.
  std::optional<double> prev_upper{};
  std::optional<double> prev_lower{};
  /// The break sought next: below the band (short) when true.
  bool seek_short = true;

  /// Empty windows, no band, seeking a short first.
  static HlBandReplayDetector make(uint64_t length, double tick_size);

  /// Adds the next confirmed parent bar, numbered `parent_index` by the
  /// caller, and gives its signal when it broke the side sought.
  std::optional<HlBandReplaySignal> push_parent_bar(const OhlcBar& bar, uint64_t parent_index);
};

}  // namespace zu225_vavivavu::replay::hlband_replay
