#pragma once
// The packed minute number and clock readers every module uses on a
// Japan-time bar label "%Y-%m-%d %H:%M".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::models::bar_label {

/// The minute number YYYYMMDDhhmm of a label laid out as "%Y-%m-%d %H:%M",
/// read from fixed positions: year 0-3, month 5-6, day 8-9, hour 11-12,
/// minute 14-15. Separators and anything after position 15 (seconds, zone)
/// are ignored, so "2025-01-06T14:55:59" gives 202501061455 as well. Digits
/// are not checked: each character counts as its byte value minus '0',
/// modulo 256. Callers pass labels the engine formatted (16 characters or
/// more); a position past the end of a shorter text counts as the digit 0.
constexpr int64_t datetime_to_i64(std::string_view text) {
  const auto digit = [text](size_t i) -> int64_t {
    if (i >= text.size()) return 0;
    return static_cast<uint8_t>(static_cast<unsigned char>(text[i]) -
                                static_cast<unsigned char>('0'));
  };
  const auto two = [&digit](size_t i) { return digit(i) * 10 + digit(i + 1); };
  return platform::packed_time::pack_i12(
      {two(0) * 100 + two(2), two(5), two(8), two(11), two(14), 0});
}

/// The minute number of `text` when it is exactly a label "%Y-%m-%d %H:%M"
/// (digits and separators in place, nothing after); nothing otherwise.
constexpr std::optional<int64_t> exact_label_to_i64(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 16; ++i) {
    const char c = text[i];
    const bool ok = i == 4 || i == 7 ? c == '-'
                    : i == 10        ? c == ' '
                    : i == 13        ? c == ':'
                                     : c >= '0' && c <= '9';
    if (!ok) return std::nullopt;
  }
  return datetime_to_i64(text);
}

namespace detail {

// Character i of `text` as a digit, without checking it is one (its code
// minus '0', modulo 256); 0 past the end.
constexpr int32_t digit_at(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  return static_cast<uint8_t>(static_cast<unsigned char>(text[i]) -
                              static_cast<unsigned char>('0'));
}

constexpr int32_t two_digits_at(std::string_view text, size_t i) {
  return digit_at(text, i) * 10 + digit_at(text, i + 1);
}

}  // namespace detail

/// hour * 100 + minute of an "HH:MM" text (characters 0-1 and 3-4, digits
/// read as datetime_to_i64 reads them). Nothing for a text under 5
/// characters, which callers take as an absent time.
constexpr std::optional<int32_t> time_text_to_hhmm(std::string_view text) {
  if (text.size() < 5) return std::nullopt;
  return detail::two_digits_at(text, 0) * 100 + detail::two_digits_at(text, 3);
}

/// hour * 100 + minute of a "%Y-%m-%d %H:%M" label (characters 11-12 and
/// 14-15), digits read as datetime_to_i64 reads them, including a missing
/// position counting as 0.
constexpr int32_t datetime_to_hhmm(std::string_view text) {
  return detail::two_digits_at(text, 11) * 100 + detail::two_digits_at(text, 14);
}

/// hour * 60 + minute of a "%Y-%m-%d %H:%M" label, read like
/// datetime_to_hhmm(). Non-digit characters can push the sum past 65,535,
/// which wraps.
constexpr uint16_t datetime_to_minute_of_day(std::string_view text) {
  return static_cast<uint16_t>(detail::two_digits_at(text, 11) * 60 +
                               detail::two_digits_at(text, 14));
}

}  // namespace zu225_vavivavu::models::bar_label
