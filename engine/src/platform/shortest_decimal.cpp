/*
 * Turns a double into the decimal spelled by its shortest round-trip text, so 0.1 becomes exactly
 * 0.1. Whole numbers below 2^53 in magnitude skip the text. Others are printed in scientific form,
 * read back as digits and exponent, fitted to the largest scale and stripped of trailing zeros.
 * Zero, non-finite and too large values give a default Decimal.
 */
#include "zu225_vavivavu/platform/shortest_decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zu225_vavivavu::platform::shortest_decimal {

namespace dec = platform::decimal;

dec::Decimal decimal_of(double v) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (!std::isfinite(v) || v == 0.0) return {};
  if (v > -kExactIntegers && v < kExactIntegers && v == std::trunc(v)) {
    const auto whole = static_cast<int64_t>(v);
    const uint64_t magnitude =
        whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
    return *dec::Decimal::from_parts(magnitude, 0, whole < 0);
  }
  char text[40];
  const auto res = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  dec::Mantissa digits = 0;
  int32_t count = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
    ++count;
  }
  int32_t exponent = 0;
  // from_chars accepts no leading plus sign, so it is stepped over.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  // value = digits * 10^(exponent - (count - 1))
  int32_t scale = count - 1 - exponent;
  // For 1.5e+20 digits is 15 and scale is 1 - 20 = -19, so nineteen zeros are appended.
  while (scale < 0) {
    if (digits > dec::kMaxMantissa / 10) return {};
    digits *= 10;
    ++scale;
  }
  if (scale > static_cast<int32_t>(dec::kMaxScale)) {
    const int32_t drop = scale - static_cast<int32_t>(dec::kMaxScale);
    if (drop > 18) return {};  // 17 significant digits at most: rounds to 0
    dec::Mantissa divisor = 1;
    for (int32_t i = 0; i < drop; ++i) divisor *= 10;
    dec::Mantissa q = digits / divisor;
    const dec::Mantissa r = digits % divisor;
    // Rounds half to even: dropping one digit turns 25 into 2 and 35 into 4.
    if (r * 2 > divisor || (r * 2 == divisor && (q & 1) != 0)) ++q;
    digits = q;
    scale = static_cast<int32_t>(dec::kMaxScale);
  }
  if (digits == 0) return {};
  while (scale > 0 && digits % 10 == 0) {
    digits /= 10;
    --scale;
  }
  return dec::Decimal::from_parts(digits, static_cast<uint32_t>(scale), negative)
      .value_or(dec::Decimal{});
}

}  // namespace zu225_vavivavu::platform::shortest_decimal
