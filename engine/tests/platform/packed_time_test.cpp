#include "zu225_vavivavu/platform/packed_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zu225_vavivavu::platform::packed_time {
namespace {

using civil_time::DateTime;

TEST(PackedTimeTest, UtcTimesPackAsTheirJapanTime) {
  struct Case {
    DateTime utc;
    int64_t packed;
  };
  const std::vector<Case> cases = {
      {{{2024, 11, 5}, 8, 0, 0}, 20241105170000},
      // The Japan date, month and year roll over nine hours before UTC's.
      {{{2024, 12, 31}, 15, 30, 45}, 20250101003045},
      {{{2024, 2, 28}, 15, 0, 1}, 20240229000001},
      {{{2024, 2, 29}, 14, 59, 59}, 20240229235959},
      {{{2023, 2, 28}, 15, 0, 0}, 20230301000000},
      {{{1970, 1, 1}, 0, 0, 0}, 19700101090000},
      {{{9999, 12, 31}, 14, 59, 59}, 99991231235959},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(civil_time::format_date(c.utc.date));
    EXPECT_EQ(utc_to_jst_datetime_i14(c.utc), c.packed);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::platform::packed_time
