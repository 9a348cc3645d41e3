/*
 * Tests how one-second bars are folded into minute bars. A second that belongs to another minute
 * closes the forming one and starts its own, and flush closes the minute left at the end. Errors
 * come back as values at two moments: a bad time or a non-finite price is refused before it
 * touches the forming minute, while a finite price too large for a decimal fails only when its
 * minute closes.
 */
#include "zu225_vavivavu/r2/realtime_driver/bar_builder_1s.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace zu225_vavivavu::r2::realtime_driver::bar_builder_1s;
namespace dec = zu225_vavivavu::platform::decimal;
using zu225_vavivavu::platform::civil_time::DateTime;

Bar1s sec(int64_t datetime_i, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = datetime_i;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

Bar1s flat(int64_t datetime_i, double price) { return sec(datetime_i, price, price, price, price); }

std::string message(const BarBuildError1s& e) { return display_text(e); }

TEST(BarBuilder1s, ClosesAMinuteAtTheFirstSecondOfAnother) {
  BarBuilder1s b;
  // A push has three outcomes: an error, success without a closed minute, or success holding one.
  // Comparing with nullopt accepts only the second, which is why closing pushes below are tested
  // twice, once for the error and once for the minute.
  EXPECT_EQ(b.push(sec(20240105090000, 38000, 38010, 37995, 38005)), std::nullopt);
  ASSERT_TRUE(b.forming());
  EXPECT_EQ(b.forming()->minute_key, 202401050900);
  // Keys are Japan time but the start is UTC: 09:00 in Japan is 00:00 of the same date.
  EXPECT_EQ(b.forming()->minute_start, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(b.push(sec(20240105090030, 38005, 38030, 38000, 38020)), std::nullopt);
  // The open stays; the close follows the last second.
  EXPECT_EQ(b.push(sec(20240105090059, 38020, 38025, 37980, 37990)), std::nullopt);

  auto closed = b.push(flat(20240105090100, 37995));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(*closed);
  const MinuteConfirmed& m = **closed;
  EXPECT_EQ(m.minute_key, 202401050900);
  EXPECT_EQ(m.seconds.size(), 3u);
  EXPECT_EQ(m.seconds.back().datetime_i, 20240105090059);
  EXPECT_EQ(m.bar.datetime, (DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(dec::to_string(m.bar.open), "38000");
  // The extremes come from different seconds: the high from 09:00:30 and the low from 09:00:59.
  EXPECT_EQ(dec::to_string(m.bar.high), "38030");
  EXPECT_EQ(dec::to_string(m.bar.low), "37980");
  EXPECT_EQ(dec::to_string(m.bar.close), "37990");
  EXPECT_EQ(m.bar.volume, 0);
  ASSERT_TRUE(b.forming());
  EXPECT_EQ(b.forming()->minute_key, 202401050901);
  EXPECT_EQ(b.forming()->seconds.size(), 1u);

  // The last minute comes out at the end of the data, once.
  auto last = b.flush();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->minute_key, 202401050901);
  EXPECT_EQ(dec::to_string((*last)->bar.close), "37995");
  EXPECT_FALSE(b.has_forming());
  // A flush with nothing forming succeeds with an empty result, so a repeated call is no error.
  auto none = b.flush();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// What closes a minute is a different key, not a later one: 09:05:59 after 09:10:00 is accepted,
// closes 09:10 and leaves 09:05 forming.
TEST(BarBuilder1s, ASecondOfAnEarlierMinuteClosesTheFormingOne) {
  BarBuilder1s b;
  ASSERT_TRUE(b.push(flat(20240105091000, 38000)));
  auto closed = b.push(flat(20240105090559, 37900));
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->minute_key, 202401050910);
  EXPECT_EQ(b.forming()->minute_key, 202401050905);
  EXPECT_EQ(b.forming()->minute_start, (DateTime{{2024, 1, 5}, 0, 5, 0}));
}

TEST(BarBuilder1s, RejectedSecondsLeaveTheBuilderAsItWas) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Bar1s bar;
    BarBuildError1s error;
    // Null where only the error value is compared and not its wording.
    const char* text;
  };
  // The time is checked first, then open, high, low and close in that order, and the first failure
  // is the one reported. The last second of 1969 is a real time and is still refused with the same
  // error as an impossible date.
  const std::vector<Case> cases = {
      {"30 February", flat(20240230090000, 1), InvalidDatetime{20240230090000},
       "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): 20240230090000"},
      {"29 February of a common year", flat(20230229090000, 1), InvalidDatetime{20230229090000},
       "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): 20230229090000"},
      {"before 1970", flat(19691231235959, 1), InvalidDatetime{19691231235959},
       "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): 19691231235959"},
      {"month 13", flat(20241301090000, 1), InvalidDatetime{20241301090000}, nullptr},
      {"day 0", flat(20240100090000, 1), InvalidDatetime{20240100090000}, nullptr},
      {"hour 24", flat(20240105240000, 1), InvalidDatetime{20240105240000}, nullptr},
      {"minute 60", flat(20240105096000, 1), InvalidDatetime{20240105096000}, nullptr},
      {"second 60", flat(20240105090060, 1), InvalidDatetime{20240105090060}, nullptr},
      {"12 digits", flat(202401050900, 1), InvalidDatetime{202401050900}, nullptr},
      {"15 digits", flat(202401050900000, 1), InvalidDatetime{202401050900000}, nullptr},
      {"negative", flat(-20240105090000, 1), InvalidDatetime{-20240105090000}, nullptr},
      {"NaN high", sec(20240105090001, 1, nan, 1, 1), InvalidPrice{"high", "NaN"},
       "invalid price for high: NaN (NaN / inf / out of Decimal range)"},
      {"inf open", sec(20240105090001, inf, 1, 1, 1), InvalidPrice{"open", "inf"},
       "invalid price for open: inf (NaN / inf / out of Decimal range)"},
      {"-inf low", sec(20240105090001, 1, 1, -inf, 1), InvalidPrice{"low", "-inf"}, nullptr},
      {"NaN close", sec(20240105090001, 1, 1, 1, nan), InvalidPrice{"close", "NaN"}, nullptr},
      {"the first bad price counts", sec(20240105090001, 1, inf, nan, nan),
       InvalidPrice{"high", "inf"}, nullptr},
      {"the time before the prices", sec(20240230090000, nan, 1, 1, 1),
       InvalidDatetime{20240230090000}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarBuilder1s b;
    // One good second goes in first so that a partial update would show. The bad prices fall in
    // the same minute, so merging one would change the count, and could also move the high from
    // 38010 or the close from 38005.
    ASSERT_TRUE(b.push(sec(20240105090000, 38000, 38010, 37990, 38005)));
    auto got = b.push(c.bar);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    if (c.text) {
      EXPECT_EQ(message(got.error()), c.text);
    }
    ASSERT_TRUE(b.forming());
    EXPECT_EQ(b.forming()->seconds.size(), 1u);
    EXPECT_EQ(b.forming()->high, 38010.0);
    EXPECT_EQ(b.forming()->close, 38005.0);
  }
  // Into an empty builder: still empty.
  BarBuilder1s empty;
  EXPECT_FALSE(empty.push(flat(20240230090000, 1)));
  EXPECT_FALSE(empty.has_forming());
}

TEST(BarBuilder1s, APriceBeyondTheDecimalRangeLosesItsMinute) {
  // Finite, so accepted, but no exact decimal holds it when the minute
  // closes: the minute is lost and the second that closed it is not kept.
  BarBuilder1s b;
  ASSERT_TRUE(b.push(sec(20240105090000, 38000, 1e30, 37990, 38005)));
  auto got = b.push(flat(20240105090100, 38000));
  ASSERT_FALSE(got);
  // The error names the high of the minute being closed, not the second just pushed, whose price
  // of 38000 is fine.
  EXPECT_EQ(got.error(), (BarBuildError1s{InvalidPrice{"high", "1e30"}}));
  EXPECT_EQ(message(got.error()), "invalid price for high: 1e30 (NaN / inf / out of Decimal range)");
  EXPECT_FALSE(b.has_forming());

  BarBuilder1s f;
  ASSERT_TRUE(f.push(sec(20240105090000, 38000, 38000, -1e29, 38005)));
  // Flush converts prices the same way as a closing push, so it can fail too and its result needs
  // the same check.
  auto flushed = f.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), (BarBuildError1s{InvalidPrice{"low", "-1e29"}}));
}

