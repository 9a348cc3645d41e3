/*
 * Checks decimal parsing, printing, comparison, arithmetic, rounding and conversion to and from
 * integers and doubles. Most tests are tables whose expected results are texts, because a text
 * shows the scale as well as the value, while Decimal's own equality ignores the scale. The
 * literals become values through one helper built on parse, so a fault in parsing shows up in
 * nearly the whole suite; look at the parse tests first. One test uses seeded random operands
 * instead and checks identities between the operations.
 */
#include "zu225_vavivavu/platform/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zu225_vavivavu::platform::decimal {
namespace {

// This is 2^96 - 1, the largest mantissa, written with scale 0. It has 29 digits, but not every
// 29-digit number fits, which is why several cases sit right at this value.
constexpr const char* kMax = "79228162514264337593543950335";

// A text that does not parse fails the test through EXPECT and yields zero, so the caller goes on.
// ASSERT cannot be used here because it returns without a value.
Decimal dec(std::string_view text) {
  const auto d = parse(text);
  EXPECT_TRUE(d.has_value()) << text << ": " << (d ? "" : d.error());
  return d.value_or(Decimal{});
}

TEST(DecimalTest, TextRoundTripsKeepTheScale) {
  // Each text must come back character for character, so trailing zeros count: 1.50 may not turn
  // into 1.5. 18446744073709551616 is 2^64, the first integer whose mantissa needs more than 64
  // bits.
  for (const char* text : {"0", "1", "-1", "1.50", "38125.5", "38000", "-0.005",
                           "0.0000000000000000000000000001", "-7.9228162514264337593543950335",
                           kMax, "-79228162514264337593543950335", "18446744073709551616",
                           "12345678901234567890.123456789", "0.1000000000000000055511151231"}) {
    EXPECT_EQ(to_string(dec(text)), text);
  }
}

TEST(DecimalTest, ParseNormalisesSignsAndRoundsPast28Places) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Half to even at the 28th place: a 29th digit of 5 after 0 is a tie and goes down to 0, after 1
  // it goes up to 2. Any nonzero digit further on breaks the tie, so ...050000000001 goes up to 1.
  // The last row has 20 whole digits, which leaves room for 9 of its 13 places.
  const std::vector<Case> cases = {
      {"+2.5", "2.5"},
      {"-0", "0"},
      {"-0.00", "0.00"},
      {"007", "7"},
      {"0000000000000000000000000000000000012.5", "12.5"},
      // 29 or more places: rounded half to even at 28.
      {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000050000000001", "0.0000000000000000000000000001"},
      {"1.000000000000000000000000000000", "1.0000000000000000000000000000"},
      // 29 significant digits with a fraction: places are given up to fit 96 bits.
      {"7.92281625142643375935439503354", "7.9228162514264337593543950335"},
      {"79228162514264337593543950335.4", kMax},
      {"12345678901234567890.1234567890123", "12345678901234567890.123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(dec(c.text)), c.expected) << c.text;
}

TEST(DecimalTest, ParseRefusesWhatIsNotAPlainDecimal) {
  // A digit is required on both sides of a point, and exponents, separators, blanks, second signs
  // and full-width digits are refused. The error quotes the input unchanged.
  for (const char* bad : {"", "-", "+", ".", "1.", ".5", "1e5", "1,000", " 1", "1 ", "--1", "+-1",
                          "1.2.3", "0x10", "nan", "inf", "１２", "12a"}) {
    const auto r = parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), std::string("数値として読めません: ") + bad);
  }
  // The limit applies after rounding: ...335.5 is a tie, 335 is odd, so it goes to ...336, which
  // is 2^96 and too large. The same number ending in .4 is accepted in the test above.
  for (const char* big : {"79228162514264337593543950336", "79228162514264337593543950335.5",
                          "100000000000000000000000000000", "-99999999999999999999999999999999"}) {
    const auto r = parse(big);
    ASSERT_FALSE(r.has_value()) << big;
    EXPECT_EQ(r.error(), std::string("数値が大きすぎます: ") + big);
  }
}

TEST(DecimalTest, LargestMantissaAndParts) {
  const Decimal max = dec(kMax);
  EXPECT_EQ(max.mantissa(), kMaxMantissa);
  EXPECT_EQ(max.scale(), 0u);
  // The mantissa type has to hold 2^96 itself, or this sum would wrap and the range check would
  // see a small number.
  EXPECT_FALSE(Decimal::from_parts(kMaxMantissa + 1, 0, false));
  EXPECT_FALSE(Decimal::from_parts(1, 29, false));
  // A zero drops its sign but keeps its scale, so there is a single sign for zero and three places
  // still print.
  const auto negative_zero = Decimal::from_parts(0, 3, true);
  ASSERT_TRUE(negative_zero);
  EXPECT_FALSE(negative_zero->is_negative());
  EXPECT_EQ(to_string(*negative_zero), "0.000");
}

TEST(DecimalTest, ComparesByValueAcrossScales) {
  EXPECT_EQ(dec("1.0"), dec("1.00"));
  EXPECT_EQ(dec("1"), dec("1.0000000000000000000000000000"));
  EXPECT_EQ(dec("-0"), dec("0.000"));
  EXPECT_EQ(*Decimal::from_parts(0, 5, true), Decimal{});
  EXPECT_LT(dec("1.5"), dec("1.51"));
  EXPECT_GT(dec("2"), dec("1.9999999999999999999999999999"));
  EXPECT_LT(dec("-2"), dec("-1.9999999999999999999999999999"));
  EXPECT_LT(dec("-0.1"), dec("0"));
  EXPECT_LT(dec("0"), dec("0.0000000000000000000000000001"));
  // Scaling the coarser side up would pass 128 bits here.
  EXPECT_GT(dec(kMax), dec("7.9228162514264337593543950335"));
  // Opposite signs settle the order whatever the magnitudes and scales are.
  EXPECT_LT(dec("-79228162514264337593543950335"), dec("-0.0000000000000000000000000001"));
  // The ordering is weak, not strong: the two values are equivalent but can still be told apart by
  // their texts, 38000.25 and 38000.250.
  EXPECT_EQ(dec("38000.25") <=> dec("38000.250"), std::weak_ordering::equivalent);
}

TEST(DecimalTest, ArithmeticKeepsScalesAndRoundsHalfToEven) {
  struct Case {
    const char* a;
    char op;
    const char* b;
    const char* expected;
  };
  // A sum takes the larger scale (1.50 - 1.5 is 0.00) and a product adds the scales (1.5 * 2.0 is
  // 3.00) while the result fits. In the last row the exact product ends in .40 and needs 30
  // digits; giving up one place leaves a mantissa ending in 0334, one below the largest. 1 divided
  // by the largest value is about 1.3e-29, less than half a unit in the 28th place, so it becomes
  // 0.
  const std::vector<Case> cases = {
      {"1.5", '+', "2.25", "3.75"},
      {"38000", '+', "0.5", "38000.5"},
      {"1.50", '-', "1.5", "0.00"},
      {"1", '-', "2.5", "-1.5"},
      {"-1.5", '-', "-1.5", "0.0"},
      {"-1.5", '+', "1.25", "-0.25"},
      {"1.5", '*', "2.0", "3.00"},
      {"-0.5", '*', "0.5", "-0.25"},
      {"38125.5", '*', "-2", "-76251.0"},
      {"10", '/', "4", "2.5"},
      {"1", '/', "3", "0.3333333333333333333333333333"},
      {"2", '/', "3", "0.6666666666666666666666666667"},
      {"-2", '/', "3", "-0.6666666666666666666666666667"},
      {"1.00", '/', "2", "0.50"},
      {"3.00", '/', "1", "3.00"},
      {"100", '/', "0.5", "200"},
      {"0", '/', "7", "0"},
      {"1", '/', "79228162514264337593543950335", "0"},
      // Too many places: the product is rounded, not refused.
      {"0.0000000000001", '*', "0.00000000000000005", "0.0000000000000000000000000000"},
      {"0.00000000000001", '*', "0.000000000000015", "0.0000000000000000000000000002"},
      {"1.0000000000000000000000000001", '*', "1.0000000000000000000000000001",
       "1.0000000000000000000000000002"},
      // Too many digits: places are given up to keep the whole part.
      {kMax, '-', "0.5", "79228162514264337593543950334"},  // .5 rounds to even
      {kMax, '-', "0.6", "79228162514264337593543950334"},
      // .55 cannot keep a place (...033.6 needs 2^96), so it rounds from .55 to ...034.
      {"7922816251426433759354395033.5", '+', "0.05", "7922816251426433759354395034"},
      {"3961408125713216879677197516.7", '*', "2.0", "7922816251426433759354395033.4"},
  };
  for (const auto& c : cases) {
    const Decimal a = dec(c.a);
    const Decimal b = dec(c.b);
    // Any operator other than the three named falls through to division, so a new operator in the
    // table needs its own branch here.
    const Result<Decimal> r = c.op == '+'   ? add(a, b)
                              : c.op == '-' ? sub(a, b)
                              : c.op == '*' ? mul(a, b)
                                            : div(a, b);
    ASSERT_TRUE(r.has_value()) << c.a << c.op << c.b << ": " << r.error();
    EXPECT_EQ(to_string(*r), c.expected) << c.a << c.op << c.b;
  }
}

TEST(DecimalTest, RandomValuesObeyExactIdentities) {
  // Small operands keep every product exact, so these identities must hold.
  std::mt19937_64 rng(20241105);
  // Mantissas run from -10^9 to 10^9 and scales from 0 to 8. A product therefore needs at most
  // 10^18 and 16 places, well inside 96 bits and 28 places, so nothing is rounded. The fixed seed
  // makes a failing pair come back on the next run.
  auto random_decimal = [&] {
    // The cast comes before the subtraction because the generator's result is unsigned, and
    // subtracting from a small one would wrap instead of going negative.
    const int64_t m = static_cast<int64_t>(rng() % 2'000'000'001) - 1'000'000'000;
    const auto scale = static_cast<uint32_t>(rng() % 9);
    return *Decimal::from_parts(static_cast<Mantissa>(m < 0 ? -m : m), scale, m < 0);
  };
  for (int i = 0; i < 5000; ++i) {
    const Decimal a = random_decimal();
    const Decimal b = random_decimal();
    EXPECT_EQ(sub(add(a, b).value(), b).value(), a) << to_string(a) << " " << to_string(b);
    const Decimal product = mul(a, b).value();
    // A zero divisor is an error in div, and there would be no value to take.
    if (!b.is_zero()) {
      EXPECT_EQ(div(product, b).value(), a) << to_string(a) << " " << to_string(b);
    }
    const double da = to_double(a).value();
    const double db = to_double(b).value();
    // Converting to the nearest double cannot reverse an order but can in general merge two
    // neighbours, so equal doubles say nothing about the decimals.
    if (da != db) {
      EXPECT_EQ(a < b, da < db) << to_string(a) << " " << to_string(b);
    }
  }
}

TEST(DecimalTest, OverflowAndDivisionByZeroAreReported) {
  const Decimal max = dec(kMax);
  const Decimal tiny = dec("0.0000000000000000000000000001");
  // Adding 0.5 to the largest value is a tie that goes to the even 2^96, so it overflows just as
  // adding 1 does. 10 divided by 10^-28 is 10^29, also past the limit.
  for (const auto& r : {add(max, dec("1")), add(max, dec("0.5")),
                        sub(dec("-79228162514264337593543950335"), dec("1")), mul(max, dec("1.1")),
                        mul(dec("10000000000000000"), dec("10000000000000000")),
                        div(max, dec("0.1")), div(dec("10"), tiny)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "計算結果が範囲を超えました");
  }
  // Zero is recognised as a divisor at any scale, and 0 / 0.00 gets this error too, not a zero
  // result.
  for (const auto& r : {div(dec("1"), dec("0")), div(dec("0"), dec("0.00"))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "0 で割ることはできません");
  }
  // Here the exact sum ends in 335.4 and rounds back down to the largest value, so it succeeds
  // where adding 0.5 fails.
  EXPECT_EQ(add(max, dec("0.4")).value(), max);
  EXPECT_EQ(to_string(div(dec("1"), dec("0.1")).value()), "10");
}

TEST(DecimalTest, RoundingModesOnHalves) {
  struct Case {
    const char* value;
    uint32_t places;
    const char* away;
    const char* even;
  };
  // The modes differ only on an exact tie with an even digit before it: 2.45 to one place gives
  // 2.5 or 2.4, while 2.55 gives 2.6 in both because 5 is odd. 2.451 is past the tie and goes up
  // in both. Asking for more places than the value has does not pad it with zeros, and -0.5
  // rounded to even loses its sign.
  const std::vector<Case> cases = {
      {"2.5", 0, "3", "2"},
      {"3.5", 0, "4", "4"},
      {"-2.5", 0, "-3", "-2"},
      {"-3.5", 0, "-4", "-4"},
      {"0.5", 0, "1", "0"},
      {"-0.5", 0, "-1", "0"},
      {"2.45", 1, "2.5", "2.4"},
      {"2.55", 1, "2.6", "2.6"},
      {"2.451", 1, "2.5", "2.5"},
      {"2.449", 1, "2.4", "2.4"},
      {"38125.125", 2, "38125.13", "38125.12"},
      {"1.5", 3, "1.5", "1.5"},  // already within the places
      {"7.9228162514264337593543950335", 0, "8", "8"},
      {"7922816251426433759354395033.5", 0, "7922816251426433759354395034",
       "7922816251426433759354395034"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(round_dp(dec(c.value), c.places, RoundingMode::HalfAwayFromZero)), c.away)
        << c.value;
    EXPECT_EQ(to_string(round_dp(dec(c.value), c.places, RoundingMode::HalfEven)), c.even)
        << c.value;
  }
}

TEST(DecimalTest, FromIntegers) {
  EXPECT_EQ(to_string(from_int64(0)), "0");
  EXPECT_EQ(to_string(from_int64(-38000)), "-38000");
  // The magnitude is 2^63, one more than int64_t can hold, so negating the argument as a signed
  // number would overflow.
  EXPECT_EQ(to_string(from_int64(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_string(from_uint64(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(DecimalTest, ToDoubleIsTheNearestDouble) {
  struct Case {
    const char* text;
    double expected;
  };
  // The comparison is exact, with no tolerance. 0.1000000000000000055511151231 is what from_double
  // makes of 0.1 and must lead back to it. Literals with more digits than a double holds are
  // rounded by the compiler, which supplies the expected value.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"38000.25", 38000.25},
      {"38125.5", 38125.5},
      {"-0.1", -0.1},
      {"0.1000000000000000055511151231", 0.1},
      {"0.0000000000000000000000000001", 1e-28},
      {kMax, 79228162514264337593543950335.0},
      {"123456789012345678.9", 123456789012345678.9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_double(dec(c.text)), c.expected) << c.text;
    EXPECT_EQ(to_f64_or_zero(dec(c.text)), c.expected) << c.text;
  }
}

TEST(DecimalTest, FromDoubleKeepsTheExactBinaryValueRoundedToFit) {
  struct Case {
    double value;
    const char* expected;
  };
  // The digits are those of the stored binary value, so 38000.1 shows its error, cut to 24 places
  // because five whole digits leave no room for more. Doubles just below 2^96 are 2^43 apart,
  // which makes the last row the largest double that fits.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {38000.0, "38000"},
      {38000.25, "38000.25"},
      {-38000.25, "-38000.25"},
      {0.5, "0.5"},
      {0x1p-28, "0.0000000037252902984619140625"},  // exact, 28 places
      {0x1p-29, "0.0000000018626451492309570312"},  // ...5 at the 29th place: to even
      {0.1, "0.1000000000000000055511151231"},
      {38000.1, "38000.099999999998544808477163"},
      {1e-29, "0"},
      {6e-29, "0.0000000000000000000000000001"},
      {5e-29, "0"},  // just below the half
      {std::numeric_limits<double>::denorm_min(), "0"},
      {0x1p95, "39614081257132168796771975168"},
      {79228162514264337593543950335.0 - 0x1p43, "79228162514264328797450928128"},
  };
  for (const auto& c : cases) {
    const auto d = from_double(c.value);
    ASSERT_TRUE(d.has_value()) << c.value;
    EXPECT_EQ(to_string(*d), c.expected) << c.value;
    EXPECT_EQ(to_string(from_double_or_zero(c.value)), c.expected) << c.value;
  }
  // 2^96 is the first power of two past the largest mantissa. The plain conversion reports these
  // inputs as failures, while the _or_zero form gives zero, which its caller cannot tell from a
  // real zero.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 0x1p96, -0x1p96, 1e300}) {
    EXPECT_FALSE(from_double(bad).has_value()) << bad;
    EXPECT_EQ(from_double_or_zero(bad), Decimal{}) << bad;
  }
}

TEST(DecimalTest, ShortestTextOfADouble) {
  struct Case {
    double value;
    const char* expected;
  };
  // Unlike from_double, this goes by the shortest digits that identify the double, so 0.1 gives
  // 0.1 without the binary tail. That also makes 1.5e-28 an exact tie, which goes to the even 2.
  const std::vector<Case> cases = {
      {38250.0, "38250"},
      {38250.5, "38250.5"},
      {-38250.5, "-38250.5"},
      {0.1, "0.1"},
      {38000.1, "38000.1"},
      {-0.0, "0"},
      {1e20, "100000000000000000000"},
      {1.5e-28, "0.0000000000000000000000000002"},  // 28 places, half to even
      {1e-40, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), "0"},
      {-std::numeric_limits<double>::infinity(), "0"},
      {1e300, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(from_f64_shortest_or_zero(c.value)), c.expected) << c.value;
  }
}

TEST(DecimalTest, DoublesSurviveTheRoundTrip) {
  // Any double with at most 15 significant digits in range comes back as itself.
  for (double v : {38125.5, 0.1, 38000.1, -12345.678, 1e-10, 123456789012345.0, 9.87654321e20}) {
    const auto d = from_double(v);
    ASSERT_TRUE(d.has_value()) << v;
    // 1e-10 keeps the fewest digits here: rounding at 28 places moves it by at most 5e-29, far
    // less than the gap of about 1.3e-26 to the next double.
    EXPECT_EQ(to_double(*d), v) << v;
  }
}

TEST(DecimalTest, WriteTextNeedsRoomAndNeverAllocates) {
  char buf[kMaxTextLength];
  // The first two texts are 31 characters long: sign, one digit, point and 28 places.
  for (const char* text : {"-7.9228162514264337593543950335", "-0.0000000000000000000000000001",
                           "-79228162514264337593543950335", "38125.5"}) {
    const Decimal d = dec(text);
    const size_t n = write_text(d, buf, sizeof buf);
    // The length comes from the return value; the test does not expect a terminating zero.
    EXPECT_EQ(std::string_view(buf, n), text);
    EXPECT_LE(n, kMaxTextLength);
    // The fill makes a stray write visible. With one character too few the call returns 0, which
    // no real text can have as its length.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(write_text(d, buf, n - 1), 0u);
    EXPECT_EQ(buf[0], '#') << "nothing is written when the text does not fit";
  }
}

}  // namespace
}  // namespace zu225_vavivavu::platform::decimal
