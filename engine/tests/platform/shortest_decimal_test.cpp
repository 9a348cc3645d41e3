#include "zu225_vavivavu/platform/shortest_decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

namespace dec = zu225_vavivavu::platform::decimal;
using zu225_vavivavu::platform::shortest_decimal::decimal_of;

TEST(ShortestDecimal, TakesTheDigitsThatReadBack) {
  // Where from_double keeps the binary value's digits, this keeps only as
  // many as the double needs; what cannot be held is 0.
  struct Case {
    double value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {38000.0, "38000"},
      {0.1, "0.1"},
      {38000.1, "38000.1"},
      {-12345.678, "-12345.678"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.5e-28, "0.0000000000000000000000000002"},
      {1e-30, "0"},
      {1e30, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec::to_string(decimal_of(c.value)), c.expected) << c.value;
  }
}

}  // namespace
