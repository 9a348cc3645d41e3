#pragma once
// The 1-minute bars under one parent bar, as the trade builders and the exit
// walk read them. Internal to the engine.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../contract.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::detail {

/// The minute range [start, end) of parent bar `bar`, empty without minutes.
/// A range past the minute columns is the caller's fault (the ranges and the
/// columns come from one build), and answering from part of it would be a
/// wrong answer that looks right: `who` names the caller in the message
/// before the process stops.
inline std::pair<size_t, size_t> minutes_of(const intrabar::IntrabarData* intrabar, uint64_t bar,
                                            const char* who) {
  if (intrabar == nullptr || bar >= intrabar->bar_ranges.size()) return {0, 0};
  const auto [start, end] = intrabar->bar_ranges[static_cast<size_t>(bar)];
  if (start >= end) return {0, 0};
  const size_t columns =
      std::min({intrabar->opens.size(), intrabar->highs.size(), intrabar->lows.size(),
                intrabar->datetimes.size(), intrabar->datetime_i.size()});
  if (end > columns) contract::outside(who, "minute range end", end, columns);
  return {start, end};
}

/// The label of the first and of the last minute of parent bar `bar`, as a
/// view of the minute column.
inline std::optional<std::string_view> first_minute_view(const intrabar::IntrabarData* intrabar,
                                                         uint64_t bar, const char* who) {
  const auto [start, end] = minutes_of(intrabar, bar, who);
  if (start >= end) return std::nullopt;
  return intrabar->datetimes[start].view();
}

inline std::optional<std::string_view> last_minute_view(const intrabar::IntrabarData* intrabar,
                                                        uint64_t bar, const char* who) {
  const auto [start, end] = minutes_of(intrabar, bar, who);
  if (start >= end) return std::nullopt;
  return intrabar->datetimes[end - 1].view();
}

/// The same as texts of their own.
inline std::optional<std::string> first_minute_of(const intrabar::IntrabarData* intrabar,
                                                  uint64_t bar, const char* who) {
  if (const auto v = first_minute_view(intrabar, bar, who)) return std::string(*v);
  return std::nullopt;
}

inline std::optional<std::string> last_minute_of(const intrabar::IntrabarData* intrabar,
                                                 uint64_t bar, const char* who) {
  if (const auto v = last_minute_view(intrabar, bar, who)) return std::string(*v);
  return std::nullopt;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::detail
