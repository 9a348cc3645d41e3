#pragma once
// The floor the backtest benchmarks measure the run against: the HL band
// breakout (band 20, target 300, stop 100) written as one loop over the
// bars' columns, the band from calc_hlband_columns, the fastest band we
// have. Every benchmark that reports a ratio to "plain_loop_1m_5y" runs
// this one loop, so that their ratios share one floor.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zu225_vavivavu/engine/hlband.hpp"

namespace kovalin::bench {

inline constexpr double kLoopTarget = 300;
inline constexpr double kLoopStop = 100;
inline constexpr uint64_t kLoopBand = 20;

struct LoopResult {
  size_t signals = 0;
  size_t trades = 0;
  double pnl = 0;
};

// Breakouts of the band at the bar before, sides alternating as the HL band
// detector alternates them, each filled at its trigger (one tick past the
// band, or the open beyond it). One position at a time: it leaves at the
// first bar that reaches its stop (checked first) or target, or at the next
// signal, which reverses it.
inline LoopResult plain_loop(std::span<const double> highs, std::span<const double> lows,
                             std::span<const double> opens, double tick) {
  const zu225_vavivavu::engine::hlband::HlBandColumns band =
      zu225_vavivavu::engine::hlband::calc_hlband_columns(highs, lows, kLoopBand);
  LoopResult out;
  bool awaiting_short = true;
  bool open = false;
  bool is_long = false;
  double entry = 0;
  for (size_t j = 1; j < highs.size(); ++j) {
    const double upper = band.upper[j - 1];
    const double lower = band.lower[j - 1];
    // NaN is an absent band, which no comparison passes.
    const bool signal = !std::isnan(upper) && !std::isnan(lower) &&
                        (awaiting_short ? lows[j] < lower : highs[j] > upper);
    if (signal) {
      ++out.signals;
      const bool long_signal = !awaiting_short;
      const double trigger =
          long_signal ? std::max(opens[j], upper + tick) : std::min(opens[j], lower - tick);
      if (open) {
        out.pnl += is_long ? trigger - entry : entry - trigger;
        ++out.trades;
      }
      is_long = long_signal;
      entry = trigger;
      open = true;
      awaiting_short = !awaiting_short;
      continue;
    }
    if (!open) continue;
    const double stop = is_long ? entry - kLoopStop : entry + kLoopStop;
    const double target = is_long ? entry + kLoopTarget : entry - kLoopTarget;
    if (is_long ? lows[j] <= stop : highs[j] >= stop) {
      out.pnl -= kLoopStop;
      open = false;
      ++out.trades;
    } else if (is_long ? highs[j] >= target : lows[j] <= target) {
      out.pnl += kLoopTarget;
      open = false;
      ++out.trades;
    }
  }
  return out;
}

}  // namespace kovalin::bench
