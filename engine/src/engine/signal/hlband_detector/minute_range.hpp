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
                intrabar->datetime_i.size()});
  if (end > columns) contract::outside(who, "minute range end", end, columns);
  return {start, end};
}

/// A minute's text that may be copied freely: a view of a text that
/// outlives it (a session's label, an entry's text), or a label of its own,
/// written from a packed minute.
class MinuteText {
 public:
  MinuteText() = default;
  MinuteText(std::string_view text) : view_(text) {}  // NOLINT: a view is a text
  MinuteText(const std::string& text) : view_(text) {}  // NOLINT
  MinuteText(const intrabar::MinuteLabel& label) : own_(label), owned_(true) {}  // NOLINT
  std::string_view view() const { return owned_ ? own_.view() : view_; }

 private:
  intrabar::MinuteLabel own_{};
  std::string_view view_{};
  bool owned_ = false;
};

/// The label of the first and of the last minute of parent bar `bar`.
inline std::optional<intrabar::MinuteLabel> first_minute_label(
    const intrabar::IntrabarData* intrabar, uint64_t bar, const char* who) {
  const auto [start, end] = minutes_of(intrabar, bar, who);
  if (start >= end) return std::nullopt;
  return intrabar->label(start);
}

inline std::optional<intrabar::MinuteLabel> last_minute_label(
    const intrabar::IntrabarData* intrabar, uint64_t bar, const char* who) {
  const auto [start, end] = minutes_of(intrabar, bar, who);
  if (start >= end) return std::nullopt;
  return intrabar->label(end - 1);
}

/// The same as texts of their own.
inline std::optional<std::string> first_minute_of(const intrabar::IntrabarData* intrabar,
                                                  uint64_t bar, const char* who) {
  if (const auto l = first_minute_label(intrabar, bar, who)) return std::string(l->view());
  return std::nullopt;
}

inline std::optional<std::string> last_minute_of(const intrabar::IntrabarData* intrabar,
                                                 uint64_t bar, const char* who) {
  if (const auto l = last_minute_label(intrabar, bar, who)) return std::string(l->view());
  return std::nullopt;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::detail
