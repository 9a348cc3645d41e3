#include "zu225_vavivavu/engine/signal/pb_detector.hpp"

#include <algorithm>
#include <optional>

namespace zu225_vavivavu::engine::signal::pb_detector {

PbResult detect_peaks_bottoms(std::span<const double> highs, std::span<const double> lows,
                              const HlBandValues& band) {
  const size_t bars = highs.size();
  const size_t examined =
      std::min({bars, lows.size(), band.upper.size() + 1, band.lower.size() + 1});
  PbResult pb;
  // Writing the six columns is most of the work: each element once, in bar
  // order, the `_before` levels copied from the others afterwards.
  pb.last_peak.reserve(bars);
  pb.last_bottom.reserve(bars);
  pb.wave_up.reserve(bars);
  pb.wave_up_before.reserve(bars);

  bool wave_up = true;  // waiting for a peak
  std::optional<double> peak;
  std::optional<double> bottom;
  // Where the search for the next point starts: the bar after the latest point.
  size_t search_from = 0;
  for (size_t i = 0; i < bars; ++i) {
    pb.wave_up_before.push_back(wave_up);
    if (i > 0 && i < examined && band.upper[i - 1] && band.lower[i - 1]) {
      if (wave_up) {
        if (*band.lower[i - 1] > lows[i]) {
          size_t best = search_from;
          for (size_t k = search_from + 1; k < i; ++k) {
            if (highs[k] >= highs[best]) best = k;
          }
          pb.points.push_back({best, highs[best], i, false});
          peak = highs[best];
          search_from = best + 1;
          wave_up = false;
        }
      } else if (highs[i] > *band.upper[i - 1]) {
        size_t best = search_from;
        for (size_t k = search_from + 1; k < i; ++k) {
          if (lows[k] <= lows[best]) best = k;
        }
        pb.points.push_back({best, lows[best], i, true});
        bottom = lows[best];
        search_from = best + 1;
        wave_up = true;
      }
    }
    pb.last_peak.push_back(peak);
    pb.last_bottom.push_back(bottom);
    pb.wave_up.push_back(wave_up);
  }
  if (bars > 0) {
    pb.last_peak_before.reserve(bars);
    pb.last_peak_before.push_back(std::nullopt);
    pb.last_peak_before.insert(pb.last_peak_before.end(), pb.last_peak.begin(),
                               pb.last_peak.end() - 1);
    pb.last_bottom_before.reserve(bars);
    pb.last_bottom_before.push_back(std::nullopt);
    pb.last_bottom_before.insert(pb.last_bottom_before.end(), pb.last_bottom.begin(),
                                 pb.last_bottom.end() - 1);
  }
  return pb;
}

std::vector<EntrySignal> detect_pb_signals_inner(std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 std::span<const double> opens, const PbResult& pb,
                                                 double tick_size, std::vector<PbBarTrace>* trace) {
  const size_t n = std::min({highs.size(), lows.size(), opens.size(), pb.last_peak_before.size(),
                             pb.last_bottom_before.size(), pb.wave_up_before.size()});
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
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
      trace->push_back({peak, bottom, {}, i, highs[i], lows[i], wave_up, long_done, short_done});
      row = &trace->back();
    }
    if (!peak || !bottom) continue;
    const bool buy_ok = !long_done && highs[i] > *peak;
    const bool sell_ok = !short_done && lows[i] < *bottom;
    const bool both = buy_ok && sell_ok;
    if (buy_ok) {
      signals.push_back({i, trigger_price(SignalDirection::Long, *peak, opens[i], tick_size),
                         highs[i], lows[i], *peak, SignalDirection::Long, both});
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

std::vector<EntrySignal> detect_pb_signals_with_trace(std::span<const double> highs,
                                                      std::span<const double> lows,
                                                      std::span<const double> opens,
                                                      const PbResult& pb, double tick_size,
                                                      std::vector<PbBarTrace>& trace) {
  return detect_pb_signals_inner(highs, lows, opens, pb, tick_size, &trace);
}

}  // namespace zu225_vavivavu::engine::signal::pb_detector
