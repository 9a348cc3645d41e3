#pragma once
// Snapshots and bars for the chart tests: synthetic market days, and one
// hand-made morning whose peak and bottom fall on known minutes.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/data_guards.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server::testing {

namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::platform::civil_time::DateTime;

inline DataSnapshot snapshot_of(std::vector<OhlcBar> bars, TfMap tf = {},
                                std::optional<VisibleStart> visible = std::nullopt) {
  DataSnapshot s;
  s.bars_1m = std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
  s.sessions = std::make_shared<const SessionList>();
  s.tf_cache = std::make_shared<const TfMap>(std::move(tf));
  s.visible_start = std::move(visible);
  return s;
}

/// Trading minutes of 2024-03-04 to 2024-03-12, about 1,170 a day.
inline std::vector<OhlcBar> market_days() {
  return synthetic_bars::minute_bars({.first = {2024, 3, 4}, .last = {2024, 3, 12}, .seed = 7});
}

/// 120 minutes from 09:00 Japan time on 2024-03-05: flat, a rise to a peak
/// at 09:50 (high 38105) broken at 09:51, a fall to a bottom at 10:29 (low
/// 37805) broken upwards at 10:30, then flat. Every bar spans 10 yen.
inline std::vector<OhlcBar> peak_and_bottom_morning() {
  std::vector<OhlcBar> out;
  for (uint32_t k = 0; k < 120; ++k) {
    int64_t mid = 38'000;
    if (k > 40 && k <= 50) mid = 38'000 + 10 * (k - 40);
    if (k > 50 && k < 90) mid = 38'000 - 5 * (k - 51);
    if (k >= 90) mid = 37'900;
    out.push_back(synthetic_bars::make_bar(DateTime{{2024, 3, 5}, 9 + k / 60, k % 60, 0}, mid,
                                           mid + 5, mid - 5, mid));
  }
  return out;
}

}  // namespace kovalin::server::testing
