#pragma once
// Counting over keys that ascend, looked up by index so that the callers'
// lists need no key column of their own.

#include <cstddef>
#include <cstdint>

namespace zu225_vavivavu::engine::indicators::ascending_keys {

/// How many of the first `n` keys are <= `limit` (< `limit` when `strict`);
/// `key(i)` gives key i, and the keys ascend.
template <class Key>
size_t count_up_to(size_t n, Key&& key, int64_t limit, bool strict) {
  size_t lo = 0;
  size_t hi = n;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int64_t k = key(mid);
    if (strict ? k < limit : k <= limit) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace zu225_vavivavu::engine::indicators::ascending_keys
