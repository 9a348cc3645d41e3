/*
 * Turns two indicator lines into one signed run count per bar: positive while the first line
 * leads, negative while it trails, its size counting the bars spent on that side. Both functions
 * walk the bars once and carry the previous count forward; one marks missing bars with empty
 * optionals, the other with a sentinel.
 */
#include "zu225_vavivavu/engine/indicators/cross_counter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/models/indicators.hpp"

namespace zu225_vavivavu::engine::indicators::cross_counter {

std::vector<std::optional<int32_t>> calc_cross_counter(
    std::span<const std::optional<double>> first, std::span<const std::optional<double>> second) {
  const size_t n = std::min(first.size(), second.size());
  std::vector<std::optional<int32_t>> counts(n);
  std::optional<int32_t> previous;
  for (size_t i = 0; i < n; ++i) {
    if (!first[i] || !second[i]) {
      previous.reset();
      continue;
    }
    const double a = *first[i];
    const double b = *second[i];
    // Equal values leave the count as it was: differences of +, +, 0, - give 1, 2, 2, -1. A run
    // that opens on equality reads 0 until one line leads.
    int32_t count = previous.value_or(0);
    // Saturate rather than overflow on an absurdly long run.
    if (a > b) {
      count = count < 1 ? 1 : count + (count < std::numeric_limits<int32_t>::max());
    } else if (a < b) {
      count = count > -1 ? -1 : count - (count > std::numeric_limits<int32_t>::min());
    }
    counts[i] = count;
    previous = count;
  }
  return counts;
}

std::vector<int32_t> cross_counter_column(std::span<const double> first,
                                          std::span<const double> second) {
  const size_t n = std::min(first.size(), second.size());
  std::vector<int32_t> counts(n, kNoCount);
  // The floor stays one above kNoCount, so a long falling run cannot turn into the mark for a
  // missing bar.
  constexpr int32_t kLowest = kNoCount + 1;
  constexpr int32_t kHighest = std::numeric_limits<int32_t>::max();
  int32_t previous = kNoCount;
  for (size_t i = 0; i < n; ++i) {
    const double a = first[i];
    const double b = second[i];
    if (models::indicators::is_absent(a) || models::indicators::is_absent(b)) {
      previous = kNoCount;
      continue;
    }
    int32_t count = previous == kNoCount ? 0 : previous;
    if (a > b) {
      count = count < 1 ? 1 : count + (count < kHighest);
    } else if (a < b) {
      count = count > -1 ? -1 : count - (count > kLowest);
    }
    counts[i] = count;
    previous = count;
  }
  return counts;
}

}  // namespace zu225_vavivavu::engine::indicators::cross_counter
