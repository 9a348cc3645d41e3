#pragma once
// A combination of the parameter grid: one candidate value per parameter
// range, in the order of the ranges.

#include <optional>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/local/optimizer/records.hpp"

namespace zu225_vavivavu::engine::local::optimizer {

/// A number, or none when the parameter is switched off.
using CandidateValue = std::optional<double>;

/// One parameter of a combination. A grid holds many thousand pairs per range,
/// so a pair names its parameter through the range rather than owning a copy
/// of the name: the ranges must outlive every combination made from them.
struct ParamPair {
  const ParamRange* range = nullptr;
  CandidateValue value{};

  std::string_view name() const { return range->name; }
  bool is_off() const { return !value.has_value(); }
};

/// Exactly one pair per range, in range order; no ranges give the empty one.
using Combination = std::vector<ParamPair>;

}  // namespace zu225_vavivavu::engine::local::optimizer
