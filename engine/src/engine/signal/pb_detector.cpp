/*
 * Emits a signal when a bar exceeds the last peak or undercuts the last bottom known before it.
 * The scan starts at the second bar and carries a done flag per side, which a turn of the wave
 * direction clears. Both public wrappers run the same scan, with or without a trace, so tracing
 * does not alter the signals.
 */
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"

#include <algorithm>
#include <optional>

namespace zu225_vavivavu::engine::signal::pb_detector {

std::vector<EntrySignal> detect_pb_signals_inner(std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 std::span<const double> opens, const PbResult& pb,
                                                 double tick_size, std::vector<PbBarTrace>* trace) {
  // The shortest column sets the range, so surplus entries in longer ones are ignored.
  const size_t n = std::min({highs.size(), lows.size(), opens.size(), pb.last_peak_before.size(),
                             pb.last_bottom_before.size(), pb.wave_up_before.size()});
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
  // The first bar gets a trace row but is never judged for a signal.
  if (trace) {
    trace->push_back({pb.last_peak_before[0],
                      pb.last_bottom_before[0],
                      {},
                      0,
                      highs[0],
                      lows[0],
                      pb.wave_up_before[0],
                      false,
                      false});
  }
  bool long_done = false;
  bool short_done = false;
  // The starting value cannot affect a result: at i = 1 both flags are still false, so clearing
  // one changes nothing.
  bool previous_wave_up = true;
  for (size_t i = 1; i < n; ++i) {
    const std::optional<double> peak = pb.last_peak_before[i];
    const std::optional<double> bottom = pb.last_bottom_before[i];
    const bool wave_up = pb.wave_up_before[i];
    // A newly confirmed point re-arms its level.
    if (previous_wave_up && !wave_up) long_done = false;
    if (!previous_wave_up && wave_up) short_done = false;
    previous_wave_up = wave_up;
    PbBarTrace* row = nullptr;
    if (trace) {
      // Shows the flags after re-arming but before this bar's signals, and is written ahead of the
      // skip below so every bar has a row.
      trace->push_back({peak, bottom, {}, i, highs[i], lows[i], wave_up, long_done, short_done});
      row = &trace->back();
    }
    // One missing level blocks both sides. The wave state above is already updated, so no turn is
    // lost.
    if (!peak || !bottom) continue;
    const bool buy_ok = !long_done && highs[i] > *peak;
    const bool sell_ok = !short_done && lows[i] < *bottom;
    const bool both = buy_ok && sell_ok;
    if (buy_ok) {
      signals.push_back({i, trigger_price(SignalDirection::Long, *peak, opens[i], tick_size),
                         highs[i], lows[i], *peak, SignalDirection::Long, both});
      // Stays set until the wave turns from up to down. With a peak of 100 and no turn, highs of
      // 101, 99, 102 fire once, as falling back below the peak does not re-arm.
      long_done = true;
      if (row) row->signals.push_back(SignalDirection::Long);
    }
    if (sell_ok) {
      signals.push_back({i, trigger_price(SignalDirection::Short, *bottom, opens[i], tick_size),
                         highs[i], lows[i], *bottom, SignalDirection::Short, both});
      short_done = true;
      if (row) row->signals.push_back(SignalDirection::Short);
    }
  }
  return signals;
}

std::vector<EntrySignal> detect_pb_signals(std::span<const double> highs,
                                           std::span<const double> lows,
                                           std::span<const double> opens, const PbResult& pb,
                                           double tick_size) {
  return detect_pb_signals_inner(highs, lows, opens, pb, tick_size, nullptr);
}

// Rows are appended to trace; whatever it already holds is kept.
std::vector<EntrySignal> detect_pb_signals_with_trace(std::span<const double> highs,
                                                      std::span<const double> lows,
                                                      std::span<const double> opens,
                                                      const PbResult& pb, double tick_size,
                                                      std::vector<PbBarTrace>& trace) {
  return detect_pb_signals_inner(highs, lows, opens, pb, tick_size, &trace);
}

}  // namespace zu225_vavivavu::engine::signal::pb_detector
