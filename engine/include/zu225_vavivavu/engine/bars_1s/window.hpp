#pragma once
// Where a window of Japan-time seconds lies in a 1-second source, found by
// bisection over the stored times: a window can be counted and sized before
// any of its bars is read.

#include <cstdint>
#include <utility>

#include "zu225_vavivavu/engine/bars_1s.hpp"

namespace zu225_vavivavu::engine::bars_1s::window {

/// The index range [first, end) of the bars with from <= datetime_i < to,
/// for read_bar(); empty when from >= to or the source is empty. The records
/// must be in time order. Reads about 2 log2(count) bars.
std::pair<uint64_t, uint64_t> index_range(const Bars1sSource& source, int64_t from, int64_t to);

}  // namespace zu225_vavivavu::engine::bars_1s::window
