#include "zu225_vavivavu/r2/runtime_detector/pb_rt.hpp"

#include <gtest/gtest.h>

#include "detector_cases.hpp"
#include "zu225_vavivavu/r2/runtime_detector/pb_point_rt.hpp"

namespace {

using namespace detector_cases;
using namespace zu225_vavivavu::r2::runtime_detector::pb_point_rt;
using zu225_vavivavu::r2::runtime_detector::pb_rt::PbPoint;
using zu225_vavivavu::r2::runtime_detector::pb_rt::PbRtState;

// Length 2: parent 3 confirms the peak 105 (parent 1), parent 5 the bottom
// 85 (parent 4), parent 7 a new peak 110 (parent 6).
const std::vector<Parent> kZigZag = {
    {0, 95, 100, 90, 95},   {1, 100, 105, 95, 100}, {2, 100, 103, 96, 100},
    {3, 98, 99, 88, 90},    {4, 90, 98, 85, 95},    {5, 98, 108, 97, 105},
    {6, 100, 110, 100, 105}, {7, 90, 120, 80, 85},   {8, 100, 111, 95, 105},
};

TEST(PbRt, BreakoutsOfThePointsConfirmedBefore) {
  struct Case {
    const char* name;
    std::vector<Parent> parents;
    std::vector<Seen> expected;
  };
  std::vector<Parent> both = {kZigZag.begin(), kZigZag.begin() + 6};
  both.push_back({6, 100, 130, 70, 100});
  const std::vector<Case> cases = {
      // 6 breaks the peak once both points exist; 7 is judged against the
      // old peak (long already fired) and breaks the bottom; 8 breaks the
      // new peak 110, re-armed by it.
      {"zig-zag", kZigZag, {{6, L, 106, false}, {7, S, 84, false}, {8, L, 111, false}}},
      {"both sides at once", both, {{6, L, 106, true}, {6, S, 84, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbRtState s(2, 1);
    std::vector<Seen> got;
    for (const Parent& p : c.parents) {
      for (const auto& sig : s.on_parent_close(p.index, p.open, p.high, p.low)) {
        EXPECT_EQ(sig.aux_price, sig.break_price);
        got.push_back(seen(sig));
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PbRt, PointsOfTheZigZag) {
  PbPointRtState s(2);
  std::vector<PbPointHit> got;
  for (const Parent& p : kZigZag) {
    if (auto hit = s.on_parent_close(p.index, p.high, p.low)) got.push_back(*hit);
  }
  EXPECT_EQ(got, (std::vector<PbPointHit>{{1, 105, 3, PbPointKind::Peak},
                                          {4, 85, 5, PbPointKind::Bottom},
                                          {6, 110, 7, PbPointKind::Peak}}));

  // Equal highs: the later parent is the peak.
  PbPointRtState eq(2);
  const std::vector<Parent> equal = {
      {0, 95, 100, 90, 95}, {1, 100, 105, 95, 100}, {2, 100, 105, 96, 100}, {3, 98, 99, 88, 90}};
  std::optional<PbPointHit> hit;
  for (const Parent& p : equal) hit = eq.on_parent_close(p.index, p.high, p.low);
  EXPECT_EQ(hit, (PbPointHit{2, 105, 3, PbPointKind::Peak}));
}

}  // namespace
