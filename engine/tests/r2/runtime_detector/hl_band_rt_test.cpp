/*
 * Checks a detector that keeps the highs and lows of the last few parents as a band and reports
 * closed parents that break it. Each on_parent_close is judged against the band of the parents
 * before it and then joins that band. Signals take turns between short and long, starting with a
 * short, and a break on the side not sought is passed over.
 */
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"

#include <gtest/gtest.h>

#include "detector_cases.hpp"

namespace {

using namespace detector_cases;
using zu225_vavivavu::r2::runtime_detector::hl_band_rt::HlBandRtState;

TEST(HlBandRt, SignalsPerParentSequence) {
  struct Case {
    const char* name;
    uint32_t length;
    double tick;
    std::vector<Parent> parents;
    std::vector<Seen> expected;
  };
  // In the second case the band before parent 4 covers parents 1 to 3, 105 to 91, so its low of 85
  // gives a short at 91 - 1 = 90. The band then spans 105 to 85, and parent 5 gives a long at 105
  // + 1 = 106, flagged because it breaks the low as well.
  const std::vector<Case> cases = {
      {"nothing before the band is full, the first signal a short",
       3,
       1,
       {{0, 95, 100, 90, 95}, {1, 96, 102, 91, 97}, {2, 95, 101, 92, 96}, {3, 100, 105, 95, 104}},
       {}},
      {"short, then a long breaking both sides",
       3,
       1,
       {{0, 95, 100, 90, 95},
        {1, 96, 102, 91, 97},
        {2, 95, 101, 92, 96},
        {3, 100, 105, 95, 104},
        {4, 93, 96, 85, 88},
        {5, 100, 110, 80, 105}},
       {{4, S, 90, false}, {5, L, 106, true}}},
      {"gaps fill at the open; sides alternate",
       2,
       5,
       {{0, 100, 110, 90, 100},
        {1, 100, 110, 90, 100},
        {2, 80, 85, 75, 80},
        {3, 82, 86, 70, 80},
        {4, 120, 125, 115, 120}},
       {{2, S, 80, false}, {4, L, 120, false}}},
      {"length 0 is one parent, tick 0 is one",
       0,
       0,
       {{0, 100, 110, 90, 100}, {1, 95, 105, 85, 90}, {2, 100, 108, 95, 100}},
       {{1, S, 89, false}, {2, L, 106, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HlBandRtState s(c.length, c.tick);
    std::vector<Seen> got;
    for (const Parent& p : c.parents) {
      if (auto sig = s.on_parent_close(p.index, p.open, p.high, p.low)) {
        EXPECT_EQ(sig->bar_high, p.high);
        EXPECT_EQ(sig->bar_low, p.low);
        EXPECT_EQ(sig->aux_price, 0.0);
        got.push_back(seen(*sig));
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HlBandRt, CurrentBandOnceFull) {
  HlBandRtState s(2, 5);
  EXPECT_EQ(s.current_band(), std::nullopt);
  s.on_parent_close(0, 100, 110, 90);
  EXPECT_EQ(s.current_band(), std::nullopt);
  s.on_parent_close(1, 100, 120, 95);
  EXPECT_EQ(s.current_band(), (std::pair{120.0, 90.0}));
  // With length 2 the third parent pushes out the first, taking its low of 90 along, so the low
  // rises to 95.
  s.on_parent_close(2, 100, 105, 99);
  EXPECT_EQ(s.current_band(), (std::pair{120.0, 95.0}));
}

}  // namespace
