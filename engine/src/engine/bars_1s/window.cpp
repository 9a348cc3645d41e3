/*
 * Turns a half-open window of packed bar times into a half-open range of record indices, using two
 * binary searches that rely on ascending times.
 */
#include "zu225_vavivavu/engine/bars_1s/window.hpp"

#include <algorithm>

namespace zu225_vavivavu::engine::bars_1s::window {

namespace {

/// The first index whose second is at or after `t`, or count.
uint64_t lower_bound(const Bars1sSource& s, int64_t t) {
  uint64_t lo = 0;
  uint64_t hi = s.count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (s.read_bar(mid).datetime_i < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

std::pair<uint64_t, uint64_t> index_range(const Bars1sSource& source, int64_t from, int64_t to) {
  // An empty or reversed window yields an empty range without searching.
  if (source.count == 0 || from >= to) return {0, 0};
  const uint64_t first = lower_bound(source, from);
  const uint64_t end = lower_bound(source, to);
  // Keeps the range from running backwards.
  return {first, std::max(first, end)};
}

}  // namespace zu225_vavivavu::engine::bars_1s::window
