#pragma once
// A double as the exact decimal of its shortest text: the digits that read
// back as the same double, not the binary value's own digits.

#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::platform::shortest_decimal {

/// The shortest decimal digits that read back as `v` (what std::to_chars
/// gives: 0.1 gives 0.1), rounded half to even where they need more than 28
/// places; 0 for NaN, infinities and magnitudes the mantissa cannot hold.
decimal::Decimal decimal_of(double v);

}  // namespace zu225_vavivavu::platform::shortest_decimal
