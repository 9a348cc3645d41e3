#include "zu225_vavivavu/platform/packed_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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
    EXPECT_EQ(utc_to_jst_datetime_i12(c.utc), c.packed / 100);
    EXPECT_EQ(utc_of_i14(c.packed), c.utc);
    EXPECT_EQ(i14_to_utc_seconds(c.packed), civil_time::to_unix_seconds(c.utc));
    EXPECT_EQ(utc_seconds_to_i14(civil_time::to_unix_seconds(c.utc)), c.packed);
  }
}

// One table for what is a packed time and what it reads as: the edges of
// every field, leap days, the year bounds, and the session boundary times.
TEST(PackedTimeTest, ValidTimesReadBackAndInvalidOnesReadAsNothing) {
  struct Case {
    int64_t i14;
    bool valid;
    const char* second_text;  // the label, written for invalid values too
  };
  const std::vector<Case> cases = {
      {20241105084500, true, "2024-11-05 08:45:00"},  // day session opens
      {20241105154500, true, "2024-11-05 15:45:00"},  // day session ends from 2024-11-05
      {20241101151500, true, "2024-11-01 15:15:00"},  // day session end before it
      {20241105170000, true, "2024-11-05 17:00:00"},  // night session opens
      {20241106060000, true, "2024-11-06 06:00:00"},  // night session ends
      {20241231235959, true, "2024-12-31 23:59:59"},  // last second of a year
      {20250101000000, true, "2025-01-01 00:00:00"},
      {20240229120000, true, "2024-02-29 12:00:00"},   // leap day
      {20000229000000, true, "2000-02-29 00:00:00"},   // leap day of a 400th year
      {19000229000000, false, "1900-02-29 00:00:00"},  // no leap day in a 100th year
      {20230229000000, false, "2023-02-29 00:00:00"},
      {20240431000000, false, "2024-04-31 00:00:00"},
      {20241301090000, false, "2024-13-01 09:00:00"},
      {20240100090000, false, "2024-01-00 09:00:00"},
      {20241105240000, false, "2024-11-05 24:00:00"},
      {20241105096000, false, "2024-11-05 09:60:00"},
      {20241105090060, false, "2024-11-05 09:00:60"},
      {101010000, true, "0000-01-01 01:00:00"},           // the first year
      {99991231235959, true, "9999-12-31 23:59:59"},      // the last year
      {100000101000000, false, "10000-01-01 00:00:00"},   // a five-digit year
      {-20241105090000, false, "-2024--11--5 -9:00:00"},  // negative
      {0, false, "0000-00-00 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i14);
    EXPECT_EQ(is_valid_i14(c.i14), c.valid);
    if (c.valid) {
      EXPECT_TRUE(is_valid_i12(c.i14 / 100));
    }
    EXPECT_EQ(second_text_i14(c.i14), c.second_text);
    const std::string second_text = c.second_text;
    EXPECT_EQ(minute_text_i14(c.i14), second_text.substr(0, second_text.size() - 3));
    const std::optional<DateTime> jst = jst_of_i14(c.i14);
    ASSERT_EQ(jst.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(i14_of_jst(*jst), c.i14);
    EXPECT_EQ(i12_of_jst(*jst), c.i14 / 100);
    EXPECT_EQ(split_i14(c.i14), (Fields{jst->date.year, jst->date.month, jst->date.day, jst->hour,
                                        jst->minute, jst->second}));
    EXPECT_EQ(pack_i14(split_i14(c.i14)), c.i14);
    char label[16];
    write_minute_label(c.i14 / 100, label);
    EXPECT_EQ(std::string(label, 16), minute_text_i12(c.i14 / 100));
  }
}

// The two bar builders once disagreed on a minute's years (one took any
// 32-bit year, the other 1 to 9999); a packed time now names years 0..9999
// and a 1-second bar's second is from 1970 on.
TEST(PackedTimeTest, YearBoundsOfPackedTimesAndOfBarSeconds) {
  EXPECT_TRUE(is_valid_i12(101010800));       // 0001-01-01 08:00, before UTC's year 1
  EXPECT_TRUE(is_valid_i12(1010000));         // 0000-01-01 00:00
  EXPECT_FALSE(is_valid_i12(1000001010000));  // 10000-01-01 00:00
  EXPECT_FALSE(is_valid_i12(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(utc_of_i12(101010800), (DateTime{{0, 12, 31}, 23, 0, 0}));

  EXPECT_FALSE(is_bar_time_i14(19691231235959));
  EXPECT_TRUE(is_bar_time_i14(19700101000000));
  EXPECT_TRUE(is_bar_time_i14(99991231235959));
  EXPECT_FALSE(is_bar_time_i14(100000101000000));
  EXPECT_FALSE(is_bar_time_i14(202401050900));  // twelve digits
}

// The label writer splits a minute its own way; the label of its fields,
// written field by field, must read the same for every digit each field
// can hold.
TEST(PackedTimeTest, MinuteLabelsMatchTheLabelsOfTheirFields) {
  static_assert([] {
    char out[16];
    write_minute_label(202412310905, out);
    return std::string_view(out, 16) == "2024-12-31 09:05";
  }());
  for (const int64_t year : {1, 9, 10, 99, 100, 999, 1000, 1970, 2000, 2024, 2099, 9999}) {
    for (int64_t month = 1; month <= 12; ++month) {
      for (const int64_t day : {1, 9, 10, 19, 20, 28, 29, 30, 31}) {
        for (int64_t hour = 0; hour < 24; ++hour) {
          for (int64_t minute = 0; minute < 60; ++minute) {
            const int64_t i12 = pack_i12({year, month, day, hour, minute, 0});
            char label[16];
            write_minute_label(i12, label);
            ASSERT_EQ(std::string(label, 16), minute_text_i12(i12)) << i12;
          }
        }
      }
    }
  }
  // Past the valid range the label stays what the digits give, one by one:
  // a caller writing a number it never checked gets no read outside memory.
  for (const int64_t i12 : {int64_t{0}, int64_t{999'999'999'999}, int64_t{1'000'000'000'000},
                            int64_t{-1}, int64_t{-202'401'010'000},
                            std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()}) {
    const Fields f = split_i12(i12);
    std::string expected(16, '\0');
    const auto digits = [&expected](size_t at, int64_t v) {
      expected[at] = static_cast<char>('0' + v / 10);
      expected[at + 1] = static_cast<char>('0' + v % 10);
    };
    digits(0, f.year / 100);
    digits(2, f.year % 100);
    expected[4] = '-';
    digits(5, f.month);
    expected[7] = '-';
    digits(8, f.day);
    expected[10] = ' ';
    digits(11, f.hour);
    expected[13] = ':';
    digits(14, f.minute);
    char label[16];
    write_minute_label(i12, label);
    EXPECT_EQ(std::string(label, 16), expected) << i12;
  }
}

TEST(PackedTimeTest, MinuteCountsStepAcrossDaysMonthsAndYears) {
  struct Case {
    int64_t from;
    int64_t minutes;
    std::optional<int64_t> to;
  };
  const std::vector<Case> cases = {
      {202411051544, 1, 202411051545},
      {202411052359, 1, 202411060000},  // day rollover
      {202401312359, 1, 202402010000},  // month rollover
      {202412312359, 1, 202501010000},  // year rollover
      {202402282359, 1, 202402290000},  // onto a leap day
      {202302282359, 1, 202303010000},  // no leap day
      {202501010000, -1, 202412312359},
      {202411050845, 420, 202411051545},
      {202411050845, 0, 202411050845},
      {999912312359, 1, std::nullopt},  // past the last year
      {1010000, -1, std::nullopt},      // before the first
      {202402300900, 1, std::nullopt},  // not a minute
      {202411050845, std::numeric_limits<int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(add_minutes_i12(c.from, c.minutes), c.to);
  }
  EXPECT_EQ(minute_count_of_i12(197001010900), 0);
  EXPECT_EQ(minute_count_of_i12(197001010859), -1);
  EXPECT_EQ(i12_of_minute_count(28'846'620), 202411051800);
  EXPECT_EQ(minute_count_of_i12(202411051800), 28'846'620);
  EXPECT_FALSE(minute_count_of_i12(202411052400));
}

// A stored 1-second record may hold any int64 second: the wide forms take
// every one and keep the order.
TEST(PackedTimeTest, WideFormsCoverEveryInt64Second) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(utc_seconds_to_i14(kMax), kMax);
  EXPECT_EQ(utc_seconds_to_i14(kMin), kMin);
  EXPECT_EQ(utc_seconds_to_i14(-1), 19700101085959);
  const int64_t last_9999 = *i14_to_utc_seconds(99991231235959);
  EXPECT_EQ(utc_seconds_to_i14(last_9999 + 1), 100000101000000);
  EXPECT_TRUE(i14_to_utc_seconds(100000101000000));  // real, though not valid
  EXPECT_FALSE(i14_to_utc_seconds(20241105090060));
  EXPECT_EQ(i12_to_utc_seconds(202411050900), 1730764800);
  EXPECT_EQ(second_label(jst_fields_of_utc_seconds(-62'167'219'200 - 32'400 - 1)).view(),
            "-0001-12-31 23:59:59");
  EXPECT_EQ(second_label(jst_fields_of_utc_seconds(-62'167'219'200 - 32'400)).view(),
            "0000-01-01 00:00:00");
}

}  // namespace
}  // namespace zu225_vavivavu::platform::packed_time
