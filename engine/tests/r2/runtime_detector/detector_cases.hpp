#pragma once
// Short parent sequences and the signals a bar-close detector reports for
// them, shared by the detector tests.

#include <cstdint>
#include <ostream>
#include <vector>

#include "zu225_vavivavu/r2/types.hpp"

namespace detector_cases {

using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::r2::types::RuntimeSignal;

struct Parent {
  uint64_t index;
  double open, high, low, close;
};

/// What a test compares of a signal.
struct Seen {
  uint64_t index;
  R2Direction direction;
  double price;
  bool simultaneous;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.index << ", " << (s.direction == R2Direction::Long ? "long" : "short")
              << ", " << s.price << ", " << s.simultaneous << "}";
  }
};

inline Seen seen(const RuntimeSignal& s) {
  return {s.bar_index, s.direction, s.break_price, s.has_simultaneous_break};
}

constexpr R2Direction L = R2Direction::Long;
constexpr R2Direction S = R2Direction::Short;

}  // namespace detector_cases
