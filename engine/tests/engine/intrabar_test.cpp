#include "zu225_vavivavu/engine/intrabar.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zu225_vavivavu::engine::intrabar {
namespace {

TEST(DatetimeToI64Test, ReadsTheFixedPositionsOfALabel) {
  struct Case {
    std::string_view text;
    int64_t packed;
  };
  const Case cases[] = {
      {"2024-11-05 17:00", 202411051700},
      {"2024-11-05 17:00:00", 202411051700},   // seconds never reach the result
      {"2025-01-06T14:55:59", 202501061455},   // nor does the separator
      {"2025-01-06 14:55:59.250+09:00", 202501061455},
      {"0001-01-01 00:00", 101010000},
      {"9999-12-31 23:59", 999912312359},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(datetime_to_i64(c.text), c.packed);
  }
  static_assert(datetime_to_i64("2024-11-05 17:00") == 202411051700);
}

TEST(DatetimeToI64Test, TakesEachCharacterAsItsCodeMinusZeroWithoutChecking) {
  // ':' is '0' + 10 and '/' is '0' - 1, which wraps to 255.
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:0:"), 202411051700 + 10 - 0);
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:/0"), 202411051700 + 255 * 10);
}

TEST(DatetimeToI64Test, ShortTextReadsMissingPositionsAsZeroInsteadOfOverrunning) {
  EXPECT_EQ(datetime_to_i64("2024-11-05"), 202411050000);
  EXPECT_EQ(datetime_to_i64("2024-11-05 17:0"), 202411051700);
  EXPECT_EQ(datetime_to_i64(""), 0);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::intrabar
