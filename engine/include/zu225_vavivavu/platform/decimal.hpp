#pragma once
// Exact decimal numbers: a 96-bit unsigned mantissa, a sign and a decimal
// scale of 0..28, so that value = ±mantissa / 10^scale. Prices are held this
// way so that "38125.5" stays 38125.5 and no binary rounding creeps in.
//
// Results that need more digits than fit are rounded half to even; results
// whose whole part does not fit are reported as errors, never wrapped.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::platform::decimal {

using result::Result;

using Mantissa = unsigned __int128;

inline constexpr uint32_t kMaxScale = 28;
inline constexpr Mantissa kMaxMantissa = (Mantissa{1} << 96) - 1;  // 79228162514264337593543950335
/// The longest text write_text() produces: sign, 29 digits and the point.
inline constexpr size_t kMaxTextLength = 31;

enum class RoundingMode {
  HalfAwayFromZero,  // 2.5 -> 3, -2.5 -> -3
  HalfEven,          // 2.5 -> 2, 3.5 -> 4
};

/// A value type; the default is 0. There is no negative zero: every function
/// that would make one gives 0 instead, so -0 and 0 are the same value.
class Decimal {
 public:
  constexpr Decimal() = default;

  /// Nothing when `mantissa` exceeds kMaxMantissa or `scale` exceeds kMaxScale.
  static constexpr std::optional<Decimal> from_parts(Mantissa mantissa, uint32_t scale,
                                                     bool negative) {
    if (mantissa > kMaxMantissa || scale > kMaxScale) return std::nullopt;
    Decimal d;
    d.lo_ = static_cast<uint64_t>(mantissa);
    d.hi_ = static_cast<uint32_t>(mantissa >> 64);
    d.scale_ = static_cast<uint8_t>(scale);
    d.negative_ = negative && mantissa != 0;
    return d;
  }

  constexpr Mantissa mantissa() const { return (Mantissa{hi_} << 64) | lo_; }
  constexpr uint32_t scale() const { return scale_; }
  constexpr bool is_negative() const { return negative_; }
  constexpr bool is_zero() const { return lo_ == 0 && hi_ == 0; }

  /// By value: 1.0 == 1.00. Weak ordering because equal values may differ in
  /// scale and so in their text.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  uint64_t lo_ = 0;
  uint32_t hi_ = 0;
  uint8_t scale_ = 0;
  bool negative_ = false;
};

Decimal from_int64(int64_t v);
Decimal from_uint64(uint64_t v);

/// Plain decimal text: an optional sign, one or more digits, optionally '.'
/// and one or more digits ("-12", "+0.5", "38125.50"); no spaces, no
/// exponent. The text's scale is kept; digits past 28 places are rounded half
/// to even (fewer places when the mantissa would not fit). Fails with
/// "数値として読めません: <text>" for anything else and
/// "数値が大きすぎます: <text>" when the whole part does not fit.
Result<Decimal> parse(std::string_view text);

/// Plain text keeping the scale: "1.50", "-0.005", "38000"; never an exponent.
std::string to_string(const Decimal& d);
/// The same text into `out` without allocating. Returns the length written,
/// or 0 (writing nothing) when `capacity` is too small; kMaxTextLength always
/// suffices. No terminating NUL is written.
size_t write_text(const Decimal& d, char* out, size_t capacity);

/// Sums and differences keep the larger scale, products the sum of the
/// scales, quotients the fewest places (at least scale(a) - scale(b)) that
/// hold the result; each is then rounded half to even to fit 28 places and
/// 96 bits. Fail with "計算結果が範囲を超えました" when the whole part does
/// not fit, and div with "0 で割ることはできません" for a zero divisor.
Result<Decimal> add(const Decimal& a, const Decimal& b);
Result<Decimal> sub(const Decimal& a, const Decimal& b);
Result<Decimal> mul(const Decimal& a, const Decimal& b);
Result<Decimal> div(const Decimal& a, const Decimal& b);

/// `d` rounded to `places` fraction digits; unchanged when it has no more.
Decimal round_dp(const Decimal& d, uint32_t places, RoundingMode mode);

/// The nearest double. Nothing only if no double holds the value (which a
/// 96-bit mantissa never produces; callers still say what a failure means).
std::optional<double> to_double(const Decimal& d);
/// to_double(), with 0.0 for a failed conversion.
double to_f64_or_zero(const Decimal& d);

/// The double's exact binary value when it fits, else that value rounded half
/// to even to the nearest decimal with at most 28 places and a 96-bit
/// mantissa (0.1 gives 0.1000000000000000055511151231); trailing zeros are
/// dropped (38000.0 gives 38000). Nothing for NaN, infinities and magnitudes
/// of 2^96 and beyond.
std::optional<Decimal> from_double(double v);
/// The shortest decimal text that reads back as `v` (what std::to_chars
/// writes), as an exact decimal: 38250.0 gives 38250, 38250.5 stays 38250.5
/// and 0.1 stays 0.1. Digits past 28 places are rounded half to even; NaN,
/// infinities and values whose whole part does not fit give 0.
Decimal from_f64_shortest_or_zero(double v);
/// from_double(), with 0 for what it cannot represent. Whole numbers below
/// 2^53, which is what bar prices are, skip the general conversion.
inline Decimal from_double_or_zero(double v);

namespace detail {
Decimal from_double_or_zero_general(double v);
}  // namespace detail

inline Decimal from_double_or_zero(double v) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (v > -kExactIntegers && v < kExactIntegers) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v) {
      const uint64_t magnitude =
          whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
      return *Decimal::from_parts(magnitude, 0, whole < 0);
    }
  }
  return detail::from_double_or_zero_general(v);
}

}  // namespace zu225_vavivavu::platform::decimal
