#include "zu225_vavivavu/platform/decimal.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zu225_vavivavu::platform::decimal {

namespace {

using result::fail;

constexpr std::string_view kNotADecimal = "数値として読めません: ";
constexpr std::string_view kTooLarge = "数値が大きすぎます: ";
constexpr std::string_view kOverflow = "計算結果が範囲を超えました";
constexpr std::string_view kDivisionByZero = "0 で割ることはできません";

constexpr std::array<Mantissa, 39> make_powers_of_ten() {
  std::array<Mantissa, 39> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<Mantissa, 39> kPow10 = make_powers_of_ten();

// An unsigned integer of 384 bits, little-endian 32-bit limbs: wide enough
// for every intermediate value here (at most a 96-bit mantissa times 10^58).
struct Wide {
  static constexpr int kLimbs = 12;
  std::array<uint32_t, kLimbs> limb{};

  static Wide of(Mantissa v) {
    Wide w;
    for (int i = 0; i < 4; ++i) w.limb[i] = static_cast<uint32_t>(v >> (32 * i));
    return w;
  }

  static Wide product(Mantissa a, Mantissa b) {
    const Wide x = of(a);
    const Wide y = of(b);
    Wide w;
    for (int i = 0; i < 4; ++i) {
      uint64_t carry = 0;
      for (int j = 0; j < 4; ++j) {
        const uint64_t t = uint64_t{x.limb[i]} * y.limb[j] + w.limb[i + j] + carry;
        w.limb[i + j] = static_cast<uint32_t>(t);
        carry = t >> 32;
      }
      w.limb[i + 4] = static_cast<uint32_t>(carry);
    }
    return w;
  }

  bool fits_96() const {
    for (int i = 3; i < kLimbs; ++i) {
      if (limb[i] != 0) return false;
    }
    return true;
  }

  Mantissa low_128() const {
    return (Mantissa{limb[3]} << 96) | (Mantissa{limb[2]} << 64) | (Mantissa{limb[1]} << 32) |
           limb[0];
  }

  int used() const {
    int n = kLimbs;
    while (n > 0 && limb[n - 1] == 0) --n;
    return n;
  }

  void mul_small(uint32_t m) {
    uint64_t carry = 0;
    for (auto& l : limb) {
      const uint64_t t = uint64_t{l} * m + carry;
      l = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }

  void mul_pow10(uint32_t k) {
    for (; k >= 9; k -= 9) mul_small(1'000'000'000);
    if (k > 0) mul_small(static_cast<uint32_t>(kPow10[k]));
  }

  void add_small(uint32_t a) {
    uint64_t carry = a;
    for (int i = 0; i < kLimbs && carry != 0; ++i) {
      const uint64_t t = uint64_t{limb[i]} + carry;
      limb[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }

  void add(const Wide& b) {
    uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const uint64_t t = uint64_t{limb[i]} + b.limb[i] + carry;
      limb[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }

  // Requires *this >= b.
  void sub(const Wide& b) {
    int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      const int64_t t = int64_t{limb[i]} - b.limb[i] - borrow;
      borrow = t < 0 ? 1 : 0;
      limb[i] = static_cast<uint32_t>(t + (borrow << 32));
    }
  }

  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (a.limb[i] != b.limb[i]) return a.limb[i] <=> b.limb[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Wide&, const Wide&) = default;

  // Divides in place; returns the remainder.
  uint32_t divmod_small(uint32_t d) {
    uint64_t r = 0;
    for (int i = used() - 1; i >= 0; --i) {
      const uint64_t cur = (r << 32) | limb[i];
      limb[i] = static_cast<uint32_t>(cur / d);
      r = cur % d;
    }
    return static_cast<uint32_t>(r);
  }

  // Divides in place by d (0 < d <= kMaxMantissa); returns the remainder.
  // Bit by bit: the remainder stays below 2^97, and division is no hot path.
  Mantissa divmod(Mantissa d) {
    Mantissa r = 0;
    for (int i = used() - 1; i >= 0; --i) {
      uint32_t q = 0;
      for (int bit = 31; bit >= 0; --bit) {
        r = (r << 1) | ((limb[i] >> bit) & 1u);
        if (r >= d) {
          r -= d;
          q |= 1u << bit;
        }
      }
      limb[i] = q;
    }
    return r;
  }

  // Shifts right by `bits`; tells whether any 1 bit was shifted out.
  bool shift_right(uint32_t bits) {
    bool lost = false;
    const uint32_t whole = bits / 32;
    const uint32_t part = bits % 32;
    for (uint32_t i = 0; i < whole && i < static_cast<uint32_t>(kLimbs); ++i) lost |= limb[i] != 0;
    if (part != 0 && whole < static_cast<uint32_t>(kLimbs))
      lost |= (limb[whole] << (32 - part)) != 0;
    Wide out;
    for (uint32_t i = 0; i + whole < static_cast<uint32_t>(kLimbs); ++i) {
      uint64_t v = limb[i + whole] >> part;
      if (part != 0 && i + whole + 1 < static_cast<uint32_t>(kLimbs)) {
        v |= uint64_t{limb[i + whole + 1]} << (32 - part);
      }
      out.limb[i] = static_cast<uint32_t>(v);
    }
    *this = out;
    return lost;
  }
};

// The nearest decimal to (n + ε) / 10^scale, where ε is some amount in (0, 1)
// when `sticky` (digits already cut off below n, none of them all zero) and 0
// otherwise. Drops as few digits as it takes to reach a scale of 28 or less
// and a 96-bit mantissa, rounding half to even from the exact value each time
// (never rounding a rounded value). Nothing when even scale 0 does not fit.
// Callers pass `sticky` only with scale > kMaxScale, so that at least one
// digit is dropped and the rounding sees it.
std::optional<Decimal> fit(Wide n, uint32_t scale, bool sticky, bool negative) {
  uint32_t digit = 0;   // the last digit dropped
  bool below = sticky;  // whether anything non-zero lies below that digit
  bool dropped = false;
  auto drop = [&] {
    if (dropped) below |= digit != 0;
    digit = n.divmod_small(10);
    dropped = true;
    --scale;
  };
  while (scale > kMaxScale) drop();
  for (;;) {
    Wide q = n;
    if (dropped && (digit > 5 || (digit == 5 && (below || (q.limb[0] & 1u) != 0)))) {
      q.add_small(1);
    }
    if (q.fits_96()) return Decimal::from_parts(q.low_128(), scale, negative);
    if (scale == 0) return std::nullopt;
    drop();
  }
}

// Drops trailing zero digits while the scale is above `min_scale`.
Decimal strip_zeros(const Decimal& d, uint32_t min_scale) {
  Mantissa m = d.mantissa();
  uint32_t scale = d.scale();
  while (scale > min_scale && m % 10 == 0) {
    m /= 10;
    --scale;
  }
  return *Decimal::from_parts(m, scale, d.is_negative());
}

// Digits of m, most significant first, into out (up to 39); returns the count.
int mantissa_digits(Mantissa m, char* out) {
  char rev[40];
  int n = 0;
  if ((m >> 64) == 0) {
    uint64_t v = static_cast<uint64_t>(m);
    do {
      rev[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  } else {
    // Peel 19 digits at a time so that most divisions are 64-bit ones.
    constexpr uint64_t kChunk = 10'000'000'000'000'000'000u;
    while ((m >> 64) != 0) {
      uint64_t low = static_cast<uint64_t>(m % kChunk);
      m /= kChunk;
      for (int i = 0; i < 19; ++i) {
        rev[n++] = static_cast<char>('0' + low % 10);
        low /= 10;
      }
    }
    uint64_t v = static_cast<uint64_t>(m);
    while (v != 0) {
      rev[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

std::weak_ordering compare_magnitude(const Decimal& a, const Decimal& b) {
  Mantissa ma = a.mantissa();
  Mantissa mb = b.mantissa();
  if (a.scale() == b.scale()) return ma <=> mb;
  const bool a_finer = a.scale() > b.scale();
  // Bring the coarser side to the finer scale; a product past 128 bits is
  // certainly above the other, 96-bit, mantissa.
  Mantissa& coarse = a_finer ? mb : ma;
  const Mantissa p = kPow10[a_finer ? a.scale() - b.scale() : b.scale() - a.scale()];
  if (coarse > ~Mantissa{0} / p) {
    return a_finer ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  coarse *= p;
  return ma <=> mb;
}

Result<Decimal> add_signed(const Decimal& a, const Decimal& b, bool b_negative) {
  const uint32_t scale = std::max(a.scale(), b.scale());
  Wide x = Wide::of(a.mantissa());
  x.mul_pow10(scale - a.scale());
  Wide y = Wide::of(b.mantissa());
  y.mul_pow10(scale - b.scale());
  bool negative = a.is_negative();
  if (a.is_negative() == b_negative) {
    x.add(y);
  } else if (x >= y) {
    x.sub(y);
  } else {
    y.sub(x);
    x = y;
    negative = b_negative;
  }
  const auto r = fit(x, scale, false, negative);
  if (!r) return fail(std::string(kOverflow));
  return *r;
}

std::string quoted(std::string_view what, std::string_view text) {
  std::string message(what);
  message += text;
  return message;
}

}  // namespace

bool operator==(const Decimal& a, const Decimal& b) {
  return (a <=> b) == 0;
}

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // is_negative() is never true for zero, so zeros of any scale meet here.
  if (a.is_negative() != b.is_negative()) {
    return a.is_negative() ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const std::weak_ordering m = compare_magnitude(a, b);
  return a.is_negative() ? 0 <=> m : m;
}

Decimal from_uint64(uint64_t v) {
  return *Decimal::from_parts(v, 0, false);
}

Decimal from_int64(int64_t v) {
  const uint64_t mag = v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return *Decimal::from_parts(mag, 0, v < 0);
}

Result<Decimal> parse(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t int_begin = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  const size_t int_end = pos;
  size_t frac_begin = pos;
  size_t frac_end = pos;
  if (pos < text.size() && text[pos] == '.') {
    frac_begin = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    frac_end = pos;
    if (frac_end == frac_begin) return fail(quoted(kNotADecimal, text));
  }
  if (int_end == int_begin || pos != text.size()) return fail(quoted(kNotADecimal, text));

  const size_t frac_digits = frac_end - frac_begin;
  if ((int_end - int_begin) + frac_digits <= 19) {
    // Every price: the digits fit 64 bits and the scale is at most 19.
    uint64_t m = 0;
    for (size_t i = int_begin; i < int_end; ++i) m = m * 10 + static_cast<uint64_t>(text[i] - '0');
    for (size_t i = frac_begin; i < frac_end; ++i)
      m = m * 10 + static_cast<uint64_t>(text[i] - '0');
    return *Decimal::from_parts(m, static_cast<uint32_t>(frac_digits), negative);
  }

  size_t first = int_begin;
  while (first < int_end && text[first] == '0') ++first;
  // 30 whole digits are at least 10^29, beyond 96 bits even after rounding.
  if (int_end - first > 29) return fail(quoted(kTooLarge, text));
  Wide n;
  for (size_t i = first; i < int_end; ++i) {
    n.mul_small(10);
    n.add_small(static_cast<uint32_t>(text[i] - '0'));
  }
  // One digit past the last possible place decides the rounding; the rest
  // only matter as to whether they are all zero.
  const size_t kept = std::min<size_t>(frac_digits, kMaxScale + 1);
  for (size_t i = frac_begin; i < frac_begin + kept; ++i) {
    n.mul_small(10);
    n.add_small(static_cast<uint32_t>(text[i] - '0'));
  }
  bool sticky = false;
  for (size_t i = frac_begin + kept; i < frac_end; ++i) sticky |= text[i] != '0';
  const auto d = fit(n, static_cast<uint32_t>(kept), sticky, negative);
  if (!d) return fail(quoted(kTooLarge, text));
  return *d;
}

size_t write_text(const Decimal& d, char* out, size_t capacity) {
  char digits[40];
  const int n = mantissa_digits(d.mantissa(), digits);
  const int scale = static_cast<int>(d.scale());
  const int whole = n > scale ? n - scale : 1;  // digits before the point
  const size_t length = (d.is_negative() ? 1 : 0) + static_cast<size_t>(whole) +
                        (scale > 0 ? 1 + static_cast<size_t>(scale) : 0);
  if (length > capacity) return 0;
  char* p = out;
  if (d.is_negative()) *p++ = '-';
  if (n > scale) {
    std::memcpy(p, digits, static_cast<size_t>(n - scale));
    p += n - scale;
  } else {
    *p++ = '0';
  }
  if (scale > 0) {
    *p++ = '.';
    for (int i = n; i < scale; ++i) *p++ = '0';
    const int frac_from = n > scale ? n - scale : 0;
    std::memcpy(p, digits + frac_from, static_cast<size_t>(n - frac_from));
    p += n - frac_from;
  }
  return length;
}

std::string to_string(const Decimal& d) {
  char buf[kMaxTextLength];
  return std::string(buf, write_text(d, buf, sizeof buf));
}

Result<Decimal> add(const Decimal& a, const Decimal& b) {
  return add_signed(a, b, b.is_negative());
}

Result<Decimal> sub(const Decimal& a, const Decimal& b) {
  return add_signed(a, b, !b.is_negative() && !b.is_zero());
}

Result<Decimal> mul(const Decimal& a, const Decimal& b) {
  const bool negative = a.is_negative() != b.is_negative();
  const auto r =
      fit(Wide::product(a.mantissa(), b.mantissa()), a.scale() + b.scale(), false, negative);
  if (!r) return fail(std::string(kOverflow));
  return *r;
}

Result<Decimal> div(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return fail(std::string(kDivisionByZero));
  // Scale the dividend so that the quotient has one digit past 28 places,
  // then let fit() round from that digit and the remainder.
  const uint32_t shift = kMaxScale + 1 + b.scale() - std::min(a.scale(), kMaxScale + 1 + b.scale());
  const uint32_t scale = a.scale() + shift - b.scale();  // kMaxScale + 1 or more
  Wide n = Wide::of(a.mantissa());
  n.mul_pow10(shift);
  const bool inexact = n.divmod(b.mantissa()) != 0;
  const auto r = fit(n, scale, inexact, a.is_negative() != b.is_negative());
  if (!r) return fail(std::string(kOverflow));
  const uint32_t preferred = a.scale() > b.scale() ? a.scale() - b.scale() : 0;
  return strip_zeros(*r, preferred);
}

Decimal round_dp(const Decimal& d, uint32_t places, RoundingMode mode) {
  if (places >= d.scale()) return d;
  const Mantissa p = kPow10[d.scale() - places];
  const Mantissa m = d.mantissa();
  Mantissa q = m / p;
  const Mantissa r = m % p;
  const Mantissa half = p / 2;
  const bool up = mode == RoundingMode::HalfAwayFromZero
                      ? r >= half
                      : (r > half || (r == half && (q & 1) != 0));
  if (up) ++q;  // cannot pass 96 bits: q was at most kMaxMantissa / 10
  return *Decimal::from_parts(q, places, d.is_negative());
}

std::optional<double> to_double(const Decimal& d) {
  const Mantissa m = d.mantissa();
  double v = 0.0;
  if (m <= (Mantissa{1} << 53) && d.scale() <= 22) {
    // Both operands are exact doubles, so the one division rounds correctly.
    v = static_cast<double>(static_cast<uint64_t>(m)) / static_cast<double>(kPow10[d.scale()]);
    if (d.is_negative()) v = -v;
  } else {
    char buf[kMaxTextLength];
    const size_t n = write_text(d, buf, sizeof buf);
    const auto [end, ec] = std::from_chars(buf, buf + n, v);
    if (ec != std::errc() || end != buf + n) return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double to_f64_or_zero(const Decimal& d) {
  return to_double(d).value_or(0.0);
}

std::optional<Decimal> from_double(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const bool negative = std::signbit(v);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  const auto biased = static_cast<int32_t>((bits >> 52) & 0x7ff);
  uint64_t m = bits & ((uint64_t{1} << 52) - 1);
  int32_t e = 0;  // |v| = m * 2^e
  if (biased == 0) {
    e = -1074;  // subnormal
  } else {
    m |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  if (m == 0) return Decimal{};
  const int tz = std::countr_zero(m);
  m >>= tz;
  e += tz;

  if (e >= 0) {
    if (64 - std::countl_zero(m) + e > 96) return std::nullopt;
    return Decimal::from_parts(Mantissa{m} << e, 0, negative);
  }
  const auto places = static_cast<uint32_t>(-e);
  if (places <= kMaxScale) {
    // m / 2^k = m * 5^k / 10^k exactly; m is odd, so no trailing zeros.
    Mantissa five_k = 1;
    for (uint32_t i = 0; i < places; ++i) five_k *= 5;
    const Mantissa exact = Mantissa{m} * five_k;  // below 2^53 * 5^28 < 2^119
    if (exact <= kMaxMantissa) return Decimal::from_parts(exact, places, negative);
  }
  // Too many digits: compute |v| * 10^29 with the bits cut off as sticky and
  // round to the nearest representable decimal.
  Wide n = Wide::of(m);
  n.mul_pow10(kMaxScale + 1);
  const bool sticky = n.shift_right(places);
  const auto d = fit(n, kMaxScale + 1, sticky, negative);
  if (!d) return std::nullopt;
  return strip_zeros(*d, 0);
}

namespace detail {
Decimal from_double_or_zero_general(double v) {
  return from_double(v).value_or(Decimal{});
}
}  // namespace detail

Decimal from_f64_shortest_or_zero(double v) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (!std::isfinite(v) || v == 0.0) return {};
  if (v > -kExactIntegers && v < kExactIntegers && v == std::trunc(v)) {
    const auto whole = static_cast<int64_t>(v);
    const uint64_t magnitude =
        whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
    return *Decimal::from_parts(magnitude, 0, whole < 0);
  }
  char text[40];
  const auto res = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  Mantissa digits = 0;
  int32_t count = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p == '.') continue;
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
    ++count;
  }
  int32_t exponent = 0;
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  // value = digits * 10^(exponent - (count - 1))
  int32_t scale = count - 1 - exponent;
  while (scale < 0) {
    if (digits > kMaxMantissa / 10) return {};
    digits *= 10;
    ++scale;
  }
  if (scale > static_cast<int32_t>(kMaxScale)) {
    const int32_t drop = scale - static_cast<int32_t>(kMaxScale);
    if (drop > 18) return {};  // 17 significant digits at most: rounds to 0
    Mantissa divisor = 1;
    for (int32_t i = 0; i < drop; ++i) divisor *= 10;
    Mantissa q = digits / divisor;
    const Mantissa r = digits % divisor;
    if (r * 2 > divisor || (r * 2 == divisor && (q & 1) != 0)) ++q;
    digits = q;
    scale = static_cast<int32_t>(kMaxScale);
  }
  if (digits == 0) return {};
  while (scale > 0 && digits % 10 == 0) {
    digits /= 10;
    --scale;
  }
  return Decimal::from_parts(digits, static_cast<uint32_t>(scale), negative)
      .value_or(Decimal{});
}

}  // namespace zu225_vavivavu::platform::decimal
