/*
 * Checks a signed count of bars since one line went above (positive) or below (negative) another,
 * with 0 until the lines first differ.
 */
#include "zu225_vavivavu/engine/indicators/cross_counter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace zu225_vavivavu::engine::indicators::cross_counter;

using Line = std::vector<std::optional<double>>;
using Counts = std::vector<std::optional<int32_t>>;
constexpr std::nullopt_t kNone = std::nullopt;

TEST(CrossCounterTest, CountsRunsAboveAndBelow) {
  struct Case {
    Line first, second;
    Counts expected;
  };
  // In the fifth case two equal bars give 0, the bar above gives 1, and the next bar below goes
  // straight to -1, then -2.
  const Case cases[] = {
      {{1, 2, 3}, {2, 2, 2}, {-1, -1, 1}},  // an equal bar keeps the count
      {{3, 3, 2, 3}, {2, 2, 2, 2}, {1, 2, 2, 3}},
      {{3, kNone, 3}, {2, 2, 2}, {1, kNone, 1}},  // an absence starts afresh
      {{3, 3, 3}, {2, kNone, 2}, {1, kNone, 1}},
      {{2, 2, 3, 1, 0}, {2, 2, 2, 2, 2}, {0, 0, 1, -1, -2}},
      {{kNone, 3, 3}, {2, 2, 2}, {kNone, 1, 2}},
      {{2, 2, 2, 2}, {2, 2}, {0, 0}},  // the shorter line's length
      {{}, {2}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calc_cross_counter(c.first, c.second), c.expected);
  }
}

}  // namespace
