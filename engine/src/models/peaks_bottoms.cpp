/*
 * Walks the bars once and alternates between waiting for a peak and waiting for a bottom. A turn
 * is confirmed when a bar crosses the band value of the bar before it, and the point is then
 * placed at the extreme bar since the latest point. Every bar also gets the levels and the wave
 * direction as they stand after it and as they stood before it.
 */
#include "zu225_vavivavu/models/peaks_bottoms.hpp"

#include <algorithm>
#include <optional>

namespace zu225_vavivavu::models::peaks_bottoms {

PbResult detect_peaks_bottoms(std::span<const double> highs, std::span<const double> lows,
                              const HlBandValues& band) {
  const size_t bars = highs.size();
  // Bar i reads band element i - 1, so n band values serve n + 1 bars. Bars past this limit still
  // get column entries, but confirm nothing.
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
          // Bar i itself is left out of the search. On equal highs the later bar wins: 5, 7, 7
          // with i = 3 gives bar 2. As best is at most i - 1, the next search always has a bar to
          // start from.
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
  // Without bars, end() - 1 below would not be a valid position.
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

}  // namespace zu225_vavivavu::models::peaks_bottoms
