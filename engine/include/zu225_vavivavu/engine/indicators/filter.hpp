#pragma once
// Computed indicator series and the condition words judged on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu225_vavivavu::engine::indicators::filter {

/// The series of one indicator condition over the bars of its timeframe: one
/// element per bar, index-aligned with the bars; an element without a value
/// (warm-up, no data) is absent, never 0 or NaN.
struct ComputedIndicator {
  /// Line 1, always present.
  std::vector<std::optional<double>> values;
  /// Absent when the indicator has no such line.
  std::optional<std::vector<std::optional<double>>> line2;
  std::optional<std::vector<std::optional<double>>> line3;
  /// Signed run length of line 1 above (+) or below (-) line 2; present
  /// exactly when line 2 is.
  std::optional<std::vector<std::optional<int32_t>>> cross_count;
};

/// The comparison a sell entry judges when it borrows a buy condition: "above"
/// and "below", "cross_up" and "cross_down" and their line and value forms
/// swap. A word without a mirror ("between_value", unknown words) comes back
/// unchanged.
std::string invert_condition(std::string_view word);

}  // namespace zu225_vavivavu::engine::indicators::filter
