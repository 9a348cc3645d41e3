/*
 * Cuts a time-ordered bar series into runs in one pass, comparing each bar only with the one
 * before it, and builds each session row from the first and last bar of its run.
 */
#include "zu225_vavivavu/testing/session_rows.hpp"

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::testing::session_rows {

namespace ct = platform::civil_time;

namespace {

// The comparison is strict, so bars exactly 30 minutes apart stay in one session.
constexpr int64_t kSplitGapSeconds = 1'800;

SessionBoundaryRow session(std::span<const OhlcBar> bars, size_t first, size_t last) {
  const int64_t start = ct::to_unix_seconds(bars[first].datetime);
  const uint32_t jst_hour = ct::jst_from_unix_seconds(start).hour;
  const bool day = jst_hour >= 8 && jst_hour < 16;
  return SessionBoundaryRow{"NK225M",
                            day ? "day" : "night",
                            bars[first].datetime,
                            bars[last].datetime,
                            bars[first].open,
                            bars[last].close};
}

}  // namespace

std::vector<SessionBoundaryRow> sessions_of(std::span<const OhlcBar> bars) {
  std::vector<SessionBoundaryRow> out;
  if (bars.empty()) return out;
  size_t first = 0;
  int64_t prev = ct::to_unix_seconds(bars[0].datetime);
  for (size_t i = 1; i < bars.size(); ++i) {
    const int64_t t = ct::to_unix_seconds(bars[i].datetime);
    if (t - prev > kSplitGapSeconds) {
      out.push_back(session(bars, first, i - 1));
      first = i;
    }
    prev = t;
  }
  // The last run has no gap after it to close it, so it is added here. The early return for empty
  // input keeps size() - 1 from wrapping.
  out.push_back(session(bars, first, bars.size() - 1));
  return out;
}

}  // namespace zu225_vavivavu::testing::session_rows
