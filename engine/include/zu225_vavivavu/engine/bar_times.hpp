#pragma once
// The start time of each bar of a run: its packed minute YYYYMMDDhhmm and
// its Japan-time label "%Y-%m-%d %H:%M".
//
// The 1-minute cache hands a run its minutes only. A label is one past the
// short-string limit, so writing one per bar costs a heap allocation per
// bar; a run reads the minutes and writes a label only for the bars a
// result names.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::bar_times {

/// Room for one label written from its minute.
struct LabelBuffer {
  char chars[16];
};

/// A view of a run's bar times: the labels, the packed minutes, or both
/// (then each label must be its minute's text, or its minute as
/// datetime_to_i64() reads it). What it holds is read; the other form of a
/// bar is worked out when asked for. Views only: the columns must outlive it.
struct BarTimes {
  std::span<const std::string> labels{};
  std::span<const int64_t> minutes{};

  static BarTimes of_labels(std::span<const std::string> labels) { return {labels, {}}; }
  static BarTimes of_minutes(std::span<const int64_t> minutes) { return {{}, minutes}; }

  size_t size() const { return labels.empty() ? minutes.size() : labels.size(); }
  bool empty() const { return size() == 0; }

  /// The packed minute of bar `i` < size().
  int64_t minute(size_t i) const {
    return minutes.empty() ? models::bar_label::datetime_to_i64(labels[i]) : minutes[i];
  }

  /// The label of bar `i` < size(): a view of the held text, or the text of
  /// its minute written into `buffer`, which the view then points into.
  std::string_view label(size_t i, LabelBuffer& buffer) const {
    if (!labels.empty()) return labels[i];
    platform::packed_time::write_minute_label(minutes[i], buffer.chars);
    return {buffer.chars, sizeof buffer.chars};
  }

  /// label() as an owned text.
  std::string label_text(size_t i) const {
    LabelBuffer buffer;
    return std::string(label(i, buffer));
  }

  /// The label of bar `i` < size() against `text`, byte by byte, as two
  /// label texts compare.
  std::strong_ordering compare(size_t i, std::string_view text) const {
    LabelBuffer buffer;
    return label(i, buffer).compare(text) <=> 0;
  }

  /// The first bar whose label is `text`, else size().
  size_t find(std::string_view text) const {
    if (!labels.empty()) {
      for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == text) return i;
      }
      return labels.size();
    }
    // Only a text that reads back as a label can be one.
    const std::optional<int64_t> minute = models::bar_label::exact_label_to_i64(text);
    if (!minute) return minutes.size();
    for (size_t i = 0; i < minutes.size(); ++i) {
      if (minutes[i] == *minute) return i;
    }
    return minutes.size();
  }

  /// The first bar whose label is not less than `text`, else size().
  size_t first_at_or_after(std::string_view text) const {
    if (labels.empty()) {
      if (const std::optional<int64_t> least = least_minute_at_or_after(text)) {
        for (size_t i = 0; i < minutes.size(); ++i) {
          if (minutes[i] >= *least) return i;
        }
        return minutes.size();
      }
    }
    for (size_t i = 0; i < size(); ++i) {
      if (compare(i, text) >= 0) return i;
    }
    return size();
  }

  /// The least minute whose label is not less than `text`, when `text` is a
  /// label or a date "%Y-%m-%d" (a label's first ten characters); none for
  /// another text. Labels of four-digit years compare as their minutes.
  static std::optional<int64_t> least_minute_at_or_after(std::string_view text) {
    if (text.size() == 16) return models::bar_label::exact_label_to_i64(text);
    if (text.size() != 10) return std::nullopt;
    char full[16];
    text.copy(full, 10);
    std::string_view{" 00:00"}.copy(full + 10, 6);
    return models::bar_label::exact_label_to_i64(std::string_view(full, 16));
  }
};

}  // namespace zu225_vavivavu::engine::bar_times
