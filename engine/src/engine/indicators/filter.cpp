#include "zu225_vavivavu/engine/indicators/filter.hpp"

#include <array>
#include <utility>

namespace zu225_vavivavu::engine::indicators::filter {

namespace {

// Buy word and sell word; the mirror works both ways.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kMirrors = {{
    {"above", "below"},
    {"cross_up", "cross_down"},
    {"above_line2", "below_line2"},
    {"above_value", "below_value"},
    {"cross_up_line2", "cross_down_line2"},
    {"cross_up_value", "cross_down_value"},
    {"line1_above_line2", "line1_below_line2"},
    {"line1_above_line3", "line1_below_line3"},
    {"line2_above_line3", "line2_below_line3"},
    {"line2_above_value", "line2_below_value"},
    {"line3_above_value", "line3_below_value"},
    {"line4_above_value", "line4_below_value"},
    {"uptrend_effective", "downtrend_effective"},
    {"effective_up_only", "effective_down_only"},
    {"line1_cross_up_line2", "line1_cross_down_line2"},
    {"line1_cross_up_line3", "line1_cross_down_line3"},
    {"line2_cross_up_line3", "line2_cross_down_line3"},
    {"line4_cross_up_value", "line4_cross_down_value"},
}};

}  // namespace

std::string invert_condition(std::string_view word) {
  for (const auto& [buy, sell] : kMirrors) {
    if (word == buy) return std::string(sell);
    if (word == sell) return std::string(buy);
  }
  return std::string(word);
}

}  // namespace zu225_vavivavu::engine::indicators::filter
