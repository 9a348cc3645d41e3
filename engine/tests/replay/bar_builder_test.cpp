/*
 * Checks the building of one-minute bars from one-second bars. A pushed second either joins the
 * minute in progress or, when its minute differs, closes that one and starts its own; flush closes
 * the last. Results have two layers: the outer one tells success from error, and the inner one is
 * empty when no minute was closed. Prices are kept as doubles while a minute runs and become
 * decimals when it closes, so some errors appear only then. Input times are Japanese local time
 * and the finished bar's time is UTC.
 */
#include "zu225_vavivavu/replay/bar_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/realtime_driver/bar_builder_1s.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
using namespace zu225_vavivavu::replay::bar_builder;

// Only the time and the four prices are set; the remaining fields keep their defaults.
Bar1s sec(int64_t datetime_i, double open, double high, double low, double close) {
  Bar1s b;
  b.datetime_i = datetime_i;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  return b;
}

std::string text(const dec::Decimal& d) { return dec::to_string(d); }

TEST(BarBuilder, ASecondOfTheNextMinuteClosesTheMinute) {
  BarBuilder b;
  EXPECT_EQ(b.push(sec(20240105090005, 9.5, 10, 9, 9.5)), std::nullopt);
  EXPECT_EQ(b.push(sec(20240105090030, 10, 12, 8, 11)), std::nullopt);
  // A high equal to the running one changes only the close.
  EXPECT_EQ(b.push(sec(20240105090031, 10, 12, 8, 10.5)), std::nullopt);
  // This second belongs to 09:01, so the call returns the finished 09:00 minute: open 9.5 from the
  // first second, high 12 and low 8 from the second, close 10.5 from the third. Its own prices go
  // into the new minute.
  const auto minute = b.push(sec(20240105090100, 11, 11, 9, 10));
  ASSERT_TRUE(minute.has_value());
  ASSERT_TRUE(minute->has_value());
  const OhlcBar& m = **minute;
  // 09:00 in Japan is 00:00 UTC on the same day, nine hours earlier.
  EXPECT_EQ(m.datetime, (ct::DateTime{{2024, 1, 5}, 0, 0, 0}));
  EXPECT_EQ(text(m.open), "9.5");
  EXPECT_EQ(text(m.high), "12");
  EXPECT_EQ(text(m.low), "8");
  EXPECT_EQ(text(m.close), "10.5");
  EXPECT_EQ(m.volume, 0);
  ASSERT_TRUE(b.building());
  EXPECT_EQ(b.building()->minute_i12, 202401050901);

  // An earlier minute after a later one closes the later and opens it again.
  const auto back = b.push(sec(20240105090059, 1, 1, 1, 1));
  // The minute is compared for being different, not for being later. Going back to 09:00 therefore
  // gives out 09:01 and starts a second, separate 09:00 bar.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->datetime, (ct::DateTime{{2024, 1, 5}, 0, 1, 0}));
  EXPECT_EQ(b.building()->minute_i12, 202401050900);

  // Flush gives the minute once.
  const auto flushed = b.flush();
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ(text((*flushed)->close), "1");
  EXPECT_EQ(b.flush(), std::nullopt);
  EXPECT_FALSE(b.building());
}

TEST(BarBuilder, RefusesBadTimesAndPricesWithoutChange) {
  BarBuilder b;
  // True here means the push was accepted, although no minute has been closed yet.
  ASSERT_TRUE(b.push(sec(20240229090000, 1, 1, 1, 1)));  // a leap day
  const BuildingMinute before = *b.building();
  // In order: a leap day in a common year, hour 24, second 60, a time before 1970, a number with
  // twelve digits and a negative one. None of them may touch the minute in progress.
  for (const int64_t t : {int64_t{20230229090000}, int64_t{20240101240000}, int64_t{20240101093060},
                          int64_t{19691231235959}, int64_t{202401010900}, int64_t{-20240101090000}}) {
    SCOPED_TRACE(t);
    const auto r = b.push(sec(t, std::nan(""), 1, 1, 1));  // the time is checked first
    ASSERT_FALSE(r);
    EXPECT_EQ(display_text(r.error()),
              "invalid datetime_i (not YYYYMMDDHHmmss 14-digit): " + std::to_string(t));
    EXPECT_EQ(*b.building(), before);
  }
  struct Case {
    Bar1s bar;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Several prices are bad in the second case, and the high is the one named: the check goes high,
  // low, close and stops at the first failure.
  const Case cases[] = {
      {sec(20240229090001, 1, 1, 1, std::nan("")),
       "invalid price for close: NaN (NaN / inf / out of Decimal range)"},
      {sec(20240229090001, 1, inf, -inf, std::nan("")),
       "invalid price for high: inf (NaN / inf / out of Decimal range)"},
      {sec(20240229090001, 1, 1, -inf, 1),
       "invalid price for low: -inf (NaN / inf / out of Decimal range)"},
  };
  for (const Case& c : cases) {
    const auto r = b.push(c.bar);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_text(r.error()), c.text);
    EXPECT_EQ(*b.building(), before);
  }
}