TEST(BarBuilder1s, DecimalsKeepTheBinaryValue) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.1 has no exact binary form, so the text shows the digits of the nearest double to 28 places.
  // A conversion through the shortest decimal text would give 0.1 and fail here.
  const std::vector<Case> cases = {
      {38000.0, "38000"},
      {38002.5, "38002.5"},
      {0.1, "0.1000000000000000055511151231"},
      {-12.25, "-12.25"},
  };
  for (const Case& c : cases) {
    auto d = decimal_from_f64(c.value, "open");
    ASSERT_TRUE(d);
    EXPECT_EQ(dec::to_string(*d), c.text);
  }
  EXPECT_EQ(decimal_from_f64(std::nan(""), "close").error(), (InvalidPrice{"close", "NaN"}));
  EXPECT_EQ(decimal_from_f64(8e28, "low").error(), (InvalidPrice{"low", "8e28"}));
  // Only NaN and the infinities fail this check; the size of a price is judged by
  // decimal_from_f64, which refuses 8e28 above.
  EXPECT_TRUE(validate_finite(-1e300, "open"));
  EXPECT_EQ(validate_finite(-std::numeric_limits<double>::infinity(), "low").error(),
            (InvalidPrice{"low", "-inf"}));
}

TEST(BarBuilder1s, StartingAMinute) {
  const Bar1s first = sec(20250131235900, 1, 2, 0.5, 1.5);
  // The start comes from the key argument and not from the second's own time: the same second
  // passed below with the key 202502010005 starts at 15:05 UTC.
  auto m = start_new_minute(first, 202501312359);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->minute_start, (DateTime{{2025, 1, 31}, 14, 59, 0}));
  EXPECT_EQ(m->seconds, std::vector<Bar1s>{first});
  EXPECT_EQ(m->open, 1.0);
  EXPECT_EQ(m->high, 2.0);
  EXPECT_EQ(m->low, 0.5);
  EXPECT_EQ(m->close, 1.5);
  // Early morning in Japan is the previous day in UTC.
  EXPECT_EQ(start_new_minute(first, 202502010005)->minute_start, (DateTime{{2025, 1, 31}, 15, 5, 0}));
  for (int64_t bad : {int64_t{202402300900}, int64_t{202401052400}, int64_t{202401050960},
                      int64_t{-202401050900}}) {
    SCOPED_TRACE(bad);
    auto e = start_new_minute(first, bad);
    ASSERT_FALSE(e);
    // A bad key is reported with two zero digits for the seconds, so 202402300900 appears as
    // 20240230090000, the 14-digit form the error text speaks of.
    EXPECT_EQ(e.error().datetime_i, bad * 100);
  }
  // Multiplying this key by 100 would overflow 64 bits, so the call must fail, and no reported
  // value is compared.
  EXPECT_FALSE(start_new_minute(first, std::numeric_limits<int64_t>::max()));

  EXPECT_EQ(debug_text(InvalidDatetime{20240230090000}),
            "InvalidDatetime { datetime_i: 20240230090000 }");
  EXPECT_EQ(debug_text(InvalidPrice{"high", "NaN"}),
            "InvalidPrice { field: \"high\", value_repr: \"NaN\" }");
}

}  // namespace
