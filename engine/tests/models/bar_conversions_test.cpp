// The engine's fast conversions of bar fields must agree exactly with the
// general functions they stand in for.
#include "../../src/models/bar_conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zu225_vavivavu/models/bar_label.hpp"

namespace zu225_vavivavu::models::market_data::detail {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

// The expected value goes through Unix seconds and back. The dates cover month and year ends, leap
// and non-leap Februaries, dates that do not exist, such as April 31 or month 0, and the limits of
// the year type, since the fast path must match on malformed input too.
TEST(BarConversionsTest, JapanTimeEqualsTheGeneralConversion) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  std::vector<ct::DateTime> times;
  for (const ct::Date d : std::vector<ct::Date>{
           {2024, 2, 28}, {2024, 2, 29}, {2023, 2, 28}, {2100, 2, 28}, {2000, 2, 29},
           {2024, 4, 30}, {2024, 12, 31}, {2024, 1, 1}, {2024, 3, 1}, {2024, 11, 5},
           {2024, 4, 31}, {2023, 2, 29}, {2024, 2, 30}, {2024, 0, 10}, {2024, 13, 1},
           {2024, 5, 0}, {2024, 5, 32}, {kMax, 12, 31}, {kMin, 1, 1}, {-1, 12, 31}}) {
    // Adding nine hours takes 14:00 to 23:00 of the same day and 15:00 to midnight of the next.
    // Hours 24 and 30 and minute 60 lie outside a normal clock.
    for (const uint32_t h : {0u, 8u, 14u, 15u, 23u, 24u, 30u}) {
      for (const uint32_t m : {0u, 59u, 60u}) times.push_back({d, h, m, 0});
    }
    times.push_back({d, 14, 59, 59});
    times.push_back({d, 15, 0, 60});
  }
  for (const ct::DateTime& t : times) {
    SCOPED_TRACE(ct::format_date(t.date) + " " + std::to_string(t.hour) + ":" +
                 std::to_string(t.minute) + ":" + std::to_string(t.second));
    const ct::DateTime want = ct::jst_from_unix_seconds(ct::to_unix_seconds(t));
    EXPECT_EQ(jst_of(t), want);
    const JstMinute got = jst_minute_of(t);
    EXPECT_EQ(got.date(), want.date);
    // The minute counts from midnight in Japan: 08:59 UTC is 17:59 there, which gives 17 * 60 + 59
    // = 1079.
    EXPECT_EQ(got.minute, want.hour * 60 + want.minute);
  }
}

TEST(BarConversionsTest, UtcOfAJapanMinuteEqualsTheGeneralConversion) {
  for (const ct::Date d : std::vector<ct::Date>{{2024, 3, 1}, {2024, 1, 1}, {2023, 3, 1},
                                                {2024, 2, 29}, {2024, 5, 31}, {2024, 4, 31},
                                                {2024, 0, 1}, {std::numeric_limits<int32_t>::min(), 1, 1}}) {
    // Minute 540 is 09:00 in Japan and 00:00 UTC of the same date, while 539 falls at 23:59 UTC of
    // the day before. 1440 and 2000 run past the end of the day.
    for (const uint32_t m : {0u, 539u, 540u, 990u, 1020u, 1439u, 1440u, 2000u}) {
      SCOPED_TRACE(ct::format_date(d) + " minute " + std::to_string(m));
      EXPECT_EQ(utc_of_jst_minute(d, m),
                ct::from_unix_seconds(ct::unix_seconds_from_jst({d, m / 60, m % 60, 0})));
    }
  }
}

TEST(BarConversionsTest, PricesEqualTheGeneralConversions) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so both conversions must round it
  // alike.
  for (const char* text : {"38000", "-38000", "0", "38000.5", "-0.25", "9007199254740992",
                           "9007199254740993", "79228162514264337593543950335", "1.0000000000000000000000000001"}) {
    SCOPED_TRACE(text);
    const dec::Decimal d = dec::parse(text).value();
    EXPECT_EQ(price_of(d), dec::to_f64_or_zero(d));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {38000.0, -38000.0, 0.0, -0.0, 0.5, 38000.1, 9007199254740992.0,
                         9007199254740994.0, -1152921504606846976.0, 1e30, 1e300, nan, inf, -inf}) {
    SCOPED_TRACE(v);
    const dec::Decimal got = decimal_of(v);
    // Where the general conversion yields no value, the fast one must give a zero decimal.
    const dec::Decimal want = dec::from_double(v).value_or(dec::Decimal{});
    // Text, sign and scale are compared separately, because equal numbers can still differ in sign
    // of zero or in scale.
    EXPECT_EQ(dec::to_string(got), dec::to_string(want));
    EXPECT_EQ(got.is_negative(), want.is_negative());
    EXPECT_EQ(got.scale(), want.scale());
  }
}

TEST(BarConversionsTest, LabelWrittenInPlaceEqualsTheFormattedLabelAndItsPackedForm) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The years cross each change in digit count, such as 999 to 1000 and 9999 to 10000, and include
  // negative ones.
  for (const int32_t year : {2024, 0, 9, 999, 1000, 9999, 10000, -1, kMin, kMax}) {
    for (const ct::DateTime t : std::vector<ct::DateTime>{{{year, 11, 5}, 17, 0, 0},
                                                          {{year, 1, 9}, 0, 5, 59},
                                                          {{year, 12, 31}, 23, 59, 0}}) {
      const ct::MinuteLabel want = ct::format_minute_label(t);
      SCOPED_TRACE(std::string(want.view()));
      ct::MinuteLabel got;
      // One call both fills `got` and returns the packed number, which must equal packing the
      // general label's text.
      const int64_t packed = put_minute_label(t, got);
      EXPECT_EQ(got.view(), want.view());
      // Compares the stored characters themselves, not only the text that the view exposes.
      EXPECT_EQ(got.chars, want.chars);
      EXPECT_EQ(packed, bar_label::datetime_to_i64(want.view()));
    }
  }
}

}  // namespace
}  // namespace zu225_vavivavu::models::market_data::detail