TEST(BarBuilder, AMinuteOutOfDecimalRangeStaysInProgress) {
  BarBuilder b;
  // 1e30 is finite, so the push takes it, but it is too large for the decimal type. The failure
  // therefore comes when the minute is closed.
  ASSERT_TRUE(b.push(sec(20240105090000, 1, 1e30, 1, 1)));
  // A failed close leaves the old minute in place and does not start the new one, so pushing the
  // same second again gives the same error.
  for (int i = 0; i < 2; ++i) {
    const auto r = b.push(sec(20240105090100, 1, 1, 1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(display_text(r.error()),
              "invalid price for high: 1e30 (NaN / inf / out of Decimal range)");
    EXPECT_EQ(b.building()->minute_i12, 202401050900);
  }
  // Flush fails on the same price but, unlike push, drops the minute, so the builder is empty
  // afterwards.
  EXPECT_FALSE(b.flush());
  EXPECT_FALSE(b.building());
}

TEST(DecimalFromF64, KeepsTheBinaryDigits) {
  // The decimal holds what the double really stores, cut to 28 decimals, and not the short text
  // 0.1. 38125.5 has an exact binary form and comes out unchanged.
  EXPECT_EQ(text(*decimal_from_f64(0.1, "open")), "0.1000000000000000055511151231");
  EXPECT_EQ(text(*decimal_from_f64(38125.5, "open")), "38125.5");
  const auto nan = decimal_from_f64(std::nan(""), "x");
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), (InvalidPrice{"x", "NaN"}));
}

TEST(StartNewMinute, RefusesKeysThatNameNoMinute) {
  const Bar1s s = sec(0, 1, 2, 0.5, 1.5);
  const auto ok = start_new_minute(s, 202411060900);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->start_utc, (ct::DateTime{{2024, 11, 6}, 0, 0, 0}));
  EXPECT_EQ(ok->high, 2.0);
  // A key is a twelve-digit local minute. February 30, hour 24 and minute 60 are refused, and the
  // error shows the key with two zeros added for the seconds, hence key * 100.
  for (const int64_t key : {int64_t{202402300900}, int64_t{202411062400}, int64_t{202411060960}}) {
    const auto r = start_new_minute(s, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (BarBuildError{InvalidDatetime{key * 100}}));
  }
}

// The current replay's builder took any 32-bit year for a minute and this
// one only 1..9999; both now take the packed years 0..9999.
TEST(StartNewMinute, TakesThePackedYearsAsTheCurrentReplaysBuilderDoes) {
  const Bar1s s = sec(0, 1, 2, 0.5, 1.5);
  struct Case {
    int64_t key;
    std::optional<ct::DateTime> start_utc;
  };
  // Leading zeros vanish in a number: 101010800 is year 1, January 1, 08:00, and nine hours back
  // lands in year 0.
  const Case cases[] = {
      {101010800, ct::DateTime{{0, 12, 31}, 23, 0, 0}},  // before UTC's year 1
      {1010000, ct::DateTime{{-1, 12, 31}, 15, 0, 0}},   // the first packed minute
      {999912312359, ct::DateTime{{9999, 12, 31}, 14, 59, 0}},
      {1000001010000, std::nullopt},  // a five-digit year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto r = start_new_minute(s, c.key);
    ASSERT_EQ(r.has_value(), c.start_utc.has_value());
    if (r) {
      EXPECT_EQ(r->start_utc, *c.start_utc);
    }
    // The live driver's builder is run on the same keys, so the two must agree both on what they
    // refuse and on the UTC start.
    const auto other =
        zu225_vavivavu::r2::realtime_driver::bar_builder_1s::start_new_minute(s, c.key);
    ASSERT_EQ(other.has_value(), c.start_utc.has_value());
    if (other) {
      EXPECT_EQ(other->minute_start, *c.start_utc);
    }
  }
}

}  // namespace
