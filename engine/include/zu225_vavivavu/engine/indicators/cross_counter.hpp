#pragma once
// How long one line has stayed above or below another, bar by bar.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace zu225_vavivavu::engine::indicators::cross_counter {

/// One count per bar of the shorter line: +k when the first line has been
/// above the second for the k bars ending here, -k below; a bar where the
/// lines are equal keeps the count before it (0 at a run's start). Absent
/// where either line is; the next present bar starts a new run.
std::vector<std::optional<int32_t>> calc_cross_counter(
    std::span<const std::optional<double>> first, std::span<const std::optional<double>> second);

/// The mark of a bar without a count in cross_counter_column(); a run below
/// saturates one short of it.
inline constexpr int32_t kNoCount = std::numeric_limits<int32_t>::min();

/// calc_cross_counter() over columns in which NaN is absent, kNoCount where
/// that has no count.
std::vector<int32_t> cross_counter_column(std::span<const double> first,
                                          std::span<const double> second);

}  // namespace zu225_vavivavu::engine::indicators::cross_counter
